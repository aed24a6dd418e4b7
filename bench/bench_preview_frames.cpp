// Moving the preview's timeline to another frame of a 1080p clip, as the page does it over
// HTTP on 127.0.0.1: api/goto answered (values evaluated at the frame, the module's drawing as
// JSON), then the frame fetched (decoded by seeking or decoding on), rendered in full and
// received, then copied into a canvas buffer. The clip is 5 s of H.264 at 24 fps with a key
// frame each second and B-frames, made from a photograph by the ffmpeg command.
//
// BM_FrameChange/0/K as the page did it before: the move answered, then the frame asked for,
// rendered and sent as RGBA; /1/K as it does now: the move starts the frame's render, an opaque
// frame comes as RGB (widened to RGBA here, as the page does), and after a step forward the
// frame after is rendered ahead. K: 0 one frame on (the arrow key); 1 one back; 2 a jump to a
// frame far away (a scrub); 3 to and fro between two frames seen before (the browser test's away
// and back). Both run in the same session, whose render keeps its worlds either way.
// BM_FarJump/R: a far jump as the page makes it now, R=0 with the full frame only (the drag
// resolution at Full), R=1 with the frame at the drag resolution first, then in full; the time is
// to the full frame, first_ms to the first frame received.
// BM_Decode/T: the frame fetch alone on a far jump with T decoder (and conversion) threads.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/module/Module.h"
#include "cli/preview/PreviewFrames.h"
#include "cli/preview/PreviewServer.h"
#include "cli/preview/PreviewSession.h"
#include "cli/video/VideoFile.h"

namespace {

using namespace ovalith;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kFrames = 120;

std::string Clip() {
  static const std::string path = [] {
    const fs::path dir = fs::temp_directory_path() / "ovalith_bench_preview_frames";
    fs::create_directories(dir);
    const std::string out = (dir / "clip1080.mp4").string();
    if (fs::exists(out)) return out;
    const std::string photo = "/usr/share/backgrounds/mate/nature/Dune.jpg";
    const std::string in =
        fs::exists(photo) ? "-loop 1 -i " + photo : "-f lavfi -i testsrc2=size=2400x1350:rate=24";
    const std::string cmd = "ffmpeg -loglevel error -y " + in +
                            " -vf \"scale=2400:-2,crop=1920:1080:x='t*100':y=0,format=yuv420p\""
                            " -frames:v " +
                            std::to_string(kFrames) + " -r 24 -c:v libx264 -g 24 -bf 2 " + out;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
    return out;
  }();
  return path;
}

struct Fixture {
  std::unique_ptr<PreviewSession> session;
  std::unique_ptr<PreviewServer> server;
  std::unique_ptr<httplib::Client> client;
  std::string base;
  long long at = 0;

  Fixture() {
    auto clip = std::make_shared<ClipFrames>(Clip(), std::thread::hardware_concurrency(),
                                             kDefaultMaxPixels);
    PreviewSource source;
    source.setup.depth = Depth::U8;
    source.image = clip->Frame(0, Depth::U8);
    source.name = "clip1080.mp4";
    source.frames = clip;
    source.clip = true;
    source.last = kFrames - 1;
    const LoadedModule module = LoadModule(OVALITH_MODULE_PATH);
    Animation a(module.keys);
    for (const char* s : {"width@0=1200", "width@119=1500", "height=700", "feather=200",
                          "out_gain=0.6", "out_saturation=0.7"})
      ApplyAnimatedAssignment(a, s);
    session = std::make_unique<PreviewSession>(module, std::move(source), a);
    server = std::make_unique<PreviewServer>(*session, PreviewServerOptions{});
    server->Start();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    base = "/" + server->token() + "/api/";
  }

  // The page's move to frame N and its full frame drawn; NOW: the page as it is now.
  void GoTo(long long n, std::vector<unsigned char>& canvas, bool now) {
    session->SetRenderAhead(now);
    json move{{"frame", n}, {"zoom", 0.5}};
    if (now) move["scale"] = 1;
    auto g = client->Post(base + "goto", move.dump(), "application/json");
    if (!g || g->status != 200) throw std::runtime_error("goto failed");
    Take(base + (now ? "frame?scale=1&rgb=1" : "frame?scale=1"), canvas);
    at = n;
  }

