// One drag step of `ovalith preview` as the page makes it, over HTTP on 127.0.0.1: the drag
// event answered (the module's drag and draw, the values and the display list as JSON), then
// the frame re-rendered at the drag's downsampling and received, then copied into a canvas
// buffer as the page draws it. On a 4K 8-bit layer (After Effects 8-bit) graded as the vignette
// preset does; scale 1 is the same step without downsampling, and the release renders in full.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/image/Chart.h"
#include "cli/module/Module.h"
#include "cli/preview/PreviewServer.h"
#include "cli/preview/PreviewSession.h"

namespace {

using namespace ovalith;
using nlohmann::json;

constexpr int kWidth = 3840, kHeight = 2160;
constexpr double kZoom = 0.25;  // a 4K frame fitted to a viewer about 1000 pixels wide

struct Fixture {
  std::unique_ptr<PreviewSession> session;
  std::unique_ptr<PreviewServer> server;
  std::unique_ptr<httplib::Client> client;
  std::string base;

  Fixture() {
    PreviewSource source;
    source.image = MakeTestChart(kWidth, kHeight);
    source.name = "chart";
    const LoadedModule module = LoadModule(OVALITH_MODULE_PATH);
    Settings s = module.keys.Defaults();
    for (const char* a : {"width=2400", "height=1400", "feather=300", "out_gain=0.6",
                          "out_gamma=0.85", "out_saturation=0.7", "falloff=quadratic"})
      ApplyAssignment(module.keys, s, a);
    session = std::make_unique<PreviewSession>(module, std::move(source), s);
    server = std::make_unique<PreviewServer>(*session, PreviewServerOptions{});
    server->Start();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    base = "/" + server->token() + "/api/";
  }

  json Post(const std::string& what, const json& body) {
    auto r = client->Post(base + what, body.dump(), "application/json");
    if (!r || r->status != 200) throw std::runtime_error(what + " failed");
    return json::parse(r->body);
  }
  // The frame, drawn into a canvas-sized buffer.
  size_t Frame(int scale, std::vector<unsigned char>& canvas) {
    auto r = client->Get(base + "frame?scale=" + std::to_string(scale));
    if (!r || r->status != 200) throw std::runtime_error("frame failed");
    canvas.resize(r->body.size());
    std::memcpy(canvas.data(), r->body.data(), r->body.size());
    return r->body.size();
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// The bottom-right corner at the fitted zoom: (1920 + 1200, 1080 + 700) x 0.25.
constexpr int kCornerX = 780, kCornerY = 445;

void BM_DragStep(benchmark::State& state) {
  Fixture& f = Shared();
  const int scale = static_cast<int>(state.range(0));
  std::vector<unsigned char> canvas;
  f.Post("click", {{"x", kCornerX}, {"y", kCornerY}, {"zoom", kZoom}});
  int i = 0;
  for (auto _ : state) {
    // Each step moves the pointer, so every step changes the values and renders.
    const json s = f.Post("drag", {{"x", kCornerX + (i % 40)}, {"y", kCornerY + (i % 40) / 2}});
    benchmark::DoNotOptimize(s["overlay"]["strokes"].size());
    benchmark::DoNotOptimize(f.Frame(scale, canvas));
    ++i;
  }
  f.Post("drag", {{"x", kCornerX}, {"y", kCornerY}, {"last", true}});
  state.counters["frame_px"] = static_cast<double>(canvas.size() / 4);
}
BENCHMARK(BM_DragStep)->Arg(4)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The release: the last drag event and the frame at full resolution.
void BM_Release(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<unsigned char> canvas;
  int i = 0;
  for (auto _ : state) {
    f.Post("click", {{"x", kCornerX}, {"y", kCornerY}, {"zoom", kZoom}});
    f.Post("drag", {{"x", kCornerX + 1 + (i++ % 2)}, {"y", kCornerY}, {"last", true}});
    benchmark::DoNotOptimize(f.Frame(1, canvas));
  }
}
BENCHMARK(BM_Release)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("render_threads",
                              std::to_string(Shared().session->RenderHost().ThreadCount()));
  benchmark::AddCustomContext("hardware_threads",
                              std::to_string(std::thread::hardware_concurrency()));
  benchmark::AddCustomContext("layer", "3840x2160 8-bit, After Effects; zoom 0.25");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
