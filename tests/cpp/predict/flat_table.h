// Hand-built flat tree tables for the prediction, partial-dependence and
// Monte Carlo tests. Unused cells hold junk that a reader taking a wrong
// row turns into an obviously wrong result (a leaf worth 1e6).
#ifndef TORK_TEST_FLAT_TABLE_H
#define TORK_TEST_FLAT_TABLE_H

#include <vector>

namespace tork_test {

constexpr int kLeaf = -99;
constexpr int kUnsplitRoot = -70;

// One node; children by index into the tree's node list (breadth-first).
struct TNode {
  int var;
  double point;
  double value;
  double size;
  int left = -1;
  int right = -1;
};

inline TNode leaf(double value, double size = 1.0) { return {kLeaf, -99.0, value, size}; }
inline TNode split(int var, double point, int left, int right, double size = 1.0) {
  return {var, point, -5.0, size, left, right};
}

struct FlatTable {
  int rowStride;
  std::vector<int> nodeInt;
  std::vector<double> nodeReal;
  std::vector<int> treeStart, treeEnd;
  int nextRow = 0;

  explicit FlatTable(int stride)
      : rowStride(stride), nodeInt(5 * stride, -1000), nodeReal(4 * stride, 1.0e6) {}

  // Writes a tree at startRow (default: right after the previous tree) with
  // absolute child rows, and records its range.
  FlatTable &add(const std::vector<TNode> &nodes, int startRow = -1) {
    const int s = startRow >= 0 ? startRow : nextRow;
    const int R = rowStride;
    for (int k = 0; k < static_cast<int>(nodes.size()); k++) {
      const TNode &n = nodes[k];
      const int r = s + k;
      nodeInt[r] = k + 1;
      nodeInt[R + r] = k == 0 ? 0 : 1;
      nodeInt[2 * R + r] = n.left >= 0 ? s + n.left : -99;
      nodeInt[3 * R + r] = n.right >= 0 ? s + n.right : -99;
      nodeInt[4 * R + r] = n.var;
      nodeReal[r] = n.point;
      nodeReal[R + r] = n.value;
      nodeReal[2 * R + r] = -99.0;
      nodeReal[3 * R + r] = n.size;
    }
    treeStart.push_back(s);
    treeEnd.push_back(s + static_cast<int>(nodes.size()) - 1);
    nextRow = s + static_cast<int>(nodes.size());
    return *this;
  }

  int trees() const { return static_cast<int>(treeStart.size()); }
};

}  // namespace tork_test

#endif
