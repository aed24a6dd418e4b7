// Whole frames through the module and the headless host's iterators, beside OpenColorIO's CPU
// CDL doing the nearest grade on the same pixels in the same run, and beside the host's
// iterator walking the frame with a pixel function that only copies. The frame is the
// command's bench frame (the test chart with soft detail and film grain), never a gradient.
//
// Cases: 1920x1080 and 3840x2160; 8-bit, 16-bit, BGRA 8u, BGRA 32f; the typical grade (inside
// identity; outside gain 0.6, gamma 1.2, saturation 0.5; feather 200; the default window) and
// the identity grade; one thread and all. OpenColorIO gets slope 0.6, power 1/1.2, saturation
// 0.5, its rows split over the same number of threads. At the end a table gives Mpix/s and
// the ratios, all from this run.
#include <OpenColorIO/OpenColorIO.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands/BenchCommand.h"
#include "headless/Headless.h"

namespace OCIO = OCIO_NAMESPACE;

namespace {

using headless::Frame;
using headless::Host;
using headless::PixelKind;
using ovalith::BenchFormat;

// Parameter indices as the module registers them.
enum : int { kFeather = 7, kOutGamma = 28, kOutGain = 29, kOutSaturation = 30 };

const std::pair<int, int> kSizes[] = {{1920, 1080}, {3840, 2160}};
enum class Grade { Typical, Identity };
const char* GradeName(Grade g) { return g == Grade::Typical ? "typical" : "identity"; }

std::shared_ptr<headless::Module> Module() {
  static std::shared_ptr<headless::Module> module = headless::Module::Load(OVALITH_MODULE_PATH);
  return module;
}

unsigned AllThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

// Mpix/s by case name, as measured by the benchmarks of this run.
std::map<std::string, double>& Results() {
  static std::map<std::string, double> results;
  return results;
}

std::string CaseName(const char* what, const BenchFormat& f, int w, int h, Grade g,
                     unsigned threads) {
  return std::string(what) + "/" + f.name + "/" + std::to_string(w) + "x" + std::to_string(h) +
         "/" + GradeName(g) + "/" + (threads == 1 ? "1thread" : "allthreads");
}

// The bench frame at the format's depth, cached per size and depth.
const ovalith::Image& Picture(int w, int h, ovalith::Depth d) {
  static std::map<std::tuple<int, int, int>, ovalith::Image> images;
  auto key = std::make_tuple(w, h, static_cast<int>(d));
  auto it = images.find(key);
  if (it == images.end()) it = images.emplace(key, ovalith::MakeBenchImage(w, h, d)).first;
  return it->second;
}

void Finish(benchmark::State& state, const std::string& name, double pixels, double seconds,
            unsigned threads) {
  const double mpix = pixels * static_cast<double>(state.iterations()) / seconds / 1e6;
  state.counters["Mpix/s"] = mpix;
  state.counters["threads"] = threads;
  Results()[name] = mpix;
}

void BM_Render(benchmark::State& state, BenchFormat f, int w, int h, Grade grade,
               unsigned threads) {
  Host host(Module(), f.app);
  host.SetThreadCount(threads);
  host.SetLayerSize(w, h);
  if (host.GlobalSetup().err || host.ParamsSetup().err) {
    state.SkipWithError("setup failed");
    return;
  }
  if (grade == Grade::Typical) {
    host.SetValue(kFeather, 200);
    host.SetValue(kOutGain, 0.6);
    host.SetValue(kOutGamma, 1.2);
    host.SetValue(kOutSaturation, 0.5);
  }
  Frame input = ovalith::ToHostFrame(Picture(w, h, f.depth), f);
  Frame output(f.kind, w, h);
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const PF_Err err = host.Render(input, output).err;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (err) {
      state.SkipWithError("render failed");
      return;
    }
  }
  Finish(state, CaseName("ovalith", f, w, h, grade, threads), double(w) * h, seconds,
         host.ThreadCount());
}

