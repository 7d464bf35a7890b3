// Each row's posterior under a discrete prior (the nonparametric error
// model): the prior's points weighted by the row's likelihood, pruned to
// the points that carry at least `keep` of its mass and renormalised.
#ifndef TORK_DECONVOLUTION_NPMLE_H
#define TORK_DECONVOLUTION_NPMLE_H

#include <cstdint>

namespace tork {
namespace deconvolution {

// The rows (n x q, q 1 or 2, column-major, unobserved cells 0) and per error class c
// (0..C, cls[i]) the whitening of its error on the columns it observes:
// a q x q matrix (column-major; the inverse of the transposed Cholesky
// factor, zero outside the observed block) and the log density's
// constant. A row's log-likelihood under point m is konst - |W (z - g_m)|^2 / 2.
struct PointRows {
  std::int64_t n;
  int q, C;
  const double *z;
  const int *cls;
  const double *white;  // (C + 1) blocks of q x q
  const double *konst;  // C + 1
};

struct Points {
  int M;
  const double *g;       // M x q, column-major
  const double *logPro;  // M
};

// Pass one: each row's log-likelihood under the prior (lse) and how many
// points it keeps (count).
void posteriorCounts(const PointRows &rows, const Points &pts, double keep, int threads,
                     double *lse, int *count);

// Pass two, from pass one's lse and with K at least every count: prob
// (n x K) holds row i's kept weights in point order, then zeros; mean
// (n x q x K) the kept points, then the row's posterior mean.
void posteriorPoints(const PointRows &rows, const Points &pts, const double *lse, double keep,
                     int K, int threads, double *prob, double *mean);

}  // namespace deconvolution
}  // namespace tork

#endif
