// The flat tree table as every reader sees it, plain and threaded: column c
// of row r at c*rowStride + r (tork.h), the split rule of tree/split_rule.h,
// and the share of a node's weight that partial dependence sends left.
#ifndef TORK_PREDICT_TABLE_VIEW_H
#define TORK_PREDICT_TABLE_VIEW_H

#include <cstdint>

#include "tork.h"
#include "tree/split_rule.h"

namespace tork {

// A node without size shares evenly instead of turning the whole tree's
// result into 0/0.
inline double leftShare(double nodeSize, double leftSize) {
  return nodeSize == 0.0 ? 0.5 : leftSize / nodeSize;
}

struct TableView {
  const int *nodeInt;
  const double *nodeReal;
  std::int64_t R;  // rowStride

  int splitVar(std::int64_t r) const { return nodeInt[TORK_INT_SPLIT_VAR * R + r]; }
  bool isLeaf(std::int64_t r) const { return splitVar(r) < TORK_READ_SPLIT_MIN; }
  std::int64_t left(std::int64_t r) const { return nodeInt[TORK_INT_LEFT * R + r]; }
  std::int64_t right(std::int64_t r) const { return nodeInt[TORK_INT_RIGHT * R + r]; }
  double point(std::int64_t r) const { return nodeReal[TORK_REAL_SPLIT_POINT * R + r]; }
  double value(std::int64_t r) const { return nodeReal[TORK_REAL_VALUE * R + r]; }
  double size(std::int64_t r) const { return nodeReal[TORK_REAL_SIZE * R + r]; }

  // The child of split row r that a value x of its covariate goes to.
  std::int64_t child(std::int64_t r, double x) const {
    return goesLeft(point(r), x) ? left(r) : right(r);
  }
  double leftShareOf(std::int64_t r) const { return leftShare(size(r), size(left(r))); }
};

}  // namespace tork

#endif
