// Passes of the fast search over one node's runs that serve several split
// points at once, one lane per point: child sizes, the sums of the child
// values and the gains. Lanes are separate sums, each still added in run
// (that is, observation) order with the plain code's expressions; only the
// skipped observations outside the node differ from the plain loops, which
// is exact while the terms are finite (see fast/tree/search.cpp). Lanes go two
// by two through SSE2 where the target has it (every x86-64), four by four
// through AVX2 and eight by eight through AVX-512 where the processor has
// them, one by one elsewhere: the same IEEE operations either way, but for
// the eight-lane kernels of runs that go whole to one side, which leave out
// terms that are zeros or products by 1.0 (search_oct.inc). u run, k member
// of a run, c lane, g vector of lanes.
#ifndef TORK_FAST_SEARCH_KERNELS_H
#define TORK_FAST_SEARCH_KERNELS_H

#include <cmath>
#include <cstdint>
#include <limits>

#include "fast/tree/members.h"
#include "fast/tree/search.h"
#include "tree/loss.h"
#include "tree/split_common.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace tork {
namespace fast {
namespace kernels {

using std::int64_t;

// The lane loops are short and fixed: unrolled, the lanes' sums live in
// registers instead of round trips through memory.
#if defined(__clang__)
#define TORK_UNROLL _Pragma("unroll")
#elif defined(__GNUC__)
#define TORK_UNROLL _Pragma("GCC unroll 16")
#else
#define TORK_UNROLL
#endif

// Two lanes. A mask has every bit of a lane set where its test holds.
#if defined(__SSE2__)
struct Pair {
  static constexpr int kWidth = 2;
  __m128d v;
};
inline Pair splat(double x) { return {_mm_set1_pd(x)}; }
inline Pair zero() { return {_mm_setzero_pd()}; }
inline Pair load(const double *p) { return {_mm_loadu_pd(p)}; }
inline void store(double *p, Pair a) { _mm_storeu_pd(p, a.v); }
inline Pair operator+(Pair a, Pair b) { return {_mm_add_pd(a.v, b.v)}; }
inline Pair operator-(Pair a, Pair b) { return {_mm_sub_pd(a.v, b.v)}; }
inline Pair operator*(Pair a, Pair b) { return {_mm_mul_pd(a.v, b.v)}; }
inline Pair operator/(Pair a, Pair b) { return {_mm_div_pd(a.v, b.v)}; }
// p >= x, false when either is NaN.
inline Pair atLeast(Pair p, Pair x) { return {_mm_cmple_pd(x.v, p.v)}; }
// a where the mask holds, +0.0 elsewhere; and the other way round.
inline Pair keep(Pair mask, Pair a) { return {_mm_and_pd(mask.v, a.v)}; }
inline Pair drop(Pair mask, Pair a) { return {_mm_andnot_pd(mask.v, a.v)}; }
inline double lane(Pair a, int c) {
  double out[2];
  _mm_storeu_pd(out, a.v);
  return out[c];
}
#else
struct Pair {
  static constexpr int kWidth = 2;
  double v[2];
};
inline Pair splat(double x) { return {{x, x}}; }
inline Pair zero() { return {{0.0, 0.0}}; }
inline Pair load(const double *p) { return {{p[0], p[1]}}; }
inline void store(double *p, Pair a) {
  p[0] = a.v[0];
  p[1] = a.v[1];
}
inline Pair operator+(Pair a, Pair b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1]}}; }
inline Pair operator-(Pair a, Pair b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1]}}; }
inline Pair operator*(Pair a, Pair b) { return {{a.v[0] * b.v[0], a.v[1] * b.v[1]}}; }
inline Pair operator/(Pair a, Pair b) { return {{a.v[0] / b.v[0], a.v[1] / b.v[1]}}; }
// Masks as 1.0 (holds) and 0.0.
inline Pair atLeast(Pair p, Pair x) {
  return {{p.v[0] >= x.v[0] ? 1.0 : 0.0, p.v[1] >= x.v[1] ? 1.0 : 0.0}};
}
inline Pair keep(Pair mask, Pair a) {
  return {{mask.v[0] != 0.0 ? a.v[0] : 0.0, mask.v[1] != 0.0 ? a.v[1] : 0.0}};
}
inline Pair drop(Pair mask, Pair a) {
  return {{mask.v[0] != 0.0 ? 0.0 : a.v[0], mask.v[1] != 0.0 ? 0.0 : a.v[1]}};
}
inline double lane(Pair a, int c) { return a.v[c]; }
#endif

using Vec = Pair;
#include "fast/tree/search_lanes.inc"

