// Tracking a 1080p clip as `ovalith track` does (decode, convert, reduce, track), against
// decoding and converting alone. The clip is made once with the ffmpeg command: a patch of one
// photograph moving over another, H.264, 96 frames. The decoder gets the threads given by
// OVALITH_BENCH_THREADS (default all cores), printed with the results; compare the rates of one
// run only.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "cli/track/Track.h"
#include "cli/video/VideoFile.h"

namespace {

using namespace ovalith;
namespace fs = std::filesystem;

// The count goes into the ffmpeg command and the printed heading, but the motion formulas in the
// filter divide by a literal 96: change both together, or the patch covers another part of its
// path.
constexpr int kFrames = 96;

unsigned Threads() {
  // atoi gives 0 for text that is no number, so such a value, like zero or a negative one, ends as
  // one thread.
  if (const char* t = std::getenv("OVALITH_BENCH_THREADS")) return std::max(1, std::atoi(t));
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

// The first call makes the clip and later calls return the same path, so every benchmark reads the
// same file. The process id in the folder name keeps two runs at once apart.
const std::string& Clip() {
  static const std::string path = [] {
    const fs::path dir =
        fs::temp_directory_path() / ("ovalith-bench-track-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string out = (dir / "clip.mp4").string();
    const std::string photos = "/usr/share/backgrounds/mate/nature/";
    // The overlay places the top left corner, so 120, half the 240 pixel patch, is taken from each
    // centre coordinate. At n = 48 the centre is x = 960, y = 540; at n = 24 it is about x = 1172,
    // y = 690.
    const std::string cmd =
        std::string(FFMPEG) + " -hide_banner -loglevel error -y -loop 1 -i " + photos +
        "Garden.jpg -loop 1 -i " + photos +
        "LadyBird.jpg -filter_complex \"[0]scale=1920:1080,setsar=1[bg];[1]scale=1280:720,"
        "crop=240:240:778:250[p];[bg][p]overlay=x='960+300*cos(PI*n/96)-120':"
        "y='540+150*sin(2*PI*n/96)-120',noise=alls=8:allf=t[v]\" -map \"[v]\" -frames:v " +
        std::to_string(kFrames) + " -c:v libx264 -crf 18 -pix_fmt yuv420p '" + out + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg failed: %s\n", cmd.c_str());
    std::atexit([] { fs::remove_all(fs::path(Clip()).parent_path()); });
    return out;
  }();
  return path;
}

// kIsRate divides the count by the measured time, so frames must be the total over all iterations,
// not the length of one clip.
void Report(benchmark::State& state, long long frames) {
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["decoder_threads"] = Threads();
}

// Every frame of CLIP read as the tracker reads them, and nothing else done.
void DecodeAll(benchmark::State& state, const std::string& clip) {
  const std::unique_ptr<track::FrameSource> source = track::OpenClip(clip, Threads(), 0);
  long long frames = 0;
  for (auto _ : state) {
    source->Read(0, -1, [&](long long, const Image& img) {
      benchmark::DoNotOptimize(img.bytes.data());
      ++frames;
      return true;
    });
  }
  Report(state, frames);
}

void BM_DecodeOnly(benchmark::State& state) { DecodeAll(state, Clip()); }

void BM_Track(benchmark::State& state, track::Method method) {
  const std::unique_ptr<track::FrameSource> source = track::OpenClip(Clip(), Threads(), 0);
  track::TrackRequest rq;
  // The overlay formula with n = 1: centre near x = 1259.8, y = 549.8, then the patch's width and
  // height. A change to the motion in Clip has to be repeated here, or tracking starts off the
  // patch.
  rq.start = {960 + 300 * std::cos(3.14159265 / 96), 540 + 150 * std::sin(2 * 3.14159265 / 96), 240,
              240};
  rq.options.method = method;
  rq.keepGoing = true;
  long long frames = 0;
  for (auto _ : state) frames += static_cast<long long>(track::TrackClip(*source, rq).path.size());
  Report(state, frames);
}

// OpenCV's vtest.avi (768x576, 795 frames, a still camera, people walking past a sign and a lamp
// post): each of two walkers over its time in the picture, from a frame in the open both ways,
// every loss searched for, beside decoding the clip alone.
const std::string kVtest = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

struct VtestWalker {
  track::Box start;
  long long at, first, last;
};
const VtestWalker kVtestWalkers[] = {{{666, 334, 40, 90}, 663, 656, 742},
                                     {{701, 262, 40, 90}, 580, 571, 794}};

void BM_VtestDecodeOnly(benchmark::State& state) {
  if (!fs::exists(kVtest)) return state.SkipWithError("no vtest.avi (Debian's opencv-doc)");
  DecodeAll(state, kVtest);
}

void BM_VtestTrack(benchmark::State& state, track::Method method) {
  if (!fs::exists(kVtest)) return state.SkipWithError("no vtest.avi (Debian's opencv-doc)");
  const VtestWalker& w = kVtestWalkers[state.range(0)];
  const std::unique_ptr<track::FrameSource> source = track::OpenClip(kVtest, Threads(), 0);
  track::TrackRequest rq;
  rq.start = w.start;
  rq.at = w.at, rq.first = w.first, rq.last = w.last;
  rq.backward = true;
  rq.options.method = method;
  rq.keepGoing = true;
  long long frames = 0, tracked = 0, bridged = 0;
  for (auto _ : state) {
    const track::TrackResult r = track::TrackClip(*source, rq);
    frames += static_cast<long long>(r.path.size());
    for (const track::Position& p : r.path) tracked += p.status == track::Status::Tracked;
    for (const auto& [from, to] : r.bridged) bridged += to - from + 1;
  }
  Report(state, frames);
  state.counters["tracked"] =
      benchmark::Counter(static_cast<double>(tracked), benchmark::Counter::kAvgIterations);
  state.counters["bridged"] =
      benchmark::Counter(static_cast<double>(bridged), benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_VtestDecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VtestTrack, kcf, track::Method::Kcf)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_VtestTrack, csrt, track::Method::Csrt)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Track, kcf, track::Method::Kcf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Track, csrt, track::Method::Csrt)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("1080p H.264, %d frames; decoder threads %u (OpenCV keeps its own pool)\n", kFrames,
              Threads());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
