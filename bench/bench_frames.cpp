// Whole frames through the module and the headless host's iterators, beside a memcpy of the
// same frame measured in the same run. Counters: Mpix/s, and x_memcpy = time per frame over
// the time of one memcpy of the frame (single thread).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Headless.h"

namespace {

using headless::Frame;
using headless::Host;
using headless::HostApp;
using headless::PixelKind;

// Parameter indices as the module registers them.
enum : int {
  kOrigin = 3,
  kWidth = 4,
  kHeight = 5,
  kFeather = 7,
  kOutGamma = 28,
  kOutGain = 29,
  kOutSaturation = 30,
};

std::shared_ptr<headless::Module> Module() {
  static std::shared_ptr<headless::Module> module = headless::Module::Load(OVALITH_MODULE_PATH);
  return module;
}

struct Format {
  const char* name;
  HostApp app;
  PixelKind kind;
};
const Format kFormats[] = {
    {"8bit", HostApp::AfterEffects, PixelKind::ARGB8},
    {"16bit", HostApp::AfterEffects, PixelKind::ARGB16},
    {"bgra8u", HostApp::PremierePro, PixelKind::BGRA8},
    {"bgra32f", HostApp::PremierePro, PixelKind::BGRA32f},
};
const std::pair<A_long, A_long> kSizes[] = {{1920, 1080}, {3840, 2160}};

enum class Grade { Typical, Identity };

void FillGradient(Frame& frame) {
  for (A_long y = 0; y < frame.height(); ++y) {
    unsigned char* row = frame.Row<unsigned char>(y);
    const std::size_t n =
        static_cast<std::size_t>(frame.width()) * headless::PixelBytes(frame.kind());
    if (frame.kind() == PixelKind::BGRA32f) {
      auto* f = reinterpret_cast<float*>(row);
      for (std::size_t i = 0; i < n / sizeof(float); ++i)
        f[i] = static_cast<float>((i * 7 + y) % 1024) / 1023.0f;
    } else if (frame.kind() == PixelKind::ARGB16) {
      auto* s = reinterpret_cast<A_u_short*>(row);
      for (std::size_t i = 0; i < n / 2; ++i)
        s[i] = static_cast<A_u_short>((i * 37 + y * 11) % 32769);
    } else {
      for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<unsigned char>(i * 7 + y);
    }
  }
}

// One memcpy of `bytes`, the fastest of several after a warm-up copy.
double MemcpySeconds(std::size_t bytes) {
  static std::map<std::size_t, double> measured;
  const auto it = measured.find(bytes);
  if (it != measured.end()) return it->second;
  std::vector<unsigned char> src(bytes, 1), dst(bytes, 0);
  double best = 1e9;
  for (int i = 0; i < 12; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    const auto t1 = std::chrono::steady_clock::now();
    if (i > 0) best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return measured[bytes] = best;
}

void SetCounters(benchmark::State& state, double pixels, double seconds, std::size_t bytes) {
  const double per_frame = seconds / static_cast<double>(state.iterations());
  state.counters["Mpix/s"] = pixels / per_frame / 1e6;
  state.counters["x_memcpy"] = per_frame / MemcpySeconds(bytes);
}

void BM_Memcpy(benchmark::State& state, PixelKind kind, A_long w, A_long h) {
  const std::size_t bytes = static_cast<std::size_t>(w) * h * headless::PixelBytes(kind);
  std::vector<unsigned char> src(bytes, 1), dst(bytes, 0);
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  SetCounters(state, double(w) * h, seconds, bytes);
}

void BM_Render(benchmark::State& state, Format format, A_long w, A_long h, unsigned threads,
               Grade grade) {
  Host host(Module(), format.app);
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
  } else {
    // Identity everywhere and every pixel inside the inner ellipse: no pixel in the band.
    host.SetPoint(kOrigin, w / 2.0, h / 2.0);
    host.SetValue(kWidth, 15000);
    host.SetValue(kHeight, 15000);
    host.SetValue(kFeather, 200);
  }
  Frame input(format.kind, w, h), output(format.kind, w, h);
  FillGradient(input);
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
  state.counters["threads"] = host.ThreadCount();
  SetCounters(state, double(w) * h, seconds, input.size_bytes());
}

// The host's iterator alone: a pixel function that copies, on 8-bit frames.
PF_Err CopyPixel(void*, A_long, A_long, PF_Pixel* in, PF_Pixel* out) {
  *out = *in;
  return PF_Err_NONE;
}

void BM_IterateCopy(benchmark::State& state, A_long w, A_long h, unsigned threads) {
  Host host(Module());
  host.SetThreadCount(threads);
  const void* suite = nullptr;
  if (host.Suites().Acquire(kPFIterate8Suite, 1, &suite) != kSPNoError) {
    state.SkipWithError("no iterator");
    return;
  }
  const auto* iterate8 = static_cast<const PF_Iterate8Suite1*>(suite);
  Frame input(PixelKind::ARGB8, w, h), output(PixelKind::ARGB8, w, h);
  FillGradient(input);
  Host::Prepared p = host.Prepare(&input);
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    iterate8->iterate(&p.in_data, 0, h, &input.world(), nullptr, nullptr, CopyPixel,
                      &output.world());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  host.Suites().Release(kPFIterate8Suite, 1);
  state.counters["threads"] = host.ThreadCount();
  SetCounters(state, double(w) * h, seconds, input.size_bytes());
}

int Register() {
  for (const auto& size : kSizes) {
    const std::string dims = std::to_string(size.first) + "x" + std::to_string(size.second);
    for (unsigned threads : {1u, 0u}) {
      benchmark::RegisterBenchmark(
          ("iterate-copy/8bit/" + dims + (threads ? "/1thread" : "/allthreads")).c_str(),
          BM_IterateCopy, size.first, size.second, threads)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
    for (const Format& f : kFormats) {
      benchmark::RegisterBenchmark(("memcpy/" + std::string(f.name) + "/" + dims).c_str(),
                                   BM_Memcpy, f.kind, size.first, size.second)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      for (Grade grade : {Grade::Typical, Grade::Identity}) {
        for (unsigned threads : {1u, 0u}) {
          const std::string name = "render/" + std::string(f.name) + "/" + dims + "/" +
                                   (grade == Grade::Typical ? "typical" : "identity") + "/" +
                                   (threads ? "1thread" : "allthreads");
          benchmark::RegisterBenchmark(name.c_str(), BM_Render, f, size.first, size.second, threads,
                                       grade)
              ->UseRealTime()
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
  return 0;
}
const int registered = Register();

}  // namespace

BENCHMARK_MAIN();
