// Image files and the pixel buffers the command renders from and to.
//
// In memory an image is always RGBA, interleaved, rows top to bottom, in one of three sample
// types: 8-bit (0..255), 16-bit at file scale (0..65535) or float (1.0 white). A file without
// alpha reads as opaque; a greyscale file reads with its grey in R, G and B. Files go through
// OpenImageIO, and only through the readers and writers of the formats listed in
// kImageFormats, whatever the file's name: a file is taken by the first of those whose reader
// recognises its content; any other file is refused before a reader of another format sees
// it. Only regular files, single images (no volumes) and at most a given number of pixels are
// read; every buffer is sized from the checked header.
//
// Layouts read: grey, grey + alpha, RGB, RGBA, and any of these with further channels (depth,
// ids, mattes). The colour is R, G, B by name, else the first channels that are not alpha;
// every other channel is an extra, carried beside the pixels (as double, which holds every
// sample type exactly) and written back untouched. An image read from a file keeps the file's
// header (ImageSource): its metadata, channel names, data type, compression and pixel aspect
// ratio, which the writer reuses so that the output is as faithful as its format allows.
//
// Writing never touches the target until the file is complete: the image is encoded in memory
// (so no codec can report a short write as success), opened again from memory to check that
// its header gives the size, channels and data type written, and only then written through
// a TempFile (cli/files/AtomicFile.h: random exclusive temporary, checked writes, fsync,
// no-replace rename), to a target checked before any work (cli/files/WritePlan.h).
//
// What formats hold is in Formats.cpp (one place makes every writer), the checks of damaged
// headers in HeaderGuards.cpp, reading in ImageRead.cpp, writing in ImageWrite.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/files/WritePlan.h"
#include "headless/FrameRgba.h"

namespace ovalith {

// The sample types of files and of the host's frames are one vocabulary.
using Depth = headless::SampleType;
// OpenImageIO's own debug lines ("OIIO DEBUG: ...", which some builds print by default) kept off
// the command's stderr, unless OPENIMAGEIO_DEBUG asks for them. Call once at start-up.
void QuietImageLibrary();

const char* DepthName(Depth d);  // "8", "16", "32f"
// The depth DepthName gives TEXT, or none.
std::optional<Depth> DepthNamed(std::string_view text);
// OpenImageIO's name of D's sample type: "uint8", "uint16", "float".
const char* DataTypeName(Depth d);

// A file's header and how its channels map onto RGBA; opaque outside cli/image (ImageSource.h).
struct ImageSource;

struct Image {
  int width = 0;
  int height = 0;
  Depth depth = Depth::U8;
  bool hasAlpha = true;  // whether the file had (or the output should get) an alpha channel
  // Colour not multiplied by alpha (PNG; TIFF so marked), kept as such when written.
  bool unassociatedAlpha = false;
  std::vector<unsigned char> bytes;
  // The file this image was read from (null for one made in memory), and its extra channels:
  // extraCount doubles per pixel, in the pixels' order.
  std::shared_ptr<const ImageSource> source;
  int extraCount = 0;
  std::vector<double> extras;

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
  std::string format;       // OpenImageIO's format name, "openexr"
  std::string dataType;     // "uint8", "uint16", "half", "float", ...
  std::vector<std::string> channelNames;
  bool grey = false;  // one colour channel
  bool alpha = false;
  int extras = 0;                  // channels beyond colour and alpha
  std::string compression;         // as the file states it; "" when it says nothing
  double pixelAspect = 1;          // the file's PixelAspectRatio; 1 when it says nothing
  std::string colorSpace;          // the file's oiio:ColorSpace; "" when it says nothing
  std::string LayoutName() const;  // "grey", "grey+alpha", "RGB", "RGBA", "RGBA+1"

  // The size, channel count and depth of a layer that comes from no file.
  static ImageInfo Of(int width, int height, int channels, Depth depth) {
    ImageInfo i;
    i.width = width, i.height = height, i.channels = channels, i.depth = depth;
    return i;
  }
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

// An image file opened and checked once: its header to decide the render from, then its
// pixels. The constructor makes ProbeImage's checks; Read converts to DEPTH as ReadImage does.
class ImageFile {
 public:
  explicit ImageFile(const std::string& path, std::uint64_t maxPixels = kDefaultMaxPixels);
  ~ImageFile();
  ImageFile(ImageFile&&) noexcept;
  ImageFile& operator=(ImageFile&&) noexcept;
  const ImageInfo& Info() const { return info_; }
  // STORAGE, when given, lends its buffer to the pixels (a reader that keeps one from frame to
  // frame); it is left empty.
  Image Read(Depth depth, std::vector<unsigned char>* storage = nullptr);