  // A far jump to N at rest: the frame at the drag resolution asked for with the full one to
  // follow, then the full one. The milliseconds to the first.
  double JumpReducedFirst(long long n, std::vector<unsigned char>& canvas) {
    session->SetRenderAhead(true);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string reduced = std::to_string(session->DragScale());
    json move{{"frame", n}, {"zoom", 0.5}, {"scale", session->DragScale()}, {"then", 1}};
    auto g = client->Post(base + "goto", move.dump(), "application/json");
    if (!g || g->status != 200) throw std::runtime_error("goto failed");
    Take(base + "frame?scale=" + reduced + "&rgb=1&then=1", canvas);
    const double first =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    Take(base + "frame?scale=1&rgb=1", canvas);
    at = n;
    return first;
  }

  // The frame at PATH received into CANVAS as RGBA.
  void Take(const std::string& path, std::vector<unsigned char>& canvas) {
    auto r = client->Get(path);
    if (!r || r->status != 200) throw std::runtime_error("frame failed");
    const std::string& b = r->body;
    if (r->get_header_value("X-Frame-Channels") == "3") {
      canvas.resize(b.size() / 3 * 4);
      for (size_t i = 0, j = 0; j + 2 < b.size(); i += 4, j += 3) {
        canvas[i] = static_cast<unsigned char>(b[j]);
        canvas[i + 1] = static_cast<unsigned char>(b[j + 1]);
        canvas[i + 2] = static_cast<unsigned char>(b[j + 2]);
        canvas[i + 3] = 255;
      }
    } else {
      canvas.resize(b.size());
      std::memcpy(canvas.data(), b.data(), b.size());
    }
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_FrameChange(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<unsigned char> canvas;
  const bool now = state.range(0) != 0;
  const int kind = static_cast<int>(state.range(1));
  long long i = 0;
  f.GoTo(kind == 1 ? kFrames - 1 : 10, canvas, now);
  for (auto _ : state) {
    long long n = f.at;
    if (kind == 0) n = f.at + 1 < kFrames ? f.at + 1 : 10;
    if (kind == 1) n = f.at > 0 ? f.at - 1 : kFrames - 1;
    if (kind == 2) n = (f.at + 53) % kFrames;  // never within a second of the last
    if (kind == 3) n = (i % 2) ? 30 : 90;
    f.GoTo(n, canvas, now);
    ++i;
  }
  state.SetLabel(std::string(kind == 0   ? "next"
                             : kind == 1 ? "previous"
                             : kind == 2 ? "far"
                                         : "to and fro") +
                 (now ? ", now" : ", before"));
}
// Before and now side by side, so that their ratio comes from one run on a shared machine.
BENCHMARK(BM_FrameChange)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FarJump(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<unsigned char> canvas;
  const bool reducedFirst = state.range(0) != 0;
  f.GoTo(10, canvas, true);
  double first = 0;
  for (auto _ : state) {
    const long long n = (f.at + 53) % kFrames;  // never within a second of the last
    if (reducedFirst) {
      first += f.JumpReducedFirst(n, canvas);
    } else {
      const auto t0 = std::chrono::steady_clock::now();
      f.GoTo(n, canvas, true);
      first +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
  }
  state.counters["first_ms"] = benchmark::Counter(first, benchmark::Counter::kAvgIterations);
  state.SetLabel(reducedFirst ? "reduced first, then full" : "full only");
}
BENCHMARK(BM_FarJump)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Decode(benchmark::State& state) {
  ClipFrames clip(Clip(), static_cast<unsigned>(state.range(0)), kDefaultMaxPixels);
  long long n = 10;
  for (auto _ : state) {
    n = (n + 53) % kFrames;
    benchmark::DoNotOptimize(clip.Frame(n, Depth::U8).bytes.data());
  }
}
// BM_Convert/T: one decoded frame into the preview's RGBA image with the conversion on T
// threads.
void BM_Convert(benchmark::State& state) {
  video::Reader reader(Clip(), 1, kDefaultMaxPixels);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  while (reader.Next(frame, packet) != video::Reader::Got::Frame) av_packet_unref(packet);
  video::Converter conv;
  conv.SetThreads(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(conv.ToImage(frame, Depth::U8, reader.info().tags).bytes.data());
  av_frame_free(&frame);
  av_packet_free(&packet);
}
BENCHMARK(BM_Convert)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_Decode)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("render_threads",
                              std::to_string(Shared().session->RenderHost().ThreadCount()));
  benchmark::AddCustomContext("hardware_threads",
                              std::to_string(std::thread::hardware_concurrency()));
  benchmark::AddCustomContext("layer", "1920x1080 8-bit, H.264 4:2:0, key frame each 24");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
