// The fast drawing entries: stand-alone sampling and Monte Carlo prediction
// with the plain entries' checks, draws and results. Unlike the plain
// Monte Carlo entry, a failed allocation or an interrupt ends in an R error.
// i is an observation, j a draw, e an endpoint.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "fast/compact.h"
#include "fast/draws.h"
#include "fast/predict.h"
#include "predict/ensemble_sum.h"
#include "sampling/sample_args.h"
#include "tork.h"
#include "util/alloc.h"
#include "util/checks.h"
#include "util/host.h"
#include "util/threads.h"

namespace {

using std::int64_t;

using Mixture = tork::SampleArgs;


// Shared by both entries. It only records a failure in chk; the entry reports it.
void checkFastArguments(tork::ArgCheck &chk, int nThreads, int inversionNormals) {
  chk.atLeast("nThreads", nThreads, 1);
  chk.between("inversionNormals", inversionNormals, 0, 1);
}

// The outcome is returned, not reported on the spot, so that the entry can first release the
// generator and free its arrays.
enum class Drawn { done, noMemory, interrupted };

// Draws straight into the rows (draw j of observation i at row i*M + j),
// then completes them with the observed values after position q.
Drawn drawRows(const Mixture &mx, double *rows, int threads, bool inversion) {
  const tork::fast::MixtureModel model{mx.n, mx.q, mx.M, mx.K, mx.prob, mx.mean, mx.chol};
  try {
    if (!tork::fast::drawMixture(model, rows, mx.p, 1, threads, inversion))
      return Drawn::interrupted;
  } catch (const std::bad_alloc &) {
    return Drawn::noMemory;
  }
  const int64_t M = mx.M, p = mx.p, q = mx.q;
  // M, p and q are 64-bit copies, so the product does not overflow an int. With p equal to q there
  // is nothing to copy and the estimate is 0.
  const int copiers = tork::threadsFor(mx.n * M * (p - q) / 8, threads);
  TORK_OMP(parallel for num_threads(copiers) schedule(static) if(copiers > 1))
  for (int64_t i = 0; i < mx.n; i++)
    for (int64_t j = 0; j < M; j++) {
      // With M = 10 and p = 4, draw 3 of observation 2 is row 23 and starts at element 92. Each
      // pair (i, j) has its own row, so the threads never write to the same place.
      double *row = rows + (i * M + j) * p;
      // Positions q..p-1 are the same in all M rows of an observation; the drawn positions 0..q-1
      // are left alone.
      for (int64_t l = q; l < p; l++) row[l] = mx.x[i * p + l];
    }
  return Drawn::done;
}

using Ensemble = tork::SampleEnsemble;

// Kept apart from Drawn so that the entry can say whether the draws or the tree layout ran out of
// memory.
enum class Predicted { done, noLayoutMemory, interrupted };

// Predicts the n*M rows range by range into resMC and averages each
// observation's M predictions into one column per endpoint, as the plain
// entry does. A table the compact layout cannot express takes the plain sum.
Predicted predictRows(const Mixture &mx, const Ensemble &en, const double *rows,
                      double *resMC, int threads, double *result) {
  const int64_t n = mx.n, M = mx.M;
  // This only prints; the computation goes on for all endpoints.
  if (en.nSeg > 1 && en.method > 2)
    tork::host::print(" C-Function 'samplePredData', does not work with multiple endpoints for "
                      "methods other than L2-boost \n");
  if (en.method > 3) {
    // Nothing is added: the columns keep 0.0, the message comes per draw.
    for (int64_t e = 0; e < en.nSeg; e++)
      for (int64_t i = 0; i < n; i++) {
        const double acc = e == 0 ? 0.0 : result[(e - 1) * n + i];
        for (int64_t j = 0; j < M; j++)
          tork::host::print(" C-function 'samplePred' has not been implemented for this method. \n");
        result[e * n + i] = acc;
      }
  } else {
    // Collects the smallest range lo..hi that covers every endpoint's trees, so that one layout
    // serves them all. It stays at 1..0 when every segment is empty.
    int64_t lo = 1, hi = 0;
    for (int64_t e = 0; e < en.nSeg; e++) {
      const int64_t from = e == 0 ? en.fromTree : int64_t{en.segEnd[e - 1]} + 1;
      const int64_t to = en.segEnd[e];
      if (from > to) continue;
      if (hi < lo) {
        lo = from;
        hi = to;
      }
      lo = std::min(lo, from);
      hi = std::max(hi, to);
    }
    tork::fast::CompactForest f;
    bool compact;
    // The exception is turned into a return value because the caller still has to free rows and
    // resMC.
    try {
      compact = tork::fast::buildCompact(f, lo - 1, hi - 1, en.nodeInt, en.nodeReal,
                                         en.treeStart, en.treeEnd, en.rowStride, false);
    } catch (const std::bad_alloc &) {
      return Predicted::noLayoutMemory;
    }
    // resMC is reused: for each endpoint it holds the sums of that endpoint's own trees only, and
    // the earlier ones come in through result.
    for (int64_t e = 0; e < en.nSeg; e++) {
      const int64_t from = e == 0 ? en.fromTree : int64_t{en.segEnd[e - 1]} + 1;
      if (compact) {
        if (!tork::fast::sumTreeRange(f, rows, n * M, mx.p, from, en.segEnd[e], threads, resMC))
          return Predicted::interrupted;
      } else {
        // The plain sum takes no thread count and reports no interrupt, so this branch runs to its
        // end.
        tork::sumTreeRange(rows, n * M, mx.p, from, en.segEnd[e], en.nodeInt, en.nodeReal,
                           en.treeStart, en.treeEnd, en.rowStride, resMC);
      }
      // For method 3 each draw is put through 1 / (1 + exp(-F)) before averaging. Draws of 0 and 2
      // give 0.5 and 0.881, mean 0.690, whereas the transform of their mean 1 would be 0.731.
      const bool logistic = en.method == 3;
      const int adders = tork::threadsFor(n * M, threads);
      // The threads split the observations, never the draws of one observation, so the order of
      // additions and the result do not depend on the thread count.
      TORK_OMP(parallel for num_threads(adders) schedule(static) if(adders > 1))
      for (int64_t i = 0; i < n; i++) {
        // Starts from the previous endpoint's total, which must still be undivided at this point.
        double acc = e == 0 ? 0.0 : result[(e - 1) * n + i];
        for (int64_t j = 0; j < M; j++) {
          const double F = resMC[i * M + j];
          if (logistic)
            acc = 1 / (std::exp(-F) + 1) + acc;
          else
            acc = acc + F;
        }
        result[e * n + i] = acc;
      }
    }
  }
  // Dividing has to wait until all endpoints are summed. With M = 2, if endpoint 0 sums to 6 and
  // endpoint 1 adds 4, the columns hold 6 and 10 and become 3 and 5; dividing inside the loop
  // above would carry 3 forward instead of 6.
  for (int64_t e = 0; e < en.nSeg; e++)
    for (int64_t i = 0; i < n; i++)
      result[e * n + i] = result[e * n + i] / static_cast<double>(mx.M);
  return Predicted::done;
}

}  // namespace

