// Training entry torkLWC and the per-iteration routines of the boosting
// loop: fit initialisation, working response, fitted-value update.
// i is an observation, j a covariate or a draw, t an iteration.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "util/checks.h"
#include "util/entry.h"
#include "util/host.h"
#include "util/interrupt.h"
#include "tork.h"
#include "tree/loss.h"
#include "util/alloc.h"
#include "driver/train.h"

// Rejects every call outside the loop's preconditions before anything is
// drawn or written. Ranges first: the sizes are meaningless without them.
bool tork::checkTrainArgs(tork::ArgCheck &chk, int nObs, int nCov, int nErrCov, int nTrees,
                          int maxDepth, int nTryCov, int method, int freshDraws, int nMC,
                          int nComp, const double *compProb) {
  chk.atLeast("nObs", nObs, 1);
  chk.atLeast("nCov", nCov, 0);
  // The upper bound here and on the next line is nCov itself, so both wait until nCov has passed
  // its own check.
  if (!chk.failed) chk.between("nErrCov", nErrCov, 0, nCov);
  if (!chk.failed) chk.between("nTryCov", nTryCov, 0, nCov);
  chk.atLeast("maxDepth", maxDepth, 2);
  chk.between("method", method, 1, 2);
  chk.between("freshDraws", freshDraws, 0, 1);
  chk.atLeast("nMC", nMC, 1);
  chk.atLeast("nComp", nComp, 1);
  // Everything below multiplies these sizes or raises a power by them, so a failed range ends the
  // check here.
  if (chk.failed) return false;

  // Both powers are truncated to an int before 1 is subtracted, so the power
  // itself must fit; the exponent is formed in doubles so that no int
  // overflows on the way.
  if (std::pow(2.0, static_cast<double>(maxDepth) + 1.0) > static_cast<double>(INT_MAX))
    return chk.fail("maxDepth", "is too large: the node pool does not fit in an int",
                    maxDepth);
  // The products are formed in 64 bits so that an oversized one can be seen instead of wrapping:
  // 50000 rows with 50000 draws give 2500000000, above the int limit of 2147483647, and are
  // rejected.
  const std::int64_t n = nObs, p = nCov, q = nErrCov, M = nMC, K = nComp;
  const std::int64_t rowsPerTree = TORK_ROWS_PER_TREE(maxDepth);
  // A negative tree count runs no iteration and reports a negative stride.
  const std::int64_t rowStride = rowsPerTree * nTrees;
  if (rowStride < INT_MIN || rowStride > INT_MAX)
    return chk.fail("rowStride", "is too large: it does not fit in an int", rowStride);
  // A zero or negative stride describes an empty node table, so there is no column product to
  // test.
  if (rowStride > 0 && !chk.fitsInt("nodeInt", TORK_INT_COLUMNS * rowStride)) return false;
  if (!chk.fitsInt("xObs", n * p)) return false;
  if (!chk.fitsInt("nObs*nMC (draws)", n * M)) return false;
  // The order of these tests bounds the 64-bit arithmetic too: n * M is already known to fit in an
  // int, so multiplying by q cannot overflow. The same holds for compMean after compProb, and for
  // compChol, because n is at least 1 and K * q therefore fits once n * K * q does.
  if (!chk.fitsInt("nObs*nMC*nErrCov (drawn values)", n * M * q)) return false;
  if (!chk.fitsInt("compProb", n * K)) return false;
  if (!chk.fitsInt("compMean", n * K * q)) return false;
  if (!chk.fitsInt("compChol", K * q * q)) return false;
  // The scan comes last because it reads n * K cells of the caller's array, a length that means
  // something only after the tests above.
  return chk.noNaN("compProb", compProb, n * K);
}

namespace {

// Turns 5 into -5. The negation is done in 64 bits, where INT_MIN becomes 2147483648, which is
// then recognised as out of range.
int negatedSeed(int seed) {
  // R's NA_integer_ is INT_MIN, whose negation has no int: keep it.
  const std::int64_t s = -static_cast<std::int64_t>(seed);
  return s > INT_MAX ? INT_MIN : static_cast<int>(s);
}

// repD reports failure by a null pointer; turning that into bad_alloc gives boostPlain a single
// failure path, the one on which OwnedRecord's destructor releases the record.
double *repDOrThrow(int count, double value) {
  double *out = repD(count, value);
  if (out == nullptr) throw std::bad_alloc();
  return out;
}

}  // namespace

