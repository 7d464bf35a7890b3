// Passes of the fast search over one node's runs that serve several split
// points at once, one lane per point: the points' counts, child sizes, the
// sums of the child values and the gains. Lanes are separate sums, each
// still added in run (that is, observation) order; only the skipped
// observations outside the node differ from the plain loops, which is exact
// while the terms are finite (see fast/search.cpp). u run, k member of a
// run, c lane.
#ifndef TORK_FAST_SEARCH_KERNELS_H
#define TORK_FAST_SEARCH_KERNELS_H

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

// Lanes beyond the points in use hold NaN, which never goes left.
template <int W>
void padPoints(const double *points, int count, double *lanes) {
  TORK_UNROLL
  for (int c = 0; c < W; c++)
    lanes[c] = c < count ? points[c] : std::numeric_limits<double>::quiet_NaN();
}

// Left counts of the W lane points over the members v[0..len-1] of one run,
// as doubles (small integers, so exact): 1.0 where the point is at or
// above the value (never for NaN), added up.
#if defined(__SSE2__)
template <int W>
inline void runCounts(const double *v, int len, const double *pt, double *out) {
  static_assert(W % 2 == 0, "lanes come in pairs");
  constexpr int G = W / 2;
  const __m128d one = _mm_set1_pd(1.0);
  __m128d cnt[G];
  TORK_UNROLL
  for (int g = 0; g < G; g++) cnt[g] = _mm_setzero_pd();
  for (int k = 0; k < len; k++) {
    const __m128d x = _mm_set1_pd(v[k]);
    TORK_UNROLL
    for (int g = 0; g < G; g++)
      cnt[g] = _mm_add_pd(cnt[g], _mm_and_pd(_mm_cmple_pd(x, _mm_loadu_pd(pt + 2 * g)), one));
  }
  TORK_UNROLL
  for (int g = 0; g < G; g++) _mm_storeu_pd(out + 2 * g, cnt[g]);
}
#else
template <int W>
inline void runCounts(const double *v, int len, const double *pt, double *out) {
  for (int c = 0; c < W; c++) out[c] = 0.0;
  for (int k = 0; k < len; k++)
    for (int c = 0; c < W; c++) out[c] += (pt[c] >= v[k]) ? 1.0 : 0.0;
}
#endif

// Child sizes of W points in one pass; col as in countLeft. frac[k] = k / M.
template <Loss L, int W>
void pointSizes(const SearchData &s, const Range &r, int l, const double *col,
                const double *pt, const double *frac, double *leftSize, double *rightSize) {
  const Members &mb = *s.mb;
  const int *obs = mb.runObs + r.begin, *len = mb.runLen + r.begin;
  double left[W], right[W];
  TORK_UNROLL
  for (int c = 0; c < W; c++) left[c] = right[c] = 0.0;
  const double *v = mb.x + l * mb.nPairs + r.begin;
  for (int64_t u = 0; u < r.runs; u++) {
    const int count = len[u];
    const double w = s.wRun[u];
    int nl[W];
    if (col != nullptr) {
      const double x = col[obs[u]];
      TORK_UNROLL
      for (int c = 0; c < W; c++) nl[c] = (pt[c] >= x) ? count : 0;
    } else {
      double cnt[W];
      runCounts<W>(v, count, pt, cnt);
      TORK_UNROLL
      for (int c = 0; c < W; c++) nl[c] = static_cast<int>(cnt[c]);
      v += count;
    }
    TORK_UNROLL
    for (int c = 0; c < W; c++) {
      left[c] += LossRule<L>::sizeTerm(w, frac[nl[c]]);
      right[c] += LossRule<L>::sizeTerm(w, frac[count - nl[c]]);
    }
  }
  TORK_UNROLL
  for (int c = 0; c < W; c++) {
    leftSize[c] = left[c];
    rightSize[c] = right[c];
  }
}

