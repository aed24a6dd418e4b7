// Bounds on pow(x, y) fast enough for the per-pixel path, and the check that a pow function
// keeps within them.
//
// Why the results stay exact: PowBounds evaluates pow in double with a relative error below
// 2^-33.7 (derivation in ExactPow.cpp) and widens the value by 2^-33 both ways, so [lo, hi]
// holds the exact power and also every value a faithful pow (error below one ulp, 2^-52
// relative) can return. Each caller rounds a value that is monotone in the power (o + g * p
// rounded to float, p rounded to float, a falloff curve rounded to float); when that rounding
// gives the same float at lo and at hi, it gives that float for whatever a faithful pow
// returns, and the fast value stands. Otherwise the caller calls the pow function itself.
// Arguments outside the fast domain (x not a positive normal double, y not within +-16,
// |y * log2 x| above 1000) are refused. A pow that is not faithful on the fixed probes of
// PowAgrees is never paired with PowBounds.
#pragma once

#include <cstdint>
#include <cstring>

namespace exactpow {

extern const double kLog2Mid[256];   // log2(1 + (i + 0.5) / 256), correctly rounded
extern const double kInvMid[256];    // 1 / (1 + (i + 0.5) / 256), correctly rounded
extern const double kExp2Frac[256];  // 2^(j / 256), correctly rounded

using PowFunc = double (*)(double, double);

// lo <= value <= hi: value is the fast evaluation itself. A rounding that is monotone gives
// value the float it gives lo and hi when those two agree, without waiting for them.
struct Bounds {
  double lo, hi, value;
};

inline std::uint64_t Bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}
inline double FromBits(std::uint64_t u) {
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// What Log2 and Log2Close take from a positive normal x: its exponent k, the table interval i of
// its mantissa, and r, the mantissa's offset from the interval's middle over the middle
// (|r| <= 2^-9). The mantissa and the table point 1 + (i + 0.5) / 256 share their binade: the
// difference is exact.
struct Log2Split {
  int k;
  unsigned i;
  double r;
};
inline Log2Split SplitForLog2(double x) {
  const std::uint64_t u = Bits(x);
  const int k = static_cast<int>(u >> 52) - 1023;
  const double m = FromBits((u & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
  const unsigned i = static_cast<unsigned>(u >> 44) & 255u;
  const double mid =
      FromBits(0x3FF0000000000000ull | (static_cast<std::uint64_t>(2 * i + 1) << 43));
  return {k, i, (m - mid) * kInvMid[i]};
}

// log2(x) for a positive normal x, absolute error below 2^-52 |log2 x| + 2^-37.4.
inline double Log2(double x) {
  const Log2Split s = SplitForLog2(x);
  const double r = s.r;
  // log1p(r) to the cube, as r + r^2 (r / 3 - 1/2): the square and the bracket are formed side
  // by side, which shortens the chain of dependent steps. The exponent and the table value are
  // summed while the polynomial runs.
  const double p = r + (r * r) * (r * (1.0 / 3) - 0.5);
  return (static_cast<double>(s.k) + kLog2Mid[s.i]) + p * 0x1.71547652b82fep+0;
}

// What Exp2 and Exp2Close take from z, |z| <= 1000: g = (z * 256 - its integer) * ln 2 / 256,
// |g| < 2^-9.5, and the table value for the integer's low 8 bits times 2 to its high bits.
// The power of two scales exactly (no result leaves the normal range), so it is applied to the
// table value while the polynomial of g runs.
struct Exp2Split {
  double g, scaled;
};
inline Exp2Split SplitForExp2(double z) {
  constexpr double kShift = 0x1.8p52;
  const double z256 = z * 256.0;               // exact: a power of two
  const double kd = (z256 + kShift) - kShift;  // z256 rounded to an integer
  const std::int64_t n256 = static_cast<std::int64_t>(kd);
  const double g = (z256 - kd) * 0x1.62e42fefa39efp-9;  // (z256 - kd) exact; |g| < 2^-9.5
  const std::int64_t n = n256 >> 8;  // floor division: the table index stays in 0..255
  const double scale = FromBits(static_cast<std::uint64_t>(n + 1023) << 52);
  return {g, kExp2Frac[n256 & 255] * scale};
}

// 2^z for |z| <= 1000, relative error below 2^-41.9.
inline double Exp2(double z) {
  const Exp2Split s = SplitForExp2(z);
  const double g = s.g;
  // e^g to the cube, as (1 + g) + g^2 (1/2 + g / 6), the parts side by side.
  const double e = (1.0 + g) + (g * g) * (0.5 + g * (1.0 / 6));
  return s.scaled * e;
}

// [lo, hi] = EXP2(y * LOG2(x)) widened by the relative MARGIN both ways, for the fast domain
// (x positive normal, |y| <= 16, |z| <= 1000); false outside it.
template <double (*Log2Of)(double), double (*Exp2Of)(double)>
inline bool BoundsWith(double x, double y, double relativeMargin, Bounds* b) {
  if (!(x >= 0x1p-1022 && x <= 0x1.fffffffffffffp1023 && y >= -16.0 && y <= 16.0)) return false;
  const double z = y * Log2Of(x);
  if (!(z >= -1000.0 && z <= 1000.0)) return false;
  const double p = Exp2Of(z);
  const double margin = p * relativeMargin;
  b->lo = p - margin;
  b->hi = p + margin;
  b->value = p;
  return true;
}

// [lo, hi] around pow(x, y) as described above; false outside the fast domain.
inline bool PowBounds(double x, double y, Bounds* b) {
  return BoundsWith<Log2, Exp2>(x, y, 0x1p-33, b);
}

// Closer bounds on pow(x, y), for the same domain as PowBounds, 2^-41 wide both ways:
// Log2Close and Exp2Close are Log2 and Exp2 with two more terms of log1p (to the fifth power)
// and one more of e^g (to the fourth). Why [lo, hi] holds the exact power and every value a
// faithful pow returns:
// - Log2Close: r errs by a relative 2^-52 (|r| <= 2^-9), which moves log1p(r) by 2^-61; the
//   quintic omits less than r^6 / 6 < 2^-56.5 and rounds within 2^-61.9 (the correction term,
//   below 2^-19, within 2^-69, the sum within 2^-62); the product with fl(1 / ln 2) adds
//   2^-59.5, the table value 2^-54, k + the table value 2^-53 (|log2 x| + 2^-8) and the last
//   sum 2^-53 |log2 x|: |Log2Close - log2 x| < 2^-52 |log2 x| + 2^-53.
// - z = y * Log2Close errs by less than |y| 2^-53 + 2^-52 |z| + 2^-53 |z| < 2^-41.4 for
//   |y| <= 16 and |z| <= 1000, which moves 2^z by a relative 2^-41.9.
// - Exp2Close: as Exp2, with the quartic omitting less than |g|^5 / 120 < 2^-54 and rounding
//   within 2^-51.9: below 2^-50.8 relative in all.
// In sum below 2^-41.8 (2^-42.4 is the worst seen on random arguments against a long double
// pow); a faithful pow adds 2^-52; the margin of 2^-41 covers both.
inline double Log2Close(double x) {
  const Log2Split s = SplitForLog2(x);
  const double r = s.r;
  const double p = r + (r * r) * (r * (1.0 / 3 + r * (r * 0.2 - 0.25)) - 0.5);
  return (static_cast<double>(s.k) + kLog2Mid[s.i]) + p * 0x1.71547652b82fep+0;
}

inline double Exp2Close(double z) {
  const Exp2Split s = SplitForExp2(z);
  const double g = s.g;
  const double e = (1.0 + g) + (g * g) * (0.5 + g * (1.0 / 6 + g * (1.0 / 24)));
  return s.scaled * e;
}

inline bool CloseBounds(double x, double y, Bounds* b) {
  return BoundsWith<Log2Close, Exp2Close>(x, y, 0x1p-41, b);
}

// Whether POW returns values within CloseBounds on the probes of PowAgrees. Run once per
// frame, before any pixel is shaded; the close bounds are used only for a pow that passes.
bool PowAgreesClosely(PowFunc pow);

// Whether POW returns x itself, bit for bit, for pow(x, 1) on zeros of both signs, negatives,
// subnormals, infinities and ordinary values. Run once per frame, before any pixel is shaded.
// Why an exponent of exactly 1 may then skip the power: x^1 is x, a representable value, and
// a pow correct to within an ulp returns a representable exact result unchanged; the probes
// catch a host whose pow is not (or treats signs, subnormals or infinities its own way). A NaN
// base still goes to pow, whose NaN the caller then passes on.
bool PowOneIsX(PowFunc pow);

// Whether POW returns +0 for pow(+0, y) on positive exponents y (as the C function does): the
// smallest, gamma-like and large ones. Run once per frame, before any pixel is shaded. Why a
// base of +0 may then skip the power for a positive exponent: the probes stand for the rule
// pow(+0, y) = +0 for y > 0, which a pow keeping to the C function's special cases follows.
bool PowZeroIsZero(PowFunc pow);

// Whether POW returns, on a fixed set of arguments spread over the fast domain, values
// within PowBounds. Run once per frame, before any pixel is shaded.
bool PowAgrees(PowFunc pow);

}  // namespace exactpow
