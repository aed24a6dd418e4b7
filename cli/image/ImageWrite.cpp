// Writing: the output's channels and header chosen from the image and its source file, the
// image encoded in memory, opened again to check what the encoder produced, and only then
// written atomically to a target the run has checked.
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/strutil.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>

#include "cli/files/Errors.h"
#include "cli/files/WritePlan.h"
#include "cli/image/Formats.h"
#include "cli/image/ImageSource.h"
#include "cli/image/Images.h"

namespace ovalith {
using namespace image;
using OIIO::TypeDesc;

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
      throw RunError("encoding " + Quoted(path) + " failed (" + std::strerror(errno) +
                     "): free memory and try again");
  } catch (const std::bad_alloc&) {
    throw RunError("encoding " + Quoted(path) + " ran out of memory: render with fewer --threads");
  }
  if (!ok)
    throw RunError("encoding " + Quoted(path) + " failed (" + NoNewline(out->geterror()) +
                   "): choose another format");
  // A writer may leave a note it did not treat as a failure; it says nothing about the file,
  // which the check below judges.
  out->geterror();
  return encoded;
}

}  // namespace

EncodedImage EncodeImage(const Image& img, const std::string& path, const OutputChoice& choice) {
  const auto out = OutputFor(path);
  CheckChoiceFor(out->format_name(), choice);
  return EncodeWith(out.get(), img, path, choice);
}

void CheckEncoded(const EncodedImage& e, const std::string& path) {
  const auto fail = [&](const std::string& why) {
    return RunError(Quoted(path) + " was not written: the " + Shown(e.format) +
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

namespace {

// One writer for the whole write: its format and CHOICE are checked, then the target (CHECK),
// then it encodes, and the encoding is opened again.
std::vector<unsigned char> EncodeForWrite(const Image& img, const std::string& path,
                                          const OutputChoice& choice,
                                          const std::function<void()>& check) {
  const auto out = OutputFor(path);
  CheckChoiceFor(out->format_name(), choice);
  check();
  EncodedImage encoded = EncodeWith(out.get(), img, path, choice);
  CheckEncoded(encoded, path);
  return std::move(encoded.bytes);
}

std::string_view View(const std::vector<unsigned char>& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

void WriteImage(const Image& img, const std::string& path, bool force, const OutputChoice& choice) {
  const auto bytes = EncodeForWrite(img, path, choice, [&] { CheckTarget(path, force); });
  WriteBytes(View(bytes), path, force);
}

void WriteImage(const Image& img, const std::string& path, const WritePlan& plan,
                const OutputChoice& choice) {
  plan.Write(path, View(EncodeForWrite(img, path, choice, [] {})));
}

}  // namespace ovalith
