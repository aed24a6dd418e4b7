/*
 * Resolves colour space names against an OpenImageIO configuration and converts images from their
 * input space to a working space and on to an output space. ColorPipeline::Plan does the work that
 * can fail on a user's choice: it loads the config, resolves the names and creates the processors.
 * ToWorking and ToOutput then run the planned steps over an image in place, and are meant to be
 * called in that order, around the work done in the working space. Integer images pass through a
 * float row buffer, float images are converted where they lie.
 */
#include "cli/image/ColorSpaces.h"

#include <OpenImageIO/color.h>
#include <OpenImageIO/strutil.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "cli/files/Errors.h"

namespace ovalith {
namespace {

namespace Strutil = OIIO::Strutil;

// OpenImageIO knows gamma curves by name without listing them: "Gamma2.2", "gamma1.8".
bool IsGammaName(const std::string& name) {
  // The prefix matches in any case, and the 5 below is its length.
  if (!Strutil::istarts_with(name, "gamma")) return false;
  OIIO::string_view rest = OIIO::string_view(name).substr(5);
  float g = 0;
  // parse_float moves rest past the number, so requiring it to be empty refuses "gamma2.2x";
  // "gamma" alone and "gamma0" fail as well.
  return Strutil::parse_float(rest, g, true) && rest.empty() && g > 0;
}

std::string ListOf(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

float Unit(std::uint8_t v) { return static_cast<float>(v) / 255.0f; }
float Unit(std::uint16_t v) { return static_cast<float>(v) / 65535.0f; }
// The inverse of Unit: scales to the integer range, rounds and clamps.
template <class T>
T Level(float v);
template <>
std::uint8_t Level<std::uint8_t>(float v) {
  // Converted colours can leave 0..1, and casting an out-of-range float to an integer is
  // undefined, so the clamp comes before the cast: 1.2 scales to 306 and is stored as 255.
  const float s = std::nearbyint(v * 255.0f);
  return static_cast<std::uint8_t>(s >= 0 ? (s <= 255 ? s : 255) : 0);  // NaN becomes 0
}
template <>
std::uint16_t Level<std::uint16_t>(float v) {
  // The same for 16 bits; NaN fails the first comparison and becomes 0 here too.
  const float s = std::nearbyint(v * 65535.0f);
  return static_cast<std::uint16_t>(s >= 0 ? (s <= 65535 ? s : 65535) : 0);
}

}  // namespace

struct ColorConfigs::Impl {
  explicit Impl(const std::string& file) : config(file) {}
  OIIO::ColorConfig config;
};

ColorConfigs::ColorConfigs(const std::string& config) {
  std::string file = config;
  // A config given by the caller wins over $OCIO; with neither, file stays empty and the built-in
  // spaces are used.
  if (file.empty())
    if (const char* env = std::getenv("OCIO")) file = env;
  impl_ = std::make_unique<Impl>(file);
  // When a file was asked for, ending up with the built-in config counts as a failure too;
  // otherwise the user's names would be looked up in the wrong set of spaces.
  if (!file.empty() && (impl_->config.has_error() || impl_->config.configname() == "built-in")) {
    std::string why = impl_->config.geterror();
    // Keeps the first line of the error; without a newline, find gives npos and the whole text
    // stays.
    why = why.substr(0, why.find('\n'));
    throw UsageError("the colour config " + Quoted(file) + (config.empty() ? " ($OCIO)" : "") +
                     " does not load" + (why.empty() ? "" : ": " + why));
  }
  impl_->config.geterror();  // the built-in config reports the missing file it did not need
  // Also serves as the mark of the built-in config: Resolve and Plan compare it with "built-in".
  name_ = file.empty() ? "built-in" : file;
  for (int i = 0; i < impl_->config.getNumColorSpaces(); ++i)
    spaces_.push_back(impl_->config.getColorSpaceNameByIndex(i));
}

// Defined here, where Impl is complete, as deleting it through a unique_ptr requires.
ColorConfigs::~ColorConfigs() = default;

// Matches in any case but returns the config's own spelling, so that later comparisons of resolved
// names can be exact.
std::string ColorConfigs::Resolve(const std::string& name, const std::string& option) const {
  for (const std::string& s : spaces_)
    if (Strutil::iequals(s, name)) return s;
  // Gamma curves are accepted only with the built-in config, and normalised: "gamma2.2" becomes
  // "Gamma2.2".
  if (name_ == "built-in" && IsGammaName(name)) return "Gamma" + name.substr(5);
  throw UsageError(option + " '" + name + "': no such colour space in the " +
                   (name_ == "built-in" ? "built-in spaces" : "config " + Quoted(name_)) +
                   "; known: " + ListOf(spaces_) +
                   (name_ == "built-in" ? ", GammaX.Y (--ocio CONFIG or $OCIO for others)" : ""));
}

// Each conversion as the processors applied in turn; empty: nothing to convert.
using Steps = std::vector<OIIO::ColorProcessorHandle>;

// Holds the config together with the processors made from it.
struct ColorPipeline::Processors {
  std::shared_ptr<ColorConfigs> configs;
  Steps toWorking, toOutput;
};

// Returns an inactive pipeline when no option is set or no conversion is asked for. An explicit
// input space wins over the declared one.
ColorPipeline ColorPipeline::Plan(const ColorOptions& options, const std::string& declared) {
  ColorPipeline p;
  if (!options.Any()) return p;
  auto configs = std::make_shared<ColorConfigs>(options.config);
  std::string in;
  // Resolved before knowing whether anything converts, so an unknown name is refused even when
  // neither a working nor an output space is given.
  if (!options.in.empty())
    in = configs->Resolve(options.in, "--colorspace-in");
  else if (!declared.empty())
    in = configs->Resolve(declared, "the file's declared colour space");
  const bool converts = !options.working.empty() || !options.out.empty();
  if (!converts) return p;
  if (in.empty())
    throw UsageError("the input declares no colour space: give it with --colorspace-in");
  p.in_ = in;
  // Both missing spaces default to the input space, not to each other: with input A, working B and
  // no output, the image goes from A to B and then back to A.
  p.working_ = options.working.empty() ? in : configs->Resolve(options.working, "--working-space");
  p.out_ = options.out.empty() ? in : configs->Resolve(options.out, "--colorspace-out");
  auto procs = std::make_shared<Processors>();
  OIIO::ColorConfig& config = configs->impl_->config;
  // The built-in spaces convert only to and from linear: other pairs go through it.
  const auto processor = [&](const std::string& from, const std::string& to) {
    // Equal names need no step. This relies on Resolve having settled the spelling.
    if (from == to) return Steps();
    if (OIIO::ColorProcessorHandle h = config.createColorProcessor(from, to)) return Steps{h};
    // Drops the message of the failed direct attempt, so that the one read below concerns the way
    // through linear.
    config.geterror();
    OIIO::ColorProcessorHandle a = config.createColorProcessor(from, "linear");
    OIIO::ColorProcessorHandle b = a ? config.createColorProcessor("linear", to) : nullptr;
    if (!a || !b) {
      std::string why = config.geterror();
      why = why.substr(0, why.find('\n'));
      throw UsageError("no conversion from '" + from + "' to '" + to + "' in the " +
                       (configs->Name() == "built-in" ? "built-in spaces"
                                                      : "config " + Quoted(configs->Name())) +
                       (why.empty() ? "" : ": " + why));
    }
    return Steps{a, b};
  };
  procs->toWorking = processor(p.in_, p.working_);
  procs->toOutput = processor(p.working_, p.out_);
  // Moved only after the last call of processor, which captures configs by reference and reads its
  // name for errors. The config reference above stays valid, as the object itself does not move.
  procs->configs = std::move(configs);
  // Inactive when all three spaces are the same, since both lists are then empty.
  p.active_ = !procs->toWorking.empty() || !procs->toOutput.empty();
  p.processors_ = std::move(procs);
  return p;
}

std::string ColorPipeline::Describe() const {
  if (!active_) return "none";
  return in_ + " -> " + working_ + " (working) -> " + out_;
}

namespace {

// Converts COUNT RGBA float pixels in place, alpha kept.
void ApplyRgba(const OIIO::ColorProcessor& p, float* rgba, long count, bool premultiplied) {
  // Colour curves are not linear, so they must see the colour without its alpha: 0.2 at alpha 0.5
  // is converted as 0.4, and a result of 0.6 is stored as 0.3. Alpha 0 is left out because it
  // cannot be divided by, and alpha 1 because it changes nothing.
  if (premultiplied)
    for (long i = 0; i < count; ++i) {
      float* px = rgba + 4 * i;
      if (px[3] > 0 && px[3] < 1)
        for (int c = 0; c < 3; ++c) px[c] /= px[3];
    }
  const long row = 4 * sizeof(float);
  // Passed as an image one row high with four channels; the last three arguments are the byte
  // strides of channel, pixel and row.
  p.apply(rgba, static_cast<int>(count), 1, 4, sizeof(float), row, row * count);
  // The condition must mirror the one above, or a pixel would be multiplied without having been
  // divided.
  if (premultiplied)
    for (long i = 0; i < count; ++i) {
      float* px = rgba + 4 * i;
      if (px[3] > 0 && px[3] < 1)
        for (int c = 0; c < 3; ++c) px[c] *= px[3];
    }
}

// Converts one row at a time, so the float buffer stays the size of a row however tall the image
// is. Samples are read as four per pixel.
template <class T>
void ApplyLevels(const OIIO::ColorProcessor& p, Image& img, bool premultiplied) {
  std::vector<float> row(4 * static_cast<size_t>(img.width));
  T* samples = img.Samples<T>();
  for (int y = 0; y < img.height; ++y) {
    // Widened to size_t before multiplying, so the offset of a large image does not overflow int.
    T* line = samples + 4 * static_cast<size_t>(y) * img.width;
    for (size_t i = 0; i < row.size(); ++i) row[i] = Unit(line[i]);
    ApplyRgba(p, row.data(), img.width, premultiplied);
    // Alpha goes back as it came.
    for (size_t i = 0; i < row.size(); ++i)
      if (i % 4 != 3) line[i] = Level<T>(row[i]);
  }
}

void Apply(const OIIO::ColorProcessor& p, Image& img) {
  if (img.width <= 0 || img.height <= 0) return;
  // Alpha counts as multiplied into the colours unless the image says it is unassociated.
  const bool premultiplied = img.hasAlpha && !img.unassociatedAlpha;
  switch (img.depth) {
    case Depth::U8:
      ApplyLevels<std::uint8_t>(p, img, premultiplied);
      break;
    case Depth::U16:
      ApplyLevels<std::uint16_t>(p, img, premultiplied);
      break;
    // Float samples are neither clamped nor rounded, so values outside 0..1 survive.
    case Depth::F32:
      for (int y = 0; y < img.height; ++y)
        ApplyRgba(p, img.Samples<float>() + 4 * static_cast<size_t>(y) * img.width, img.width,
                  premultiplied);
      break;
  }
}

}  // namespace

void ColorPipeline::ToWorking(Image& image) const {
  // An inactive pipeline may never have been given processors, so they must not be read before
  // this test.
  if (!active_) return;
  for (const auto& step : processors_->toWorking) Apply(*step, image);
}

// Expects the image in the working space, as ToWorking leaves it.
void ColorPipeline::ToOutput(Image& image) const {
  if (!active_) return;
  for (const auto& step : processors_->toOutput) Apply(*step, image);
}

// An empty result means that nothing was declared, which is how Plan reads it.
std::string DeclaredColorSpace(const ImageInfo& info) { return info.colorSpace; }

}  // namespace ovalith