// Accepts the half-open range of iterations firstIter up to but not including lastIter. Equal
// bounds are valid and grow nothing, and a negative nTrees counts as 0, so only the empty range at
// 0 passes then.
bool tork::checkTrainRange(tork::ArgCheck &chk, int firstIter, int lastIter, int nTrees,
                           int maxDepth, const int *treeEnd) {
  if (!chk.between("firstIter", firstIter, 0, nTrees < 0 ? 0 : nTrees)) return false;
  if (!chk.between("lastIter", lastIter, firstIter, nTrees < 0 ? 0 : nTrees)) return false;
  // A run from the start has no earlier tree, and treeEnd[firstIter - 1] would lie before the
  // array.
  if (firstIter == 0) return true;
  // Every tree has at least one row and at most a tree's share of the table;
  // anything else would place the next tree outside the table.
  const std::int64_t end = treeEnd[firstIter - 1];
  // Row numbers are zero-based and treeEnd is inclusive. If a tree's share were 7 rows and
  // firstIter 3, the last used row would have to be between 2 (three single-node trees) and 20
  // (three full ones).
  const std::int64_t most = static_cast<std::int64_t>(TORK_ROWS_PER_TREE(maxDepth)) * firstIter;
  if (end < firstIter - 1 || end >= most)
    return chk.fail("treeEnd", "must end the trees already grown inside their rows of the table",
                    end);
  return true;
}

// Copies the scalars out of their pointers and keeps the arrays as the caller's own memory.
// Nothing is validated at this stage; that is left to checkTrain, which trainPlain calls before it
// uses the values.
tork::TrainArgs tork::decodeTrainArgs(const char *entry, double *y, double *xObs, double *w,
                                      int *nObs, int *nCov, int *nErrCov, int *nTrees,
                                      double *lambda, int *maxDepth, int *nTryCov,
                                      int *minSplitSize, int *minChildSize, int *nTryPoint,
                                      int *method, int *freshDraws, int *nMC, int *nComp,
                                      double *compProb, double *compMean, double *compChol,
                                      int *entryMark, int *nodeInt, double *nodeReal,
                                      int *treeStart, int *treeEnd, int *rowStride,
                                      int *saveIter, double *savedFit, int *maxTries,
                                      int *seed) {
  TrainArgs a;
  a.entry = entry;
  a.y = y;
  a.xObs = xObs;
  a.w = w;
  a.nObs = *nObs;
  a.nCov = *nCov;
  a.nErrCov = *nErrCov;
  a.nTrees = *nTrees;
  a.lambda = *lambda;
  a.maxDepth = *maxDepth;
  a.nTryCov = *nTryCov;
  a.minSplitSize = *minSplitSize;
  a.minChildSize = *minChildSize;
  a.nTryPoint = *nTryPoint;
  a.method = *method;
  a.freshDraws = *freshDraws;
  a.nMC = *nMC;
  a.nComp = *nComp;
  a.compProb = compProb;
  a.compMean = compMean;
  a.compChol = compChol;
  a.entryMark = entryMark;
  a.nodeInt = nodeInt;
  a.nodeReal = nodeReal;
  a.treeStart = treeStart;
  a.treeEnd = treeEnd;
  a.rowStride = rowStride;
  a.saveIter = saveIter;
  a.savedFit = savedFit;
  a.maxTries = *maxTries;
  a.seed = *seed;
  // The default range is the whole run. trainPlainRange overwrites both ends afterwards.
  a.firstIter = 0;
  a.lastIter = a.nTrees < 0 ? 0 : a.nTrees;
  return a;
}

// The range check depends on maxDepth and nTrees being acceptable, so it runs only if the argument
// check succeeded.
void tork::checkTrain(tork::ArgCheck &chk, const tork::TrainArgs &a) {
  if (checkTrainArgs(chk, a.nObs, a.nCov, a.nErrCov, a.nTrees, a.maxDepth, a.nTryCov, a.method,
                     a.freshDraws, a.nMC, a.nComp, a.compProb))
    checkTrainRange(chk, a.firstIter, a.lastIter, a.nTrees, a.maxDepth, a.treeEnd);
}

