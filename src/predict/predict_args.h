// The argument checks of the prediction and partial-dependence entries,
// shared by the plain entries and their threaded counterparts (which then
// check their thread count): the same rules in the same order, so both
// reject a call with the same message.
#ifndef TORK_PREDICT_PREDICT_ARGS_H
#define TORK_PREDICT_PREDICT_ARGS_H

#include <cstdint>

#include "util/checks.h"

namespace tork {

// predictEnsembleR2: trees fromTree..toTree for nObs rows.
inline void checkRangeArgs(ArgCheck &chk, int nObs, int obsStride, int fromTree, int toTree,
                           int rowStride) {
  chk.atLeast("nObs", nObs, 0);
  chk.atLeast("obsStride", obsStride, 0);
  chk.atLeast("rowStride", rowStride, 0);
  if (!chk.failed) chk.treeRange("fromTree", fromTree, toTree);
}

// predictEnsembleR2_mult: the segments of segEnd, a column each.
inline void checkSegmentArgs(ArgCheck &chk, int nObs, int obsStride, int fromTree,
                             const int *segEnd, int nSeg, int rowStride) {
  chk.atLeast("nObs", nObs, 0);
  chk.atLeast("obsStride", obsStride, 0);
  chk.atLeast("nSeg", nSeg, 0);
  chk.atLeast("rowStride", rowStride, 0);
  if (!chk.failed) chk.fitsInt("nObs*nSeg", static_cast<std::int64_t>(nObs) * nSeg);
  if (!chk.failed) chk.segmentRanges(fromTree, segEnd, nSeg);
}

// predictEnsembleAll: a column per tree of fromTree..toTree.
inline void checkRunningArgs(ArgCheck &chk, int nObs, int obsStride, int fromTree, int toTree,
                             int rowStride) {
  chk.atLeast("nObs", nObs, 0);
  chk.atLeast("obsStride", obsStride, 0);
  chk.atLeast("rowStride", rowStride, 0);
  const std::int64_t nT = static_cast<std::int64_t>(toTree) - fromTree + 1;
  if (!chk.failed && nT > 0) chk.fitsInt("nObs*(toTree-fromTree+1)", nObs * nT);
  if (!chk.failed) chk.treeRange("fromTree", fromTree, toTree);
}

// partialDependenceR: nGrid points of nPdVars values.
inline void checkPartialDependenceArgs(ArgCheck &chk, int nGrid, int nPdVars, int fromTree,
                                       int toTree, int rowStride) {
  chk.atLeast("nGrid", nGrid, 0);
  chk.atLeast("nPdVars", nPdVars, 0);
  chk.atLeast("rowStride", rowStride, 0);
  if (!chk.failed) chk.fitsInt("nGrid*nPdVars", static_cast<std::int64_t>(nGrid) * nPdVars);
  if (!chk.failed) chk.treeRange("fromTree", fromTree, toTree);
}

}  // namespace tork

#endif
