// Passes of the fast search over one node's runs that serve several split
// points at once, one lane per point: child sizes, the sums of the child
// values and the gains. Lanes are separate sums, each still added in run
// (that is, observation) order with the plain code's expressions; only the
// skipped observations outside the node differ from the plain loops, which
// is exact while the terms are finite (see fast/search.cpp). Lanes go two
// by two through SSE2 where the target has it (every x86-64), one by one
// elsewhere: the same IEEE operations either way. u run, k member of a run,
// c lane, g pair of lanes.
#ifndef TORK_FAST_SEARCH_KERNELS_H
#define TORK_FAST_SEARCH_KERNELS_H

#include <cmath>
#include <cstdint>
#include <limits>

#include "fast/members.h"
#include "fast/search.h"
#include "tree/loss.h"
#include "tree/split_common.h"

#if defined(__SSE2__)
#include <emmintrin.h>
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

// Lanes beyond the points in use hold NaN, which never goes left.
template <int W>
void padPoints(const double *points, int count, double *lanes) {
  TORK_UNROLL
  for (int c = 0; c < W; c++)
    lanes[c] = c < count ? points[c] : std::numeric_limits<double>::quiet_NaN();
}

template <int W>
struct LanePoints {
  static_assert(W % 2 == 0, "lanes come in pairs");
  static constexpr int G = W / 2;
  Pair p[G];
  explicit LanePoints(const double *pt) {
    TORK_UNROLL
    for (int g = 0; g < G; g++) p[g] = load(pt + 2 * g);
  }
};

// The memberships of the W points in one run: L = left/M and R = right/M,
// as the plain code forms them (a count converted to double over M as a
// double). An observed covariate (col) sends the whole run one way, so L is
// len/M or 0; drawn values are counted (small integers, exact in doubles).
template <int W>
inline void runMemberships(const LanePoints<W> &pts, const double *v, const double *col,
                           int obs, int len, double Md, const double *frac, Pair *a, Pair *b) {
  constexpr int G = W / 2;
  if (col != nullptr) {
    const Pair x = splat(col[obs]), whole = splat(frac[len]);
    TORK_UNROLL
    for (int g = 0; g < G; g++) {
      const Pair left = atLeast(pts.p[g], x);
      a[g] = keep(left, whole);
      b[g] = drop(left, whole);
    }
    return;
  }
  const Pair one = splat(1.0);
  Pair cnt[G];
  TORK_UNROLL
  for (int g = 0; g < G; g++) cnt[g] = zero();
  for (int k = 0; k < len; k++) {
    const Pair x = splat(v[k]);
    TORK_UNROLL
    for (int g = 0; g < G; g++) cnt[g] = cnt[g] + keep(atLeast(pts.p[g], x), one);
  }
  const Pair total = splat(static_cast<double>(len)), m = splat(Md);
  TORK_UNROLL
  for (int g = 0; g < G; g++) {
    a[g] = cnt[g] / m;
    b[g] = (total - cnt[g]) / m;
  }
}

// Child sizes of W points in one pass; col as in countLeft.
template <Loss L, int W>
void pointSizes(const SearchData &s, const Range &r, int l, const double *col,
                const double *pt, double *leftSize, double *rightSize) {
  constexpr int G = W / 2;
  const Members &mb = *s.mb;
  const int *obs = mb.runObs + r.begin, *len = mb.runLen + r.begin;
  const LanePoints<W> pts(pt);
  const double Md = s.M;
  Pair left[G], right[G];
  TORK_UNROLL
  for (int g = 0; g < G; g++) left[g] = right[g] = zero();
  // Drawn values only for an error-prone covariate.
  const double *v = col == nullptr ? mb.x + l * mb.nPairs + r.begin : nullptr;
  for (int64_t u = 0; u < r.runs; u++) {
    const int count = len[u];
    Pair a[G], b[G];
    runMemberships<W>(pts, v, col, obs[u], count, Md, s.frac, a, b);
    if (col == nullptr) v += count;
    if (L == Loss::Binary) {
      // Unweighted counts.
      TORK_UNROLL
      for (int g = 0; g < G; g++) {
        left[g] = left[g] + a[g];
        right[g] = right[g] + b[g];
      }
    } else {
      const Pair w = splat(s.wRun[u]);
      TORK_UNROLL
      for (int g = 0; g < G; g++) {
        left[g] = left[g] + w * a[g];
        right[g] = right[g] + w * b[g];
      }
    }
  }
  TORK_UNROLL
  for (int g = 0; g < G; g++) {
    store(leftSize + 2 * g, left[g]);
    store(rightSize + 2 * g, right[g]);
  }
}