// OpenColorIO's CDL on the same picture: RGBA for the After Effects formats (it has no ARGB
// layout), BGRA for the Premiere Pro ones; 16 bits at file scale, its own white.
void BM_Ocio(benchmark::State& state, BenchFormat f, int w, int h, Grade grade, unsigned threads) {
  auto config = OCIO::Config::CreateRaw();
  auto cdl = OCIO::CDLTransform::Create();
  const double g = grade == Grade::Typical ? 0.6 : 1.0;
  const double p = grade == Grade::Typical ? 1 / 1.2 : 1.0;
  const double slope[3] = {g, g, g}, offset[3] = {0, 0, 0}, power[3] = {p, p, p};
  cdl->setSlope(slope);
  cdl->setOffset(offset);
  cdl->setPower(power);
  cdl->setSat(grade == Grade::Typical ? 0.5 : 1.0);
  const OCIO::BitDepth depth = f.depth == ovalith::Depth::U8    ? OCIO::BIT_DEPTH_UINT8
                               : f.depth == ovalith::Depth::U16 ? OCIO::BIT_DEPTH_UINT16
                                                                : OCIO::BIT_DEPTH_F32;
  auto cpu =
      config->getProcessor(cdl)->getOptimizedCPUProcessor(depth, depth, OCIO::OPTIMIZATION_DEFAULT);
  const ovalith::Image& picture = Picture(w, h, f.depth);
  const bool bgra = f.app == headless::HostApp::PremierePro;
  const std::size_t sample = picture.SampleSize();
  std::vector<unsigned char> pixels(picture.bytes);
  if (bgra) {  // swap red and blue
    for (std::size_t i = 0; i < pixels.size(); i += 4 * sample)
      for (std::size_t b = 0; b < sample; ++b) std::swap(pixels[i + b], pixels[i + 2 * sample + b]);
  }
  const std::vector<unsigned char> original = pixels;
  const std::ptrdiff_t rowBytes = static_cast<std::ptrdiff_t>(w) * 4 * sample;
  const unsigned n = threads ? threads : AllThreads();
  const auto band = [&](unsigned i) {
    const int y0 = static_cast<int>(static_cast<long>(h) * i / n);
    const int y1 = static_cast<int>(static_cast<long>(h) * (i + 1) / n);
    if (y1 <= y0) return;
    OCIO::PackedImageDesc desc(pixels.data() + y0 * rowBytes, w, y1 - y0,
                               bgra ? OCIO::CHANNEL_ORDERING_BGRA : OCIO::CHANNEL_ORDERING_RGBA,
                               depth, static_cast<std::ptrdiff_t>(sample),
                               static_cast<std::ptrdiff_t>(4 * sample), rowBytes);
    cpu->apply(desc);
  };
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pixels = original;  // every frame from the same pixels
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (n == 1) {
      band(0);
    } else {
      std::vector<std::thread> workers;
      for (unsigned i = 1; i < n; ++i) workers.emplace_back(band, i);
      band(0);
      for (auto& t : workers) t.join();
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  Finish(state, CaseName("ocio", f, w, h, grade, threads), double(w) * h, seconds, n);
}

// The host's iterator alone, with a pixel function that copies: the walk's own cost.
PF_Err CopyPixel(void*, A_long, A_long, PF_Pixel* in, PF_Pixel* out) {
  *out = *in;
  return PF_Err_NONE;
}

void BM_Walk(benchmark::State& state, int w, int h, unsigned threads) {
  Host host(Module());
  host.SetThreadCount(threads);
  const void* suite = nullptr;
  if (host.Suites().Acquire(kPFIterate8Suite, 1, &suite) != kSPNoError) {
    state.SkipWithError("no iterator");
    return;
  }
  const auto* iterate8 = static_cast<const PF_Iterate8Suite1*>(suite);
  Frame input(PixelKind::ARGB8, w, h), output(PixelKind::ARGB8, w, h);
  Host::Prepared p = host.Prepare(&input);
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    iterate8->iterate(&p.in_data, 0, h, &input.world(), nullptr, nullptr, CopyPixel,
                      &output.world());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  host.Suites().Release(kPFIterate8Suite, 1);
  const std::string name = "walk/" + std::to_string(w) + "x" + std::to_string(h) + "/" +
                           (threads == 1 ? "1thread" : "allthreads");
  Finish(state, name, double(w) * h, seconds, host.ThreadCount());
}

void Register() {
  for (const auto& [w, h] : kSizes) {
    for (unsigned threads : {1u, 0u}) {
      benchmark::RegisterBenchmark(("walk/" + std::to_string(w) + "x" + std::to_string(h) +
                                    (threads == 1 ? "/1thread" : "/allthreads"))
                                       .c_str(),
                                   BM_Walk, w, h, threads)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      for (const BenchFormat& f : ovalith::BenchFormats()) {
        for (Grade g : {Grade::Typical, Grade::Identity}) {
          benchmark::RegisterBenchmark(CaseName("ovalith", f, w, h, g, threads).c_str(), BM_Render,
                                       f, w, h, g, threads)
              ->UseRealTime()
              ->Unit(benchmark::kMillisecond);
          if (g == Grade::Typical)
            benchmark::RegisterBenchmark(CaseName("ocio", f, w, h, g, threads).c_str(), BM_Ocio, f,
                                         w, h, g, threads)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
}

void PrintSummary() {
  const auto& r = Results();
  const auto get = [&](const std::string& k) {
    const auto it = r.find(k);
    return it == r.end() ? 0.0 : it->second;
  };
  std::printf("\nThreads: 1 and %u (all). Mpix/s and ratios, all from this run.\n", AllThreads());
  std::printf("%-10s %-7s %-10s | %9s %9s %7s | %9s %9s %8s\n", "size", "format", "threads",
              "typical", "ocio", "x ocio", "identity", "walk", "x walk");
  for (const auto& [w, h] : kSizes) {
    const std::string dims = std::to_string(w) + "x" + std::to_string(h);
    for (unsigned threads : {1u, 0u}) {
      const std::string t = threads == 1 ? "1thread" : "allthreads";
      for (const BenchFormat& f : ovalith::BenchFormats()) {
        const double typical = get(CaseName("ovalith", f, w, h, Grade::Typical, threads));
        const double ocio = get(CaseName("ocio", f, w, h, Grade::Typical, threads));
        const double identity = get(CaseName("ovalith", f, w, h, Grade::Identity, threads));
        const double walk = get("walk/" + dims + "/" + t);
        if (typical == 0 && identity == 0) continue;
        std::printf("%-10s %-7s %-10s | %9.1f %9.1f %7.2f | %9.1f %9.1f %8.2f\n", dims.c_str(),
                    f.name, t.c_str(), typical, ocio, ocio > 0 ? typical / ocio : 0.0, identity,
                    walk, identity > 0 ? walk / identity : 0.0);
      }
    }
  }
  std::printf("x walk: the identity frame's time over the iterator's walk (8-bit copy).\n");
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  PrintSummary();
  benchmark::Shutdown();
  return 0;
}