// The same kernels four lanes at a time, for x86-64 processors with AVX2,
// chosen at run time (wideLanes()). The operations are the same IEEE ones
// lane by lane (no fused multiply-add), so both give the same bits.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TORK_WIDE_LANES 1
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
#include "fast/tree/search_quad.inc"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// The same four-lane kernels where AVX-512 gives them 32 vector registers
// instead of 16: a twelve-lane scoring pass keeps its 21 sums in registers
// instead of spilling them. The same instructions' IEEE operations, so the
// same bits.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,avx512f,avx512vl"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512vl")
#endif
namespace avx512 {
#include "fast/tree/search_quad.inc"
}  // namespace avx512
namespace oct {
#include "fast/tree/search_oct.inc"
}  // namespace oct
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

// Whether the four-lane kernels run here.
inline bool wideLanes() {
#if defined(TORK_WIDE_LANES)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

// Whether the four-lane kernels with AVX-512's 32 registers run here.
inline bool avx512Lanes() {
#if defined(TORK_WIDE_LANES)
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512vl");
  return has;
#else
  return false;
#endif
}

#if defined(TORK_WIDE_LANES)
// W lanes through the eight-lane kernels: the points padded with NaN lanes
// to whole vectors, the first W lanes of each result kept.
template <int W>
struct OctLanes {
  static constexpr int kW = (W + 7) / 8 * 8;
  double pt[kW], a[kW], b[kW], c[kW], d[kW], e[kW];
  bool f[kW];
  explicit OctLanes(const double *points) {
    for (int k = 0; k < kW; k++)
      pt[k] = k < W ? points[k] : std::numeric_limits<double>::quiet_NaN();
  }
  static void copy(const double *from, double *to) {
    if (to != nullptr)
      for (int k = 0; k < W; k++) to[k] = from[k];
  }
};

template <Loss L, int W>
void octSizesOfRuns(const SearchData &s, const Range &r, int l, const double *col,
                    const double *pt, int64_t u0, int64_t u1, int64_t m0, double *leftSize,
                    double *rightSize) {
  OctLanes<W> o(pt);
  oct::sizesOfRuns<L, OctLanes<W>::kW>(s, r, l, col, o.pt, u0, u1, m0, o.a, o.b);
  o.copy(o.a, leftSize);
  o.copy(o.b, rightSize);
}
#endif

// The kernels on the widest lanes the processor has.
template <Loss L, int W>
void pointSizesOfRunsAny(const SearchData &s, const Range &r, int l, const double *col,
                         const double *pt, int64_t u0, int64_t u1, int64_t m0, double *leftSize,
                         double *rightSize) {
#if defined(TORK_WIDE_LANES)
  if (W > 4 && avx512Lanes())
    return octSizesOfRuns<L, W>(s, r, l, col, pt, u0, u1, m0, leftSize, rightSize);
  if (wideLanes())
    return avx2::pointSizesOfRuns<L, W>(s, r, l, col, pt, u0, u1, m0, leftSize, rightSize);
#endif
  pointSizesOfRuns<L, W>(s, r, l, col, pt, u0, u1, m0, leftSize, rightSize);
}

template <Loss L, int W>
void pointSizesAny(const SearchData &s, const Range &r, int l, const double *col,
                   const double *pt, double *leftSize, double *rightSize) {
  pointSizesOfRunsAny<L, W>(s, r, l, col, pt, 0, r.runs, 0, leftSize, rightSize);
}

// masks: room for two bytes per observation, which the eight-lane kernels
// use (s.inNode marks the node's members for them).
template <Loss L, int W>
void laneScoresAny(const SearchData &s, const Range &r, int l, const double *col,
                   const double *pt, double value, double rss, double *leftValue,
                   double *rightValue, double *gain, bool *finite, double *leftSize,
                   double *rightSize, unsigned char *masks) {
#if defined(TORK_WIDE_LANES)
  if (W > 4 && avx512Lanes()) {
    OctLanes<W> o(pt);
    oct::scores<L, OctLanes<W>::kW>(s, r, l, col, o.pt, value, rss, o.a, o.b, o.c, o.f,
                                    leftSize != nullptr ? o.d : nullptr, o.e, masks);
    o.copy(o.a, leftValue);
    o.copy(o.b, rightValue);
    o.copy(o.c, gain);
    for (int k = 0; k < W; k++) finite[k] = o.f[k];
    o.copy(o.d, leftSize);
    o.copy(o.e, rightSize);
    return;
  }
  if (avx512Lanes())
    return avx512::laneScores<L, W>(s, r, l, col, pt, value, rss, leftValue, rightValue, gain,
                                    finite, leftSize, rightSize);
  if (wideLanes())
    return avx2::laneScores<L, W>(s, r, l, col, pt, value, rss, leftValue, rightValue, gain,
                                  finite, leftSize, rightSize);
#endif
  laneScores<L, W>(s, r, l, col, pt, value, rss, leftValue, rightValue, gain, finite, leftSize,
                   rightSize);
}

}  // namespace kernels
}  // namespace fast
}  // namespace tork

#endif
