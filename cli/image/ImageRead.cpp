// Reading: a file opened by the reader of the first supported format that recognises it, its
// header checked before any buffer exists, its channels mapped onto RGBA and extras, its pixels
// read in bands and unpacked; and the downsampling a host applies at a lower resolution.
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "cli/files/Errors.h"
#include "cli/files/Paths.h"
#include "cli/image/Formats.h"
#include "cli/image/HeaderGuards.h"
#include "cli/image/ImageSource.h"
#include "cli/image/Images.h"

namespace ovalith {
namespace image {
using OIIO::TypeDesc;

namespace {

// The reader of the first supported format that recognises the file's content. Readers of
// other formats never see the file: some of them loop forever or overrun their buffers on
// crafted input.
std::unique_ptr<OIIO::ImageInput> OpenInput(const std::string& path) {
  const std::uintmax_t size = CheckRegularFile(path, "image");
  // Pixels as stored: no conversion between associated and unassociated alpha, so that what
  // the effect leaves alone comes back bit for bit.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  for (const ImageFormat& f : kImageFormats) {
    auto in = OIIO::ImageInput::create(f.name);
    if (!in || !in->valid_file(path)) continue;
    if (std::string(f.name) == "openexr") CheckExrHeader(path, size);
    if (std::string(f.name) == "png") CheckPngChunks(path);
    OIIO::ImageSpec spec;
    if (!in->open(path, spec, config))
      throw RunError(Quoted(path) + " cannot be read as " + f.shown + " (" +
                     NoNewline(in->geterror()) + "): the file may be damaged; re-export it");
    return in;
  }
  OIIO::geterror();  // drop what the probing readers left
  throw RunError(Quoted(path) + " is not an image ovalith reads: give a file in " +
                 SupportedList() + " format");
}

// Everything the rest of the reading relies on, checked on the header before a buffer exists.
void CheckHeader(const std::string& path, const OIIO::ImageSpec& spec, std::uint64_t maxPixels) {
  if (spec.depth != 1 || spec.full_depth > 1)
    throw RunError(Quoted(path) + " is a volume of " + std::to_string(spec.depth) +
                   " slices; ovalith renders flat images: give a 2D image");
  if (spec.width <= 0 || spec.height <= 0)
    throw RunError(Quoted(path) + " declares a size of " + std::to_string(spec.width) + "x" +
                   std::to_string(spec.height) + ": the file is damaged; re-export it");
  CheckPixelCount(path, "image", false, spec.width, spec.height, maxPixels);
}

Depth DepthOf(const TypeDesc& t) {
  if (t.is_floating_point()) return Depth::F32;
  return t.size() == 1 ? Depth::U8 : Depth::U16;
}

// Which channels are colour, alpha and extras; "" or why the layout has no colour to render.
std::string MapChannels(const OIIO::ImageSpec& spec, ImageSource& m) {
  m.alpha =
      spec.alpha_channel >= 0 && spec.alpha_channel < spec.nchannels ? spec.alpha_channel : -1;
  // A lone alpha channel is a matte: shaded as grey.
  if (spec.nchannels == 1) m.alpha = -1;
  std::vector<int> plain;  // not alpha
  for (int c = 0; c < spec.nchannels; ++c)
    if (c != m.alpha) plain.push_back(c);
  const auto named = [&](const char* a, const char* b) {
    for (int c : plain) {
      const std::string n = Upper(spec.channel_name(c));
      if (n == a || n == b) return c;
    }
    return -1;
  };
  const int r = named("R", "RED"), g = named("G", "GREEN"), b = named("B", "BLUE");
  std::vector<int> colour;
  if (r >= 0 && g >= 0 && b >= 0) {
    colour = {r, g, b};
  } else if (plain.size() == 1 || (plain.size() > 1 && plain.size() != 2)) {
    colour.assign(plain.begin(), plain.begin() + std::min<std::size_t>(plain.size(), 3));
  }
  if (colour.empty()) return "no colour";
  m.grey = colour.size() == 1;
  for (int k = 0; k < 3; ++k) m.colour[k] = colour[m.grey ? 0 : k];
  m.extras.clear();
  for (int c : plain)
    if (std::find(colour.begin(), colour.end(), c) == colour.end()) m.extras.push_back(c);
  return "";
}

ImageSource CheckLayout(const std::string& path, const OIIO::ImageSpec& spec) {
  ImageSource m;
  if (MapChannels(spec, m).empty()) return m;
  std::string names;
  for (const auto& n : spec.channelnames) names += (names.empty() ? "" : ",") + n;
  // Two plain channels: say which becomes what, with the file's own channel names.
  const std::string a = spec.channel_name(0), b = spec.channel_name(1);
  throw RunError(Quoted(path) + " has " + std::to_string(spec.nchannels) + " channel" +
                 (spec.nchannels == 1 ? "" : "s") + " (" + names +
                 ") and no colour to shade; ovalith renders grey, RGB or RGBA (extra channels "
                 "are kept): make colour channels from them first, e.g. oiiotool " +
                 Quoted(path) + " --ch R=" + a + ",G=" + b + ",B=0.0 -o rgb.exr");
}

}  // namespace

ImageInfo InfoOf(const OIIO::ImageSpec& spec, const std::string& format, const ImageSource& m) {
  ImageInfo info;
  info.width = spec.width;
  info.height = spec.height;
  info.channels = spec.nchannels;
  info.depth = DepthOf(spec.format);
  info.format = format;
  info.dataType = spec.format.c_str();
  info.channelNames = spec.channelnames;
  info.grey = m.grey;
  info.alpha = m.alpha >= 0;
  info.extras = static_cast<int>(m.extras.size());
  info.compression = spec.get_string_attribute("compression");
  info.colorSpace = spec.get_string_attribute("oiio:ColorSpace");
  const float par = spec.get_float_attribute("PixelAspectRatio", 1.0f);
  info.pixelAspect = std::isfinite(par) && par > 0 ? par : 1.0;
  return info;
}

}  // namespace image