 private:
  struct Opened;
  std::unique_ptr<Opened> opened_;
  ImageInfo info_;
};

// Opens PATH and checks it. RunError (naming the file and what to do) when it is missing, not
// a regular file, not of a supported format, a volume, larger than MAXPIXELS, or of a layout
// with no colour to render (two channels, neither of them alpha).
ImageInfo ProbeImage(const std::string& path, std::uint64_t maxPixels = kDefaultMaxPixels);
// Reads PATH converted to DEPTH (OpenImageIO's conversion between sample types), after the
// same checks.
Image ReadImage(const std::string& path, Depth depth, std::uint64_t maxPixels = kDefaultMaxPixels,
                std::vector<unsigned char>* storage = nullptr);

// Every N-th pixel of every N-th row, from (0, 0): what a host hands over at 1/N resolution.
Image Downsample(const Image& src, int n);

// UsageError when TARGET's extension names no format the command writes. Returns OpenImageIO's
// name of the format.
std::string CheckImageFormat(const std::string& target);

// What a render may change of the input's header when writing. Empty fields keep the input's
// where the output's format holds it (data type; compression and quality when the format is
// the same), else the format's own choice.
struct OutputChoice {
  std::string dataType;               // "uint8", "uint16", "half" or "float"
  std::string compression;            // as OpenImageIO names it: "zip", "dwaa:45", "lzw", ...
  int quality = 0;                    // 1..100 for JPEG and WebP
  std::optional<double> pixelAspect;  // written as PixelAspectRatio
  std::string colorSpace;             // written as oiio:ColorSpace
  bool greyAsRgb = false;             // write a greyscale source as RGB
  bool oneChannel = false;            // write only R, as one channel "Y" (a matte)
};
// UsageError when the format of TARGET cannot hold what CHOICE asks for, naming what it holds.
void CheckOutputChoice(const std::string& target, const OutputChoice& choice);
// The data type the file TARGET would get for an image of DEPTH read from a file of SOURCE's
// kind (SOURCE may be null), as OpenImageIO names it.
std::string OutputDataType(const std::string& target, Depth depth, const ImageInfo* source,
                           const OutputChoice& choice);
// A line saying what of SOURCE the format of TARGET cannot hold (extra channels, alpha), or "".
std::string LayoutLoss(const std::string& target, const ImageInfo& source);

// Writes IMG to PATH. An image read from a file is written in that file's layout (grey stays
// grey, extra channels come back as they were) with its header: metadata, channel names and,
// where the format holds them, its data type, compression and pixel aspect ratio; CHOICE
// overrides those. Otherwise, and where the format cannot hold the input's type, the file keeps
// the image's depth where the format can hold it, else the nearest deeper (or, failing that,
// shallower) type it holds. Alpha is written when the image has it and the format can hold it.
// TARGET is checked as CheckTarget does; without FORCE a file that appears meanwhile is refused.
void WriteImage(const Image& img, const std::string& path, bool force,
                const OutputChoice& choice = {});
// The same, for a PATH that PLAN has checked (as a file); written as the plan allows.
void WriteImage(const Image& img, const std::string& path, const WritePlan& plan,
                const OutputChoice& choice = {});
// An image encoded in memory for the file PATH, with the header it was encoded with.
struct EncodedImage {
  std::string format;  // OpenImageIO's name of the format
  int width = 0, height = 0, channels = 0;
  std::string dataType;  // as OpenImageIO names it
  std::vector<unsigned char> bytes;
};
// IMG encoded as WriteImage would write it to PATH, touching no file, after the same checks of
// PATH's format and of CHOICE (UsageError). RunError when the encoder fails.
EncodedImage EncodeImage(const Image& img, const std::string& path,
                         const OutputChoice& choice = {});
// Opens the encoded bytes again from memory, with the format's own reader. RunError naming
// PATH when they do not open, or their header gives another size, channel count or data type
// than the one they were encoded with.
void CheckEncoded(const EncodedImage& encoded, const std::string& path);

}  // namespace ovalith
