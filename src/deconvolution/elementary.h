// exp and log as the EM's row loops need them: inline and free of branches
// and calls, so that a loop over rows runs them in vector lanes. The
// arithmetic is fixed (no FMA, terms in the written order), so a value is
// the same in every lane, on every thread. Both are within a few units in
// the last place of the library's functions on the ranges they are used on.
#ifndef TORK_DECONVOLUTION_ELEMENTARY_H
#define TORK_DECONVOLUTION_ELEMENTARY_H

#include <cstdint>
#include <cstring>

namespace tork {
namespace deconvolution {

inline std::uint64_t bitsOf(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

inline double fromBits(std::uint64_t u) {
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// 1.5 * 2^52: added to a number of magnitude below 2^51, it leaves the
// number rounded to an integer in the low bits of the mantissa.
constexpr double kShifter = 6755399441055744.0;

// exp(x) for x <= 0 (a row's term less its largest); below -708 it is 0,
// and NaN stays NaN.
inline double expNonPositive(double x) {
  const double xc = x < -708.0 ? -708.0 : x;
  const double t = xc * 1.4426950408889634 + kShifter;
  const double k = t - kShifter;
  // x - k log 2 in two parts, so that r is exact to the last bits
  const double r = (xc - k * 6.93147180369123816490e-01) - k * 1.90821492927058770002e-10;
  // Taylor to r^13: |r| <= 0.35 leaves less than 1e-17
  double p = 1.0 / 6227020800.0;
  p = p * r + 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  // 2^k from k's bits: k >= -1022 keeps the scale a normal number
  const std::uint64_t kb = bitsOf(t) - bitsOf(kShifter);
  const double scale = fromBits((kb + 1023) << 52);
  const double e = p * scale;
  return x < -708.0 ? 0.0 : e;
}

// log(y) for a normal positive y (a row's sum of terms, at least 1).
inline double logPositive(double y) {
  const std::uint64_t u = bitsOf(y);
  const std::uint64_t mant = (u & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull;
  const std::uint64_t e0 = (u >> 52) - 1023;
  double m = fromBits(mant);  // in [1, 2)
  const bool high = m > 1.4142135623730951;
  m = high ? m * 0.5 : m;
  const std::uint64_t e = high ? e0 + 1 : e0;
  // the exponent as a double, through the shifter's bits
  const double ed = fromBits(bitsOf(kShifter) + e) - kShifter;
  // log m = 2 atanh(s), s = (m - 1) / (m + 1), |s| <= 0.172
  const double s = (m - 1.0) / (m + 1.0);
  const double s2 = s * s;
  double p = 1.0 / 23.0;
  p = p * s2 + 1.0 / 21.0;
  p = p * s2 + 1.0 / 19.0;
  p = p * s2 + 1.0 / 17.0;
  p = p * s2 + 1.0 / 15.0;
  p = p * s2 + 1.0 / 13.0;
  p = p * s2 + 1.0 / 11.0;
  p = p * s2 + 1.0 / 9.0;
  p = p * s2 + 1.0 / 7.0;
  p = p * s2 + 1.0 / 5.0;
  p = p * s2 + 1.0 / 3.0;
  p = p * s2 + 1.0;
  const double logm = 2.0 * s * p;
  return ed * 6.93147180369123816490e-01 + (logm + ed * 1.90821492927058770002e-10);
}

}  // namespace deconvolution
}  // namespace tork

#endif
