// Image files and the pixel buffers the command renders from and to.
//
// In memory an image is always RGBA, interleaved, rows top to bottom, in one of three sample
// types: 8-bit (0..255), 16-bit at file scale (0..65535) or float (1.0 white). A file without
// alpha reads as opaque. Files go through OpenImageIO, and only through the readers and writers
// of the formats listed in kImageFormats, whatever the file's name: a file is taken by the
// first of those whose reader recognises its content; any other file is refused before a
// reader of another format sees it. Only regular files, single images (no volumes) of RGB or
// RGBA layout and at most a given number of pixels are read; every buffer is sized from the
// checked header.
//
// Writing never touches the target until the file is complete: the image is encoded in memory
// (so no codec can report a short write as success), then written through headless::TempFile
// (random exclusive temporary, checked writes, fsync, no-replace rename).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// OpenImageIO's names of the formats the command reads and writes, with how users call them.
struct ImageFormat {
  const char* name;  // OpenImageIO's format name
  const char* shown;
};
inline constexpr ImageFormat kImageFormats[] = {
    {"openexr", "EXR"}, {"tiff", "TIFF"}, {"png", "PNG"},
    {"jpeg", "JPEG"},   {"dpx", "DPX"},   {"webp", "WebP"},
};

// Large enough for any real plate (16K x 16K); --max-pixels raises or lowers it.
inline constexpr std::uint64_t kDefaultMaxPixels = 16384ull * 16384ull;

// Opens PATH and checks it. RunError (naming the file and what to do) when it is missing, not
// a regular file, not of a supported format, a volume, larger than MAXPIXELS, or neither RGB
// nor RGBA.
ImageInfo ProbeImage(const std::string& path, std::uint64_t maxPixels = kDefaultMaxPixels);
// Reads PATH converted to DEPTH (OpenImageIO's conversion between sample types), after the
// same checks.
Image ReadImage(const std::string& path, Depth depth,
                std::uint64_t maxPixels = kDefaultMaxPixels);

// Every N-th pixel of every N-th row, from (0, 0): what a host hands over at 1/N resolution.
Image Downsample(const Image& src, int n);

// What writing would refuse, checked before any work: UsageError when TARGET exists (and
// FORCE is off) or is a folder, RunError when its folder is missing.
void CheckTarget(const std::string& target, bool force);
// UsageError when TARGET's extension names no format the command writes.
void CheckImageFormat(const std::string& target);

// Writes BYTES to PATH atomically; without FORCE an existing PATH is refused (UsageError),
// also one that appeared meanwhile. Failures are RunErrors naming PATH.
void WriteBytes(std::string_view bytes, const std::string& path, bool force);

// Writes IMG to PATH. The file keeps the image's depth where the format can hold it, else the
// nearest deeper (or, failing that, shallower) type it holds; alpha is written when the image
// has it and the format can hold it.
void WriteImage(const Image& img, const std::string& path, bool force);
// Writes TEXT to PATH.
void WriteText(const std::string& text, const std::string& path, bool force);

// Whether A and B name the same file (both existing, or the same path once made absolute).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace ovalith