// Left counts of W points in run u, the run's members starting at v.
template <int W>
inline void laneCounts(const double *v, const double *col, int obs, int len, const double *pt,
                       int *nl) {
  if (col != nullptr) {
    const double x = col[obs];
    TORK_UNROLL
    for (int c = 0; c < W; c++) nl[c] = (pt[c] >= x) ? len : 0;
  } else {
    double cnt[W];
    runCounts<W>(v, len, pt, cnt);
    TORK_UNROLL
    for (int c = 0; c < W; c++) nl[c] = static_cast<int>(cnt[c]);
  }
}

// Child values and gains of W candidates of covariate l (col as in
// countLeft). The counts are made again in the gain pass rather than
// stored. A lane whose child values are not both finite gets no gain here
// (finite[c] false): outside the node its terms are then not w r^2, and the
// caller scores it over every observation.
template <Loss L, int W>
void laneScores(const SearchData &s, const Range &r, int l, const double *col,
                const double *pt, double value, double rss, double *leftValue,
                double *rightValue, double *gain, bool *finite) {
  const Members &mb = *s.mb;
  const int *obs = mb.runObs + r.begin, *len = mb.runLen + r.begin;
  const double *frac = s.frac;
  const double *v0 = mb.x + l * mb.nPairs + r.begin;
  double Saa[W], Sbb[W], Sab[W], Sar[W], Sbr[W];
  TORK_UNROLL
  for (int c = 0; c < W; c++) Saa[c] = Sbb[c] = Sab[c] = Sar[c] = Sbr[c] = 0.0;
  const double *v = v0;
  for (int64_t u = 0; u < r.runs; u++) {
    const double w = s.wRun[u], rr = s.rRun[u], cd = s.cRun[u];
    const int count = len[u];
    int cnt[W];
    laneCounts<W>(v, col, obs[u], count, pt, cnt);
    v += count;
    TORK_UNROLL
    for (int c = 0; c < W; c++) {
      const double a = LossRule<L>::scaled(frac[cnt[c]], cd);
      const double b = LossRule<L>::scaled(frac[count - cnt[c]], cd);
      Saa[c] += w * (a * a);
      Sbb[c] += w * (b * b);
      Sab[c] += (w * a) * b;
      Sar[c] += (w * a) * rr;
      Sbr[c] += (w * b) * rr;
    }
  }
  double lv[W], rv[W];
  for (int c = 0; c < W; c++) {
    SplitSums sums;
    sums.Saa = Saa[c];
    sums.Sbb = Sbb[c];
    sums.Sab = Sab[c];
    sums.Sar = Sar[c];
    sums.Sbr = Sbr[c];
    childValues(sums, s.lambda, value, &lv[c], &rv[c]);
    leftValue[c] = lv[c];
    rightValue[c] = rv[c];
    finite[c] = std::isfinite(lv[c]) && std::isfinite(rv[c]);
    // Lanes that will not be used still take part, with values that keep
    // their terms finite.
    if (!finite[c]) lv[c] = rv[c] = 0.0;
  }
  double after[W];
  TORK_UNROLL
  for (int c = 0; c < W; c++) after[c] = 0.0;
  int64_t u = 0;
  v = v0;
  for (int i = 0; i < s.n; i++) {
    if (u < r.runs && obs[u] == i) {
      const double w = s.wRun[u], rr = s.rRun[u], cd = s.cRun[u];
      const int count = len[u];
      int cnt[W];
      laneCounts<W>(v, col, i, count, pt, cnt);
      v += count;
      TORK_UNROLL
      for (int c = 0; c < W; c++) {
        const double a = LossRule<L>::scaled(frac[cnt[c]], cd);
        const double b = LossRule<L>::scaled(frac[count - cnt[c]], cd);
        after[c] += rssAfterTerm(w, a, b, rr, lv[c], rv[c]);
      }
      u++;
    } else {
      const double t = s.outTerm[i];
      TORK_UNROLL
      for (int c = 0; c < W; c++) after[c] += t;
    }
  }
  TORK_UNROLL
  for (int c = 0; c < W; c++) gain[c] = rss - after[c];
}

}  // namespace kernels
}  // namespace fast
}  // namespace tork

#endif
