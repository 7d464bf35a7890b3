// The per-observation passes of the deconvolution EM: for a mixture of the
// modelled covariates z = (x, v), each row's component log densities and
// posterior means of x given what the row observes, and the M-step's
// weighted moments, and the EM iteration for one number of components. The
// R layer keeps the start and the choice of the number of components.
// i is an observation, k a component, c an error class, l and m columns.
#ifndef TORK_DECONVOLUTION_EM_H
#define TORK_DECONVOLUTION_EM_H

#include <cstdint>

namespace tork {
namespace deconvolution {

// The rows as the EM sees them. Class 0 holds rows observed exactly (every
// column, no error); class c >= 1 rows observe the columns set in its mask
// (the exact columns q..d-1 always), with error covariance E_c on the
// observed part of the error-prone block.
struct Rows {
  std::int64_t n;
  int d, q, C;
  const double *z;   // n x d, column-major; unobserved cells are never read
  const int *cls;    // n, 0..C
  const double *E;   // C blocks of q x q, column-major
  const int *mask;   // C blocks of d: 1 where the class observes the column
};

struct Mixture {
  int K;
  const double *pro;   // K
  const double *mean;  // d x K, column-major
  const double *cov;   // d x d x K, column-major
};

enum class Status { ok = 0, notPositiveDefinite = 1, notFinite = 2 };

// One E-step and the M-step moments it implies: the log-likelihood, the
// components' summed responsibilities nk, their weighted means (d x K) and
// weighted covariances of the completed rows plus their posterior
// covariances (d x d x K), before any floor. A component with nk = 0 gets
// zeros. Sums over rows run block by block in a fixed order, whatever the
// thread count.
Status emStep(const Rows &rows, const Mixture &mix, int threads, double *loglik, double *nk,
              double *mean, double *cov);

// The posterior pieces: log densities ld (n x K), posterior means of x
// (n x q x K, exact rows their own x) and posterior covariances per error
// class (q x q x K x C).
Status posteriors(const Rows &rows, const Mixture &mix, int threads, double *ld, double *mx,
                  double *V);

// Refines a grouping of the rows of y (n x d, column-major) into K groups
// (group[i] in 1..K) by up to maxIter k-means steps: each step moves every
// row to its nearest group mean (the first on ties) and stops before a
// step that would leave a group with fewer than two rows or change
// nothing.
void kMeans(const double *y, std::int64_t n, int d, int K, int *group, int maxIter, int threads);

// EM for K components from the mixture in pro, mean and cov (overwritten
// with the fit): cycles of two EM steps and an extrapolation along them,
// kept when it is a valid mixture (weights positive, covariances with
// eigenvalues at least `floor`) whose likelihood beats the second step's,
// else halved towards it up to three times; an M-step's covariance below
// the floor is projected onto it. Stops when a cycle gains less than tol
// times the log-likelihood or after maxIter steps; `emptied` when a
// component empties or a covariance or the likelihood fails (the mixture
// then is left as given). With a finite target, it also stops
// (`outreached`) once the log-likelihood plus 20 times the gains of the
// last three cycles, plus 1, falls short of the target: a candidate number
// of components that can no longer win the choice. trace holds the
// log-likelihood at the start and after every step pair and extrapolation
// (room for maxIter + 1).
struct EMFit {
  double loglik;
  int iterations;
  bool converged;
  bool emptied;
  bool outreached;
  int traceLength;
};
EMFit fitMixture(const Rows &rows, int K, double *pro, double *mean, double *cov, int maxIter,
                 double tol, double floor, double target, int threads, double *trace);

// Rows per block of the sums over rows.
constexpr std::int64_t kBlockRows = 2048;

}  // namespace deconvolution
}  // namespace tork

#endif
