// Partial dependence from the flat tree table: splits on a chosen covariate
// follow the grid value, every other split shares the weight between its
// children by their stored sizes. i is a grid point, k a chosen covariate.
#include <cstdint>
#include <cstdlib>
#include <new>

#include "predict/predict_args.h"
#include "tork.h"
#include "predict/table_view.h"
#include "util/buffer.h"
#include "util/checks.h"
#include "util/entry.h"
#include "util/host.h"
#include "util/interrupt.h"

namespace {

struct WorkEntry {
  std::int64_t row;
  double weight;
};

}  // namespace

extern "C" {

double partDepTree(const double *grid, const int *nPdVars, const int *pdVars,
                   const int *nodeInt, const double *nodeReal, int firstRow, int lastRow,
                   int rowStride) {
  const tork::TableView table{nodeInt, nodeReal, rowStride};
  // Every node of the tree enters the list at most once; the bound only
  // keeps an inconsistent table from writing past the list.
  std::int64_t room = static_cast<std::int64_t>(lastRow) - firstRow + 1;
  if (room < 1) room = 1;
  const tork::Buffer<WorkEntry> list(room);
  std::int64_t filled = 1;
  list[0] = {firstRow, 1.0};
  auto append = [&](std::int64_t row, double weight) {
    if (filled < room) list[filled++] = {row, weight};
  };
  double sum = 0.0;
  for (std::int64_t next = 0; next < filled; next++) {
    const std::int64_t r = list[next].row;
    const double w = list[next].weight;
    const int v = table.splitVar(r);
    if (v < TORK_READ_SPLIT_MIN) {
      sum = sum + w * table.value(r);
      continue;
    }
    bool matched = false;
    double given = 0.0;
    for (int k = 0; k < *nPdVars; k++)
      if (pdVars[k] == v) {
        given = grid[k];  // a later entry for the same covariate wins
        matched = true;
      }
    if (matched) {
      append(table.child(r, given), w);
    } else {
      const double share = table.leftShareOf(r);
      append(table.left(r), w * share);
      append(table.right(r), w * (1 - share));
    }
  }
  return sum;
}

double partialDependence(const double *grid, const int *nPdVars, void * /*ignored*/,
                         const int *pdVars, const int *fromTree, const int *toTree,
                         const int *nodeInt, const double *nodeReal, const int *treeStart,
                         const int *treeEnd, const int *rowStride) {
  double sum = 0.0;
  for (std::int64_t t = static_cast<std::int64_t>(*fromTree) - 1; t < *toTree; t++)
    sum = sum + partDepTree(grid, nPdVars, pdVars, nodeInt, nodeReal, treeStart[t],
                            treeEnd[t], *rowStride);
  return sum;
}

void partialDependenceR(double *pdGrid, int *nGrid, int *nPdVars, void *ignored,
                        int *pdVars, int *fromTree, int *toTree, int *nodeInt,
                        double *nodeReal, int *treeStart, int *treeEnd, int *rowStride,
                        double *out) {
  tork::EntryFrame frame("partialDependenceR");
  tork::checkPartialDependenceArgs(frame.check, *nGrid, *nPdVars, *fromTree, *toTree, *rowStride);
  frame.rejectBadArguments();

  // A grid point's traversals visit at most the rows of its trees.
  const std::int64_t work =
      *fromTree <= *toTree
          ? (static_cast<std::int64_t>(treeEnd[*toTree - 1]) - treeStart[*fromTree - 1] + 1) * 4
          : 0;
  // partDepTree holds nothing once its allocation fails, and interrupts
  // come between grid points.
  frame.memoryFor("the traversal list");
  frame.run([&] {
    for (std::int64_t i = 0; i < *nGrid; i++) {
      frame.poll.spend(work);
      out[i] = partialDependence(pdGrid + i * *nPdVars, nPdVars, ignored, pdVars, fromTree,
                                 toTree, nodeInt, nodeReal, treeStart, treeEnd, rowStride);
    }
  });
}

}  // extern "C"
