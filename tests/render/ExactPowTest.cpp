// The fast pow's bounds and the falloff curves built on them, against the C library: random
// arguments of the kinds the render meets, and adversarial ones whose power lies next to a
// float rounding boundary. Every accepted fast result must be the one the library's pow gives
// after the same rounding. OVALITH_POW_COUNT sets the random arguments per case (default 10^6;
// the exactpow_long target runs 10^8).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "effect/ExactPow.h"
#include "effect/Ovalith.h"
#include "effect/VignetteInfo.h"
#include "effect/WindowMask.h"

namespace {

long Count() {
  const char* env = std::getenv("OVALITH_POW_COUNT");
  return env ? std::atol(env) : 1000000;
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The bounds must hold the exact power (long double stands in for it) widened by what a
// faithful pow may add, and the rounded results the render takes must match the library's.
// The same holds for the close bounds (CloseBounds), which the vector lanes take for a pow
// that keeps within them on the probes.
using BoundsFunc = bool (*)(double, double, exactpow::Bounds*);
struct BoundsKind {
  BoundsFunc bounds;
  const char* name;
};
constexpr BoundsKind kBoundsKinds[] = {{exactpow::PowBounds, "PowBounds"},
                                       {exactpow::CloseBounds, "CloseBounds"}};

struct PowCheck {
  BoundsFunc bounds = exactpow::PowBounds;
  long accepted = 0, refused = 0;
  void operator()(double x, double y) {
    exactpow::Bounds b;
    if (!bounds(x, y, &b)) return;
    const double p = std::pow(x, y);
    const long double exact = powl(static_cast<long double>(x), static_cast<long double>(y));
    ASSERT_TRUE(b.lo <= p && p <= b.hi) << "pow(" << x << ", " << y << ") = " << p;
    ASSERT_TRUE(b.lo <= b.value && b.value <= b.hi) << "pow(" << x << ", " << y << ")";
    ASSERT_TRUE(b.lo <= exact * (1 - 0x1p-52L) && exact * (1 + 0x1p-52L) <= b.hi)
        << "pow(" << x << ", " << y << ")";
    // The CDL rounding: the power rounded to float.
    const float lo = static_cast<float>(b.lo);
    if (SameBits(lo, static_cast<float>(b.hi))) {
      ++accepted;
      ASSERT_TRUE(SameBits(lo, static_cast<float>(p))) << "pow(" << x << ", " << y << ")";
      // The render takes the fast value itself where the bounds agree.
      ASSERT_TRUE(SameBits(lo, static_cast<float>(b.value))) << "pow(" << x << ", " << y << ")";
    } else {
      ++refused;
    }
  }
};

TEST(ExactPow, RandomArgumentsOfEveryKindAgreeWithTheLibrary) {
  for (const BoundsKind& kind : kBoundsKinds) {
    SCOPED_TRACE(kind.name);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    PowCheck check;
    check.bounds = kind.bounds;
    const long n = Count();
    for (long i = 0; i < n; ++i) {
      double x;
      switch (i % 4) {
        case 0:  // 8-bit and 16-bit levels
          x = i % 8 ? static_cast<float>(rng() % 256) / 255.0f
                    : static_cast<float>(rng() % 32769) * (1.0f / 32768.0f);
          break;
        case 1:  // float channel values and CDL bases, also above 1
          x = static_cast<float>(unit(rng) * 4.0);
          break;
        case 2:  // any positive double over a wide range
          x = std::ldexp(1.0 + unit(rng), static_cast<int>(rng() % 200) - 100);
          break;
        default:  // falloff positions and the curves' bases
          x = (rng() % 3 == 0) ? 360.0 : (rng() % 2 ? 2.5 : static_cast<float>(unit(rng)));
          break;
      }
      const double y = (i % 3 == 0) ? static_cast<float>(unit(rng) * 32.0 - 16.0)
                                    : static_cast<float>(1.0 / (0.1 + unit(rng) * 4.0));
      check(x, y);
      if (HasFatalFailure()) return;
    }
    // The fast path must carry the bulk of the work.
    EXPECT_GT(check.accepted, 50 * check.refused);
  }
}

TEST(ExactPow, PowersNextToFloatRoundingBoundaries) {
  // x chosen so that x^y falls on (or a few ulps off) a midpoint between two floats: there a
  // fast value must be refused rather than rounded the wrong way.
  for (const BoundsKind& kind : kBoundsKinds) {
    SCOPED_TRACE(kind.name);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    PowCheck check;
    check.bounds = kind.bounds;
    for (long i = 0; i < Count() / 10; ++i) {
      const float f = static_cast<float>(unit(rng) * 2.0 + 1e-3);
      const double mid = (static_cast<double>(f) + std::nextafter(f, 2.0f * f)) / 2.0;
      const double y = static_cast<float>(1.0 / (0.2 + unit(rng) * 3.0));
      double x = std::pow(mid, 1.0 / y);
      for (int k = 0; k < 4; ++k, x = std::nextafter(x, 2.0)) {
        check(x, y);
        if (HasFatalFailure()) return;
      }
    }
    EXPECT_GT(check.refused, 0);
  }
}

TEST(ExactPow, HostPowsThatAreNotFaithfulAreRefused) {
  EXPECT_TRUE(exactpow::PowAgrees([](double x, double y) { return std::pow(x, y); }));
  EXPECT_FALSE(exactpow::PowAgrees([](double x, double y) { return std::pow(x, y) * (1 + 1e-9); }));
  EXPECT_FALSE(
      exactpow::PowAgrees([](double x, double y) { return static_cast<double>(powf(x, y)); }));
  EXPECT_FALSE(exactpow::PowAgrees([](double, double) { return 0.0; }));
  // The close bounds ask for more: a pow off by a relative 2^-40 passes the wide probes only.
  const exactpow::PowFunc skewed = [](double x, double y) {
    return std::pow(x, y) * (1 + 0x1p-40);
  };
  EXPECT_TRUE(exactpow::PowAgrees(skewed));
  EXPECT_FALSE(exactpow::PowAgreesClosely(skewed));
  EXPECT_TRUE(exactpow::PowAgreesClosely([](double x, double y) { return std::pow(x, y); }));
}

// The +0 shortcut needs pow(+0, y) = +0 for every positive y: a pow that gives -0, a tiny
// value, or NaN for some exponents is refused.
TEST(ExactPow, PowOfZeroMustGiveZero) {
  EXPECT_TRUE(exactpow::PowZeroIsZero([](double x, double y) { return std::pow(x, y); }));
  const exactpow::PowFunc refused[] = {
      [](double x, double y) { return x == 0.0 ? -0.0 : std::pow(x, y); },
      [](double x, double y) { return x == 0.0 && y > 10 ? 0x1p-1074 : std::pow(x, y); },
      [](double x, double y) { return x == 0.0 && y < 1e-100 ? NAN : std::pow(x, y); },
  };
  for (std::size_t i = 0; i < std::size(refused); ++i)
    EXPECT_FALSE(exactpow::PowZeroIsZero(refused[i])) << "pow " << i;
}

// The exponent-1 shortcut needs pow(x, 1) to be x itself, bit for bit, for every base: a pow
// that flushes subnormals, loses the sign of a zero, maps infinities or negatives its own way,
// or is off by a little, is refused.
TEST(ExactPow, PowOfOneMustGiveTheBaseItself) {
  EXPECT_TRUE(exactpow::PowOneIsX([](double x, double y) { return std::pow(x, y); }));
  const exactpow::PowFunc refused[] = {
      [](double x, double y) { return std::fabs(x) < 0x1p-1022 ? 0.0 : std::pow(x, y); },
      [](double x, double y) { return x == 0.0 ? 0.0 : std::pow(x, y); },
      [](double x, double y) { return std::isinf(x) ? 0x1.fffffffffffffp1023 : std::pow(x, y); },
      [](double x, double y) { return x < 0.0 ? std::pow(-x, y) : std::pow(x, y); },
      [](double x, double y) { return std::pow(x, y) * (1 + 0x1p-52); },
  };
  for (std::size_t i = 0; i < std::size(refused); ++i)
    EXPECT_FALSE(exactpow::PowOneIsX(refused[i])) << "pow " << i;
}

// The falloff curves: FalloffMask with the fast powers against alphaFunct rounded as the mask
// rounds it, at random band positions and at positions whose curve value lies next to a float
// rounding boundary (the mask holds its values to 0..1).
TEST(ExactPow, FalloffCurvesAgreeWithTheLibrary) {
  for (A_long falloff : {FALLOFF_GAMMA_2_2, FALLOFF_GAUSSIAN, FALLOFF_EXPONENTIAL}) {
    VignetteInfo info{};
    info.falloff = falloff;
    VignetteInfo fast = info;
    fast.fastCurves = true;
    const auto check = [&](float t) {
      const float want = [&] {
        const float m = static_cast<float>(alphaFunct(&info, t));
        if (!std::isfinite(m)) return m < 0 ? 0.0f : 1.0f;
        return m < 0 ? 0.0f : m > 1 ? 1.0f : m;
      }();
      const float got = FalloffMask(&fast, t);
      ASSERT_TRUE(SameBits(want, got))
          << "falloff " << falloff << " t " << t << ": " << got << " fast, " << want << " library";
    };
    std::mt19937 rng(static_cast<unsigned>(falloff));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const long n = Count() / 3;
    for (long i = 0; i < n; ++i) {
      check(static_cast<float>(unit(rng) * 1.1 - 0.05));
      if (HasFatalFailure()) return;
    }
    // Inverse of the curve at a midpoint between two floats, then the floats around it.
    for (long i = 0; i < n / 10; ++i) {
      const float m = static_cast<float>(unit(rng) * 0.99 + 0.005);
      const double mid = (static_cast<double>(m) + std::nextafter(m, 1.0f)) / 2.0;
      double t;
      if (falloff == FALLOFF_GAMMA_2_2)
        t = std::pow(mid, 1.0 / 0.454);
      else if (falloff == FALLOFF_GAUSSIAN)
        t = std::pow(-std::log(1.0 - mid) / std::log(360.0), 0.4);
      else
        t = -std::log(1.0 - mid * 1.5 / 2.5) / std::log(2.5);
      float ft = static_cast<float>(t);
      for (int k = 0; k < 3; ++k) ft = std::nextafter(ft, 0.0f);
      for (int k = 0; k < 7; ++k, ft = std::nextafter(ft, 2.0f)) {
        check(ft);
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
