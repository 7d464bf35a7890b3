// The fast drawing entries: stand-alone sampling and Monte Carlo prediction
// with the plain entries' checks, draws, results and messages. i is an
// observation, j a draw, e an endpoint.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

#include "fast/predict/compact.h"
#include "fast/sampling/draws.h"
#include "fast/predict/predict.h"
#include "predict/ensemble_sum.h"
#include "sampling/sample_args.h"
#include "tork.h"
#include "util/buffer.h"
#include "util/checks.h"
#include "util/entry.h"
#include "util/host.h"
#include "util/threads.h"

namespace {

using std::int64_t;

using Mixture = tork::SampleArgs;

void checkFastArguments(tork::ArgCheck &chk, int nThreads, int inversionNormals) {
  chk.atLeast("nThreads", nThreads, 1);
  chk.between("inversionNormals", inversionNormals, 0, 1);
}

// Draws straight into the rows (draw j of observation i at row i*M + j),
// then completes them with the observed values after position q; inside
// the generator bracket.
void drawRows(tork::EntryFrame &frame, const Mixture &mx, double *rows, int threads,
              bool inversion) {
  const tork::fast::MixtureModel model{mx.n, mx.q, mx.M, mx.K, mx.prob, mx.mean, mx.chol};
  {
    tork::GeneratorBracket generator;
    frame.memoryFor("the draws");
    if (!tork::fast::drawMixture(model, rows, mx.p, 1, threads, inversion))
      throw tork::Interrupted();
  }
  const int64_t M = mx.M, p = mx.p, q = mx.q;
  const int copiers = tork::threadsFor(mx.n * M * (p - q) / 8, threads);
  TORK_OMP(parallel for num_threads(copiers) schedule(static) if(copiers > 1))
  for (int64_t i = 0; i < mx.n; i++)
    for (int64_t j = 0; j < M; j++) {
      double *row = rows + (i * M + j) * p;
      for (int64_t l = q; l < p; l++) row[l] = mx.x[i * p + l];
    }
}

using Ensemble = tork::SampleEnsemble;

// Predicts the n*M rows range by range into resMC and averages each
// observation's M predictions into one column per endpoint, as the plain
// entry does. A table the compact layout cannot express takes the plain sum.
// missingLeft: the splits' sides for NaN, or null for right everywhere.
void predictRows(tork::EntryFrame &frame, const Mixture &mx, const Ensemble &en,
                 const double *rows, double *resMC, int threads, double *result,
                 const int *missingLeft = nullptr) {
  const int64_t n = mx.n, M = mx.M;
  if (en.nSeg > 1 && en.method > 2)
    tork::host::print(" C-Function 'samplePredData', does not work with multiple endpoints for "
                      "methods other than L2-boost \n");
  if (en.method > 3 && en.method != TORK_SCALE_EXP) {
    // Nothing is added: the columns keep 0.0, the message comes per draw.
    for (int64_t e = 0; e < en.nSeg; e++)
      for (int64_t i = 0; i < n; i++) {
        const double acc = e == 0 ? 0.0 : result[(e - 1) * n + i];
        for (int64_t j = 0; j < M; j++)
          tork::host::print(" C-function 'samplePred' has not been implemented for this method. \n");
        result[e * n + i] = acc;
      }
  } else {
    int64_t lo, hi;
    tork::fast::segmentCover(en.fromTree, en.segEnd, en.nSeg, lo, hi);
    tork::fast::CompactForest f;
    frame.memoryFor("the tree layout");
    const bool compact = tork::fast::buildCompact(f, lo - 1, hi - 1, en.nodeInt, en.nodeReal,
                                                  en.treeStart, en.treeEnd, en.rowStride, false,
                                                  nullptr, 0, missingLeft);
    for (int64_t e = 0; e < en.nSeg; e++) {
      const int64_t from = e == 0 ? en.fromTree : int64_t{en.segEnd[e - 1]} + 1;
      if (compact) {
        if (!tork::fast::sumCompactRange(f, rows, n * M, mx.p, from, en.segEnd[e], threads,
                                         resMC))
          throw tork::Interrupted();
      } else {
        tork::sumTreeRange(rows, n * M, mx.p, from, en.segEnd[e], en.nodeInt, en.nodeReal,
                           en.treeStart, en.treeEnd, en.rowStride, resMC);
      }
      const bool logistic = en.method == 3, exponential = en.method == TORK_SCALE_EXP;
      const int adders = tork::threadsFor(n * M, threads);
      TORK_OMP(parallel for num_threads(adders) schedule(static) if(adders > 1))
      for (int64_t i = 0; i < n; i++) {
        double acc = e == 0 ? 0.0 : result[(e - 1) * n + i];
        for (int64_t j = 0; j < M; j++) {
          const double F = resMC[i * M + j];
          if (logistic)
            acc = 1 / (std::exp(-F) + 1) + acc;
          else if (exponential)
            acc = std::exp(F) + acc;
          else
            acc = acc + F;
        }
        result[e * n + i] = acc;
      }
    }
  }
  for (int64_t e = 0; e < en.nSeg; e++)
    for (int64_t i = 0; i < n; i++)
      result[e * n + i] = result[e * n + i] / static_cast<double>(mx.M);
}

// Allocated before the first draw, so that running out of memory leaves
// the generator untouched; the note is the plain entry's.
tork::Buffer<double> rowBuffer(int64_t count, const char *note) {
  try {
    return tork::Buffer<double>(count);
  } catch (const std::bad_alloc &) {
    tork::host::print("%s", note);
    throw;
  }
}

// The Monte Carlo prediction; with missingLeft (the splits' sides for NaN)
// missing values of the observed covariates go where the fit learned.
void samplePredMissing(const char *entry, int *method, double *x, int *n, int *M, int *p, int *q,
                       int *K, double *compProb, double *compMean, double *compChol,
                       int *fromTree, int *segEnd, int *nSeg, int *nodeInt, double *nodeReal,
                       int *treeStart, int *treeEnd, int *rowStride, double *result,
                       int *nThreads, int *inversionNormals, int *missingLeft) {
  tork::EntryFrame frame(entry);
  const Mixture mx{x, *n, *M, *p, *q, *K, compProb, compMean, compChol};
  const Ensemble en{*method,  *fromTree, segEnd,  *nSeg,     nodeInt,
                    nodeReal, treeStart, treeEnd, *rowStride};
  tork::checkSampleArgs(frame.check, mx, &en.nSeg);
  frame.check.atLeast("rowStride", en.rowStride, 0);
  if (!frame.check.failed) frame.check.segmentRanges(en.fromTree, en.segEnd, en.nSeg);
  checkFastArguments(frame.check, *nThreads, *inversionNormals);
  const int *sides = missingLeft == nullptr || frame.check.failed
                         ? nullptr
                         : tork::fast::missingSides(frame.check, missingLeft, en.rowStride, x,
                                                    int64_t{mx.n} * mx.p);
  frame.rejectBadArguments();
  // The plain sum sends NaN right: a table it would take is refused before
  // any draw.
  if (sides != nullptr && tork::fast::anyMissingLeft(sides, en.rowStride)) {
    bool laidOut = true;
    frame.memoryFor("the tree layout");
    frame.run([&] {
      int64_t lo, hi;
      tork::fast::segmentCover(en.fromTree, en.segEnd, en.nSeg, lo, hi);
      tork::fast::CompactForest f;
      laidOut = tork::fast::buildCompact(f, lo - 1, hi - 1, en.nodeInt, en.nodeReal,
                                         en.treeStart, en.treeEnd, en.rowStride, false, nullptr,
                                         0, sides);
    });
    if (!laidOut)
      tork::host::fail("%s: the tree table must be one the compact layout can express when a "
                       "split sends missing values left", entry);
  }

  frame.run([&] {
    const int64_t rowsCount = int64_t{mx.n} * mx.M;
    frame.memoryFor("the completed rows");
    const tork::Buffer<double> rows = rowBuffer(rowsCount * mx.p, "Couldnt allocate x \n");
    frame.memoryFor("the row predictions");
    const tork::Buffer<double> resMC = rowBuffer(rowsCount, "Couldnt allocate res_mc \n");
    const int threads = tork::usableThreads(*nThreads);
    drawRows(frame, mx, rows, threads, *inversionNormals == 1);
    predictRows(frame, mx, en, rows, resMC, threads, result, sides);
  });
}

}  // namespace

