// Rows are independent: each block of rows is worked on by one thread, a
// row's sums run over the points in order, so the results are the same at
// every thread count.
//
// As in em.cpp: the largest term is a select per lane, vector code only
// when comparisons may be assumed not to trap (no value changes).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-trapping-math")
#endif

#include "deconvolution/npmle.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "deconvolution/elementary.h"
#include "util/host.h"
#include "util/interrupt.h"
#include "util/threads.h"

namespace tork {
namespace deconvolution {
namespace {

using std::int64_t;

constexpr int64_t kRowsPerBlock = 1024;
// Blocks per parallel region: between regions the main thread asks about
// interrupts.
constexpr int64_t kBlocksPerRegion = 64;

// The points whitened by every class's error: (C + 1) x M x q.
std::vector<double> whitenedPoints(const PointRows &rows, const Points &pts) {
  const int q = rows.q, M = pts.M;
  std::vector<double> out(static_cast<size_t>(rows.C + 1) * M * q);
  for (int c = 0; c <= rows.C; c++) {
    const double *Wc = rows.white + static_cast<int64_t>(c) * q * q;
    for (int m = 0; m < M; m++)
      for (int l = 0; l < q; l++) {
        double s = 0.0;
        for (int j = 0; j < q; j++) s += Wc[l + j * q] * pts.g[m + static_cast<int64_t>(j) * M];
        out[(static_cast<size_t>(c) * M + m) * q + l] = s;
      }
  }
  return out;
}

// Row i's log posterior terms a (M values) and their largest; Q the number
// of covariates at compile time.
template <int Q>
double rowTerms(const PointRows &rows, const Points &pts, const std::vector<double> &gw,
                int64_t i, double *a) {
  const int M = pts.M;
  const int c = rows.cls[i];
  const double *Wc = rows.white + static_cast<int64_t>(c) * Q * Q;
  double zw[Q];
  for (int l = 0; l < Q; l++) {
    double s = 0.0;
    for (int j = 0; j < Q; j++) s += Wc[l + j * Q] * rows.z[i + static_cast<int64_t>(j) * rows.n];
    zw[l] = s;
  }
  const double *g = gw.data() + static_cast<size_t>(c) * M * Q;
  const double konst = rows.konst[c];
  double top = -INFINITY;
  for (int m = 0; m < M; m++) {
    double d2 = 0.0;
    for (int l = 0; l < Q; l++) {
      const double e = zw[l] - g[m * Q + l];
      d2 += e * e;
    }
    const double am = konst - 0.5 * d2 + pts.logPro[m];
    a[m] = am;
    top = am > top ? am : top;
  }
  return top;
}

double rowTerms(const PointRows &rows, const Points &pts, const std::vector<double> &gw,
                int64_t i, double *a) {
  return rows.q == 1 ? rowTerms<1>(rows, pts, gw, i, a) : rowTerms<2>(rows, pts, gw, i, a);
}

// fun(i, a) for every row, a the thread's scratch of M values.
template <class Fun>
void forRows(const PointRows &rows, const Points &pts, int threads, Fun fun) {
  const int64_t nBlocks = (rows.n + kRowsPerBlock - 1) / kRowsPerBlock;
  const int team = static_cast<int>(
      std::max<int64_t>(1, std::min<int64_t>(usableThreads(threads), nBlocks)));
  std::vector<double> scratch(static_cast<size_t>(team) * pts.M);
  for (int64_t b0 = 0; b0 < nBlocks; b0 += kBlocksPerRegion) {
    if (b0 > 0 && host::interruptPending()) throw Interrupted();
    const int64_t b1 = std::min(nBlocks, b0 + kBlocksPerRegion);
    const int t = static_cast<int>(std::min<int64_t>(team, b1 - b0));
    TORK_OMP(parallel for num_threads(t) schedule(static) if(t > 1))
    for (int64_t b = b0; b < b1; b++) {
      double *a = scratch.data() + static_cast<size_t>(threadIndex()) * pts.M;
      const int64_t end = std::min(rows.n, (b + 1) * kRowsPerBlock);
      for (int64_t i = b * kRowsPerBlock; i < end; i++) fun(i, a);
    }
  }
}

// Row i's weight of a point with log posterior term am (lse l), or 0 when
// below keep; most points are far below it, their exp skipped.
inline double keptWeight(double am, double l, double keep, double logKeep) {
  if (am - l < logKeep - 1.0) return 0.0;
  const double p = expNonPositive(am - l);
  return p >= keep ? p : 0.0;
}

}  // namespace

void posteriorCounts(const PointRows &rows, const Points &pts, double keep, int threads,
                     double *lse, int *count) {
  const std::vector<double> gw = whitenedPoints(rows, pts);
  const double logKeep = std::log(keep);
  forRows(rows, pts, threads, [&](int64_t i, double *a) {
    const double top = rowTerms(rows, pts, gw, i, a);
    double s = 0.0;
    for (int m = 0; m < pts.M; m++) s += expNonPositive(a[m] - top);
    const double l = std::isfinite(top) ? top + std::log(s) : top;
    lse[i] = l;
    int k = 0;
    for (int m = 0; m < pts.M; m++) k += keptWeight(a[m], l, keep, logKeep) > 0.0;
    count[i] = k;
  });
}

void posteriorPoints(const PointRows &rows, const Points &pts, const double *lse, double keep,
                     int K, int threads, double *prob, double *mean) {
  const std::vector<double> gw = whitenedPoints(rows, pts);
  const int64_t n = rows.n;
  const int q = rows.q;
  const double logKeep = std::log(keep);
  forRows(rows, pts, threads, [&](int64_t i, double *a) {
    rowTerms(rows, pts, gw, i, a);
    const double l = lse[i];
    // the kept weights in a, their sum in point order
    double total = 0.0;
    for (int m = 0; m < pts.M; m++) {
      a[m] = keptWeight(a[m], l, keep, logKeep);
      total += a[m];
    }
    double overall[2] = {0.0, 0.0};
    int k = 0;
    for (int m = 0; m < pts.M && k < K; m++) {
      if (a[m] == 0.0) continue;
      const double p = a[m] / total;
      prob[i + k * n] = p;
      for (int j = 0; j < q; j++) {
        const double v = pts.g[m + static_cast<int64_t>(j) * pts.M];
        mean[i + (j + static_cast<int64_t>(k) * q) * n] = v;
        overall[j] += p * v;
      }
      k++;
    }
    for (; k < K; k++) {
      prob[i + k * n] = 0.0;
      for (int j = 0; j < q; j++) mean[i + (j + static_cast<int64_t>(k) * q) * n] = overall[j];
    }
  });
}

}  // namespace deconvolution
}  // namespace tork
