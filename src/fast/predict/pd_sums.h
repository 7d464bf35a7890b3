// The summing strategies of the threaded partial dependence over the
// layout of fast/predict/pd_layout.h: a tree's sum for a grid point is the
// plain traversal's, found by its decision key (remembered for a few keys,
// tabled for all of them when the chosen splits are few, or changing only at
// bisected positions for one chosen covariate on an increasing grid), or by
// the plain traversal of its wide nodes. i is a grid point.
#ifndef TORK_FAST_PREDICT_PD_SUMS_H
#define TORK_FAST_PREDICT_PD_SUMS_H

#include <cstdint>

#include "fast/predict/pd_layout.h"

namespace tork {
namespace fast {
namespace pd {

// A worker's list for the plain traversal of wide nodes.
struct Work {
  int *node;
  double *weight;
};

// One chosen covariate and grid values in increasing order, none NaN.
bool increasingGrid(const double *grid, int64_t nGrid, int nPdVars);

// Adds tree t's traversal to out[i] for the grid points g0..g1-1; keys has
// room for their decision keys, work for the tree's wide nodes.
void addTree(const PdForest &f, int64_t t, const double *grid, int nPdVars, bool sorted,
             int64_t g0, int64_t g1, Work work, uint64_t *keys, double *out);

}  // namespace pd
}  // namespace fast
}  // namespace tork

#endif
