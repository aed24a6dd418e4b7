// Image files and the pixel buffers the command renders from and to.
//
// In memory an image is always RGBA, interleaved, rows top to bottom, in one of three sample
// types: 8-bit (0..255), 16-bit at file scale (0..65535) or float (1.0 white). A file without
// alpha reads as opaque. Files go through OpenImageIO (PNG, TIFF, EXR, JPEG and whatever else
// it reads); only RGB and RGBA layouts are accepted.
//
// Writing never touches the target until the file is complete: OutputFile writes to a hidden
// temporary beside it and renames it into place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovalith {

enum class Depth { U8, U16, F32 };
const char* DepthName(Depth d);  // "8", "16", "32f"

struct Image {
  int width = 0;
  int height = 0;
  Depth depth = Depth::U8;
  bool hasAlpha = true;  // whether the file had (or the output should get) an alpha channel
  // Colour not multiplied by alpha (PNG; TIFF so marked), kept as such when written.
  bool unassociatedAlpha = false;
  std::vector<unsigned char> bytes;

  Image() = default;
  Image(int w, int h, Depth d);
  size_t SampleSize() const;
  template <class T>
  T* Samples() {
    return reinterpret_cast<T*>(bytes.data());
  }
  template <class T>
  const T* Samples() const {
    return reinterpret_cast<const T*>(bytes.data());
  }
};

struct ImageInfo {
  int width = 0;
  int height = 0;
  int channels = 0;
  Depth depth = Depth::U8;  // the depth class of the file's samples
};

// Opens PATH and checks its layout. RunError (naming the file and what to do) when it is
// missing, not an image, or neither RGB nor RGBA.
ImageInfo ProbeImage(const std::string& path);
// Reads PATH converted to DEPTH (OpenImageIO's conversion between sample types).
Image ReadImage(const std::string& path, Depth depth);

// Every N-th pixel of every N-th row, from (0, 0): what a host hands over at 1/N resolution.
Image Downsample(const Image& src, int n);

// 16-bit files against the 16-bit world, whose white is 32768.
inline std::uint16_t FileToWorld16(std::uint32_t v) {
  return static_cast<std::uint16_t>((v * 32768u + 32767u) / 65535u);
}
inline std::uint16_t WorldToFile16(std::uint32_t e) {
  return static_cast<std::uint16_t>((e * 65535u + 16384u) / 32768u);
}

// What OutputFile would refuse, checked before any work: UsageError when TARGET exists (and
// FORCE is off) or is a folder, RunError when its folder is missing.
void CheckTarget(const std::string& target, bool force);
// UsageError when no image format is known for TARGET's extension.
void CheckImageFormat(const std::string& target);

// A file being written: the data goes to temp(), Commit() renames it onto the target. Until
// then the target is untouched; a destroyed, uncommitted OutputFile removes its temporary.
class OutputFile {
 public:
  // UsageError when the target exists and force is off; RunError when its folder is missing.
  OutputFile(std::string target, bool force);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& target() const { return target_; }
  const std::string& temp() const { return temp_; }
  void Commit();

 private:
  std::string target_;
  std::string temp_;
  bool force_;
  bool committed_ = false;
};

// Writes IMG to PATH through an OutputFile. The file keeps the image's depth where the format
// can hold it, else the nearest deeper (or, failing that, shallower) type it holds; alpha is
// written when the image has it and the format can hold it.
void WriteImage(const Image& img, const std::string& path, bool force);
// Writes TEXT to PATH through an OutputFile.
void WriteText(const std::string& text, const std::string& path, bool force);

// Whether A and B name the same file (both existing, or the same path once made absolute).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace ovalith