namespace {

// The record of a plain call, released with its owner.
struct OwnedRecord {
  DatAndOpt d = {};  // zeroed: a record allocated part way can be released
  OwnedRecord() = default;
  // Copying is disabled because two records holding the same pointers would each free them.
  OwnedRecord(const OwnedRecord &) = delete;
  OwnedRecord &operator=(const OwnedRecord &) = delete;
  // Runs on normal return and during unwinding alike. It frees the xCol pointer array but not the
  // columns, which belong to the caller, and leaves y and w alone for the same reason.
  ~OwnedRecord() { freeDatAndOpt2(&d); }
};

// Fills the record, allocates its work arrays, then grows one tree per iteration, adds it to the
// fit and writes it to the output tables. When firstIter is above 0, fitState must hold the fit
// reached so far, since it is read without a null test.
void boostPlain(const tork::TrainArgs &a, DatAndOpt &d) {
  *a.entryMark = TORK_ENTRY_MARK;
  const int firstIter = a.firstIter, lastIter = a.lastIter;
  double *const fitState = a.fitState;

  // The sizes are stored before the first allocation because the release routines derive their
  // loop counts from nObs, nMC, nComp and maxDepth.
  d.y = a.y;
  d.w = a.w;
  d.nObs = a.nObs;
  d.nCov = a.nCov;
  d.nErrCov = a.nErrCov;
  d.nTrees = a.nTrees;
  d.lambda = a.lambda;
  d.maxDepth = a.maxDepth;
  d.nTryCov = a.nTryCov;
  d.minSplitSize = static_cast<double>(a.minSplitSize);
  d.minChildSize = static_cast<double>(a.minChildSize);
  d.nTryPoint = a.nTryPoint;
  d.method = a.method;
  d.freshDraws = a.freshDraws;
  d.nMC = a.nMC;
  d.nComp = a.nComp;
  d.maxTries = a.maxTries;
  d.seedState = negatedSeed(a.seed);
  d.useMC = 1;
  d.firstTree = firstIter == 0 ? 1 : 0;
  d.forest = nullptr;
  d.resid = tork::allocArray<double>(d.nObs);
  d.fit = tork::allocArray<double>(d.nObs);
  d.inBag = tork::allocArray<int>(d.nObs);

  divAllocDandO(&d);
  // The second draw set exists only for fresh draws.
  if (d.freshDraws == 1) divAllocPred(&d);

  // checkTrainArgs has already established that this product fits in an int.
  const int stride = TORK_ROWS_PER_TREE(d.maxDepth) * d.nTrees;
  *a.rowStride = stride;

  AllocSampleData(&d);
  InitializeSampleDensities(d.nObs, d.nErrCov, d.nMC, d.nComp, a.compProb, a.compMean,
                            a.compChol, &d);

  d.xCol = tork::allocPointers<double>(d.nCov);
  for (int j = 0; j < d.nCov; j++) d.xCol[j] = a.xObs + static_cast<std::int64_t>(j) * d.nObs;

  d.xMin = repDOrThrow(d.nCov, 1.0);
  d.xMax = repDOrThrow(d.nCov, 1.0);
  for (int j = 0; j < d.nCov; j++) {
    d.xMin[j] = minD(d.xCol[j], d.nObs);
    d.xMax[j] = maxD(d.xCol[j], d.nObs);
  }

  // Overwritten at iteration 0 before anything reads them, but they advance
  // the generator and so must be made.
  if (firstIter == 0) sampleMCdata(&d);
  // Only the fit has to be restored on a resumed run: compute_gradient rebuilds resid from y and
  // fit before the next tree is grown.
  if (firstIter > 0)
    for (int i = 0; i < d.nObs; i++) d.fit[i] = fitState[i];

  for (int i = 0; i < d.nObs; i++) d.inBag[i] = 0;

  tork::TrainOutputs out{a.nodeInt, a.nodeReal, stride,     a.treeStart,
                         a.treeEnd, a.saveIter, a.savedFit};
  // recordTree places each tree by the running positions held in out, so they must match firstIter
  // before the first tree is recorded.
  out.resumeAt(firstIter);
  for (int t = firstIter; t < lastIter; t++) {
    // Leaving by an exception lets the record and the generator bracket be released on the way
    // out.
    if (tork::host::interruptPending()) throw tork::Interrupted();
    NodeRec *root;
    if (t == 0) {
      sampleMCdata(&d);
      initializeFit(&d);
      // A supplied fitState acts as a starting offset: it replaces the zero fit set by
      // initializeFit, and the residuals are taken from it.
      if (fitState != nullptr) {
        for (int i = 0; i < d.nObs; i++) {
          d.fit[i] = fitState[i];
          d.resid[i] = d.y[i] - d.fit[i];
        }
        // The constant first tree of the working response.
        double *response = d.y;
        d.y = d.resid;
        root = buildFirstTree(&d);
        // The real response must be back before the next iteration, where the residuals are y
        // minus fit. If the build throws in between, nothing needs restoring, because the release
        // does not free d.y.
        d.y = response;
      } else {
        root = buildFirstTree(&d);
      }
    } else {
      compute_gradient(&d, t);
      root = d.firstTree == 1 ? buildFirstTree(&d) : buildTree(&d);
    }
    if (d.freshDraws == 1) sampleMCdataPred(&d);
    // Must follow the tree's growth and, with fresh draws, their sampling, and must precede
    // recordTree so that a saved fit includes tree t.
    yPredUpdate(&d);

    tork::recordTree(out, t, root, d.nNodes, &d, d.fit, d.nObs);
  }
  // Written back only once the whole range has finished, so an interrupted or failed call leaves
  // the caller's fitState as it was.
  if (fitState != nullptr)
    for (int i = 0; i < d.nObs; i++) fitState[i] = d.fit[i];
}

}  // namespace