using namespace image;
using OIIO::TypeDesc;

struct ImageFile::Opened {
  std::string path;
  std::unique_ptr<OIIO::ImageInput> in;
  std::shared_ptr<ImageSource> source;
};

ImageFile::ImageFile(const std::string& path, std::uint64_t maxPixels)
    : opened_(std::make_unique<Opened>()) {
  opened_->path = path;
  opened_->in = OpenInput(path);
  const OIIO::ImageSpec& spec = opened_->in->spec();
  CheckHeader(path, spec, maxPixels);
  opened_->source = std::make_shared<ImageSource>(CheckLayout(path, spec));
  opened_->source->spec = spec;
  opened_->source->format = opened_->in->format_name();
  info_ = InfoOf(spec, opened_->source->format, *opened_->source);
}

ImageFile::~ImageFile() = default;
ImageFile::ImageFile(ImageFile&&) noexcept = default;
ImageFile& ImageFile::operator=(ImageFile&&) noexcept = default;

ImageInfo ProbeImage(const std::string& path, std::uint64_t maxPixels) {
  return ImageFile(path, maxPixels).Info();
}

namespace {

// Rows of N channels of T into the image's RGBA (grey into all three) and its extras.
template <class T>
void Unpack(const T* rows, int n, const ImageSource& m, int y0, int y1, Image& img) {
  T* dst = img.Samples<T>();
  const T opaque = std::is_floating_point_v<T> ? T(1) : std::numeric_limits<T>::max();
  for (int y = y0; y < y1; ++y) {
    for (int x = 0; x < img.width; ++x, rows += n) {
      T* p = dst + (static_cast<size_t>(y) * img.width + x) * 4;
      p[0] = rows[m.colour[0]], p[1] = rows[m.colour[1]], p[2] = rows[m.colour[2]];
      p[3] = m.alpha >= 0 ? rows[m.alpha] : opaque;
    }
  }
}

}  // namespace

Image ReadImage(const std::string& path, Depth depth, std::uint64_t maxPixels,
                std::vector<unsigned char>* storage) {
  return ImageFile(path, maxPixels).Read(depth, storage);
}

