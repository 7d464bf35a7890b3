// The fast prediction entries: the plain entries' checks and results, over
// the compact layout, rows walked in blocks and spread over threads. Every
// row's sums add the same terms in the same order as the plain routines.
// i is a row, s a segment, t a 0-based table tree, k a position in a range.
#include "fast/predict/predict.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "predict/predict_args.h"
#include "tork.h"
#include "util/checks.h"
#include "util/entry.h"
#include "util/host.h"
#include "util/threads.h"

namespace tork {
namespace fast {

using std::int64_t;

// Each block sums into a local array and writes only its own rows of out, so threads never share
// an output element. On an interrupt, the rows of finished chunks are filled and the later ones
// are untouched.
bool sumCompactRange(const CompactForest &f, const double *x, int64_t nObs, int64_t obsStride,
                     int64_t fromTree, int64_t toTree, int threads, double *out) {
  // Turns the 1-based inclusive range into a 0-based half-open one: trees 3..5 give t0 = 2 and t1
  // = 5, so t takes 2, 3 and 4.
  const int64_t t0 = fromTree - 1, t1 = toTree;
  // An empty range still visits the rows, with the work per row counted as 1, and leaves 0.0 in
  // out.
  return forRowBlocks(nObs, std::max<int64_t>(1, t1 - t0), threads,
                      [&](int64_t a, int64_t b) {
                        // The arrays live inside the lambda, so each call has its own. kRowBlock
                        // entries are enough because forRowBlocks passes no longer block, and the
                        // last one may be shorter, hence nr.
                        const double *xr[kRowBlock];
                        int idx[kRowBlock];
                        double acc[kRowBlock];
                        const int nr = static_cast<int>(b - a);
                        rowPointers(x, a, nr, obsStride, xr);
                        for (int r = 0; r < nr; r++) acc[r] = 0.0;
                        for (int64_t t = t0; t < t1; t++) {
                          leafIndices(f, t, xr, nr, idx);
                          for (int r = 0; r < nr; r++) acc[r] = acc[r] + leafValue(f, t, idx[r]);
                        }
                        for (int r = 0; r < nr; r++) out[a + r] = acc[r];
                      });
}

// Null means either that no value is NaN or that a flag was bad, so the caller must look at chk to
// tell the two apart. The flags are checked first, so a bad one is refused even when the rows hold
// no NaN.
const int *missingSides(ArgCheck &chk, const int *missingLeft, int rowStride, const double *x,
                        int64_t count) {
  for (int64_t r = 0; r < rowStride; r++)
    if (missingLeft[r] != 0 && missingLeft[r] != 1) {
      chk.fail("missingLeft", "must hold 0 or 1 in every row", missingLeft[r]);
      return nullptr;
    }
  // The scan covers every stored value, including columns no split uses, and stops at the first
  // NaN. Such a NaN changes no sum; it only selects the walk that reads the sides.
  for (int64_t i = 0; i < count; i++)
    if (std::isnan(x[i])) return missingLeft;
  return nullptr;
}

// Looks at the flags of the whole table, not only at those of the trees being summed.
bool anyMissingLeft(const int *missingLeft, int rowStride) {
  for (int64_t r = 0; r < rowStride; r++)
    if (missingLeft[r] != 0) return true;
  return false;
}

}  // namespace fast
}  // namespace tork

