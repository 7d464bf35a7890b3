// Host entries that draw for new data: stand-alone sampling (sampleData) and
// Monte Carlo prediction (samplePredData, samplePredDataTest). i is an
// observation, j a draw, k a component, l and m error-prone covariates, e an
// endpoint. All three entries draw and complete rows through one routine, so
// the same generator state gives them the same rows.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

#include "util/checks.h"
#include "util/host.h"
#include "predict/ensemble_sum.h"
#include "sampling/mixture.h"
#include "sampling/sample_args.h"
#include "tork.h"
#include "util/alloc.h"
#include "util/interrupt.h"

namespace {

using std::int64_t;

using Mixture = tork::SampleArgs;

using Ensemble = tork::SampleEnsemble;

// How a call ends. Only done returns normally: every other outcome ends
// with an R error once everything is released and the generator handed back.
enum class Outcome { done, noDrawMemory, noRowMemory, noPredictionMemory, interrupted };

// Raises the error of an outcome other than done.
void failWith(const char *entry, Outcome got) {
  switch (got) {
    case Outcome::done:
      return;
    case Outcome::noDrawMemory:
      tork::host::fail("%s: not enough memory for the draws", entry);
    case Outcome::noRowMemory:
      tork::host::fail("%s: not enough memory for the completed rows", entry);
    case Outcome::noPredictionMemory:
      tork::host::fail("%s: not enough memory for the row predictions", entry);
    case Outcome::interrupted:
      tork::host::fail("%s: interrupted by the user", entry);
  }
}


// Draws M vectors per observation in training's order of host calls (M
// uniforms, then q normals per draw), then completes them into rows:
// draw j of observation i at row i*M + j, observed values after position q.
// With allocateRows the rows are allocated here and handed to the caller;
// otherwise *rows is the caller's array.
Outcome drawCompletedRows(const Mixture &mx, bool allocateRows, double **rows,
                          tork::InterruptPoll &poll) {
  const int64_t n = mx.n, M = mx.M, p = mx.p, q = mx.q, K = mx.K;
  int *comp = nullptr;
  double *z = nullptr, *draws = nullptr;
  // The flat model seen through the per-component and per-draw pointers of
  // the draw rule.
  const double **means = nullptr, **factors = nullptr;
  double **out = nullptr;
  auto freeScratch = [&] {
    std::free(comp);
    std::free(z);
    std::free(draws);
    std::free(means);
    std::free(factors);
    std::free(out);
  };
  try {
    comp = tork::allocArray<int>(M);
    z = tork::allocArray<double>(q);
    draws = tork::allocArray<double>(n * M * q);
    means = tork::allocPointers<const double>(K);
    factors = tork::allocPointers<const double>(K);
    out = tork::allocPointers<double>(M);
    for (int64_t k = 0; k < K; k++) factors[k] = mx.chol + k * q * q;
    for (int64_t i = 0; i < n; i++) {
      for (int64_t k = 0; k < K; k++) means[k] = mx.mean + (i * K + k) * q;
      for (int64_t j = 0; j < M; j++) out[j] = draws + (i * M + j) * q;
      tork::drawObservation(mx.M, mx.K, mx.q, mx.prob + i * K, means, factors, out, comp, z,
                            &poll);
    }
  } catch (const std::bad_alloc &) {
    freeScratch();
    return Outcome::noDrawMemory;
  } catch (const tork::Interrupted &) {
    freeScratch();
    return Outcome::interrupted;
  }

  double *completed = *rows;
  if (allocateRows) {
    try {
      completed = tork::allocArray<double>(n * M * p);
    } catch (const std::bad_alloc &) {
      tork::host::print("Couldnt allocate x \n");
      freeScratch();
      return Outcome::noRowMemory;
    }
  }
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < M; j++) {
      double *row = completed + (i * M + j) * p;
      const double *draw = draws + (i * M + j) * q;
      for (int64_t l = 0; l < q; l++) row[l] = draw[l];
      for (int64_t l = q; l < p; l++) row[l] = mx.x[i * p + l];
    }
  freeScratch();
  *rows = completed;
  return Outcome::done;
}

// Predicts the n*M completed rows range by range and averages each
// observation's M predictions into one column per endpoint. A column
// continues from the previous one, so every tree is evaluated once per row.
Outcome predictDrawnRows(const Mixture &mx, const Ensemble &en, const double *rows,
                         double *result, tork::InterruptPoll &poll) {
  const int64_t n = mx.n, M = mx.M;
  double *resMC;
  try {
    resMC = tork::allocArray<double>(n * M);
  } catch (const std::bad_alloc &) {
    tork::host::print("Couldnt allocate res_mc \n");
    return Outcome::noPredictionMemory;
  }
  if (en.nSeg > 1 && en.method > 2)
    tork::host::print(" C-Function 'samplePredData', does not work with multiple endpoints for "
            "methods other than L2-boost \n");
  for (int64_t e = 0; e < en.nSeg; e++) {
    const int64_t from = e == 0 ? en.fromTree : static_cast<int64_t>(en.segEnd[e - 1]) + 1;
    try {
      tork::sumTreeRange(rows, n * M, mx.p, from, en.segEnd[e], en.nodeInt, en.nodeReal,
                         en.treeStart, en.treeEnd, en.rowStride, resMC, &poll);
    } catch (const tork::Interrupted &) {
      std::free(resMC);
      return Outcome::interrupted;
    }
    for (int64_t i = 0; i < n; i++) {
      double acc = e == 0 ? 0.0 : result[(e - 1) * n + i];
      for (int64_t j = 0; j < M; j++) {
        const double F = resMC[i * M + j];
        if (en.method <= 2)
          acc = acc + F;
        else if (en.method == 3)
          acc = 1 / (std::exp(-F) + 1) + acc;
        else
          tork::host::print(" C-function 'samplePred' has not been implemented for this method. \n");
      }
      result[e * n + i] = acc;
    }
  }
  for (int64_t e = 0; e < en.nSeg; e++)
    for (int64_t i = 0; i < n; i++)
      result[e * n + i] = result[e * n + i] / static_cast<double>(mx.M);
  std::free(resMC);
  return Outcome::done;
}