// The scaled memberships of the loss: L and R themselves, or over c.
template <Loss L, int W>
inline void scaleMemberships(Pair *a, Pair *b, double c) {
  if (L == Loss::Binary) {
    const Pair cd = splat(c);
    TORK_UNROLL
    for (int g = 0; g < W / 2; g++) {
      a[g] = a[g] / cd;
      b[g] = b[g] / cd;
    }
  }
}

// Child values and gains of W candidates of covariate l (col as in
// countLeft); the memberships are formed again in the gain pass rather than
// stored. A lane whose child values are not both finite gets no gain here
// (finite[c] false): outside the node its terms are then not w r^2, and the
// caller scores it over every observation.
template <Loss L, int W>
void laneScores(const SearchData &s, const Range &r, int l, const double *col,
                const double *pt, double value, double rss, double *leftValue,
                double *rightValue, double *gain, bool *finite) {
  constexpr int G = W / 2;
  const Members &mb = *s.mb;
  const int *obs = mb.runObs + r.begin, *len = mb.runLen + r.begin;
  const LanePoints<W> pts(pt);
  const double Md = s.M;
  const double *v0 = col == nullptr ? mb.x + l * mb.nPairs + r.begin : nullptr;
  Pair Saa[G], Sbb[G], Sab[G], Sar[G], Sbr[G];
  TORK_UNROLL
  for (int g = 0; g < G; g++) Saa[g] = Sbb[g] = Sab[g] = Sar[g] = Sbr[g] = zero();
  const double *v = v0;
  for (int64_t u = 0; u < r.runs; u++) {
    const int count = len[u];
    Pair a[G], b[G];
    runMemberships<W>(pts, v, col, obs[u], count, Md, s.frac, a, b);
    if (col == nullptr) v += count;
    scaleMemberships<L, W>(a, b, s.cRun[u]);
    const Pair w = splat(s.wRun[u]), rr = splat(s.rRun[u]);
    TORK_UNROLL
    for (int g = 0; g < G; g++) {
      const Pair wa = w * a[g], wb = w * b[g];
      Saa[g] = Saa[g] + w * (a[g] * a[g]);
      Sbb[g] = Sbb[g] + w * (b[g] * b[g]);
      Sab[g] = Sab[g] + wa * b[g];
      Sar[g] = Sar[g] + wa * rr;
      Sbr[g] = Sbr[g] + wb * rr;
    }
  }
  double lv[W], rv[W];
  for (int c = 0; c < W; c++) {
    SplitSums sums;
    sums.Saa = lane(Saa[c / 2], c % 2);
    sums.Sbb = lane(Sbb[c / 2], c % 2);
    sums.Sab = lane(Sab[c / 2], c % 2);
    sums.Sar = lane(Sar[c / 2], c % 2);
    sums.Sbr = lane(Sbr[c / 2], c % 2);
    childValues(sums, s.lambda, value, &lv[c], &rv[c]);
    leftValue[c] = lv[c];
    rightValue[c] = rv[c];
    finite[c] = std::isfinite(lv[c]) && std::isfinite(rv[c]);
    // Lanes that will not be used still take part, with values that keep
    // their terms finite.
    if (!finite[c]) lv[c] = rv[c] = 0.0;
  }
  Pair lvs[G], rvs[G], after[G];
  TORK_UNROLL
  for (int g = 0; g < G; g++) {
    lvs[g] = load(lv + 2 * g);
    rvs[g] = load(rv + 2 * g);
    after[g] = zero();
  }
  int64_t u = 0;
  v = v0;
  for (int i = 0; i < s.n; i++) {
    if (u < r.runs && obs[u] == i) {
      const int count = len[u];
      Pair a[G], b[G];
      runMemberships<W>(pts, v, col, i, count, Md, s.frac, a, b);
      if (col == nullptr) v += count;
      scaleMemberships<L, W>(a, b, s.cRun[u]);
      const Pair w = splat(s.wRun[u]), rr = splat(s.rRun[u]);
      TORK_UNROLL
      for (int g = 0; g < G; g++) {
        const Pair e = (rr - a[g] * lvs[g]) - b[g] * rvs[g];
        after[g] = after[g] + w * (e * e);
      }
      u++;
    } else {
      const Pair t = splat(s.outTerm[i]);
      TORK_UNROLL
      for (int g = 0; g < G; g++) after[g] = after[g] + t;
    }
  }
  TORK_UNROLL
  for (int c = 0; c < W; c++) gain[c] = rss - lane(after[c / 2], c % 2);
}

}  // namespace kernels
}  // namespace fast
}  // namespace tork

#endif
