// Image files through the command's reader, as render, overlay and drag read their input:
// the input is the whole file, named *.png (the reader is chosen by content, so any format can
// arrive under any name; the name only decides which reader is tried first). Checks:
// - a refusal is a RunError or a UsageError (out of memory included: it must name the file);
//   nothing else escapes, nothing crashes, overruns or hangs;
// - an image read is RGBA of the probed size at the probed depth, its buffer exactly that big.
// Images are read when their pixels fit this process (kReadPixels) and also when they exceed
// the command's default pixel limit (kDefaultMaxPixels), where the reader must refuse them before
// it allocates; in between they are only probed.
#include "cli/image/Images.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Scratch.h"
#include "cli/files/Errors.h"

using namespace ovalith;

namespace {

constexpr double kReadPixels = 4096.0 * 4096.0;
constexpr double kMaxPixels = static_cast<double>(ovalith::kDefaultMaxPixels);

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "\n%s\n", what.c_str());
  std::abort();
}

// One file per process, rewritten for every input.
const Scratch& TheScratch() {
  static const Scratch scratch("ovalith-fuzz-image", ".png", Fail);
  return scratch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TheScratch().Write(data, size);
  const std::string& path = TheScratch().path();
  try {
    const ImageInfo info = ProbeImage(path);
    const double pixels = static_cast<double>(info.width) * info.height;
    if (pixels > kReadPixels && pixels <= kMaxPixels) return 0;
    const Image img = ReadImage(path, info.depth);
    if (img.width != info.width || img.height != info.height || img.depth != info.depth)
      Fail("read " + std::to_string(img.width) + "x" + std::to_string(img.height) + " depth " +
           DepthName(img.depth) + ", probed " + std::to_string(info.width) + "x" +
           std::to_string(info.height) + " depth " + DepthName(info.depth));
    if (img.width <= 0 || img.height <= 0) Fail("read an image without pixels");
    const std::size_t want = static_cast<std::size_t>(img.width) *
                             static_cast<std::size_t>(img.height) * 4 * img.SampleSize();
    if (img.bytes.size() != want) Fail("the pixel buffer is not RGBA of the image's size");
  } catch (const RunError&) {
  } catch (const UsageError&) {
  }
  return 0;
}
