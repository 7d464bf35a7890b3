// Building the compact node layout from the flat tree table. The walk from
// the root follows the table's child rows exactly as the plain readers do,
// so a renumbered tree reaches the same leaves in the same breadth-first
// order.
#include "fast/compact.h"

#include <algorithm>
#include <limits>

#include "tork.h"

namespace tork {
namespace fast {

namespace {

using std::int64_t;

// Rows of one tree in breadth-first order from its root; false when the
// layout cannot express it (see buildCompact).
bool treeRows(int64_t root, int64_t room, const int *nodeInt, int64_t R,
              std::vector<int64_t> &rows, std::vector<int> &level, int &depth) {
  rows.clear();
  level.clear();
  depth = 0;
  if (root < 0 || root >= R) return false;
  rows.push_back(root);
  level.push_back(0);
  for (std::size_t a = 0; a < rows.size(); a++) {
    const int64_t r = rows[a];
    const int v = nodeInt[TORK_INT_SPLIT_VAR * R + r];
    if (v < TORK_READ_SPLIT_MIN) continue;
    if (v < 0) return false;
    const int64_t L = nodeInt[TORK_INT_LEFT * R + r], Rt = nodeInt[TORK_INT_RIGHT * R + r];
    if (L < 0 || L >= R || Rt < 0 || Rt >= R) return false;
    if (static_cast<int64_t>(rows.size()) + 2 > room) return false;
    rows.push_back(L);
    rows.push_back(Rt);
    level.push_back(level[a] + 1);
    level.push_back(level[a] + 1);
    depth = std::max(depth, level[a] + 1);
  }
  return true;
}

}  // namespace

bool buildCompact(CompactForest &f, int64_t firstTree, int64_t lastTree, const int *nodeInt,
                  const double *nodeReal, const int *treeStart, const int *treeEnd,
                  int rowStride, bool forPD, const int *pdVars, int nPdVars) {
  const int64_t R = rowStride;
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  f = CompactForest();
  f.firstTree = firstTree;
  f.trees = lastTree >= firstTree ? lastTree - firstTree + 1 : 0;
  f.offset.assign(f.trees + 1, 0);
  f.depth.assign(f.trees, 0);
  std::vector<int64_t> rows;
  std::vector<int> level;
  for (int64_t t = 0; t < f.trees; t++) {
    const int64_t s = treeStart[firstTree + t];
    // The partial-dependence walk has room for the tree's rows, and a tree
    // never holds more distinct rows than the table.
    const int64_t room = std::min(std::max<int64_t>(1, int64_t{treeEnd[firstTree + t]} - s + 1), R);
    int depth = 0;
    if (!treeRows(s, room, nodeInt, R, rows, level, depth)) return false;
    const int64_t base = static_cast<int64_t>(f.nodes.size());
    const int n = static_cast<int>(rows.size());
    f.offset[t] = base;
    f.depth[t] = depth;
    f.maxNodes = std::max(f.maxNodes, n);
    const int rootVar = depth > 0 ? nodeInt[TORK_INT_SPLIT_VAR * R + rows[0]] : 0;
    int nextChild = 1;
    for (int a = 0; a < n; a++) {
      const int64_t r = rows[a];
      const int v = nodeInt[TORK_INT_SPLIT_VAR * R + r];
      const bool leaf = v < TORK_READ_SPLIT_MIN;
      if (leaf) {
        f.nodes.push_back({NaN, rootVar, a - 1});
      } else {
        f.nodes.push_back({nodeReal[TORK_REAL_SPLIT_POINT * R + r], v, nextChild});
        nextChild += 2;
      }
      f.value.push_back(nodeReal[TORK_REAL_VALUE * R + r]);
      if (forPD) {
        int k = leaf ? -2 : -1;
        for (int e = 0; !leaf && e < nPdVars; e++)
          if (pdVars[e] == v) k = e;  // a later entry for the same covariate wins
        f.pdIndex.push_back(k);
        double share = 0.0;
        if (!leaf) {
          const double nodeSize = nodeReal[TORK_REAL_SIZE * R + r];
          const int64_t L = nodeInt[TORK_INT_LEFT * R + r];
          // As the plain walk: a node without size shares evenly.
          share = nodeSize == 0.0 ? 0.5 : nodeReal[TORK_REAL_SIZE * R + L] / nodeSize;
        }
        f.share.push_back(share);
      }
    }
  }
  f.offset[f.trees] = static_cast<int64_t>(f.nodes.size());
  return true;
}

}  // namespace fast
}  // namespace tork