extern "C" {

void sampleDataFast(double *x, int *n, int *M, int *p, int *q, int *K, double *compProb,
                    double *compMean, double *compChol, double *out, int *nThreads,
                    int *inversionNormals) {
  tork::EntryFrame frame("sampleDataFast");
  const Mixture mx{x, *n, *M, *p, *q, *K, compProb, compMean, compChol};
  tork::checkSampleArgs(frame.check, mx, nullptr);
  checkFastArguments(frame.check, *nThreads, *inversionNormals);
  frame.rejectBadArguments();
  frame.run([&] {
    drawRows(frame, mx, out, tork::usableThreads(*nThreads), *inversionNormals == 1);
  });
}

void samplePredDataFastNA(int *method, double *x, int *n, int *M, int *p, int *q, int *K,
                          double *compProb, double *compMean, double *compChol, int *fromTree,
                          int *segEnd, int *nSeg, int *nodeInt, double *nodeReal, int *treeStart,
                          int *treeEnd, int *rowStride, double *result, int *nThreads,
                          int *inversionNormals, int *missingLeft) {
  samplePredMissing("samplePredDataFastNA", method, x, n, M, p, q, K, compProb, compMean,
                    compChol, fromTree, segEnd, nSeg, nodeInt, nodeReal, treeStart, treeEnd,
                    rowStride, result, nThreads, inversionNormals, missingLeft);
}

void samplePredDataFast(int *method, double *x, int *n, int *M, int *p, int *q, int *K,
                        double *compProb, double *compMean, double *compChol, int *fromTree,
                        int *segEnd, int *nSeg, int *nodeInt, double *nodeReal, int *treeStart,
                        int *treeEnd, int *rowStride, double *result, int *nThreads,
                        int *inversionNormals) {
  samplePredMissing("samplePredDataFast", method, x, n, M, p, q, K, compProb, compMean,
                    compChol, fromTree, segEnd, nSeg, nodeInt, nodeReal, treeStart, treeEnd,
                    rowStride, result, nThreads, inversionNormals, nullptr);
}

}  // extern "C"