// samplePredData allocates its rows; samplePredDataTest writes the caller's.
void monteCarlo(const char *entry, const Mixture &mx, const Ensemble &en, double *result,
                bool allocateRows, double *callerRows) {
  tork::ArgCheck chk(entry);
  tork::checkSampleArgs(chk, mx, &en.nSeg);
  chk.atLeast("rowStride", en.rowStride, 0);
  if (!chk.failed) chk.segmentRanges(en.fromTree, en.segEnd, en.nSeg);
  if (chk.failed) tork::host::fail("%s", chk.message);

  tork::InterruptPoll poll;
  tork::host::acquireGenerator();
  double *rows = callerRows;
  Outcome got = drawCompletedRows(mx, allocateRows, &rows, poll);
  if (got == Outcome::done) {
    got = predictDrawnRows(mx, en, rows, result, poll);
    if (allocateRows) std::free(rows);
  }
  tork::host::releaseGenerator();
  // A result that was not computed is never handed back as one.
  failWith(entry, got);
}

}  // namespace

extern "C" {

void sampleData(double *x, int *n, int *M, int *p, int *q, int *K, double *compProb,
                double *compMean, double *compChol, double *out) {
  const Mixture mx{x, *n, *M, *p, *q, *K, compProb, compMean, compChol};
  tork::ArgCheck chk("sampleData");
  tork::checkSampleArgs(chk, mx, nullptr);
  if (chk.failed) tork::host::fail("%s", chk.message);

  tork::InterruptPoll poll;
  tork::host::acquireGenerator();
  double *rows = out;
  const Outcome got = drawCompletedRows(mx, false, &rows, poll);
  tork::host::releaseGenerator();
  failWith("sampleData", got);
}

void samplePredData(int *method, double *x, int *n, int *M, int *p, int *q, int *K,
                    double *compProb, double *compMean, double *compChol, int *fromTree,
                    int *segEnd, int *nSeg, int *nodeInt, double *nodeReal, int *treeStart,
                    int *treeEnd, int *rowStride, double *result) {
  const Mixture mx{x, *n, *M, *p, *q, *K, compProb, compMean, compChol};
  const Ensemble en{*method,  *fromTree, segEnd,  *nSeg,     nodeInt,
                    nodeReal, treeStart, treeEnd, *rowStride};
  monteCarlo("samplePredData", mx, en, result, true, nullptr);
}

void samplePredDataTest(int *method, double *x, int *n, int *M, int *p, int *q, int *K,
                        double *compProb, double *compMean, double *compChol,
                        int *fromTree, int *segEnd, int *nSeg, int *nodeInt,
                        double *nodeReal, int *treeStart, int *treeEnd, int *rowStride,
                        double *result, double *rows) {
  const Mixture mx{x, *n, *M, *p, *q, *K, compProb, compMean, compChol};
  const Ensemble en{*method,  *fromTree, segEnd,  *nSeg,     nodeInt,
                    nodeReal, treeStart, treeEnd, *rowStride};
  monteCarlo("samplePredDataTest", mx, en, result, false, rows);
}

}  // extern "C"

// Rejects a product whose buffer would not fit; the factors are 32-bit, so
// two of them never overflow 64 bits and the third is applied only after.
static void checkSize(tork::ArgCheck &chk, const char *name, int64_t a, int64_t b, int64_t c = 1) {
  if (chk.failed || a == 0 || b == 0 || c == 0) return;
  const int64_t ab = a * b;
  if (ab > std::numeric_limits<int>::max()) {
    chk.failPlain(name, "is too large: its size does not fit in an int");
    return;
  }
  chk.fitsInt(name, ab * c);
}

void tork::checkSampleArgs(tork::ArgCheck &chk, const tork::SampleArgs &mx, const int *nSeg) {
  const int minM = nSeg ? 1 : 0;
  chk.atLeast("n", mx.n, 0);
  chk.atLeast("M", mx.M, minM);
  chk.atLeast("p", mx.p, 0);
  chk.atLeast("q", mx.q, 0);
  chk.atLeast("K", mx.K, 0);
  if (nSeg) chk.atLeast("nSeg", *nSeg, 0);
  if (chk.failed) return;
  if (mx.p < mx.q) {
    char rule[64];
    std::snprintf(rule, sizeof rule, "must be at least q = %d", mx.q);
    chk.fail("p", rule, mx.p);
  }
  if (mx.n > 0 && mx.M > 0) chk.atLeast("K", mx.K, 1);
  checkSize(chk, "n*p", mx.n, mx.p);
  checkSize(chk, "n*K", mx.n, mx.K);
  checkSize(chk, "n*K*q", mx.n, mx.K, mx.q);
  checkSize(chk, "K*q*q", mx.K, mx.q, mx.q);
  checkSize(chk, "n*M*p", mx.n, mx.M, mx.p);
  checkSize(chk, "n*M*q", mx.n, mx.M, mx.q);
  checkSize(chk, "n*M", mx.n, mx.M);
  if (nSeg) checkSize(chk, "n*nSeg", mx.n, *nSeg);
  if (!chk.failed) chk.noNaN("compProb", mx.prob, static_cast<int64_t>(mx.n) * mx.K);
}
