// The host entry of the deconvolution EM's passes over the rows.
#include <cmath>
#include <cstdint>
#include <new>

#include "deconvolution/em.h"
#include "deconvolution/npmle.h"
#include "util/checks.h"
#include "util/entry.h"
#include "util/host.h"
#include "util/interrupt.h"

namespace {

enum class Outcome { done, noMemory, interrupted };

template <class Fun>
Outcome guarded(Fun fun) {
  try {
    fun();
  } catch (const std::bad_alloc &) {
    return Outcome::noMemory;
  } catch (const tork::Interrupted &) {
    return Outcome::interrupted;
  }
  return Outcome::done;
}

}  // namespace

extern "C" {

// mode 0: one EM step (loglik, nk, outMean, outCov); mode 1: the posterior
// pieces (ld, mx, V). status: 0 done, 1 a covariance is not positive
// definite, 2 the log-likelihood is not finite. The outputs of the other
// mode are not touched.
void torkDeconvolutionEM(double *z, int *n, int *d, int *q, int *K, int *C, int *cls, double *E,
                         int *mask, double *pro, double *mean, double *cov, int *mode,
                         int *nThreads, int *status, double *loglik, double *nk, double *outMean,
                         double *outCov, double *ld, double *mx, double *V) {
  const char *entry = "torkDeconvolutionEM";
  tork::ArgCheck chk(entry);
  chk.atLeast("n", *n, 1);
  chk.atLeast("d", *d, 1);
  chk.between("q", *q, 1, *d < 1 ? 1 : *d);
  chk.atLeast("K", *K, 1);
  chk.atLeast("C", *C, 0);
  chk.between("mode", *mode, 0, 1);
  chk.atLeast("nThreads", *nThreads, 1);
  if (!chk.failed)
    for (int i = 0; i < *n; i++)
      if (!chk.between("cls", cls[i], 0, *C)) break;
  if (chk.failed) tork::host::fail("%s", chk.message);

  const tork::deconvolution::Rows rows{*n, *d, *q, *C, z, cls, E, mask};
  const tork::deconvolution::Mixture mix{*K, pro, mean, cov};
  tork::deconvolution::Status got = tork::deconvolution::Status::ok;
  const Outcome outcome = guarded([&] {
    got = *mode == 0
              ? tork::deconvolution::emStep(rows, mix, *nThreads, loglik, nk, outMean, outCov)
              : tork::deconvolution::posteriors(rows, mix, *nThreads, ld, mx, V);
  });
  if (outcome == Outcome::noMemory) tork::host::fail("%s: not enough memory for the EM", entry);
  if (outcome == Outcome::interrupted) tork::host::fail("%s: interrupted by the user", entry);
  *status = static_cast<int>(got);
}

// EM for K components from the start in pro, mean and cov, overwritten
// with the fit (see fitMixture; target -Inf for none); trace needs room for
// maxIter + 1 values. emptied = 1 leaves the rest unset.
void torkDeconvolutionFit(double *z, int *n, int *d, int *q, int *K, int *C, int *cls, double *E,
                          int *mask, double *pro, double *mean, double *cov, int *maxIter,
                          double *tol, double *floor, double *target, int *nThreads,
                          double *loglik, int *iterations, int *converged, int *emptied,
                          int *outreached, double *trace, int *traceLength) {
  tork::EntryFrame frame("torkDeconvolutionFit");
  tork::ArgCheck &chk = frame.check;
  chk.atLeast("n", *n, 1);
  chk.atLeast("d", *d, 1);
  chk.between("q", *q, 1, *d < 1 ? 1 : *d);
  chk.atLeast("K", *K, 1);
  chk.atLeast("C", *C, 0);
  chk.atLeast("maxIter", *maxIter, 1);
  chk.atLeast("nThreads", *nThreads, 1);
  if (!(*tol > 0.0)) chk.failPlain("tol", "must be positive");
  if (!(*floor >= 0.0)) chk.failPlain("floor", "must be at least 0");
  if (std::isnan(*target)) chk.failPlain("target", "must not be NaN");
  if (!chk.failed)
    for (int i = 0; i < *n; i++)
      if (!chk.between("cls", cls[i], 0, *C)) break;
  frame.rejectBadArguments();
  frame.memoryFor("the EM");
  const tork::deconvolution::Rows rows{*n, *d, *q, *C, z, cls, E, mask};
  tork::deconvolution::EMFit fit{};
  frame.run([&] {
    fit = tork::deconvolution::fitMixture(rows, *K, pro, mean, cov, *maxIter, *tol, *floor,
                                          *target, *nThreads, trace);
  });
  *loglik = fit.loglik;
  *iterations = fit.iterations;
  *converged = fit.converged ? 1 : 0;
  *emptied = fit.emptied ? 1 : 0;
  *outreached = fit.outreached ? 1 : 0;
  *traceLength = fit.traceLength;
}

// k-means refinement of the start's groups (see kMeans).
void torkDeconvolutionKMeans(double *y, int *n, int *d, int *K, int *group, int *maxIter,
                             int *nThreads) {
  const char *entry = "torkDeconvolutionKMeans";
  tork::ArgCheck chk(entry);
  chk.atLeast("n", *n, 1);
  chk.atLeast("d", *d, 1);
  chk.atLeast("K", *K, 1);
  chk.atLeast("maxIter", *maxIter, 0);
  chk.atLeast("nThreads", *nThreads, 1);
  if (!chk.failed)
    for (int i = 0; i < *n; i++)
      if (!chk.between("group", group[i], 1, *K)) break;
  if (chk.failed) tork::host::fail("%s", chk.message);
  const Outcome outcome =
      guarded([&] { tork::deconvolution::kMeans(y, *n, *d, *K, group, *maxIter, *nThreads); });
  if (outcome == Outcome::noMemory) tork::host::fail("%s: not enough memory", entry);
  if (outcome == Outcome::interrupted) tork::host::fail("%s: interrupted by the user", entry);
}

// Rows' posteriors under a discrete prior (see npmle.h). mode 0: lse and
// count; mode 1, given mode 0's lse: prob (n x K) and mean (n x q x K), K
// at least every count.
void torkNpmlePosterior(double *z, int *n, int *q, int *C, int *cls, double *white, double *konst,
                        int *M, double *points, double *logPro, double *keep, int *mode, int *K,
                        int *nThreads, double *lse, int *count, double *prob, double *mean) {
  tork::EntryFrame frame("torkNpmlePosterior");
  tork::ArgCheck &chk = frame.check;
  chk.atLeast("n", *n, 1);
  chk.between("q", *q, 1, 2);
  chk.atLeast("C", *C, 0);
  chk.atLeast("M", *M, 1);
  chk.between("mode", *mode, 0, 1);
  chk.atLeast("K", *K, 1);
  chk.atLeast("nThreads", *nThreads, 1);
  if (!(*keep >= 0.0 && *keep < 1.0)) chk.failPlain("keep", "must be in [0, 1)");
  if (!chk.failed)
    for (int i = 0; i < *n; i++)
      if (!chk.between("cls", cls[i], 0, *C)) break;
  frame.rejectBadArguments();
  frame.memoryFor("the posteriors");
  const tork::deconvolution::PointRows rows{*n, *q, *C, z, cls, white, konst};
  const tork::deconvolution::Points pts{*M, points, logPro};
  frame.run([&] {
    if (*mode == 0)
      tork::deconvolution::posteriorCounts(rows, pts, *keep, *nThreads, lse, count);
    else
      tork::deconvolution::posteriorPoints(rows, pts, lse, *keep, *K, *nThreads, prob, mean);
  });
}

}  // extern "C"
