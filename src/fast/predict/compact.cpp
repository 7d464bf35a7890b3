// Building the compact node layout from the flat tree table. The walk from
// the root follows the table's child rows exactly as the plain readers do,
// so a renumbered tree reaches the same leaves in the same breadth-first
// order.
#include "fast/predict/compact.h"

#include <algorithm>
#include <limits>

#include "predict/table_view.h"
#include "tork.h"

namespace tork {
namespace fast {

using std::int64_t;

// The output array doubles as the work queue: the loop reads row a while children are appended at
// count, and it ends once every queued row has been read. A split's children are appended
// together, which is what lets buildCompact number them as neighbours.
int64_t breadthFirstRows(int64_t root, int64_t room, const int *nodeInt, int64_t R,
                         int64_t *rows, int *level, int &depth) {
  depth = 0;
  if (root < 0 || root >= R) return -1;
  rows[0] = root;
  level[0] = 0;
  int64_t count = 1;
  for (int64_t a = 0; a < count; a++) {
    const int64_t r = rows[a];
    const int v = nodeInt[TORK_INT_SPLIT_VAR * R + r];
    if (v < TORK_READ_SPLIT_MIN) continue;
    // Such a marker passes the split test above but names no covariate, so the tree is refused.
    if (v < 0) return -1;
    const int64_t L = nodeInt[TORK_INT_LEFT * R + r], Rt = nodeInt[TORK_INT_RIGHT * R + r];
    // Tested before the two writes, so rows and level never run past room. It also ends a walk
    // round a cycle, since each split adds two rows: with room 3 a root and its children fit, and
    // one more split returns -1.
    if (L < 0 || L >= R || Rt < 0 || Rt >= R || count + 2 > room) return -1;
    rows[count] = L;
    rows[count + 1] = Rt;
    level[count] = level[count + 1] = level[a] + 1;
    depth = std::max(depth, level[a] + 1);
    count += 2;
  }
  return count;
}

int64_t treeRoom(const int *treeStart, const int *treeEnd, int64_t t, int rowStride) {
  const int64_t s = treeStart[t], e = treeEnd[t];
  // treeEnd is inclusive: start 4 and end 8 give 5 rows, and an end before the start gives 1.
  return std::min(std::max<int64_t>(1, e - s + 1), std::max<int64_t>(1, rowStride));
}

// Sums the rooms first, then walks and emits tree by tree. After a false return f may be partly
// filled.
bool buildCompact(CompactForest &f, int64_t firstTree, int64_t lastTree, const int *nodeInt,
                  const double *nodeReal, const int *treeStart, const int *treeEnd,
                  int rowStride, bool forPD, const int *pdVars, int nPdVars,
                  const int *missingLeft) {
  const int64_t R = rowStride;
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  f = CompactForest();
  f.firstTree = firstTree;
  f.trees = lastTree >= firstTree ? lastTree - firstTree + 1 : 0;
  // Trees that do not overlap hold no more rows than the table.
  int64_t bound = 0, maxRoom = 1;
  for (int64_t t = 0; t < f.trees; t++) {
    const int64_t room = treeRoom(treeStart, treeEnd, firstTree + t, rowStride);
    bound += room;
    maxRoom = std::max(maxRoom, room);
    // With 10 rows, rooms of 6 and 5 make 11 and are refused before anything is reserved. Each
    // room is at least 1, hence the allowance of f.trees.
    if (bound > std::max<int64_t>(R, f.trees)) return false;
  }
  f.offset.resize(f.trees + 1);
  f.depth.resize(f.trees);
  f.nodes.reserve(bound);
  f.value.reserve(bound);
  if (forPD) {
    f.share.reserve(bound);
    f.pdIndex.reserve(bound);
  }
  if (missingLeft != nullptr) f.missingLeft.reserve(bound);
  std::vector<int64_t> rows(maxRoom);
  std::vector<int> level(maxRoom);
  const TableView table{nodeInt, nodeReal, R};
  int64_t base = 0;
  for (int64_t t = 0; t < f.trees; t++) {
    const int64_t room = treeRoom(treeStart, treeEnd, firstTree + t, rowStride);
    int depth = 0;
    const int64_t n = breadthFirstRows(treeStart[firstTree + t], room, nodeInt, R, rows.data(),
                                       level.data(), depth);
    if (n < 0) return false;
    f.offset[t] = base;
    f.depth[t] = depth;
    f.maxNodes = std::max(f.maxNodes, static_cast<int>(n));
    const int64_t *row = rows.data();
    // A lone leaf's marker is no covariate index, so such a tree takes 0.
    const int rootVar = depth > 0 ? table.splitVar(row[0]) : 0;
    // Repeats the queue's numbering: if the root and node 2 split but node 1 does not, their
    // children start at 1 and 3.
    int nextChild = 1;
    for (int64_t a = 0; a < n; a++) {
      const int64_t r = row[a];
      const int v = table.splitVar(r);
      const bool leaf = v < TORK_READ_SPLIT_MIN;
      if (leaf) {
        f.nodes.push_back({NaN, rootVar, static_cast<int>(a) - 1});
      } else {
        f.nodes.push_back({table.point(r), v, nextChild});
        nextChild += 2;
      }
      f.value.push_back(table.value(r));
      // A leaf's flag stays 0, as going left on NaN would step to the node before it.
      if (missingLeft != nullptr) f.missingLeft.push_back(!leaf && missingLeft[r] != 0);
      if (forPD) {
        int k = leaf ? -2 : -1;
        for (int j = 0; !leaf && j < nPdVars; j++)
          if (pdVars[j] == v) k = j;  // a later entry for the same covariate wins
        f.pdIndex.push_back(k);
        double share = 0.0;
        if (!leaf) {
          share = table.leftShareOf(r);
        }
        f.share.push_back(share);
      }
    }
    base += n;
  }
  // Closing entry, so tree t spans offset[t] to offset[t + 1] - 1 for the last tree too.
  f.offset[f.trees] = base;
  return true;
}

}  // namespace fast
}  // namespace tork
