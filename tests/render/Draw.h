// Random draws for the differential tests: mostly ordinary values, and now and then the ones
// that break code (NaN, infinities, signed zeros, huge and subnormal values). Seeded, so that a
// failure comes back on the same draw.
#pragma once

#include <cstdint>
#include <iterator>
#include <limits>
#include <random>

namespace testdraw {

class Draw {
 public:
  explicit Draw(std::uint32_t seed) : rng_(seed) {}
  double Uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(double p) { return Uniform(0, 1) < p; }
  double Special() {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    static const double kSpecial[] = {kNaN, kInf, -kInf, 0.0, -0.0, 1e30, -1e30, 1e-30, 4e-45, -1};
    return kSpecial[Int(0, static_cast<int>(std::size(kSpecial)) - 1)];
  }
  // An ordinary value in [lo, hi], else (with probability p) a special one.
  double Value(double lo, double hi, double p = 0.02) {
    return Chance(p) ? Special() : Uniform(lo, hi);
  }

 private:
  std::mt19937 rng_;
};

}  // namespace testdraw
