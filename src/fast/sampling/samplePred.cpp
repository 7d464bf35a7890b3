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
// then completes them with the observed values after position q; the
// caller holds the generator.
void drawRows(tork::EntryFrame &frame, const Mixture &mx, double *rows, int threads,
              bool inversion) {
  const tork::fast::MixtureModel model{mx.n, mx.q, mx.M, mx.K, mx.prob, mx.mean, mx.chol};
  frame.memoryFor("the draws");
  if (!tork::fast::drawMixture(model, rows, mx.p, 1, threads, inversion))
    throw tork::Interrupted();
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

// Observations per chunk of completed rows: the rows of every observation
// are made, predicted and averaged one chunk at a time, in a few megabytes
// instead of n*M*p doubles (at a million draws, gigabytes that only cost
// page faults). Each observation's draws, sums and average are those of
// the whole at once.
constexpr int64_t kChunkRows = int64_t(1) << 15;
int64_t chunkObservations(const Mixture &mx) {
  const int64_t M = mx.M > 0 ? mx.M : 1;
  return std::max<int64_t>(1, std::min<int64_t>(mx.n, kChunkRows / M));
}

// The observations first..first+count-1 of the mixture.
Mixture chunkOf(const Mixture &mx, int64_t first, int64_t count) {
  return Mixture{mx.x + first * mx.p,       static_cast<int>(count), mx.M, mx.p, mx.q, mx.K,
                 mx.prob + first * mx.K, mx.mean + first * mx.K * mx.q, mx.chol};
}

// The sums of the chunk's rows over each endpoint's trees, into resMC, and
// their sums over each observation's M draws into its columns of result
// (n rows), as the plain entry forms them; with extended (one endpoint) the
// means themselves, as R's rowMeans forms them: a long double sum in draw
// order divided by M.
void predictChunk(const Mixture &mx, const Ensemble &en, const tork::fast::CompactForest &f,
                  bool compact, const double *rows, int64_t first, int64_t count, int64_t n,
                  double *resMC, int threads, bool extended, double *result) {
  const int64_t M = mx.M;
  for (int64_t e = 0; e < en.nSeg; e++) {
    const int64_t from = e == 0 ? en.fromTree : int64_t{en.segEnd[e - 1]} + 1;
    if (compact) {
      if (!tork::fast::sumCompactRange(f, rows, count * M, mx.p, from, en.segEnd[e], threads,
                                       resMC))
        throw tork::Interrupted();
    } else {
      tork::sumTreeRange(rows, count * M, mx.p, from, en.segEnd[e], en.nodeInt, en.nodeReal,
                         en.treeStart, en.treeEnd, en.rowStride, resMC);
    }
    const bool logistic = en.method == 3, exponential = en.method == TORK_SCALE_EXP;
    const int adders = tork::threadsFor(count * M, threads);
    if (extended) {
      TORK_OMP(parallel for num_threads(adders) schedule(static) if(adders > 1))
      for (int64_t i = 0; i < count; i++) {
        long double acc = 0.0L;
        for (int64_t j = 0; j < M; j++) acc += resMC[i * M + j];
        acc /= M;
        result[first + i] = static_cast<double>(acc);
      }
      continue;
    }
    TORK_OMP(parallel for num_threads(adders) schedule(static) if(adders > 1))
    for (int64_t i = 0; i < count; i++) {
      double acc = e == 0 ? 0.0 : result[(e - 1) * n + first + i];
      for (int64_t j = 0; j < M; j++) {
        const double F = resMC[i * M + j];
        if (logistic)
          acc = 1 / (std::exp(-F) + 1) + acc;
        else if (exponential)
          acc = std::exp(F) + acc;
        else
          acc = acc + F;
      }
      result[e * n + first + i] = acc;
    }
  }
}

// The chunk's rows from draws made before: draw j of observation i at
// drawn[(i*M + j)*q], the observed values after position q.
void completeRows(const Mixture &mx, const double *drawn, double *rows, int threads) {
  const int64_t M = mx.M, p = mx.p, q = mx.q;
  const int copiers = tork::threadsFor(mx.n * M * p / 8, threads);
  TORK_OMP(parallel for num_threads(copiers) schedule(static) if(copiers > 1))
  for (int64_t i = 0; i < mx.n; i++)
    for (int64_t j = 0; j < M; j++) {
      double *row = rows + (i * M + j) * p;
      const double *d = drawn + (i * M + j) * q;
      for (int64_t l = 0; l < q; l++) row[l] = d[l];
      for (int64_t l = q; l < p; l++) row[l] = mx.x[i * p + l];
    }
}

// Draws (or, given drawn, takes) and predicts the n*M rows chunk by chunk
// and averages each observation's M predictions into one column per
// endpoint, as the plain entry does. A table the compact layout cannot
// express takes the plain sum.
// missingLeft: the splits' sides for NaN, or null for right everywhere.
// extended: one endpoint's means as R's rowMeans forms them (see predictChunk).
void drawAndPredict(tork::EntryFrame &frame, const Mixture &mx, const Ensemble &en,
                    const double *drawn, double *rows, double *resMC, int threads,
                    bool inversion, double *result, const int *missingLeft,
                    bool extended = false) {
  const int64_t n = mx.n, M = mx.M, chunk = chunkObservations(mx);
  if (en.nSeg > 1 && en.method > 2)
    tork::host::print(" C-Function 'samplePredData', does not work with multiple endpoints for "
                      "methods other than L2-boost \n");
  const bool implemented = !(en.method > 3 && en.method != TORK_SCALE_EXP);
  int64_t lo, hi;
  tork::fast::segmentCover(en.fromTree, en.segEnd, en.nSeg, lo, hi);
  tork::fast::CompactForest f;
  frame.memoryFor("the tree layout");
  const bool compact = implemented && tork::fast::buildCompact(f, lo - 1, hi - 1, en.nodeInt,
                                                               en.nodeReal, en.treeStart,
                                                               en.treeEnd, en.rowStride, false,
                                                               nullptr, 0, missingLeft);
  auto chunks = [&] {
    for (int64_t first = 0; first < n; first += chunk) {
      const int64_t count = std::min(chunk, n - first);
      if (drawn != nullptr)
        completeRows(chunkOf(mx, first, count), drawn + first * M * mx.q, rows, threads);
      else
        drawRows(frame, chunkOf(mx, first, count), rows, threads, inversion);
      if (implemented)
        predictChunk(mx, en, f, compact, rows, first, count, n, resMC, threads, extended,
                     result);
    }
  };
  if (drawn != nullptr) {
    chunks();
  } else {
    tork::GeneratorBracket generator;
    chunks();
  }
  if (!implemented) {
    // Nothing is added: the columns keep 0.0, the message comes per draw.
    for (int64_t e = 0; e < en.nSeg; e++)
      for (int64_t i = 0; i < n; i++) {
        const double acc = e == 0 ? 0.0 : result[(e - 1) * n + i];
        for (int64_t j = 0; j < M; j++)
          tork::host::print(" C-function 'samplePred' has not been implemented for this method. \n");
        result[e * n + i] = acc;
      }
  }
  if (extended) return;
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

// The sides the walks need (null when no value of x is NaN), checked before
// any draw: the plain sum sends NaN right, so a table it would take is
// refused when some split sends missing values left.
const int *checkedSides(tork::EntryFrame &frame, const char *entry, const Ensemble &en,
                        const int *missingLeft, const double *x, int64_t count) {
  const int *sides = missingLeft == nullptr || frame.check.failed
                         ? nullptr
                         : tork::fast::missingSides(frame.check, missingLeft, en.rowStride, x,
                                                    count);
  frame.rejectBadArguments();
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
  return sides;
}

// The Monte Carlo prediction; with missingLeft (the splits' sides for NaN)
// missing values of the observed covariates go where the fit learned.
// extended: the means of trees 1..segEnd[0] as R's rowMeans forms them.
void samplePredMissing(const char *entry, int *method, double *x, int *n, int *M, int *p, int *q,
                       int *K, double *compProb, double *compMean, double *compChol,
                       int *fromTree, int *segEnd, int *nSeg, int *nodeInt, double *nodeReal,
                       int *treeStart, int *treeEnd, int *rowStride, double *result,
                       int *nThreads, int *inversionNormals, int *missingLeft,
                       bool extended = false) {
  tork::EntryFrame frame(entry);
  const Mixture mx{x, *n, *M, *p, *q, *K, compProb, compMean, compChol};
  const Ensemble en{*method,  *fromTree, segEnd,  *nSeg,     nodeInt,
                    nodeReal, treeStart, treeEnd, *rowStride};
  tork::checkSampleArgs(frame.check, mx, &en.nSeg);
  frame.check.atLeast("rowStride", en.rowStride, 0);
  if (!frame.check.failed) frame.check.segmentRanges(en.fromTree, en.segEnd, en.nSeg);
  checkFastArguments(frame.check, *nThreads, *inversionNormals);
  const int *sides = checkedSides(frame, entry, en, missingLeft, x, int64_t{mx.n} * mx.p);

  frame.run([&] {
    const int64_t rowsCount = chunkObservations(mx) * mx.M;
    frame.memoryFor("the completed rows");
    const tork::Buffer<double> rows = rowBuffer(rowsCount * mx.p, "Couldnt allocate x \n");
    frame.memoryFor("the row predictions");
    const tork::Buffer<double> resMC = rowBuffer(rowsCount, "Couldnt allocate res_mc \n");
    drawAndPredict(frame, mx, en, nullptr, rows, resMC, tork::usableThreads(*nThreads),
                   *inversionNormals == 1, result, sides, extended);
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
    tork::GeneratorBracket generator;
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

// Each observation's mean over its M draws of the sum of trees 1..nTrees,
// as R's rowMeans averages the predictions of sampleDataFast's rows (the
// same draws, the same stream after them): the calibrated start's values.
void torkDrawMean(double *x, int *n, int *M, int *p, int *q, int *K, double *compProb,
                  double *compMean, double *compChol, int *nTrees, int *nodeInt,
                  double *nodeReal, int *treeStart, int *treeEnd, int *rowStride,
                  double *result, int *nThreads, int *inversionNormals, int *missingLeft) {
  int method = 1, fromTree = 1, nSeg = 1;
  samplePredMissing("torkDrawMean", &method, x, n, M, p, q, K, compProb, compMean, compChol,
                    &fromTree, nTrees, &nSeg, nodeInt, nodeReal, treeStart, treeEnd, rowStride,
                    result, nThreads, inversionNormals, missingLeft, true);
}

// samplePredDataFast's results from its draws made before (by sampleDataFast
// with p = q, from the same state of the generator): drawn holds value l of
// draw j of observation i at (i*M + j)*q + l. The rows' first q columns of x
// are not read; nothing is drawn. missingLeft: the splits' sides for NaN,
// as samplePredDataFastNA takes them.
void torkPredictDrawn(int *method, double *x, double *drawn, int *n, int *M, int *p, int *q,
                      int *fromTree, int *segEnd, int *nSeg, int *nodeInt, double *nodeReal,
                      int *treeStart, int *treeEnd, int *rowStride, double *result,
                      int *nThreads, int *missingLeft) {
  tork::EntryFrame frame("torkPredictDrawn");
  const Mixture mx{x, *n, *M, *p, *q, 1, nullptr, nullptr, nullptr};
  const Ensemble en{*method,  *fromTree, segEnd,  *nSeg,     nodeInt,
                    nodeReal, treeStart, treeEnd, *rowStride};
  frame.check.between("method", en.method, 1, TORK_SCALE_EXP);
  frame.check.atLeast("n", mx.n, 0);
  frame.check.atLeast("M", mx.M, 1);
  frame.check.atLeast("q", mx.q, 0);
  frame.check.atLeast("nSeg", en.nSeg, 0);
  frame.check.atLeast("rowStride", en.rowStride, 0);
  frame.check.atLeast("nThreads", *nThreads, 1);
  if (!frame.check.failed) frame.check.atLeast("p", mx.p, mx.q);
  if (!frame.check.failed) frame.check.segmentRanges(en.fromTree, en.segEnd, en.nSeg);
  const int *sides =
      checkedSides(frame, "torkPredictDrawn", en, missingLeft, x, int64_t{mx.n} * mx.p);
  frame.run([&] {
    const int64_t rowsCount = chunkObservations(mx) * mx.M;
    frame.memoryFor("the completed rows");
    const tork::Buffer<double> rows(rowsCount * mx.p);
    frame.memoryFor("the row predictions");
    const tork::Buffer<double> resMC(rowsCount);
    drawAndPredict(frame, mx, en, drawn, rows, resMC, tork::usableThreads(*nThreads), false,
                   result, sides);
  });
}

}  // extern "C"