extern "C" {

// out receives n * M completed rows of p values, the M draws of an observation one after the
// other.
void sampleDataFast(double *x, int *n, int *M, int *p, int *q, int *K, double *compProb,
                    double *compMean, double *compChol, double *out, int *nThreads,
                    int *inversionNormals) {
  const char *entry = "sampleDataFast";
  const Mixture mx{x, *n, *M, *p, *q, *K, compProb, compMean, compChol};
  tork::ArgCheck chk(entry);
  // The null stands in for the number of endpoints, since no trees are involved here.
  tork::checkSampleArgs(chk, mx, nullptr);
  checkFastArguments(chk, *nThreads, *inversionNormals);
  if (chk.failed) tork::host::fail("%s", chk.message);

  // The generator is held only around the draws. drawRows returns on lack of memory and on an
  // interrupt, so the release below is reached before either is reported.
  tork::host::acquireGenerator();
  const Drawn got = drawRows(mx, out, tork::usableThreads(*nThreads), *inversionNormals == 1);
  tork::host::releaseGenerator();
  if (got == Drawn::noMemory) tork::host::fail("%s: not enough memory for the draws", entry);
  if (got == Drawn::interrupted) tork::host::fail("%s: interrupted by the user", entry);
}

// The steps are check, allocate, draw, predict, free, report; the report comes last so that no
// failure in drawing or predicting leaves the arrays behind.
void samplePredDataFast(int *method, double *x, int *n, int *M, int *p, int *q, int *K,
                        double *compProb, double *compMean, double *compChol, int *fromTree,
                        int *segEnd, int *nSeg, int *nodeInt, double *nodeReal, int *treeStart,
                        int *treeEnd, int *rowStride, double *result, int *nThreads,
                        int *inversionNormals) {
  const char *entry = "samplePredDataFast";
  const Mixture mx{x, *n, *M, *p, *q, *K, compProb, compMean, compChol};
  const Ensemble en{*method,  *fromTree, segEnd,  *nSeg,     nodeInt,
                    nodeReal, treeStart, treeEnd, *rowStride};
  tork::ArgCheck chk(entry);
  tork::checkSampleArgs(chk, mx, &en.nSeg);
  chk.atLeast("rowStride", en.rowStride, 0);
  // Reads nSeg entries of segEnd, so it waits until the earlier checks have passed.
  if (!chk.failed) chk.segmentRanges(en.fromTree, en.segEnd, en.nSeg);
  checkFastArguments(chk, *nThreads, *inversionNormals);
  if (chk.failed) tork::host::fail("%s", chk.message);

  // Everything is allocated before the first draw, so that running out of
  // memory leaves the generator untouched.
  const int64_t rowsCount = int64_t{mx.n} * mx.M;
  double *rows = nullptr, *resMC = nullptr;
  try {
    // By far the larger array when p is large: 1000 observations with 1000 draws of 20 values take
    // 160 MB.
    rows = tork::allocArray<double>(rowsCount * mx.p);
  } catch (const std::bad_alloc &) {
    tork::host::print("Couldnt allocate x \n");
    tork::host::fail("%s: not enough memory for the completed rows", entry);
  }
  try {
    resMC = tork::allocArray<double>(rowsCount);
  } catch (const std::bad_alloc &) {
    // rows is already allocated here and must be freed before the failure is reported.
    std::free(rows);
    tork::host::print("Couldnt allocate res_mc \n");
    tork::host::fail("%s: not enough memory for the row predictions", entry);
  }
  const int threads = tork::usableThreads(*nThreads);
  tork::host::acquireGenerator();
  const Drawn drawn = drawRows(mx, rows, threads, *inversionNormals == 1);
  tork::host::releaseGenerator();
  Predicted predicted = Predicted::done;
  // If the draws did not finish, rows is incomplete and no prediction is made; predicted stays
  // done and the draw's outcome picks the message.
  if (drawn == Drawn::done) predicted = predictRows(mx, en, rows, resMC, threads, result);
  std::free(rows);
  std::free(resMC);
  if (drawn == Drawn::noMemory) tork::host::fail("%s: not enough memory for the draws", entry);
  if (drawn == Drawn::interrupted || predicted == Predicted::interrupted)
    tork::host::fail("%s: interrupted by the user", entry);
  if (predicted == Predicted::noLayoutMemory)
    tork::host::fail("%s: not enough memory for the tree layout", entry);
}

}  // extern "C"
