// Ensemble prediction from the flat tree table (one tree walk, a range sum,
// the three host entries) and from in-memory trees. i is an observation,
// t a 0-based table tree, k a position within a tree range.
#include <cstdint>

#include "predict/ensemble_sum.h"
#include "predict/predict_args.h"
#include "tork.h"
#include "predict/table_view.h"
#include "util/checks.h"
#include "util/entry.h"
#include "util/host.h"
#include "util/interrupt.h"

namespace {

// Predicts by adding up leaf values: a walk takes one vector from a tree's root to a leaf, and a
// range sum adds the walks in tree order. The host entries check their arguments, then write plain
// sums, sums cumulated by segment, or the running sum after each tree. Table trees are numbered
// from 1 by callers and from 0 in treeStart, hence the fromTree - 1 where a range begins. The
// forest functions do the same sums over linked cells, without the table.
double rangeSum(const double *x, std::int64_t fromTree, std::int64_t toTree,
                const int *nodeInt, const double *nodeReal, const int *treeStart,
                const int *treeEnd, int rowStride) {
  double sum = 0.0;
  // Trees 3..5 are visited as t = 2, 3, 4. An empty range such as 4..3 starts at t = 3, runs no
  // pass and yields 0.0.
  for (std::int64_t t = fromTree - 1; t < toTree; t++)
    sum = sum + predictTreeFromVec2(x, nodeInt, nodeReal, treeStart[t], treeEnd[t], rowStride);
  return sum;
}

// Walks of trees from..to, none when the range is empty.
std::int64_t rangeWork(std::int64_t fromTree, std::int64_t toTree) {
  // Trees 3..5 count 3 * 16 = 48. The test keeps a range like 6..3 from giving a negative amount,
  // -2 * 16.
  return toTree >= fromTree ? (toTree - fromTree + 1) * tork::kWalkWork : 0;
}

}  // namespace

void tork::sumTreeRange(const double *x, std::int64_t nObs, std::int64_t obsStride,
                        std::int64_t fromTree, std::int64_t toTree, const int *nodeInt,
                        const double *nodeReal, const int *treeStart, const int *treeEnd,
                        int rowStride, double *out, InterruptPoll *poll) {
  const std::int64_t work = rangeWork(fromTree, toTree);
  for (std::int64_t i = 0; i < nObs; i++) {
    // Charged before the row is computed, so an interrupt here leaves rows 0 to i - 1 written and
    // row i untouched.
    if (poll) poll->spend(work);
    out[i] = rangeSum(x + i * obsStride, fromTree, toTree, nodeInt, nodeReal, treeStart,
                      treeEnd, rowStride);
  }
}