namespace {

using std::int64_t;
using tork::fast::CompactForest;
using tork::fast::kRowBlock;
using tork::fast::rowPointers;

// Borrowed pointers to the caller's tree table, grouped so that the helpers can hand them on.
// Nothing here owns or frees them.
struct Table {
  const int *nodeInt;
  const double *nodeReal;
  const int *treeStart;
  const int *treeEnd;
  int rowStride;
};

// The layout of 1-based trees from..to; false when it cannot express them
// (the plain entry then reads the table as it is).
bool build(CompactForest &f, const Table &tab, int64_t from, int64_t to,
           const int *missingLeft = nullptr) {
  // buildCompact counts trees from 0 with both ends included, so trees 1..5 become 0..4 and the
  // empty cover 1..0 becomes 0..-1.
  return tork::fast::buildCompact(f, from - 1, to - 1, tab.nodeInt, tab.nodeReal, tab.treeStart,
                                  tab.treeEnd, tab.rowStride, false, nullptr, 0, missingLeft);
}

// These return false when the layout cannot express the trees; an
// interrupt throws.
bool rangeSum(const Table &tab, const double *x, int64_t n, int64_t stride, int64_t from,
              int64_t to, int threads, double *out) {
  CompactForest f;
  // Returning here leaves out untouched, so the plain entry can fill it from the start.
  if (!build(f, tab, from, to)) return false;
  // An interrupt must not come back as false: that would make the entry run the whole sum again
  // the plain way.
  if (!tork::fast::sumCompactRange(f, x, n, stride, from, to, threads, out))
    throw tork::Interrupted();
  return true;
}

// Column s of out holds the sum over all segments up to s. With fromTree = 1 and segEnd = {3, 5},
// column 0 sums trees 1..3 and column 1 adds the separate sum of trees 4..5 to it.
bool segmentSums(const Table &tab, const double *x, int64_t n, int64_t stride,
                 int64_t fromTree, const int *segEnd, int nSeg, int threads, double *out,
                 const int *missingLeft = nullptr) {
  // The layout covers every segment that is not empty.
  int64_t lo, hi;
  // work is the number of trees a row walks over all segments and sizes the chunks. For fromTree =
  // 1 and segEnd = {3, 3, 5} the middle segment is empty, lo..hi is 1..5 and work is 5.
  const int64_t work = tork::fast::segmentCover(fromTree, segEnd, nSeg, lo, hi);
  CompactForest f;
  if (!build(f, tab, lo, hi, missingLeft)) return false;
  const bool finished = tork::fast::forRowBlocks(
      n, std::max<int64_t>(1, work), threads, [&](int64_t a, int64_t b) {
        const double *xr[kRowBlock];
        int idx[kRowBlock];
        double acc[kRowBlock];
        const int nr = static_cast<int>(b - a);
        rowPointers(x, a, nr, stride, xr);
        // The segments must run in ascending order inside the block: column s reads what the same
        // call has just written to column s - 1 for the same rows.
        for (int64_t s = 0; s < nSeg; s++) {
          // Widening before the + 1 keeps the largest int from overflowing. An empty segment such
          // as 4..3 walks no tree, so its column repeats the previous one.
          const int64_t from = s == 0 ? fromTree : int64_t{segEnd[s - 1]} + 1, to = segEnd[s];
          for (int r = 0; r < nr; r++) acc[r] = 0.0;
          for (int64_t t = from - 1; t < to; t++) {
            tork::fast::leafIndices(f, t, xr, nr, idx);
            for (int r = 0; r < nr; r++) acc[r] = acc[r] + tork::fast::leafValue(f, t, idx[r]);
          }
          // Each column extends the previous one by its own segment's sum.
          for (int r = 0; r < nr; r++) {
            const int64_t i = a + r;
            const double base = s == 0 ? 0.0 : out[(s - 1) * n + i];
            // The segment is summed from 0.0 and the base added last. Starting acc at the base
            // instead would group the additions differently and could change the last bits.
            out[s * n + i] = acc[r] + base;
          }
        }
      });
  if (!finished) throw tork::Interrupted();
  return true;
}

// Here the sums of one row lie together, unlike the columns of segmentSums: with nT = 3, row 2
// after its second tree (k = 1) is out[7].
bool runningSums(const Table &tab, const double *x, int64_t n, int64_t stride,
                    int64_t fromTree, int64_t toTree, int threads, double *out) {
  CompactForest f;
  if (!build(f, tab, fromTree, toTree)) return false;
  const int64_t nT = toTree - fromTree + 1;
  // An empty range writes nothing and counts as finished, so the plain entry does not run either.
  if (nT <= 0) return true;
  const bool finished =
      tork::fast::forRowBlocks(n, nT, threads, [&](int64_t a, int64_t b) {
        const double *xr[kRowBlock];
        int idx[kRowBlock];
        double acc[kRowBlock];
        const int nr = static_cast<int>(b - a);
        rowPointers(x, a, nr, stride, xr);
        // Cleared once per block and not per tree, so that acc after step k is the sum of trees
        // fromTree..fromTree + k.
        for (int r = 0; r < nr; r++) acc[r] = 0.0;
        for (int64_t k = 0; k < nT; k++) {
          const int64_t t = fromTree - 1 + k;
          tork::fast::leafIndices(f, t, xr, nr, idx);
          for (int r = 0; r < nr; r++) {
            acc[r] = acc[r] + tork::fast::leafValue(f, t, idx[r]);
            out[(a + r) * nT + k] = acc[r];
          }
        }
      });
  if (!finished) throw tork::Interrupted();
  return true;
}

// Runs the sum in the entry's frame; true when the plain entry must run.
template <class Sum>
bool needsPlain(tork::EntryFrame &frame, Sum &&sum) {
  // The entries only record their checks. They must be settled here, before the sum uses the sizes
  // and pointers they cover.
  frame.rejectBadArguments();
  frame.memoryFor("the tree layout");
  // Starting from true means that only a sum that returned false asks for the plain entry.
  bool laidOut = true;
  frame.run([&] { laidOut = sum(); });
  return !laidOut;
}

}  // namespace