Image ImageFile::Read(Depth depth, std::vector<unsigned char>* storage) {
  const std::string& path = opened_->path;
  OIIO::ImageInput* in = opened_->in.get();
  const OIIO::ImageSpec& spec = opened_->source->spec;
  std::shared_ptr<ImageSource> source = opened_->source;
  const int n = spec.nchannels;
  const int extraCount = static_cast<int>(source->extras.size());
  Image img;
  // Read in bands of rows (a multiple of every codec's block height, and of the tile height of
  // a tiled file), so that only one band of the file's own layout is held beside the image.
  const bool tiled = spec.tile_width > 0 && spec.tile_height > 0;
  const int kBand = tiled ? std::max(1, 64 / spec.tile_height) * spec.tile_height : 64;
  const auto readBand = [&](int y0, int y1, TypeDesc type, void* data) {
    if (tiled)
      return in->read_tiles(0, 0, spec.x, spec.x + spec.width, spec.y + y0, spec.y + y1, spec.z,
                            spec.z + 1, 0, n, type, data);
    return in->read_scanlines(0, 0, spec.y + y0, spec.y + y1, 0, 0, n, type, data);
  };
  // OpenImageIO reads scanline files through a buffer of up to 256 rows in the file's own
  // layout, whatever the band asked for: a crafted file a few rows high but millions of pixels
  // wide, within the pixel limit, would take gigabytes at once.
  constexpr double kReaderRows = 256, kReaderBudget = 1024.0 * 1024 * 1024;
  if (!tiled &&
      static_cast<double>(spec.width) * kReaderRows * static_cast<double>(spec.pixel_bytes(true)) >
          kReaderBudget)
    throw RunError(Quoted(path) + " is " + std::to_string(spec.width) + " pixels wide with " +
                   std::to_string(spec.pixel_bytes(true)) +
                   " bytes a pixel, too wide to read: give an image under " +
                   std::to_string(static_cast<long long>(
                       kReaderBudget / kReaderRows / static_cast<double>(spec.pixel_bytes(true)))) +
                   " pixels wide");
  std::vector<unsigned char> band;
  std::vector<double> extraBand;
  try {
    if (storage) {
      // Every sample is written below: the lent buffer needs no clearing.
      img.width = spec.width;
      img.height = spec.height;
      img.depth = depth;
      img.bytes = std::move(*storage);
      storage->clear();
      img.bytes.resize(static_cast<size_t>(spec.width) * spec.height * 4 * img.SampleSize());
    } else {
      img = Image(spec.width, spec.height, depth);
    }
    const size_t rows = static_cast<size_t>(std::min(kBand, spec.height));
    band.resize(static_cast<size_t>(spec.width) * rows * n * img.SampleSize());
    if (extraCount) {
      img.extras.resize(static_cast<size_t>(spec.width) * spec.height * extraCount);
      extraBand.resize(static_cast<size_t>(spec.width) * rows * n);
    }
  } catch (const std::bad_alloc&) {
    throw RunError(Quoted(path) + " (" + std::to_string(spec.width) + "x" +
                   std::to_string(spec.height) +
                   ") does not fit in memory: close other programs, render with fewer "
                   "--threads, or lower the image's size");
  }
  img.hasAlpha = source->alpha >= 0;
  img.unassociatedAlpha = spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;
  img.extraCount = extraCount;
  // The reader's first message says enough; a cut file makes one for every strip after the cut.
  const auto damaged = [&](std::string why) {
    why = NoNewline(why.substr(0, why.find('\n')));
    return RunError(Quoted(path) + " is damaged or truncated" +
                    (why.empty() ? "" : " (" + why + ")") + ": re-export it");
  };
  for (int y0 = 0; y0 < spec.height; y0 += kBand) {
    const int y1 = std::min(spec.height, y0 + kBand);
    if (!readBand(y0, y1, OiioType(depth), band.data())) throw damaged(in->geterror());
    switch (depth) {
      case Depth::U8:
        Unpack(reinterpret_cast<const std::uint8_t*>(band.data()), n, *source, y0, y1, img);
        break;
      case Depth::U16:
        Unpack(reinterpret_cast<const std::uint16_t*>(band.data()), n, *source, y0, y1, img);
        break;
      case Depth::F32:
        Unpack(reinterpret_cast<const float*>(band.data()), n, *source, y0, y1, img);
        break;
    }
    if (!extraCount) continue;
    // The extras once more as double, which holds every sample type exactly.
    if (!readBand(y0, y1, TypeDesc::DOUBLE, extraBand.data())) throw damaged(in->geterror());
    const double* src = extraBand.data();
    double* dst = img.extras.data() + static_cast<size_t>(y0) * spec.width * extraCount;
    for (size_t i = 0; i < static_cast<size_t>(y1 - y0) * spec.width; ++i, src += n)
      for (int e = 0; e < extraCount; ++e) *dst++ = src[source->extras[e]];
  }
  // JPEG and TIFF readers report data missing from a truncated file ("Premature end of JPEG
  // file", a strip that cannot be read) and still succeed, with grey or black where it was.
  const std::string left = in->geterror();
  if (!left.empty()) throw damaged(left);
  img.source = std::move(source);
  return img;
}

Image Downsample(const Image& src, int n) {
  if (n <= 1) return src;
  Image dst((src.width + n - 1) / n, (src.height + n - 1) / n, src.depth);
  dst.hasAlpha = src.hasAlpha;
  dst.unassociatedAlpha = src.unassociatedAlpha;
  dst.source = src.source;
  dst.extraCount = src.extraCount;
  dst.extras.resize(static_cast<size_t>(dst.width) * dst.height * src.extraCount);
  const size_t pixel = 4 * src.SampleSize();
  const size_t e = static_cast<size_t>(src.extraCount);
  // A pixel of a fixed size is a single move.
  const auto rows = [&](auto size) {
    for (int y = 0; y < dst.height; ++y) {
      unsigned char* to = &dst.bytes[static_cast<size_t>(y) * dst.width * size];
      const unsigned char* from = &src.bytes[static_cast<size_t>(y) * n * src.width * size];
      for (int x = 0; x < dst.width; ++x)
        std::memcpy(to + static_cast<size_t>(x) * size, from + static_cast<size_t>(x) * n * size,
                    size);
    }
  };
  if (pixel == 4)
    rows(std::integral_constant<size_t, 4>());
  else if (pixel == 8)
    rows(std::integral_constant<size_t, 8>());
  else
    rows(std::integral_constant<size_t, 16>());
  if (e)
    for (int y = 0; y < dst.height; ++y)
      for (int x = 0; x < dst.width; ++x) {
        const size_t to = static_cast<size_t>(y) * dst.width + x;
        const size_t from = static_cast<size_t>(y) * n * src.width + static_cast<size_t>(x) * n;
        std::copy_n(src.extras.begin() + from * e, e, dst.extras.begin() + to * e);
      }
  return dst;
}

}  // namespace ovalith
