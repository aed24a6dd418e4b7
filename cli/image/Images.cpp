#include "cli/image/Images.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/strutil.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <type_traits>

#include "cli/files/AtomicFile.h"
#include "cli/files/Errors.h"
#include "cli/files/Paths.h"

namespace ovalith {
namespace fs = std::filesystem;
using OIIO::TypeDesc;

namespace {

// OpenImageIO's type of the samples of D.
TypeDesc OiioType(Depth d) {
  switch (d) {
    case Depth::U8:
      return TypeDesc::UINT8;
    case Depth::U16:
      return TypeDesc::UINT16;
    case Depth::F32:
      break;
  }
  return TypeDesc::FLOAT;
}

// Sample types the formats hold, for choosing the file type of a render, in the order their
// names are listed to the user.
const std::map<std::string, std::vector<TypeDesc::BASETYPE>>& HeldTypes() {
  static const std::map<std::string, std::vector<TypeDesc::BASETYPE>> held = {
      {"png", {TypeDesc::UINT8, TypeDesc::UINT16}},
      {"jpeg", {TypeDesc::UINT8}},
      {"tiff", {TypeDesc::UINT8, TypeDesc::UINT16, TypeDesc::FLOAT}},
      {"openexr", {TypeDesc::HALF, TypeDesc::FLOAT}},
      {"dpx", {TypeDesc::UINT8, TypeDesc::UINT16}},
      {"webp", {TypeDesc::UINT8}},
  };
  return held;
}

bool Holds(const std::string& format, TypeDesc t) {
  const auto it = HeldTypes().find(format);
  if (it == HeldTypes().end()) return false;
  for (const auto h : it->second)
    if (TypeDesc(h) == t) return true;
  return false;
}

// Compressions a user may choose, by format; a ":N" level is allowed where noted by a '*'.
const std::map<std::string, std::vector<std::string>>& Compressions() {
  static const std::map<std::string, std::vector<std::string>> names = {
      {"openexr",
       {"none", "rle", "zip*", "zips*", "piz", "pxr24", "b44", "b44a", "dwaa*", "dwab*"}},
      {"tiff", {"none", "lzw", "zip*", "packbits"}},
  };
  return names;
}

const char* Shown(const std::string& format) {
  for (const ImageFormat& f : kImageFormats)
    if (format == f.name) return f.shown;
  return "this format";
}

TypeDesc FileType(const std::string& format, Depth d) {
  const auto it = HeldTypes().find(format);
  if (it == HeldTypes().end()) return OiioType(d);
  // Keep the depth; else go deeper rather than lose levels; else the deepest there is.
  static const std::map<Depth, std::vector<TypeDesc::BASETYPE>> preference = {
      {Depth::U8, {TypeDesc::UINT8, TypeDesc::UINT16, TypeDesc::HALF, TypeDesc::FLOAT}},
      {Depth::U16, {TypeDesc::UINT16, TypeDesc::FLOAT, TypeDesc::HALF, TypeDesc::UINT8}},
      {Depth::F32, {TypeDesc::FLOAT, TypeDesc::HALF, TypeDesc::UINT16, TypeDesc::UINT8}},
  };
  for (const auto t : preference.at(d))
    for (const auto h : it->second)
      if (t == h) return TypeDesc(t);
  return OiioType(d);
}

std::string NoNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

std::string SupportedList() {
  std::string list;
  const std::size_t n = std::size(kImageFormats);
  for (std::size_t i = 0; i < n; ++i)
    list += std::string(i == 0 ? "" : i + 1 == n ? " or " : ", ") + kImageFormats[i].shown;
  return list;
}

bool Supported(const std::string& formatName) {
  for (const ImageFormat& f : kImageFormats)
    if (formatName == f.name) return true;
  return false;
}

// OpenEXR allocates what a header's attribute sizes declare before it checks them against the
// file, so a few crafted bytes can ask for gigabytes. The header is walked here first: every
// attribute must lie within the file, and the header must end before the file does. Multi-part
// files list several headers, each ended by an empty name, the list by one more.
// Wider than any camera or scan; the pixel limit alone would let a single row be far wider.
constexpr std::int64_t kMaxExrWidth = 262144;

void CheckExrHeader(const std::string& path, std::uintmax_t fileSize) {
  constexpr std::size_t kMaxHeader = 16u << 20;  // far above any real header
  std::ifstream in(path, std::ios::binary);
  std::string head(static_cast<std::size_t>(std::min<std::uintmax_t>(fileSize, kMaxHeader)), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  const auto damaged = [&](const std::string& why) {
    return RunError("'" + path + "' is not a sound EXR file (" + why + "): re-export it");
  };
  if (head.size() < 8) throw damaged("too short");
  const unsigned char flags = static_cast<unsigned char>(head[5]);
  const bool multipart = (flags & 0x10) != 0;
  std::size_t at = 8;
  const auto name = [&]() {
    const std::size_t end = head.find('\0', at);
    if (end == std::string::npos || end - at > 255) throw damaged("an attribute name runs on");
    std::string n = head.substr(at, end - at);
    at = end + 1;
    return n;
  };
  const auto int32At = [&](std::size_t i) {
    std::uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(head[i + b]);
    return static_cast<std::int32_t>(v);
  };
  const auto attribute = [&](const std::string& attr) {
    const std::string type = name();
    if (at + 4 > head.size()) throw damaged("an attribute size is cut off");
    const std::uint32_t size = static_cast<std::uint32_t>(int32At(at));
    at += 4;
    if (size > fileSize - at)
      throw damaged("an attribute of " + std::to_string(size) + " bytes in a file of " +
                    std::to_string(fileSize));
    // OpenEXR reads a channel list up to its empty name whatever size it declares, and the
    // header on from there: a list whose size says otherwise would have it read attributes
    // this walk never sees.
    if (type == "chlist") {
      std::size_t end = at;
      for (;;) {
        const std::size_t nul = head.find('\0', end);
        if (nul == std::string::npos) throw damaged("the channel list runs on");
        const bool last = nul == end;
        end = nul + 1 + (last ? 0 : 16);
        if (last) break;
      }
      if (end - at != size) throw damaged("the channel list's size disagrees with its channels");
    }
    // OpenEXR sizes its decoding buffers by the width when the file is opened, one set per
    // thread: a crafted file a few rows high and millions of pixels wide, within the pixel
    // limit, would take gigabytes before a row is read.
    if (attr == "dataWindow" && size == 16 && at + 16 <= head.size()) {
      const std::int64_t width = static_cast<std::int64_t>(int32At(at + 8)) - int32At(at) + 1;
      if (width > kMaxExrWidth)
        throw RunError("'" + path + "' is " + std::to_string(width) +
                       " pixels wide, too wide to read: give an image at most " +
                       std::to_string(kMaxExrWidth) + " pixels wide");
    }
    at += size;
  };
  for (int part = 0;; ++part) {
    std::string n = name();
    if (n.empty()) {
      if (multipart && part > 0) return;  // the empty name that ends the list of parts
      throw damaged("an empty header");
    }
    for (; !n.empty(); n = name()) attribute(n);
    if (!multipart) return;
  }
}

// CRC-32 of PNG chunks (ISO 3309, reflected 0xEDB88320), eight bytes a step: the check runs
// over every byte of every frame read, and a byte at a time would cost a good part of a decode.
class PngCrc {
 public:
  PngCrc() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table_[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
      for (int t = 1; t < 8; ++t)
        table_[t][i] = (table_[t - 1][i] >> 8) ^ table_[0][table_[t - 1][i] & 0xFF];
  }
  std::uint32_t operator()(const unsigned char* p, std::size_t n) const {
    std::uint32_t c = 0xFFFFFFFFu;
    for (; n >= 8; n -= 8, p += 8) {
      const std::uint32_t lo = c ^ (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                    std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
      c = table_[7][lo & 0xFF] ^ table_[6][(lo >> 8) & 0xFF] ^ table_[5][(lo >> 16) & 0xFF] ^
          table_[4][lo >> 24] ^ table_[3][p[4]] ^ table_[2][p[5]] ^ table_[1][p[6]] ^
          table_[0][p[7]];
    }
    for (; n > 0; --n, ++p) c = table_[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
  }

 private:
  std::uint32_t table_[8][256];
};

// libpng reports a damaged file through OpenImageIO's handler and then, as its handler returns,
// prints the same line raw on stderr ("libpng error: IDAT: ..."). So the PNG's chunks are
// walked here first, each within the file and with its CRC right, from IHDR to IEND: a file
// cut short or damaged is refused in the command's words before libpng sees it.
void CheckPngChunks(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const auto damaged = [&](const std::string& why) {
    return RunError("'" + path + "' is damaged or truncated (" + why + "): re-export it");
  };
  static const PngCrc crc;
  unsigned char signature[8];
  in.read(reinterpret_cast<char*>(signature), sizeof signature);
  std::vector<unsigned char> chunk;
  bool image = false;
  for (int index = 0;; ++index) {
    unsigned char head[8];
    in.read(reinterpret_cast<char*>(head), sizeof head);
    if (in.gcount() == 0 && index > 0)
      throw damaged(image ? "it ends before its IEND chunk" : "it ends before its image data");
    if (in.gcount() < 8) throw damaged("a chunk header is cut off");
    const std::uint32_t length = std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 |
                                 std::uint32_t(head[2]) << 8 | head[3];
    const std::string type(reinterpret_cast<const char*>(head + 4), 4);
    if (length > 0x7FFFFFFFu) throw damaged("chunk " + std::to_string(index) + " is too long");
    if (index == 0 && (type != "IHDR" || length != 13))
      throw damaged("it does not begin with an IHDR chunk");
    // Read in pieces, so that a crafted length costs no more memory than the file has bytes.
    chunk.assign(head + 4, head + 8);
    for (std::uint32_t left = length + 4; left > 0;) {
      const std::size_t piece = std::min<std::uint32_t>(left, 1u << 20);
      const std::size_t at = chunk.size();
      chunk.resize(at + piece);
      in.read(reinterpret_cast<char*>(chunk.data() + at), static_cast<std::streamsize>(piece));
      if (static_cast<std::size_t>(in.gcount()) < piece)
        throw damaged("it ends inside its " + type + " chunk");
      left -= static_cast<std::uint32_t>(piece);
    }
    const unsigned char* stored = chunk.data() + chunk.size() - 4;
    const std::uint32_t expected = std::uint32_t(stored[0]) << 24 | std::uint32_t(stored[1]) << 16 |
                                   std::uint32_t(stored[2]) << 8 | stored[3];
    if (crc(chunk.data(), chunk.size() - 4) != expected)
      throw damaged("its " + type + " chunk fails its CRC check");
    if (type == "IDAT") image = true;
    if (type == "IEND") {
      if (!image) throw damaged("it holds no image data");
      return;
    }
  }
}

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
      throw RunError("'" + path + "' cannot be read as " + f.shown + " (" +
                     NoNewline(in->geterror()) + "): the file may be damaged; re-export it");
    return in;
  }
  OIIO::geterror();  // drop what the probing readers left
  throw RunError("'" + path + "' is not an image ovalith reads: give a file in " + SupportedList() +
                 " format");
}

// Everything the rest of the reading relies on, checked on the header before a buffer exists.
void CheckHeader(const std::string& path, const OIIO::ImageSpec& spec, std::uint64_t maxPixels) {
  if (spec.depth != 1 || spec.full_depth > 1)
    throw RunError("'" + path + "' is a volume of " + std::to_string(spec.depth) +
                   " slices; ovalith renders flat images: give a 2D image");
  if (spec.width <= 0 || spec.height <= 0)
    throw RunError("'" + path + "' declares a size of " + std::to_string(spec.width) + "x" +
                   std::to_string(spec.height) + ": the file is damaged; re-export it");
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(spec.width) * static_cast<std::uint64_t>(spec.height);
  if (pixels > maxPixels)
    throw RunError("'" + path + "' declares " + std::to_string(spec.width) + "x" +
                   std::to_string(spec.height) + " pixels, more than the limit of " +
                   std::to_string(maxPixels) +
                   ": raise --max-pixels if the image is real and memory allows");
}

Depth DepthOf(const TypeDesc& t) {
  if (t.is_floating_point()) return Depth::F32;
  return t.size() == 1 ? Depth::U8 : Depth::U16;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// A file's header and the channels that feed R, G, B (one for grey) and alpha.
struct ImageSource {
  OIIO::ImageSpec spec;
  std::string format;
  bool grey = false;
  int colour[3] = {0, 1, 2};
  int alpha = -1;
  std::vector<int> extras;  // in file order
};

namespace {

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

ImageSource CheckLayout(const std::string& path, const OIIO::ImageSpec& spec) {
  ImageSource m;
  if (MapChannels(spec, m).empty()) return m;
  std::string names;
  for (const auto& n : spec.channelnames) names += (names.empty() ? "" : ",") + n;
  // Two plain channels: say which becomes what, with the file's own channel names.
  const std::string a = spec.channel_name(0), b = spec.channel_name(1);
  throw RunError("'" + path + "' has " + std::to_string(spec.nchannels) + " channel" +
                 (spec.nchannels == 1 ? "" : "s") + " (" + names +
                 ") and no colour to shade; ovalith renders grey, RGB or RGBA (extra channels "
                 "are kept): make colour channels from them first, e.g. oiiotool '" +
                 path + "' --ch R=" + a + ",G=" + b + ",B=0.0 -o rgb.exr");
}

}  // namespace

void QuietImageLibrary() {
  if (!std::getenv("OPENIMAGEIO_DEBUG")) OIIO::attribute("debug", 0);
}

const char* DepthName(Depth d) {
  switch (d) {
    case Depth::U8:
      return "8";
    case Depth::U16:
      return "16";
    case Depth::F32:
      break;
  }
  return "32f";
}

std::optional<Depth> DepthNamed(std::string_view text) {
  for (const Depth d : {Depth::U8, Depth::U16, Depth::F32})
    if (text == DepthName(d)) return d;
  return std::nullopt;
}

const char* DataTypeName(Depth d) { return TypeDesc(OiioType(d)).c_str(); }

Image::Image(int w, int h, Depth d) : width(w), height(h), depth(d) {
  bytes.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4 * SampleSize(), 0);
}

size_t Image::SampleSize() const { return headless::BytesPerSample(depth); }

std::string ImageInfo::LayoutName() const {
  std::string name = grey ? (alpha ? "grey+alpha" : "grey") : (alpha ? "RGBA" : "RGB");
  return extras ? name + "+" + std::to_string(extras) : name;
}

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
    throw RunError("'" + path + "' is " + std::to_string(spec.width) + " pixels wide with " +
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
    throw RunError("'" + path + "' (" + std::to_string(spec.width) + "x" +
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
    return RunError("'" + path + "' is damaged or truncated" +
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

void CheckTarget(const std::string& target, bool force) {
  std::error_code ec;
  const fs::path t(target);
  if (fs::is_directory(t, ec))
    throw UsageError("'" + target + "' is a folder: give a file name for the output");
  if (!force && fs::exists(t, ec))
    throw UsageError("'" + target +
                     "' exists: add -y (--force) to replace it, or choose another name");
  const fs::path dir = t.has_parent_path() ? t.parent_path() : fs::path(".");
  if (!fs::is_directory(dir, ec))
    throw RunError("cannot write '" + target + "': folder '" + dir.string() +
                   "' does not exist; create it first");
}

namespace {

// The writer TARGET's extension names, refused unless it is of a format the command writes.
std::unique_ptr<OIIO::ImageOutput> OutputFor(const std::string& target) {
  auto out = OIIO::ImageOutput::create(target);
  const bool ok = out && Supported(out->format_name());
  OIIO::geterror();
  if (!ok)
    throw UsageError("cannot write '" + target + "': its extension names no format ovalith " +
                     "writes; use .exr, .tif, .png, .jpg, .dpx or .webp");
  return out;
}

void CheckChoiceFor(const std::string& format, const OutputChoice& choice);

}  // namespace

std::string CheckImageFormat(const std::string& target) { return OutputFor(target)->format_name(); }

void CheckOutputChoice(const std::string& target, const OutputChoice& choice) {
  CheckChoiceFor(CheckImageFormat(target), choice);
}

namespace {

void CheckChoiceFor(const std::string& format, const OutputChoice& choice) {
  if (!choice.dataType.empty()) {
    const TypeDesc t(choice.dataType);
    const bool known = t == TypeDesc::UINT8 || t == TypeDesc::UINT16 || t == TypeDesc::HALF ||
                       t == TypeDesc::FLOAT;
    if (!known)
      throw UsageError("--data-type " + choice.dataType +
                       ": expected uint8, uint16, half or float");
    if (!Holds(format, t)) {
      std::string held;
      const auto& list = HeldTypes().at(format);
      for (size_t i = 0; i < list.size(); ++i)
        held += std::string(i == 0                 ? ""
                            : i + 1 == list.size() ? " or "
                                                   : ", ") +
                TypeDesc(list[i]).c_str();
      throw UsageError("--data-type " + choice.dataType + ": " + Shown(format) + " holds " + held +
                       "; choose one of those, or write another format (.exr holds half and "
                       "float)");
    }
  }
  if (!choice.compression.empty()) {
    const auto it = Compressions().find(format);
    if (it == Compressions().end())
      throw UsageError(std::string("--compression: ") + Shown(format) +
                       " has no choice of compression here; EXR and TIFF have one" +
                       (format == "jpeg" || format == "webp" ? " (use --quality)" : ""));
    const std::string& c = choice.compression;
    const std::string name = c.substr(0, c.find(':'));
    const std::string level = c.find(':') == std::string::npos ? "" : c.substr(c.find(':') + 1);
    bool ok = false;
    std::string names;
    for (const std::string& n : it->second) {
      const bool levels = n.back() == '*';
      const std::string bare = levels ? n.substr(0, n.size() - 1) : n;
      names += (names.empty() ? "" : ", ") + bare;
      if (bare != name) continue;
      ok = level.empty() || (levels && !level.empty() && level.size() <= 3 &&
                             std::all_of(level.begin(), level.end(), [](char ch) {
                               return std::isdigit(static_cast<unsigned char>(ch));
                             }));
    }
    if (!ok)
      throw UsageError("--compression " + c + ": " + Shown(format) + " takes " + names +
                       " (zip and dwa with a level, e.g. dwaa:45)");
  }
  if (choice.quality != 0 && format != "jpeg" && format != "webp")
    throw UsageError(std::string("--quality: ") + Shown(format) +
                     " has no quality setting; it applies to JPEG and WebP");
}

// FORMAT is "" when the target's extension names no writer.
std::string DataTypeFor(const std::string& format, Depth depth, const ImageInfo* source,
                        const OutputChoice& choice) {
  if (choice.oneChannel || !choice.dataType.empty())
    return choice.dataType.empty() ? TypeDesc(OiioType(depth)).c_str() : choice.dataType;
  if (format.empty()) return TypeDesc(OiioType(depth)).c_str();
  if (source && Holds(format, TypeDesc(source->dataType)))
    return TypeDesc(source->dataType).c_str();
  return FileType(format, depth).c_str();
}

}  // namespace

std::string OutputDataType(const std::string& target, Depth depth, const ImageInfo* source,
                           const OutputChoice& choice) {
  if (choice.oneChannel || !choice.dataType.empty()) return DataTypeFor("", depth, source, choice);
  const auto out = OIIO::ImageOutput::create(target);
  OIIO::geterror();
  return DataTypeFor(out ? out->format_name() : "", depth, source, choice);
}

std::string LayoutLoss(const std::string& target, const ImageInfo& source) {
  const auto out = OIIO::ImageOutput::create(target);
  OIIO::geterror();
  if (!out) return "";
  std::string lost;
  if (source.extras && !out->supports("nchannels"))
    lost = std::to_string(source.extras) + " extra channel" + (source.extras == 1 ? "" : "s");
  if (source.alpha && !out->supports("alpha"))
    lost += (lost.empty() ? "" : " and ") + std::string("alpha");
  if (lost.empty()) return "";
  return std::string(Shown(out->format_name())) + " cannot hold the input's " + lost +
         "; they are left out of '" + target + "' (write .exr or .tif to keep them)";
}

void WithWriteErrors(const std::string& path, const std::function<void()>& write) {
  try {
    write();
  } catch (const WriteError& e) {
    if (e.reason() == WriteError::Reason::TargetExists)
      throw RunError("'" + path + "' appeared while rendering: add -y (--force) to replace it");
    throw RunError(std::string(e.what()) + ": check the free space and permissions of its folder");
  }
}

void WriteBytes(std::string_view bytes, const std::string& path, bool force) {
  WithWriteErrors(path, [&] { WriteFileAtomically(path, bytes.data(), bytes.size(), force); });
}

namespace {

// Where one channel of the output comes from: R, G, B or A of the image (0..3), or extra E
// (4 + E).
struct OutChannel {
  int from;
  std::string name;
};

std::vector<OutChannel> OutputChannels(const Image& img, const OIIO::ImageOutput& out,
                                       const OutputChoice& choice) {
  if (choice.oneChannel) return {{0, "Y"}};
  const bool alpha = img.hasAlpha && out.supports("alpha");
  const bool extras = img.extraCount > 0 && out.supports("nchannels");
  const ImageSource* m = img.source.get();
  std::vector<OutChannel> list;
  if (!m || (m->grey && choice.greyAsRgb)) {
    list = {{0, "R"}, {1, "G"}, {2, "B"}};
    if (alpha) list.push_back({3, m ? m->spec.channel_name(m->alpha) : "A"});
    for (int e = 0; m && extras && e < img.extraCount; ++e)
      list.push_back({4 + e, m->spec.channel_name(m->extras[e])});
    return list;
  }
  // The file's own order of channels.
  for (int c = 0; c < m->spec.nchannels; ++c) {
    const std::string name = m->spec.channel_name(c);
    if (c == m->alpha) {
      if (alpha) list.push_back({3, name});
    } else if (const auto e = std::find(m->extras.begin(), m->extras.end(), c);
               e != m->extras.end()) {
      if (extras) list.push_back({4 + static_cast<int>(e - m->extras.begin()), name});
    } else {
      for (int k = 0; k < 3; ++k)
        if (m->colour[k] == c) {
          list.push_back({k, name});
          break;
        }
    }
  }
  return list;
}

// Readers give Exif's SHORT and LONG fields (Flash, MeteringMode, WhiteBalance, ...) as
// uint16 and uint32, but this version's TIFF writer only puts int values into the Exif
// directory and leaves the others out without a word. The same values as int are kept.
void ExifIntegersAsInt(OIIO::ImageSpec& spec) {
  std::vector<std::pair<std::string, int>> changed;
  for (const OIIO::ParamValue& p : spec.extra_attribs) {
    if (!OIIO::Strutil::istarts_with(p.name().string(), "Exif:") || p.nvalues() != 1) continue;
    if (p.type() == TypeDesc::UINT16)
      changed.emplace_back(p.name().string(), *static_cast<const std::uint16_t*>(p.data()));
    if (p.type() == TypeDesc::UINT32) {
      const std::uint32_t v = *static_cast<const std::uint32_t*>(p.data());
      if (v <= static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
        changed.emplace_back(p.name().string(), static_cast<int>(v));
    }
  }
  for (const auto& [name, value] : changed) spec.attribute(name, value);
}

// The output header: the input's (metadata, windows, names) where there is one, with what the
// output's format, the image's size and CHOICE change.
OIIO::ImageSpec OutputSpec(const Image& img, const OIIO::ImageOutput& out,
                           const std::vector<OutChannel>& channels, TypeDesc type,
                           const OutputChoice& choice) {
  const ImageSource* m = choice.oneChannel ? nullptr : img.source.get();
  OIIO::ImageSpec spec;
  if (m) {
    spec = m->spec;
    const bool sameFormat = m->format == out.format_name();
    if (!sameFormat) {
      // Settings of the input's codec mean nothing, or something else, to another writer.
      const std::string prefix = m->format + ":";
      for (const char* name : {"compression", "Compression", "CompressionQuality"})
        spec.erase_attribute(name);
      std::vector<std::string> own;
      for (const auto& a : spec.extra_attribs)
        if (OIIO::Strutil::istarts_with(a.name().string(), prefix))
          own.push_back(a.name().string());
      for (const std::string& name : own) spec.erase_attribute(name);
    }
    if (!sameFormat || type != m->spec.format) spec.erase_attribute("oiio:BitsPerSample");
    spec.erase_attribute("tiff:PhotometricInterpretation");
    if (out.format_name() == std::string("tiff")) ExifIntegersAsInt(spec);
    spec.erase_attribute("oiio:subimages");
    spec.channelformats.clear();
    spec.tile_width = spec.tile_height = spec.tile_depth = 0;
    if (img.width != m->spec.width || img.height != m->spec.height) {
      spec.x = spec.y = spec.full_x = spec.full_y = 0;
      spec.full_width = img.width;
      spec.full_height = img.height;
    }
    spec.width = img.width;
    spec.height = img.height;
  } else {
    spec = OIIO::ImageSpec(img.width, img.height, 1, type);
    if (img.unassociatedAlpha) spec.attribute("oiio:UnassociatedAlpha", 1);
  }
  spec.set_format(type);
  spec.nchannels = static_cast<int>(channels.size());
  spec.channelnames.clear();
  spec.alpha_channel = spec.z_channel = -1;
  for (size_t c = 0; c < channels.size(); ++c) {
    spec.channelnames.push_back(channels[c].name);
    if (channels[c].from == 3) spec.alpha_channel = static_cast<int>(c);
    if (channels[c].from >= 4 && Upper(channels[c].name) == "Z")
      spec.z_channel = static_cast<int>(c);
  }
  if (!choice.compression.empty()) spec.attribute("compression", choice.compression);
  if (choice.quality > 0) {
    spec.attribute("CompressionQuality", choice.quality);
    if (out.format_name() == std::string("jpeg"))
      spec.attribute("compression", "jpeg:" + std::to_string(choice.quality));
  }
  if (choice.pixelAspect)
    spec.attribute("PixelAspectRatio", static_cast<float>(*choice.pixelAspect));
  if (!choice.colorSpace.empty()) spec.attribute("oiio:ColorSpace", choice.colorSpace);
  return spec;
}

// Rows Y0..Y1 of the output's channels in W: the image's samples as they are when W is their
// own type, else (W double) scaled to 0..1 as OpenImageIO reads integers.
template <class T, class W>
void Pack(const Image& img, const std::vector<OutChannel>& channels, int y0, int y1, W* dst) {
  const T* px = img.Samples<T>();
  constexpr double scale = std::is_floating_point_v<T> ? 1.0 : std::numeric_limits<T>::max();
  const size_t e = static_cast<size_t>(img.extraCount);
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < img.width; ++x) {
      const size_t i = static_cast<size_t>(y) * img.width + x;
      for (const OutChannel& c : channels) {
        if (c.from >= 4) {
          *dst++ = static_cast<W>(img.extras[i * e + static_cast<size_t>(c.from - 4)]);
        } else if constexpr (std::is_same_v<T, W>) {
          *dst++ = px[i * 4 + static_cast<size_t>(c.from)];
        } else {
          *dst++ = static_cast<W>(px[i * 4 + static_cast<size_t>(c.from)] / scale);
        }
      }
    }
}

// An anonymous file in memory that a writer can open by name. OpenImageIO's TIFF writer, once
// the pixels are in, puts the Exif fields in a directory of their own and then reads its first
// directory back to point it there; through an IOProxy it cannot read (its read callback
// returns nothing), so it rewrites that directory from nothing and the file loses its size,
// layout and strips. Writing to a real file lets libtiff read what it wrote. The file lives in
// memory (memfd), so nothing reaches a disk and a full disk cannot cut it short; where memfd
// or /proc is missing, an unlinked-on-close file in the temporary folder does the same.
class ScratchFile {
 public:
  ScratchFile() {
    fd_ = ::memfd_create("ovalith-encode", MFD_CLOEXEC);
    if (fd_ >= 0) {
      name_ = "/proc/self/fd/" + std::to_string(fd_);
      if (::access(name_.c_str(), R_OK | W_OK) == 0) return;
      ::close(fd_);
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/.ovalith-encode-XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0)
      throw RunError(std::string("no scratch file for encoding (") + std::strerror(errno) +
                     "): check TMPDIR");
    name_ = pattern;
    unlink_ = true;
  }
  ~ScratchFile() {
    if (unlink_) ::unlink(name_.c_str());
    ::close(fd_);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& name() const { return name_; }
  // Everything the writer left in the file; false when it cannot be read back whole.
  bool Take(std::vector<unsigned char>& bytes) const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n =
          ::pread(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::string name_;
  bool unlink_ = false;
};

// Writers that must be able to read back what they wrote; the others encode through memory.
bool NeedsScratchFile(const std::string& format) { return format == "tiff"; }

// IMG encoded for PATH by OUT, the writer PATH's extension names.
EncodedImage EncodeWith(OIIO::ImageOutput* out, const Image& img, const std::string& path,
                        const OutputChoice& choice) {
  const std::vector<OutChannel> channels = OutputChannels(img, *out, choice);
  std::optional<ImageInfo> info;
  if (img.source && !choice.oneChannel) {
    info = InfoOf(img.source->spec, img.source->format, *img.source);
  }
  const TypeDesc type(DataTypeFor(out->format_name(), img.depth, info ? &*info : nullptr, choice));
  const OIIO::ImageSpec spec = OutputSpec(img, *out, channels, type, choice);
  const bool withExtras = std::any_of(channels.begin(), channels.end(),
                                      [](const OutChannel& c) { return c.from >= 4; });
  // The image's own sample type unless extras (held as double) go into the same rows.
  const TypeDesc rowType = withExtras ? TypeDesc::DOUBLE : OiioType(img.depth);
  constexpr int kBand = 64;
  const size_t n = channels.size();
  EncodedImage encoded;
  encoded.format = out->format_name();
  encoded.width = spec.width;
  encoded.height = spec.height;
  encoded.channels = spec.nchannels;
  encoded.dataType = type.c_str();
  // Encoded in memory: a writer cannot then report a write the disk refused as success.
  OIIO::Filesystem::IOVecOutput memory(encoded.bytes);
  std::optional<ScratchFile> scratch;
  bool ok = false;
  try {
    std::vector<unsigned char> band(static_cast<size_t>(img.width) * kBand * n * rowType.size());
    if (NeedsScratchFile(encoded.format)) {
      scratch.emplace();
      ok = out->open(scratch->name(), spec);
    } else {
      ok = out->set_ioproxy(&memory) && out->open(path, spec);
    }
    for (int y0 = 0; ok && y0 < img.height; y0 += kBand) {
      const int y1 = std::min(img.height, y0 + kBand);
      void* rows = band.data();
      if (withExtras) {
        auto* d = static_cast<double*>(rows);
        if (img.depth == Depth::U8) Pack<std::uint8_t>(img, channels, y0, y1, d);
        if (img.depth == Depth::U16) Pack<std::uint16_t>(img, channels, y0, y1, d);
        if (img.depth == Depth::F32) Pack<float>(img, channels, y0, y1, d);
      } else {
        if (img.depth == Depth::U8)
          Pack<std::uint8_t>(img, channels, y0, y1, static_cast<std::uint8_t*>(rows));
        if (img.depth == Depth::U16)
          Pack<std::uint16_t>(img, channels, y0, y1, static_cast<std::uint16_t*>(rows));
        if (img.depth == Depth::F32) Pack<float>(img, channels, y0, y1, static_cast<float*>(rows));
      }
      ok = out->write_scanlines(spec.y + y0, spec.y + y1, 0, rowType, rows);
    }
    ok = ok && out->close();
    if (ok && scratch && !scratch->Take(encoded.bytes))
      throw RunError("encoding '" + path + "' failed (" + std::strerror(errno) +
                     "): free memory and try again");
  } catch (const std::bad_alloc&) {
    throw RunError("encoding '" + path + "' ran out of memory: render with fewer --threads");
  }
  if (!ok)
    throw RunError("encoding '" + path + "' failed (" + NoNewline(out->geterror()) +
                   "): choose another format");
  // A writer may leave a note it did not treat as a failure; it says nothing about the file,
  // which the check below judges.
  out->geterror();
  return encoded;
}

}  // namespace

EncodedImage EncodeImage(const Image& img, const std::string& path, const OutputChoice& choice) {
  auto out = OIIO::ImageOutput::create(path);
  if (!out) {
    OIIO::geterror();
    throw UsageError("cannot write '" + path + "': its extension names no format ovalith writes");
  }
  return EncodeWith(out.get(), img, path, choice);
}

void CheckEncoded(const EncodedImage& e, const std::string& path) {
  const auto fail = [&](const std::string& why) {
    return RunError("'" + path + "' was not written: the " + Shown(e.format) +
                    " encoder produced a file that reads back " + why +
                    "; choose another format or data type");
  };
  auto in = OIIO::ImageInput::create(e.format);
  if (!in) throw fail("with no reader (" + NoNewline(OIIO::geterror()) + ")");
  OIIO::Filesystem::IOMemReader memory(e.bytes.data(), e.bytes.size());
  OIIO::ImageSpec spec;
  // The proxy is set on the reader itself: this version's open() does not take it from the
  // configuration, and would read a file of that name on disk instead.
  if (!in->set_ioproxy(&memory) || !in->open(path, spec))
    throw fail("as damaged (" + NoNewline(in->geterror()) + ")");
  in->close();
  const std::string written = std::to_string(e.width) + "x" + std::to_string(e.height) + ", " +
                              std::to_string(e.channels) + " channel" +
                              (e.channels == 1 ? "" : "s") + ", " + e.dataType;
  const std::string read = std::to_string(spec.width) + "x" + std::to_string(spec.height) + ", " +
                           std::to_string(spec.nchannels) + " channel" +
                           (spec.nchannels == 1 ? "" : "s") + ", " + spec.format.c_str();
  if (read != written) throw fail("as " + read + " instead of " + written);
}

void WriteImage(const Image& img, const std::string& path, bool force, const OutputChoice& choice) {
  // One writer for the whole write: its format is checked, then it encodes.
  const auto out = OutputFor(path);
  CheckChoiceFor(out->format_name(), choice);
  CheckTarget(path, force);
  const EncodedImage encoded = EncodeWith(out.get(), img, path, choice);
  CheckEncoded(encoded, path);
  WriteBytes(
      std::string_view(reinterpret_cast<const char*>(encoded.bytes.data()), encoded.bytes.size()),
      path, force);
}

void WriteText(const std::string& text, const std::string& path, bool force) {
  CheckTarget(path, force);
  WriteBytes(text, path, force);
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  return fs::weakly_canonical(fs::absolute(a), ec) == fs::weakly_canonical(fs::absolute(b), ec);
}

}  // namespace ovalith
