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
#include "util/buffer.h"
#include "util/entry.h"
#include "util/interrupt.h"

namespace {

using std::int64_t;

using Mixture = tork::SampleArgs;

using Ensemble = tork::SampleEnsemble;

// Draws M vectors per observation in training's order of host calls (M
// uniforms, then q normals per draw), then completes them into rows:
// draw j of observation i at row i*M + j, observed values after position q.
// rows is null when the rows are to be allocated here and returned.
tork::Buffer<double> drawCompletedRows(tork::EntryFrame &frame, const Mixture &mx,
                                       double *rows) {
  const int64_t n = mx.n, M = mx.M, p = mx.p, q = mx.q, K = mx.K;
  frame.memoryFor("the draws");
  const tork::Buffer<int> comp(M);
  const tork::Buffer<double> z(q), draws(n * M * q);
  // The flat model seen through the per-component and per-draw pointers of
  // the draw rule.
  const tork::Buffer<const double *> means(K), factors(K);
  const tork::Buffer<double *> out(M);
  for (int64_t k = 0; k < K; k++) factors[k] = mx.chol + k * q * q;
  for (int64_t i = 0; i < n; i++) {
    for (int64_t k = 0; k < K; k++) means[k] = mx.mean + (i * K + k) * q;
    for (int64_t j = 0; j < M; j++) out[j] = draws + (i * M + j) * q;
    tork::drawObservation(mx.M, mx.K, mx.q, mx.prob + i * K, means, factors, out, comp, z,
                          &frame.poll);
  }

  tork::Buffer<double> allocated;
  if (rows == nullptr) {
    frame.memoryFor("the completed rows");
    try {
      allocated = tork::Buffer<double>(n * M * p);
    } catch (const std::bad_alloc &) {
      tork::host::print("Couldnt allocate x \n");
      throw;
    }
    rows = allocated;
  }
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < M; j++) {
      double *row = rows + (i * M + j) * p;
      const double *draw = draws + (i * M + j) * q;
      for (int64_t l = 0; l < q; l++) row[l] = draw[l];
      for (int64_t l = q; l < p; l++) row[l] = mx.x[i * p + l];
    }
  return allocated;
}

// Predicts the n*M completed rows range by range and averages each
// observation's M predictions into one column per endpoint. A column
// continues from the previous one, so every tree is evaluated once per row.
void predictDrawnRows(tork::EntryFrame &frame, const Mixture &mx, const Ensemble &en,
                      const double *rows, double *result) {
  const int64_t n = mx.n, M = mx.M;
  frame.memoryFor("the row predictions");
  tork::Buffer<double> resMC;
  try {
    resMC = tork::Buffer<double>(n * M);
  } catch (const std::bad_alloc &) {
    tork::host::print("Couldnt allocate res_mc \n");
    throw;
  }
  if (en.nSeg > 1 && en.method > 2)
    tork::host::print(" C-Function 'samplePredData', does not work with multiple endpoints for "
            "methods other than L2-boost \n");
  for (int64_t e = 0; e < en.nSeg; e++) {
    const int64_t from = e == 0 ? en.fromTree : static_cast<int64_t>(en.segEnd[e - 1]) + 1;
    tork::sumTreeRange(rows, n * M, mx.p, from, en.segEnd[e], en.nodeInt, en.nodeReal,
                       en.treeStart, en.treeEnd, en.rowStride, resMC, &frame.poll);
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
}

// samplePredData allocates its rows; samplePredDataTest writes the caller's
// (callerRows). A result that was not computed is never handed back as one.
void monteCarlo(const char *entry, const Mixture &mx, const Ensemble &en, double *result,
                double *callerRows) {
  tork::EntryFrame frame(entry);
  tork::checkSampleArgs(frame.check, mx, &en.nSeg);
  frame.check.atLeast("rowStride", en.rowStride, 0);
  if (!frame.check.failed) frame.check.segmentRanges(en.fromTree, en.segEnd, en.nSeg);
  frame.rejectBadArguments();

  frame.run([&] {
    tork::GeneratorBracket generator;
    const tork::Buffer<double> allocated = drawCompletedRows(frame, mx, callerRows);
    predictDrawnRows(frame, mx, en, callerRows != nullptr ? callerRows : allocated.get(), result);
  });
}

}  // namespace

extern "C" {

void sampleData(double *x, int *n, int *M, int *p, int *q, int *K, double *compProb,
                double *compMean, double *compChol, double *out) {
  const Mixture mx{x, *n, *M, *p, *q, *K, compProb, compMean, compChol};
  tork::EntryFrame frame("sampleData");
  tork::checkSampleArgs(frame.check, mx, nullptr);
  frame.rejectBadArguments();
  frame.run([&] {
    tork::GeneratorBracket generator;
    drawCompletedRows(frame, mx, out);
  });
}

void samplePredData(int *method, double *x, int *n, int *M, int *p, int *q, int *K,
                    double *compProb, double *compMean, double *compChol, int *fromTree,
                    int *segEnd, int *nSeg, int *nodeInt, double *nodeReal, int *treeStart,
                    int *treeEnd, int *rowStride, double *result) {
  const Mixture mx{x, *n, *M, *p, *q, *K, compProb, compMean, compChol};
  const Ensemble en{*method,  *fromTree, segEnd,  *nSeg,     nodeInt,
                    nodeReal, treeStart, treeEnd, *rowStride};
  monteCarlo("samplePredData", mx, en, result, nullptr);
}

void samplePredDataTest(int *method, double *x, int *n, int *M, int *p, int *q, int *K,
                        double *compProb, double *compMean, double *compChol,
                        int *fromTree, int *segEnd, int *nSeg, int *nodeInt,
                        double *nodeReal, int *treeStart, int *treeEnd, int *rowStride,
                        double *result, double *rows) {
  const Mixture mx{x, *n, *M, *p, *q, *K, compProb, compMean, compChol};
  const Ensemble en{*method,  *fromTree, segEnd,  *nSeg,     nodeInt,
                    nodeReal, treeStart, treeEnd, *rowStride};
  monteCarlo("samplePredDataTest", mx, en, result, rows);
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
