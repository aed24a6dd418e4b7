// What the read-back check of an encoded image costs beside its encoding: a frame of noise
// (which no codec makes small) encoded as the command writes it, and its header opened again
// from memory. Sizes 1080p and 4K; EXR (half), TIFF (16-bit), PNG (16-bit) and JPEG.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "cli/image/Images.h"

namespace {

struct Case {
  const char* file;
  const char* dataType;
};
constexpr Case kCases[] = {{"frame.exr", "half"},
                           {"frame.tif", "uint16"},
                           {"frame.png", "uint16"},
                           {"frame.jpg", "uint8"}};

ovalith::Image Noise(int w, int h) {
  ovalith::Image img(w, h, ovalith::Depth::U16);
  img.hasAlpha = false;
  std::uint32_t k = 12345;
  auto* px = img.Samples<std::uint16_t>();
  for (size_t i = 0; i < img.bytes.size() / 2; ++i) px[i] = (k = k * 1103515245u + 12345u) >> 16;
  return img;
}

void Args(benchmark::internal::Benchmark* b) {
  for (int c = 0; c < static_cast<int>(std::size(kCases)); ++c)
    for (int height : {1080, 2160}) b->Args({c, height});
  b->Unit(benchmark::kMillisecond);
}

ovalith::OutputChoice ChoiceOf(const Case& c) {
  ovalith::OutputChoice choice;
  choice.dataType = c.dataType;
  return choice;
}

void BM_Encode(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  const int h = static_cast<int>(state.range(1));
  const ovalith::Image img = Noise(h * 16 / 9, h);
  for (auto _ : state) benchmark::DoNotOptimize(ovalith::EncodeImage(img, c.file, ChoiceOf(c)));
  state.SetLabel(c.file);
}

void BM_ReadBack(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  const int h = static_cast<int>(state.range(1));
  const ovalith::EncodedImage encoded =
      ovalith::EncodeImage(Noise(h * 16 / 9, h), c.file, ChoiceOf(c));
  for (auto _ : state) ovalith::CheckEncoded(encoded, c.file);
  state.SetLabel(c.file);
}

BENCHMARK(BM_Encode)->Apply(Args);
BENCHMARK(BM_ReadBack)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
