/*
 * Turns image files into four-channel buffers and such buffers back into files. ProbeImage() and
 * ReadImage() both go through OpenInput(), CheckHeader() and CheckLayout(), in that order, and
 * only ReadImage() goes on to allocate and decode. WriteImage() checks the format and the target,
 * encodes into memory and passes the bytes to WriteBytes(), which WriteText() uses too. The
 * hasAlpha and unassociatedAlpha flags set while reading travel with the Image, through
 * Downsample() as well, and decide how alpha is written.
 */
#include "cli/Images.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <new>

#include "headless/AtomicFile.h"
#include "cli/Errors.h"

namespace ovalith {
namespace fs = std::filesystem;
using OIIO::TypeDesc;

namespace {

// Has to agree with Image::SampleSize(): OpenImageIO is given this type together with a stride
// computed from that size, so a mismatch would misplace samples or run past the buffer.
TypeDesc SampleType(Depth d) {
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

// Sample types the common formats hold, for choosing the file type of a render. Formats not
// listed get the render's type and convert it as their writer does.
const std::map<std::string, std::vector<TypeDesc::BASETYPE>>& HeldTypes() {
  static const std::map<std::string, std::vector<TypeDesc::BASETYPE>> held = {
      {"png", {TypeDesc::UINT8, TypeDesc::UINT16}},
      {"jpeg", {TypeDesc::UINT8}},
      {"tiff", {TypeDesc::UINT8, TypeDesc::UINT16, TypeDesc::FLOAT}},
      {"openexr", {TypeDesc::HALF, TypeDesc::FLOAT}},
  };
  return held;
}

// Picks the first type in the depth's order of preference that the format holds. EXR lists HALF
// and FLOAT, so a U8 render is stored as HALF, while U16 takes FLOAT, since HALF cannot tell all
// 65536 levels apart. JPEG ends at UINT8 for every depth.
TypeDesc FileType(const std::string& format, Depth d) {
  const auto it = HeldTypes().find(format);
  if (it == HeldTypes().end()) return SampleType(d);
  // Keep the depth; else go deeper rather than lose levels; else the deepest there is.
  static const std::map<Depth, std::vector<TypeDesc::BASETYPE>> preference = {
      {Depth::U8, {TypeDesc::UINT8, TypeDesc::UINT16, TypeDesc::HALF, TypeDesc::FLOAT}},
      {Depth::U16, {TypeDesc::UINT16, TypeDesc::FLOAT, TypeDesc::HALF, TypeDesc::UINT8}},
      {Depth::F32, {TypeDesc::FLOAT, TypeDesc::HALF, TypeDesc::UINT16, TypeDesc::UINT8}},
  };
  for (const auto t : preference.at(d))
    for (const auto h : it->second)
      if (t == h) return TypeDesc(t);
  return SampleType(d);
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

// The reader of the first supported format that recognises the file's content. Readers of
// other formats never see the file: some of them loop forever or overrun their buffers on
// crafted input.
std::unique_ptr<OIIO::ImageInput> OpenInput(const std::string& path) {
  struct stat st {};
  // stat() follows symbolic links, so a link is judged by its target. The file's kind is settled
  // before a reader opens the path, because opening a pipe, for instance, could block.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) throw RunError("'" + path + "' does not exist: check the path");
    throw RunError("'" + path + "' cannot be read (" + std::strerror(errno) +
                   "): check the path and its permissions");
  }
  if (S_ISDIR(st.st_mode))
    throw RunError("'" + path + "' is a folder, not an image: give an image file");
  if (!S_ISREG(st.st_mode))
    throw RunError("'" + path + "' is not a regular file (a device, pipe or socket): give an image file");
  // Pixels as stored: no conversion between associated and unassociated alpha, so that what
  // the effect leaves alone comes back bit for bit.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  for (const ImageFormat& f : kImageFormats) {
    auto in = OIIO::ImageInput::create(f.name);
    if (!in || !in->valid_file(path)) continue;
    OIIO::ImageSpec spec;
    // Once a reader recognises the content, a failed open ends the search instead of trying the
    // next format, so the user gets that codec's reason.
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
  // Widened before multiplying: 70000 x 70000 is 4900000000, too much for 32 bits. A count equal
  // to the limit still passes.
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(spec.width) * static_cast<std::uint64_t>(spec.height);
  if (pixels > maxPixels)
    throw RunError("'" + path + "' declares " + std::to_string(spec.width) + "x" +
                   std::to_string(spec.height) + " pixels, more than the limit of " +
                   std::to_string(maxPixels) +
                   ": raise --max-pixels if the image is real and memory allows");
}

// Four channels pass only when the last one is marked as alpha, because the buffers and the writer
// treat sample 3 as alpha. R,G,B,Z or a file with alpha first is refused, and the message lists
// the channel names.
void CheckLayout(const std::string& path, const OIIO::ImageSpec& spec) {
  const bool rgb = spec.nchannels == 3;
  const bool rgba = spec.nchannels == 4 && spec.alpha_channel == 3;
  if (rgb || rgba) return;
  std::string names;
  for (const auto& n : spec.channelnames) names += (names.empty() ? "" : ",") + n;
  throw RunError("'" + path + "' has " + std::to_string(spec.nchannels) + " channel" +
                 (spec.nchannels == 1 ? "" : "s") + " (" + names +
                 "); ovalith renders RGB or RGBA images: convert it first, e.g. "
                 "oiiotool IN --ch R,G,B -o rgb.png");
}

Depth DepthOf(const TypeDesc& t) {
  if (t.is_floating_point()) return Depth::F32;
  return t.size() == 1 ? Depth::U8 : Depth::U16;
}

}  // namespace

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

Image::Image(int w, int h, Depth d) : width(w), height(h), depth(d) {
  // The casts make the whole product a size_t: a float image of 16384 x 16384 needs 16384 * 16384
  // * 4 * 4 = 4294967296 bytes, which no 32-bit int holds. The zero fill also leaves alpha at 0
  // until ReadImage() sets it.
  bytes.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4 * SampleSize(), 0);
}

size_t Image::SampleSize() const { return depth == Depth::U8 ? 1 : depth == Depth::U16 ? 2 : 4; }

ImageInfo ProbeImage(const std::string& path, std::uint64_t maxPixels) {
  const auto in = OpenInput(path);
  const OIIO::ImageSpec& spec = in->spec();
  CheckHeader(path, spec, maxPixels);
  CheckLayout(path, spec);
  return {spec.width, spec.height, spec.nchannels, DepthOf(spec.format)};
}

Image ReadImage(const std::string& path, Depth depth, std::uint64_t maxPixels) {
  const auto in = OpenInput(path);
  const OIIO::ImageSpec spec = in->spec();
  CheckHeader(path, spec, maxPixels);
  CheckLayout(path, spec);
  Image img;
  try {
    img = Image(spec.width, spec.height, depth);
  } catch (const std::bad_alloc&) {
    throw RunError("'" + path + "' (" + std::to_string(spec.width) + "x" +
                   std::to_string(spec.height) +
                   ") does not fit in memory: close other programs, render with fewer "
                   "--threads, or lower the image's size");
  }
  img.hasAlpha = spec.nchannels == 4;
  img.unassociatedAlpha = spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;
  // Pixels lie four samples apart even for an RGB file, so its three channels land in samples 0 to
  // 2 and sample 3 stays free for the alpha filled in below.
  const auto pixelStride = static_cast<OIIO::stride_t>(4 * img.SampleSize());
  if (!in->read_image(0, 0, 0, spec.nchannels, SampleType(depth), img.bytes.data(), pixelStride))
    throw RunError("'" + path + "' is damaged or truncated (" + NoNewline(in->geterror()) +
                   "): re-export it");
  if (!img.hasAlpha) {
    const size_t n = static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
    for (size_t i = 0; i < n; ++i) {
      // Opaque on each depth's own scale. In a U8 image two pixels wide, bytes 3 and 7 of the
      // first row become 255.
      if (depth == Depth::U8) img.Samples<std::uint8_t>()[4 * i + 3] = 255;
      if (depth == Depth::U16) img.Samples<std::uint16_t>()[4 * i + 3] = 65535;
      if (depth == Depth::F32) img.Samples<float>()[4 * i + 3] = 1.0f;
    }
  }
  return img;
}

Image Downsample(const Image& src, int n) {
  if (n <= 1) return src;
  // Rounds up so that a partial last block still gives a pixel: width 5 with n = 2 gives (5 + 1) /
  // 2 = 3 columns, taken from 0, 2 and 4. The largest source column, (dst.width - 1) * n, thus
  // stays below src.width.
  Image dst((src.width + n - 1) / n, (src.height + n - 1) / n, src.depth);
  dst.hasAlpha = src.hasAlpha;
  dst.unassociatedAlpha = src.unassociatedAlpha;
  const size_t pixel = 4 * src.SampleSize();
  for (int y = 0; y < dst.height; ++y)
    for (int x = 0; x < dst.width; ++x)
      std::memcpy(&dst.bytes[(static_cast<size_t>(y) * dst.width + x) * pixel],
                  &src.bytes[(static_cast<size_t>(y) * n * src.width + x * n) * pixel], pixel);
  return dst;
}

void CheckTarget(const std::string& target, bool force) {
  // With an error_code these filesystem calls report a failure as false instead of throwing
  // filesystem_error, which is neither of the command's two error types.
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

void CheckImageFormat(const std::string& target) {
  // create() chooses the writer from the extension and opens nothing, so no file appears here.
  // OpenImageIO knows more formats than the command allows, hence the second test by name.
  const auto out = OIIO::ImageOutput::create(target);
  const bool ok = out && Supported(out->format_name());
  OIIO::geterror();
  if (!ok)
    throw UsageError("cannot write '" + target + "': its extension names no format ovalith " +
                     "writes; use .exr, .tif, .png, .jpg, .dpx or .webp");
}

void WriteBytes(std::string_view bytes, const std::string& path, bool force) {
  try {
    headless::WriteFileAtomically(path, bytes.data(), bytes.size(), force);
  } catch (const headless::WriteError& e) {
    // Covers a target that was absent when CheckTarget() looked and exists when the finished file
    // is put in place. It is a UsageError, exit code 2, since the user can resolve it on the
    // command line.
    if (e.reason() == headless::WriteError::Reason::TargetExists)
      throw UsageError("'" + path + "' appeared while rendering: add -y (--force) to replace it");
    throw RunError(std::string(e.what()) + ": check the free space and permissions of its folder");
  }
}

void WriteImage(const Image& img, const std::string& path, bool force) {
  CheckImageFormat(path);
  CheckTarget(path, force);
  auto out = OIIO::ImageOutput::create(path);
  // With three channels, the stride of four samples makes the writer step over the buffer's alpha.
  const int channels = img.hasAlpha && out->supports("alpha") ? 4 : 3;
  OIIO::ImageSpec spec(img.width, img.height, channels, FileType(out->format_name(), img.depth));
  if (channels == 4) spec.alpha_channel = 3;
  // Stored as they are, with the input's meaning of alpha.
  if (img.unassociatedAlpha) spec.attribute("oiio:UnassociatedAlpha", 1);
  const auto pixelStride = static_cast<OIIO::stride_t>(4 * img.SampleSize());
  // Encoded in memory: a writer cannot then report a write the disk refused as success.
  std::vector<unsigned char> encoded;
  OIIO::Filesystem::IOVecOutput memory(encoded);
  bool ok = false;
  try {
    // The order matters, and && stops at the first failure. The proxy must be in place before
    // open(), or the writer would create the file itself, and close() counts towards the result
    // because a codec may put out its last data there.
    ok = out->set_ioproxy(&memory) && out->open(path, spec) &&
         out->write_image(SampleType(img.depth), img.bytes.data(), pixelStride) && out->close();
  } catch (const std::bad_alloc&) {
    throw RunError("encoding '" + path + "' ran out of memory: render with fewer --threads");
  }
  if (!ok)
    throw RunError("encoding '" + path + "' failed (" + NoNewline(out->geterror()) +
                   "): choose another format");
  out.reset();
  WriteBytes(std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()),
             path, force);
}

void WriteText(const std::string& text, const std::string& path, bool force) {
  CheckTarget(path, force);
  WriteBytes(text, path, force);
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  // equivalent() compares the files themselves, so hard and symbolic links to one file match, but
  // it needs both to exist. Otherwise the normalised absolute paths are compared, where
  // "a/../b.png" equals "b.png".
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  return fs::weakly_canonical(fs::absolute(a), ec) == fs::weakly_canonical(fs::absolute(b), ec);
}

}  // namespace ovalith