extern "C" {

// When the layout cannot express the trees, the plain entry gets the same pointers and fills out
// itself; nThreads plays no part there.
void predictEnsembleR2Fast(double *x, int *nObs, int *obsStride, int *fromTree, int *toTree,
                           int *nodeInt, double *nodeReal, int *treeStart, int *treeEnd,
                           int *rowStride, double *out, int *nThreads) {
  tork::EntryFrame frame("predictEnsembleR2Fast");
  tork::checkRangeArgs(frame.check, *nObs, *obsStride, *fromTree, *toTree, *rowStride);
  frame.check.atLeast("nThreads", *nThreads, 1);
  const Table tab{nodeInt, nodeReal, treeStart, treeEnd, *rowStride};
  // usableThreads is called inside the lambda, so it sees nThreads only after the check that it is
  // at least 1.
  if (needsPlain(frame, [&] {
        return rangeSum(tab, x, *nObs, *obsStride, *fromTree, *toTree,
                        tork::usableThreads(*nThreads), out);
      }))
    predictEnsembleR2(x, nObs, obsStride, fromTree, toTree, nodeInt, nodeReal, treeStart,
                      treeEnd, rowStride, out);
}

// out takes nSeg columns of nObs values, each column cumulative over the segments before it.
void predictEnsembleR2_multFast(double *x, int *nObs, int *obsStride, int *fromTree,
                                int *segEnd, int *nSeg, int *nodeInt, double *nodeReal,
                                int *treeStart, int *treeEnd, int *rowStride, double *out,
                                int *nThreads) {
  tork::EntryFrame frame("predictEnsembleR2_multFast");
  tork::checkSegmentArgs(frame.check, *nObs, *obsStride, *fromTree, segEnd, *nSeg, *rowStride);
  frame.check.atLeast("nThreads", *nThreads, 1);
  const Table tab{nodeInt, nodeReal, treeStart, treeEnd, *rowStride};
  if (needsPlain(frame, [&] {
        return segmentSums(tab, x, *nObs, *obsStride, *fromTree, segEnd, *nSeg,
                           tork::usableThreads(*nThreads), out);
      }))
    predictEnsembleR2_mult(x, nObs, obsStride, fromTree, segEnd, nSeg, nodeInt, nodeReal,
                           treeStart, treeEnd, rowStride, out);
}

// As predictEnsembleR2_multFast, but missingLeft says for each table row which way a NaN goes: 1
// left, 0 right.
void predictEnsembleR2_multFastNA(double *x, int *nObs, int *obsStride, int *fromTree,
                                  int *segEnd, int *nSeg, int *nodeInt, double *nodeReal,
                                  int *treeStart, int *treeEnd, int *rowStride, double *out,
                                  int *nThreads, int *missingLeft) {
  tork::EntryFrame frame("predictEnsembleR2_multFastNA");
  tork::checkSegmentArgs(frame.check, *nObs, *obsStride, *fromTree, segEnd, *nSeg, *rowStride);
  frame.check.atLeast("nThreads", *nThreads, 1);
  // The scan reads nObs * obsStride values and rowStride flags, so it runs only when the sizes
  // have passed. The product is taken in 64 bits: 100000 rows of 30000 values exceed an int. If a
  // flag is bad, sides is null too, but the failed check is settled in needsPlain before that null
  // is used.
  const int *sides =
      frame.check.failed ? nullptr
                         : tork::fast::missingSides(frame.check, missingLeft, *rowStride, x,
                                                    int64_t{*nObs} * *obsStride);
  const Table tab{nodeInt, nodeReal, treeStart, treeEnd, *rowStride};
  if (needsPlain(frame, [&] {
        return segmentSums(tab, x, *nObs, *obsStride, *fromTree, segEnd, *nSeg,
                           tork::usableThreads(*nThreads), out, sides);
      })) {
    // The plain walk sends NaN right.
    if (sides != nullptr && tork::fast::anyMissingLeft(missingLeft, *rowStride))
      tork::host::fail("predictEnsembleR2_multFastNA: the tree table must be one the compact "
                       "layout can express when a split sends missing values left");
    // Reached only when no value is NaN or every flag is 0, the cases where the plain walk takes
    // the same sides.
    predictEnsembleR2_mult(x, nObs, obsStride, fromTree, segEnd, nSeg, nodeInt, nodeReal,
                           treeStart, treeEnd, rowStride, out);
  }
}

// out needs nObs times the number of trees, one run of partial sums per row.
void predictEnsembleAllFast(double *x, int *nObs, int *obsStride, int *fromTree, int *toTree,
                            int *nodeInt, double *nodeReal, int *treeStart, int *treeEnd,
                            int *rowStride, double *out, int *nThreads) {
  tork::EntryFrame frame("predictEnsembleAllFast");
  tork::checkRunningArgs(frame.check, *nObs, *obsStride, *fromTree, *toTree, *rowStride);
  frame.check.atLeast("nThreads", *nThreads, 1);
  const Table tab{nodeInt, nodeReal, treeStart, treeEnd, *rowStride};
  if (needsPlain(frame, [&] {
        return runningSums(tab, x, *nObs, *obsStride, *fromTree, *toTree,
                           tork::usableThreads(*nThreads), out);
      }))
    predictEnsembleAll(x, nObs, obsStride, fromTree, toTree, nodeInt, nodeReal, treeStart,
                       treeEnd, rowStride, out);
}

}  // extern "C"