void tork::trainPlain(const tork::TrainArgs &a) {
  tork::EntryFrame frame(a.entry);
  checkTrain(frame.check, a);
  frame.rejectBadArguments();
  frame.memoryFor("this fit");
  // The bracket is declared before the record and is therefore destroyed after it, so the
  // generator is released last, whether the fit returns or throws.
  frame.run([&] {
    tork::GeneratorBracket generator;
    OwnedRecord record;
    boostPlain(a, record.d);
  });
}

// Runs part of a fit, so that a long one can be split: a call for 0 to 50 followed by one for 50
// to 100, with the same tables and fitState, continues from the fit the first call left.
void tork::trainPlainRange(const char *entry, double *y, double *xObs, double *w, int *nObs,
                           int *nCov, int *nErrCov, int *nTrees, double *lambda, int *maxDepth,
                           int *nTryCov, int *minSplitSize, int *minChildSize, int *nTryPoint,
                           int *method, int *freshDraws, int *nMC, int *nComp, double *compProb,
                           double *compMean, double *compChol, int *entryMark, int *nodeInt,
                           double *nodeReal, int *treeStart, int *treeEnd, int *rowStride,
                           int *saveIter, double *savedFit, int *maxTries, int *seed,
                           int firstIter, int lastIter, double *fitState) {
  TrainArgs a = decodeTrainArgs(entry, y, xObs, w, nObs, nCov, nErrCov, nTrees, lambda, maxDepth,
                                nTryCov, minSplitSize, minChildSize, nTryPoint, method,
                                freshDraws, nMC, nComp, compProb, compMean, compChol, entryMark,
                                nodeInt, nodeReal, treeStart, treeEnd, rowStride, saveIter,
                                savedFit, maxTries, seed);
  a.firstIter = firstIter;
  a.lastIter = lastIter;
  a.fitState = fitState;
  trainPlain(a);
}

extern "C" {

// Every argument is a pointer, as R's .C interface passes them. The unnamed slot only holds its
// place in the argument list and is not forwarded.
void torkLWC(double *y, double *xObs, double *w, int *nObs, int *nCov, int *nErrCov,
             int *nTrees, double *lambda, int *maxDepth, int *nTryCov, int *minSplitSize,
             int *minChildSize, int *nTryPoint, int *method, int *freshDraws, int *nMC,
             int *nComp, double *compProb, double *compMean, double *compChol,
             int *entryMark, int *nodeInt, double *nodeReal, int *treeStart, int *treeEnd,
             int *rowStride, void * /*ignored*/, int *saveIter, double *savedFit,
             int *maxTries, int *seed) {
  tork::trainPlain(tork::decodeTrainArgs("torkLWC", y, xObs, w, nObs, nCov, nErrCov, nTrees,
                                         lambda, maxDepth, nTryCov, minSplitSize, minChildSize,
                                         nTryPoint, method, freshDraws, nMC, nComp, compProb,
                                         compMean, compChol, entryMark, nodeInt, nodeReal,
                                         treeStart, treeEnd, rowStride, saveIter, savedFit,
                                         maxTries, seed));
}

}  // extern "C"

