/*
 * Supplies the modules and hosts the tests run on, makes repeatable input frames, and works out
 * reference frames without going through a render. A test starts a host, fills an input, sets the
 * grade, asks for the expected frame, renders through the module and compares the two. The
 * expected frame is built from the host's current parameters, so the grade has to be in place
 * before it is asked for. Modules are kept for the whole program, while hosts are replaced freely.
 */
#include "Support.h"

#include <cstring>
#include <sstream>

#include "effect/Blend.h"
#include "effect/VignetteInfo.h"

using headless::Frame;
using headless::Host;
using headless::HostApp;
using headless::PixelKind;

extern "C" PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                 PF_ParamDef* params[], PF_LayerDef* output, void* extra);

namespace test {

std::shared_ptr<headless::Module> Ovalith() {
  // A static local is initialised once, on the first call, and lives until the program ends, so
  // all hosts share one loaded module.
  static std::shared_ptr<headless::Module> module = headless::Module::Load(OVALITH_MODULE_PATH);
  return module;
}

std::shared_ptr<headless::Module> InProcessOvalith() {
  static std::shared_ptr<headless::Module> module =
      headless::Module::InProcess(EntryPointFunc, "Ovalith (linked in)");
  return module;
}

void HostTest::SetUp() { host = std::make_unique<Host>(Ovalith()); }

// Looks only at the host in place when the test ends. Tests that start several hosts check each
// one themselves.
void HostTest::TearDown() { EXPECT_TRUE(host->Suites().Balanced()) << host->Suites().Describe(); }

void HostTest::StartHost(HostApp app) {
  // The previous host is destroyed here with everything set on it, so settings belong after this
  // call.
  host = std::make_unique<Host>(Ovalith(), app);
  ASSERT_EQ(host->GlobalSetup().err, PF_Err_NONE);
  ASSERT_EQ(host->ParamsSetup().err, PF_Err_NONE);
}

namespace {
// A small linear congruential generator: the same frames on every machine.
struct Lcg {
  std::uint32_t state;
  std::uint32_t Next() {
    // Unsigned arithmetic wraps at 32 bits, which serves as the generator's modulus.
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so the lowest eight are
    // dropped.
    return state >> 8;
  }
};
}  // namespace

void FillPattern(Frame& frame, unsigned seed) {
  // The added 1 makes seed 0 start from state 1 instead of 0.
  Lcg rng{seed * 2654435761u + 1};
  // Values are drawn row by row over visible pixels only, so row padding does not change the
  // pattern.
  for (A_long y = 0; y < frame.height(); ++y) {
    for (A_long x = 0; x < frame.width(); ++x) {
      switch (frame.kind()) {
        case PixelKind::ARGB8:
        case PixelKind::BGRA8: {
          auto* p = reinterpret_cast<A_u_char*>(frame.Row<PF_Pixel>(y) + x);
          for (int c = 0; c < 4; ++c) p[c] = static_cast<A_u_char>(rng.Next() & 0xFF);
          break;
        }
        case PixelKind::ARGB16: {
          auto* p = reinterpret_cast<A_u_short*>(frame.Row<PF_Pixel16>(y) + x);
          // Mostly 0..32768, one in eight above white (up to 65535).
          for (int c = 0; c < 4; ++c) {
            // White, 32768, can come from either branch: r = 16 is a multiple of 8 and gives
            // 32784, while r = 32769 is not and wraps to 0.
            const std::uint32_t r = rng.Next();
            p[c] = static_cast<A_u_short>((r & 7) == 0 ? 32768 + r % 32768 : r % 32769);
          }
          break;
        }
        case PixelKind::BGRA32f: {
          float* p = frame.Row<float[4]>(y)[x];
          // The remainder runs from 0 to 1536: 256 gives exactly 0 and 1280 exactly 1. It is cast
          // to int before the subtraction because an unsigned value would wrap below zero.
          for (int c = 0; c < 4; ++c) {
            // -0.25 .. 1.25 in steps that include exact 0 and 1.
            p[c] = static_cast<float>(static_cast<int>(rng.Next() % 1537) - 256) / 1024.0f;
          }
          break;
        }
      }
    }
  }
}

// Lengths are fractions of the frame, so the edge falls inside it at any size. At 160 by 90 the
// origin is (72, 49.5), the window 112 by 54 and the feather 24.
void SetMixedGrade(Host& host, Frame& frame) {
  host.SetPoint(PARAM_ORIGIN, frame.width() * 0.45, frame.height() * 0.55);
  host.SetValue(PARAM_WIDTH, frame.width() * 0.7);
  host.SetValue(PARAM_HEIGHT, frame.height() * 0.6);
  host.SetValue(PARAM_FEATHER, frame.width() * 0.15);
  host.SetValue(PARAM_ANGLE, 30);
  host.SetValue(PARAM_FALLOFF, FALLOFF_GAUSSIAN);
  host.SetValue(PARAM_IN_GAMMA, 0.8);
  host.SetValue(PARAM_IN_RED_GAIN, 1.3);
  host.SetValue(PARAM_OUT_GAIN, 0.6);
  host.SetValue(PARAM_OUT_GAMMA, 1.2);
  host.SetValue(PARAM_OUT_SATURATION, 0.5);
  host.SetValue(PARAM_OUT_BLUE_OFFSET, 0.05);
  host.SetValue(PARAM_MIX, 0.9);
}

namespace {

// The field order is the memory order of a float pixel, since rows are read directly as this type.
struct Bgra32f {
  float blue, green, red, alpha;
};

template <class Pixel, class Fn>
void ApplyDirect(VignetteInfo& info, Frame& input, Frame& out, Fn fn) {
  for (A_long y = 0; y < out.height(); ++y) {
    for (A_long x = 0; x < out.width(); ++x) {
      fn(&info, x, y, input.Row<Pixel>(y) + x, out.Row<Pixel>(y) + x);
    }
  }
}

}  // namespace

Frame ExpectedRender(const Host& host, Frame& input, const Frame& output) {
  // Starting from a copy leaves pixels that the path does not write as they were in the output.
  Frame expected = output;
  Host::Prepared p = host.Prepare(&input);
  VignetteInfo info;
  BuildVignetteInfo(&p.in_data, p.params.data(), &info);
  // Used by the float path alone, which counts its rows from 0. A hint with top 2 and bottom 2
  // gives no rows.
  const A_long lines = output.world().extent_hint.bottom - output.world().extent_hint.top;
  switch (output.kind()) {
    case PixelKind::ARGB8:
      ApplyDirect<PF_Pixel>(info, input, expected, Blend_8);
      break;
    case PixelKind::ARGB16:
      ApplyDirect<PF_Pixel16>(info, input, expected, Blend_16);
      break;
    case PixelKind::BGRA8:
      ApplyDirect<PF_Pixel>(info, input, expected, Blend_BGRA_4444_8u);
      break;
    case PixelKind::BGRA32f:
      for (A_long y = 0; y < lines; ++y) {
        for (A_long x = 0; x < output.width(); ++x) {
          const auto& in = input.Row<Bgra32f>(y)[x];
          // PF_PixelFloat holds alpha first, so the channels are reordered here and put back when
          // the result is stored.
          PF_PixelFloat src{in.alpha, in.red, in.green, in.blue};
          if (info.clampInBlack) {
            for (float* c : {&src.red, &src.green, &src.blue}) *c = *c < 0 ? 0.0f : *c;
          }
          PF_PixelFloat result{};
          Blend_Float(&info, x, y, &src, &result);
          // Alpha comes from the input pixel; whatever the pixel function put in result.alpha is
          // ignored.
          expected.Row<Bgra32f>(y)[x] = {result.blue, result.green, result.red, in.alpha};
        }
      }
      break;
  }
  return expected;
}

namespace {

template <class Channel>
bool CompareChannels(const Frame& e, const Frame& a, int channels, const char* const names[],
                     std::ostringstream& misses, int& count) {
  bool same = true;
  for (A_long y = 0; y < e.height(); ++y) {
    const Channel* er = e.Row<Channel>(y);
    const Channel* ar = a.Row<Channel>(y);
    for (A_long x = 0; x < e.width(); ++x) {
      for (int c = 0; c < channels; ++c) {
        // A row is read as one flat run of channels: pixel 2, channel 1 is element 9.
        const Channel ev = er[x * channels + c];
        const Channel av = ar[x * channels + c];
        // Compares bits, so 0.0 and -0.0 count as different and two identical NaNs as equal,
        // unlike ==.
        if (std::memcmp(&ev, &av, sizeof ev) != 0) {
          same = false;
          // Only the first eight misses are described, but counting goes on so that the total is
          // right.
          if (count++ < 8) {
            // The unary plus promotes 8-bit channels to int, which would otherwise print as
            // characters.
            misses << "\n  pixel (" << x << ", " << y << ") " << names[c] << ": expected " << +ev
                   << ", got " << +av;
          }
        }
      }
    }
  }
  return same;
}

}  // namespace

::testing::AssertionResult SameFrames(const Frame& expected, const Frame& actual) {
  // Must come before the comparison, which loops over the expected frame's size and would read
  // past a smaller actual one.
  if (expected.kind() != actual.kind() || expected.width() != actual.width() ||
      expected.height() != actual.height()) {
    return ::testing::AssertionFailure() << "frames differ in kind or size";
  }
  static const char* const kArgb[] = {"alpha", "red", "green", "blue"};
  static const char* const kBgra[] = {"blue", "green", "red", "alpha"};
  std::ostringstream misses;
  // Nine significant digits are enough to tell any two different floats apart.
  misses.precision(9);
  int count = 0;
  bool same = true;
  switch (expected.kind()) {
    case PixelKind::ARGB8:
      same = CompareChannels<A_u_char>(expected, actual, 4, kArgb, misses, count);
      break;
    case PixelKind::ARGB16:
      same = CompareChannels<A_u_short>(expected, actual, 4, kArgb, misses, count);
      break;
    case PixelKind::BGRA8:
      same = CompareChannels<A_u_char>(expected, actual, 4, kBgra, misses, count);
      break;
    case PixelKind::BGRA32f:
      same = CompareChannels<float>(expected, actual, 4, kBgra, misses, count);
      break;
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << count << " channel(s) differ:" << misses.str();
}

}  // namespace test
