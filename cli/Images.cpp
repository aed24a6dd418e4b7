#include "Images.h"

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "Errors.h"

namespace ovalith {
namespace fs = std::filesystem;
using OIIO::TypeDesc;

namespace {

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

std::unique_ptr<OIIO::ImageInput> OpenInput(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw RunError("'" + path + "' does not exist: check the path");
  if (fs::is_directory(path, ec))
    throw RunError("'" + path + "' is a folder, not an image: give an image file");
  // Pixels as stored: no conversion between associated and unassociated alpha, so that what
  // the effect leaves alone comes back bit for bit.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in)
    throw RunError("'" + path + "' cannot be read as an image (" + NoNewline(OIIO::geterror()) +
                   "): give a PNG, TIFF, EXR or JPEG file");
  return in;
}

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

std::atomic<unsigned> g_tempCounter{0};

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
  bytes.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4 * SampleSize(), 0);
}

size_t Image::SampleSize() const { return depth == Depth::U8 ? 1 : depth == Depth::U16 ? 2 : 4; }

ImageInfo ProbeImage(const std::string& path) {
  const auto in = OpenInput(path);
  const OIIO::ImageSpec& spec = in->spec();
  CheckLayout(path, spec);
  return {spec.width, spec.height, spec.nchannels, DepthOf(spec.format)};
}

Image ReadImage(const std::string& path, Depth depth) {
  const auto in = OpenInput(path);
  const OIIO::ImageSpec spec = in->spec();
  CheckLayout(path, spec);
  Image img(spec.width, spec.height, depth);
  img.hasAlpha = spec.nchannels == 4;
  img.unassociatedAlpha = spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;
  const auto pixelStride = static_cast<OIIO::stride_t>(4 * img.SampleSize());
  if (!in->read_image(0, 0, 0, spec.nchannels, SampleType(depth), img.bytes.data(), pixelStride))
    throw RunError("'" + path + "' is damaged or truncated (" + NoNewline(in->geterror()) +
                   "): re-export it");
  if (!img.hasAlpha) {
    const size_t n = static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
    for (size_t i = 0; i < n; ++i) {
      if (depth == Depth::U8) img.Samples<std::uint8_t>()[4 * i + 3] = 255;
      if (depth == Depth::U16) img.Samples<std::uint16_t>()[4 * i + 3] = 65535;
      if (depth == Depth::F32) img.Samples<float>()[4 * i + 3] = 1.0f;
    }
  }
  return img;
}

Image Downsample(const Image& src, int n) {
  if (n <= 1) return src;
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
  if (!OIIO::ImageOutput::create(target))
    throw UsageError("cannot write '" + target + "': no image format for its extension (" +
                     NoNewline(OIIO::geterror()) + "); use .png, .tif, .exr or .jpg");
}

OutputFile::OutputFile(std::string target, bool force) : target_(std::move(target)), force_(force) {
  CheckTarget(target_, force_);
  const fs::path t(target_);
  const fs::path dir = t.has_parent_path() ? t.parent_path() : fs::path(".");
  // Hidden, and ending in the target's extension, for writers that look at it.
  temp_ = (dir / ("." + t.stem().string() + ".ovalith-" + std::to_string(::getpid()) + "-" +
                  std::to_string(g_tempCounter++) + t.extension().string()))
              .string();
}

OutputFile::~OutputFile() {
  if (!committed_) std::remove(temp_.c_str());
}

void OutputFile::Commit() {
  int rc = 0;
  if (force_) {
    rc = std::rename(temp_.c_str(), target_.c_str());
  } else {
    // Refuse a file that appeared while we rendered, atomically where the filesystem can.
    rc = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      std::error_code ec;
      if (fs::exists(target_, ec)) {
        errno = EEXIST;
      } else {
        rc = std::rename(temp_.c_str(), target_.c_str());
      }
    }
  }
  if (rc != 0) {
    if (errno == EEXIST)
      throw UsageError("'" + target_ +
                       "' appeared while rendering: add -y (--force) to replace it");
    throw RunError("cannot move the finished image onto '" + target_ +
                   "': " + std::strerror(errno));
  }
  committed_ = true;
}

void WriteImage(const Image& img, const std::string& path, bool force) {
  CheckImageFormat(path);
  OutputFile file(path, force);
  auto out = OIIO::ImageOutput::create(path);
  const int channels = img.hasAlpha && out->supports("alpha") ? 4 : 3;
  OIIO::ImageSpec spec(img.width, img.height, channels, FileType(out->format_name(), img.depth));
  if (channels == 4) spec.alpha_channel = 3;
  // Stored as they are, with the input's meaning of alpha.
  if (img.unassociatedAlpha) spec.attribute("oiio:UnassociatedAlpha", 1);
  const auto pixelStride = static_cast<OIIO::stride_t>(4 * img.SampleSize());
  if (!out->open(file.temp(), spec) ||
      !out->write_image(SampleType(img.depth), img.bytes.data(), pixelStride) || !out->close())
    throw RunError("writing '" + path + "' failed (" + NoNewline(out->geterror()) +
                   "): check the free space and permissions of its folder");
  out.reset();
  file.Commit();
}

void WriteText(const std::string& text, const std::string& path, bool force) {
  OutputFile file(path, force);
  {
    std::ofstream os(file.temp(), std::ios::binary);
    os << text;
    os.close();
    if (!os) throw RunError("writing '" + path + "' failed: check the free space and permissions");
  }
  file.Commit();
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  return fs::weakly_canonical(fs::absolute(a), ec) == fs::weakly_canonical(fs::absolute(b), ec);
}

}  // namespace ovalith