extern "C" {

// Starts at the tree's root row and follows child rows until one has no split. Nothing else bounds
// the walk, since the last row is ignored, so the table's links must lead to a leaf.
double predictTreeFromVec2(const double *x, const int *nodeInt, const double *nodeReal,
                           int row, int /*ignored*/, int rowStride) {
  const tork::TableView table{nodeInt, nodeReal, rowStride};
  std::int64_t r = row;
  for (;;) {
    const int v = table.splitVar(r);
    if (v < TORK_READ_SPLIT_MIN) return table.value(r);
    // A NaN on either side fails the test and goes right.
    r = table.child(r, x[v]);
  }
}

// For native callers: no argument check and no interrupt poll, so the range must already be valid.
double predictEnsemble2(const double *x, const int *fromTree, const int *toTree,
                        const int *nodeInt, const double *nodeReal, const int *treeStart,
                        const int *treeEnd, const int *rowStride) {
  return rangeSum(x, *fromTree, *toTree, nodeInt, nodeReal, treeStart, treeEnd, *rowStride);
}

void predictEnsembleR2(double *x, int *nObs, int *obsStride, int *fromTree, int *toTree,
                       int *nodeInt, double *nodeReal, int *treeStart, int *treeEnd,
                       int *rowStride, double *out) {
  tork::EntryFrame frame("predictEnsembleR2");
  tork::checkRangeArgs(frame.check, *nObs, *obsStride, *fromTree, *toTree, *rowStride);
  frame.rejectBadArguments();
  frame.run([&] {
    tork::sumTreeRange(x, *nObs, *obsStride, *fromTree, *toTree, nodeInt, nodeReal, treeStart,
                       treeEnd, *rowStride, out, &frame.poll);
  });
}

// Fills nObs values per segment, one column after another. With fromTree 1 and segEnd {10, 25},
// column 0 holds trees 1..10 and column 1 adds trees 11..25 to it.
void predictEnsembleR2_mult(double *x, int *nObs, int *obsStride, int *fromTree, int *segEnd,
                            int *nSeg, int *nodeInt, double *nodeReal, int *treeStart,
                            int *treeEnd, int *rowStride, double *out) {
  tork::EntryFrame frame("predictEnsembleR2_mult");
  tork::checkSegmentArgs(frame.check, *nObs, *obsStride, *fromTree, segEnd, *nSeg, *rowStride);
  frame.rejectBadArguments();
  frame.run([&] {
    const std::int64_t n = *nObs;
    // Segments must run in ascending order, because each column reads the finished one before it.
    for (std::int64_t s = 0; s < *nSeg; s++) {
      // Widened before adding 1, so a previous end at INT_MAX gives an empty range instead of
      // overflowing.
      std::int64_t from = s == 0 ? *fromTree : static_cast<std::int64_t>(segEnd[s - 1]) + 1;
      std::int64_t to = segEnd[s];
      const std::int64_t work = rangeWork(from, to);
      for (std::int64_t i = 0; i < n; i++) {
        frame.poll.spend(work);
        // Each column extends the previous one by its own segment's sum.
        double base = s == 0 ? 0.0 : out[(s - 1) * n + i];
        // The segment is summed from zero and the base added last. Starting the sum at the base
        // would round differently.
        out[s * n + i] = rangeSum(x + i * *obsStride, from, to, nodeInt, nodeReal, treeStart,
                                  treeEnd, *rowStride) +
                         base;
      }
    }
  });
}

void predictEnsembleAll(double *x, int *nObs, int *obsStride, int *fromTree, int *toTree,
                        int *nodeInt, double *nodeReal, int *treeStart, int *treeEnd,
                        int *rowStride, double *out) {
  tork::EntryFrame frame("predictEnsembleAll");
  tork::checkRunningArgs(frame.check, *nObs, *obsStride, *fromTree, *toTree, *rowStride);
  frame.rejectBadArguments();
  // Zero or negative for an empty range, in which case the inner loop writes nothing.
  const std::int64_t nT = static_cast<std::int64_t>(*toTree) - *fromTree + 1;
  frame.run([&] {
    const std::int64_t work = rangeWork(*fromTree, *toTree);
    for (std::int64_t i = 0; i < *nObs; i++) {
      frame.poll.spend(work);
      const double *xi = x + i * *obsStride;
      // Starting from 0.0 like the range sum keeps the last value identical
      // to predictEnsembleR2, down to the sign of a zero.
      double acc = 0.0;
      for (std::int64_t k = 0; k < nT; k++) {
        const std::int64_t t = *fromTree - 1 + k;
        acc = acc + predictTreeFromVec2(xi, nodeInt, nodeReal, treeStart[t], treeEnd[t],
                                        *rowStride);
        // One row's running sums lie side by side, unlike the columns of predictEnsembleR2_mult:
        // with trees 4..6, nT is 3 and row 1 starts at out[3].
        out[i * nT + k] = acc;
      }
    }
  });
}

double predictForest(const double *x, ForestCell *first, int count) {
  double sum = 0.0;
  ForestCell *cell = first;
  for (int t = 0; t < count; t++) {
    sum = sum + predictTree(x, cell->root);
    cell = cell->next;
  }
  return sum;
}

void predictForest2(const double *x, ForestCell *first, int count, double *out) {
  *out = predictForest(x, first, count);
}

// Mean prediction over the rows, from one running sum across all rows and trees, divided once at
// the end. With nObs 0 the result is NaN.
double predictForestObs(double **x, ForestCell *first, int count, int nObs) {
  double sum = 0.0;
  for (int i = 0; i < nObs; i++) {
    // Each row starts again from the head of the list.
    ForestCell *cell = first;
    for (int t = 0; t < count; t++) {
      sum = sum + predictTree(x[i], cell->root);
      cell = cell->next;
    }
  }
  return sum / static_cast<double>(nObs);
}

}  // extern "C"
