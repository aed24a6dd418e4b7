// Clips through the tracker's own reading and conversion (cli/track's clip source: FFmpeg's
// demuxers and decoders, a seek for a late start, the conversion to RGBA for tracking) and a
// track with a small box: the input is the whole file, named *.mov as for fuzz_clips. The
// track starts on frame 2 at the picture's centre and runs forward to frame 40 and back to 0
// with --keep-going, with KCF or CSRT by the input's length, the box the smallest the layer
// allows (or a few pixels larger, also by the length). Checks:
// - a refusal is a RunError or a UsageError (a box too small, a start past the end); nothing
//   else escapes, nothing crashes, overruns, leaks or hangs;
// - the path holds one position per frame, in order without gaps, each finite and within the
//   layer, the starting frame on the box's centre.
#include "cli/track/Track.h"

#include <sanitizer/common_interface_defs.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Scratch.h"
#include "cli/files/Errors.h"

using namespace ovalith;

namespace {

const bool kShow = std::getenv("OVALITH_FUZZ_SHOW") != nullptr;

[[noreturn]] void Fail(const std::string& what) {
  __sanitizer_report_error_summary(what.c_str());
  std::abort();
}

const Scratch& TheScratch() {
  static const Scratch scratch("ovalith-fuzz-track", ".mov", Fail);
  return scratch;
}

void TrackOnce(const std::string& path, std::size_t size) {
  const std::unique_ptr<track::FrameSource> source = track::OpenClip(path, 1, 0);
  const track::Layer layer = source->layer();
  track::TrackRequest rq;
  rq.at = 2;
  rq.first = 0;
  rq.last = 40;
  rq.backward = true;
  rq.keepGoing = true;
  rq.options.method = size % 2 ? track::Method::Kcf : track::Method::Csrt;
  // The smallest box in layer pixels: kMinBoxSide working pixels, and a little more.
  const double longer = std::max(layer.width * layer.pixelAspect, double(layer.height));
  const double shrink = std::min(1.0, rq.options.workSize / longer);
  const double grow = static_cast<double>(size / 2 % 4);
  rq.start.w = std::min<double>(layer.width,
                                std::ceil(track::kMinBoxSide / shrink / layer.pixelAspect) + grow);
  rq.start.h = std::min<double>(layer.height, std::ceil(track::kMinBoxSide / shrink) + grow);
  rq.start.x = layer.width / 2.0, rq.start.y = layer.height / 2.0;
  const track::TrackResult r = track::TrackClip(*source, rq);
  if (kShow)
    std::fprintf(stderr, "%dx%d, box %gx%g: %zu positions\n", layer.width, layer.height, rq.start.w,
                 rq.start.h, r.path.size());
  if (r.path.empty()) Fail("an empty path came back without an error");
  for (std::size_t i = 0; i < r.path.size(); ++i) {
    const track::Position& p = r.path[i];
    if (p.frame != r.path.front().frame + static_cast<long long>(i))
      Fail("the path skips from frame " + std::to_string(r.path[i - 1].frame) + " to " +
           std::to_string(p.frame));
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.scale) || p.x < 0 ||
        p.y < 0 || p.x > layer.width || p.y > layer.height)
      Fail("frame " + std::to_string(p.frame) + " keyed at " + std::to_string(p.x) + "," +
           std::to_string(p.y) + " on a " + std::to_string(layer.width) + "x" +
           std::to_string(layer.height) + " layer");
    if (p.frame == rq.at && (p.x != rq.start.x || p.y != rq.start.y))
      Fail("the starting frame is not keyed on the box's centre");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TheScratch().Write(data, size);
  try {
    TrackOnce(TheScratch().path(), size);
  } catch (const RunError& e) {
    if (kShow) std::fprintf(stderr, "refused (run error): %s\n", e.what());
  } catch (const UsageError& e) {
    if (kShow) std::fprintf(stderr, "refused (usage error): %s\n", e.what());
  }
  return 0;
}