// Appends tree t to the shared node tables. Rows are contiguous and both ends inclusive: from
// nextRow 0, a tree of 3 nodes takes rows 0 to 2, and a single-node tree after it takes row 3 as
// both start and end.
void tork::recordTree(TrainOutputs &out, int t, NodeRec *root, int nodeCount, DatAndOpt *d,
                      const double *fit, int nObs) {
  const int start = out.nextRow;
  const int end = start + nodeCount - 1;
  treeToVectors(root, start, end, out.nodeInt, out.nodeReal, d, out.stride, nodeCount);
  out.treeStart[t] = start;
  out.treeEnd[t] = end;
  // Only the next wanted iteration is compared, so saveIter has to be ascending. With entries 4
  // and 9, the fit after iteration 4 fills the first nObs cells of savedFit and the one after
  // iteration 9 the next nObs.
  if (t == out.saveIter[out.saveCount]) {
    double *dst = out.savedFit + static_cast<std::int64_t>(out.saveCount) * nObs;
    for (int i = 0; i < nObs; i++) dst[i] = fit[i];
    out.saveCount++;
  }
  out.nextRow = end + 1;
}

extern "C" {

// Any method other than 1 or 2 would leave fit and resid unset; checkTrainArgs admits only those
// two.
void initializeFit(DatAndOpt *d) {
  if (d->method == 1)
    initializeLS(d);
  else if (d->method == 2)
    initialize_binary(d);
}

void initializeLS(DatAndOpt *d) {
  for (int i = 0; i < d->nObs; i++) {
    d->fit[i] = 0.0;
    d->resid[i] = d->y[i];
  }
}

// The binary loss starts like squared error; its weighting lives in the
// tree builder.
void initialize_binary(DatAndOpt *d) { initializeLS(d); }

void compute_gradient(DatAndOpt *d, int /*iteration*/) {
  if (d->method == 1)
    gradientLS_A(d);
  else if (d->method == 2)
    gradientLS_A_WC_logit(d);
}

// Draws a new Monte Carlo sample before each later tree, then sets the residuals that tree is
// grown on. Iteration 0 does its own sampling in boostPlain.
void gradientLS_A(DatAndOpt *d) {
  sampleMCdata(d);
  for (int i = 0; i < d->nObs; i++) d->resid[i] = d->y[i] - d->fit[i];
}

// The binary loss keeps the same working response.
void gradientLS_A_WC_logit(DatAndOpt *d) { gradientLS_A(d); }

// Adds the current tree to the fit. Because the first nErrCov covariates are known only through
// draws, an observation's increment is the tree's prediction averaged over its nMC draws.
void yPredUpdate(DatAndOpt *d) {
  double *x = tork::allocArray<double>(d->nCov);
  double **draws;
  if (d->freshDraws == 1) {
    draws = d->mcXPred;
  } else if (d->freshDraws == 0) {
    draws = d->mcX;
  } else {
    std::free(x);
    return;
  }
  // The tree is read from the first slot of the node pool, not passed in, so this must run before
  // the pool is used for another tree.
  const NodeRec *root = d->nodePool[0];
  const double nMC = static_cast<double>(d->nMC);
  for (int i = 0; i < d->nObs; i++) {
    // The remaining covariates are the same for every draw, so they are filled once per
    // observation, and the inner loop replaces only the leading nErrCov cells.
    for (int j = d->nErrCov; j < d->nCov; j++) x[j] = d->xCol[j][i];
    double s = 0.0;
    for (int m = 0; m < d->nMC; m++) {
      // Draws are grouped by observation: with nMC 50, draw 3 of observation 2 is vector 103.
      const double *draw = draws[static_cast<std::int64_t>(i) * d->nMC + m];
      for (int l = 0; l < d->nErrCov; l++) x[l] = draw[l];
      s += predictTree(x, root);
    }
    d->fit[i] = s / nMC + d->fit[i];
    // The clamped value is what is stored, so the next residuals start from it too.
    if (d->method == 2) d->fit[i] = tork::clampFit(tork::Loss::Binary, d->fit[i]);
  }
  std::free(x);
}

}  // extern "C"
