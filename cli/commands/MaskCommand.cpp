// `ovalith mask`: the window's inside weight as an image, made by the module itself. A white
// frame is rendered with the window of the values given and a grade whose result is the weight:
// Legacy model (o + g * c^e), the inside the identity, the outside gain 0. For white (c = 1) the
// power is 1 whatever the blended exponent, so the result is the blended gain, w * 1 + 0 * (1 - w)
// = w exactly in float; at 8 and 16 bits the module's own conversions follow.
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands/Commands.h"
#include "cli/commands/StillFrame.h"
#include "cli/files/Errors.h"
#include "cli/files/FramePattern.h"
#include "cli/files/WritePlan.h"

namespace ovalith {
namespace {

// The keys that shape the window; every other value is the mask's own.
bool ShapesTheWindow(int index) { return index >= PARAM_WINDOW_TYPE && index <= PARAM_INVERT; }

Settings MaskSettings(const KeyTable& keys, const Settings& given) {
  Settings s = keys.Defaults();
  for (const KeySpec& k : keys)
    if (ShapesTheWindow(k.index)) s.value[k.index] = given.value[k.index];
  s.origin = given.origin;
  s.value[PARAM_COLOR_MODEL] = COLOR_MODEL_LEGACY;
  s.value[PARAM_OUT_GAIN] = 0;
  return s;
}

Depth MaskDepth(const std::string& text, const std::string& format) {
  if (const std::optional<Depth> given = DepthNamed(text)) return *given;
  // The finest the format holds.
  if (format == "openexr" || format == "tiff") return Depth::F32;
  if (format == "png" || format == "dpx") return Depth::U16;
  return Depth::U8;
}

void Fill(Image& img, Depth depth) {
  const size_t n = static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4;
  for (size_t i = 0; i < n; ++i) {
    if (depth == Depth::U8) img.Samples<std::uint8_t>()[i] = 255;
    if (depth == Depth::U16) img.Samples<std::uint16_t>()[i] = 65535;
    if (depth == Depth::F32) img.Samples<float>()[i] = 1.0f;
  }
}

}  // namespace

namespace {

// The matte of FRAME (of IN, and of the keys) written to OUT, planned in WRITES.
void MaskFrame(const LoadedModule& module, const Animation& animation, const MaskOptions& o,
               LayerChoice layer, Depth depth, const OutputChoice& choice, long long frame,
               const std::string& out, const WritePlan& writes) {
  // The depth is the output's; the host is the one that renders it (float: Premiere Pro).
  layer.depth = DepthName(depth);
  std::optional<StillFrame> file;
  if (!o.in.empty()) file = OpenStillFrame(o.in, frame, o.values.maxPixels);
  RenderSetup setup = ResolveLayer(layer, file ? &file->info : nullptr);
  // The colour options are checked as render checks them, but a matte holds weights, not
  // colours: nothing of it is converted.
  setup.color.reset();
  if (!file) ParseSize(o.size, setup.fullWidth, setup.fullHeight);

  const Settings settings = MaskSettings(
      module.keys,
      file ? SettingsAt(animation, *file, setup.fullWidth, setup.fullHeight, frame)
           : StillSettings(animation, setup.fullWidth, setup.fullHeight, frame, "the layer"));
  auto host = NewHost(module, setup.app);
  Image white(setup.fullWidth, setup.fullHeight, setup.depth);
  Fill(white, setup.depth);
  white.hasAlpha = false;
  const Image weight = RenderImage(*host, module.keys, white, settings, setup, "the mask");
  if (!o.asAlpha) return WriteImage(weight, out, writes, choice);

  // The input's colour (or white) with the weight as its alpha, colour not multiplied by it.
  Image rgba = file ? file->read(setup.depth) : std::move(white);
  const size_t n = static_cast<size_t>(rgba.width) * static_cast<size_t>(rgba.height);
  const size_t s = rgba.SampleSize();
  for (size_t i = 0; i < n; ++i)
    std::copy_n(&weight.bytes[i * 4 * s], s, &rgba.bytes[(i * 4 + 3) * s]);
  rgba.source = nullptr;
  rgba.extraCount = 0;
  rgba.extras.clear();
  rgba.hasAlpha = true;
  rgba.unassociatedAlpha = true;
  WriteImage(rgba, out, writes, choice);
}

}  // namespace

void RunMask(const MaskOptions& o) {
  const LoadedModule module = LoadModule(ModulePath(o.values.module));
  const Animation animation = BuildAnimation(module.keys, o.values);
  const LayerChoice layer = LayerChoiceOf(o.values);
  RequireInOrSize("mask", o.in, o.size);
  // One matte, or one for each frame of a range into a frame pattern.
  const FramePattern outPattern(o.out);
  std::vector<std::pair<long long, std::string>> mattes;
  if (o.frames.empty()) {
    mattes.emplace_back(o.frame, o.out);
  } else {
    if (!outPattern.IsSequence())
      throw UsageError(
          "--frames writes a matte for each frame: OUT needs a frame-number "
          "pattern, e.g. matte.####.exr");
    const FrameRange range = ParseFrameRange(o.frames);
    for (long long f = range.first; f <= range.last; ++f)
      mattes.emplace_back(f, outPattern.Path(f));
  }
  WritePlan writes;
  if (!o.in.empty())
    for (const auto& m : mattes) writes.Input(FrameFileOf(o.in, m.first));
  const std::string format = CheckImageFormat(mattes.front().second);
  const Depth depth = MaskDepth(o.depth, format);
  OutputChoice choice;
  choice.dataType = DataTypeName(depth);
  choice.oneChannel = !o.asAlpha;
  try {
    CheckOutputChoice(mattes.front().second, choice);
  } catch (const UsageError& e) {
    throw UsageError("--depth " + std::string(DepthName(depth)) + ": " + Quoted(o.out) +
                     " cannot hold " + choice.dataType + " samples (" + e.what() +
                     "); choose another --depth or format");
  }
  for (const auto& m : mattes) writes.File(m.second, "OUT", o.force);
  for (const auto& [frame, out] : mattes)
    MaskFrame(module, animation, o, layer, depth, choice, frame, out, writes);
  if (mattes.size() > 1)
    std::cerr << "ovalith: wrote " << mattes.size() << " mattes, frames " << mattes.front().first
              << "-" << mattes.back().first << "\n";
}

void AddMaskCommand(CLI::App& app) {
  auto o = std::make_shared<MaskOptions>();
  auto* cmd = app.add_subcommand(
      "mask", "Write the window's inside weight (1 inside, 0 outside) as a one-channel image");
  cmd->add_option("IN", o->in,
                  "Image, frame pattern or clip giving the layer's size and pixel aspect (or use "
                  "--size)");
  cmd->add_option("OUT", o->out, "Output image");
  cmd->add_option("--size", o->size, "Layer size instead of IN")->type_name("WxH");
  AddValueOptions(cmd, o->values);
  // Taken as render takes them, so one command line serves both; the matte is never converted.
  AddColorOptions(cmd, o->values);
  cmd->add_option("--depth", o->depth,
                  "8, 16 or 32f (default: the finest OUT's format holds: float for EXR and "
                  "TIFF, 16 for PNG and DPX, else 8)")
      ->check(CLI::IsMember({"8", "16", "32f"}));
  cmd->add_flag("--as-alpha", o->asAlpha,
                "Write IN's colour (white with --size) with the weight as its alpha");
  CLI::Option* frame =
      cmd->add_option("--frame", o->frame,
                      "The frame the matte is made for: its keyed values, and with --as-alpha its "
                      "colour, frame N of a clip (from 0) or of a sequence IN (default 0)")
          ->check(CLI::NonNegativeNumber)
          ->type_name("N");
  cmd->add_option("--frames", o->frames,
                  "A matte for each frame FIRST-LAST of a clip or sequence IN (or of the keys), "
                  "OUT a frame pattern (matte.####.exr); instead of --frame")
      ->type_name("FIRST-LAST")
      ->excludes(frame);
  cmd->add_flag("-y,--force", o->force, "Replace OUT if it exists");
  cmd->footer(
      "Only the window's values count (window_type, origin, width, height, angle, feather,\n"
      "falloff, invert); the grading values of a preset are ignored.\n"
      "Examples:\n"
      "  ovalith mask plate.exr matte.exr --preset vignette\n"
      "  ovalith mask --size 1920x1080 matte.png --set feather=300 --depth 16\n"
      "  ovalith mask shot.mov matte.exr --frame 120 --preset look.json\n"
      "  ovalith mask shot.mov matte.####.exr --frames 0-239 --preset look.json");
  // IN is optional: a single name is OUT.
  cmd->callback([o] {
    MaskOptions m = *o;
    if (m.out.empty()) std::swap(m.in, m.out);
    if (m.out.empty()) throw UsageError("mask needs OUT: ovalith mask IN|--size WxH OUT");
    RunMask(m);
  });
}

}  // namespace ovalith
