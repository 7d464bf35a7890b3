// Laying out the trees of the threaded partial dependence from the flat
// table, in the plain walk's breadth-first order.
#include "fast/predict/pd_layout.h"

#include "fast/predict/compact.h"
#include "predict/table_view.h"
#include "tork.h"

namespace tork {
namespace fast {
namespace pd {

namespace {

// The common layout, the trainer's: the tree's rows from its root on are
// already breadth-first with the children of a node adjacent, so one pass
// in row order lays it out. False (nothing added) for any other layout, or
// when the chosen splits do not fit a key.
bool buildInRowOrder(PdForest &f, int64_t root, int64_t room, const int *nodeInt,
                     const double *nodeReal, int64_t R, const int *pdVars, int nPdVars,
                     TreeScratch &ts) {
  if (root < 0 || root + room > R) return false;
  const int *splitVar = nodeInt + TORK_INT_SPLIT_VAR * R + root,
            *left = nodeInt + TORK_INT_LEFT * R + root,
            *right = nodeInt + TORK_INT_RIGHT * R + root;
  const double *size = nodeReal + TORK_REAL_SIZE * R + root,
               *value = nodeReal + TORK_REAL_VALUE * R + root,
               *point = nodeReal + TORK_REAL_SPLIT_POINT * R + root;
  double *w = ts.w.data();
  uint64_t *care = ts.care.data(), *need = ts.need.data();
  const int64_t leaves0 = f.leaf.count, splits0 = f.split.count;
  f.leaf.makeRoom(room);
  f.split.makeRoom(room);
  w[0] = 1.0;
  care[0] = need[0] = 0;
  int e = 0;
  int64_t nodes = 1;
  for (int64_t a = 0; a < nodes; a++) {
    const int v = splitVar[a];
    if (v < TORK_READ_SPLIT_MIN) {
      f.leaf.push({w[a] * value[a], care[a], need[a]});
      continue;
    }
    const int64_t c = nodes;
    if (v < 0 || left[a] != root + c || right[a] != root + c + 1 || c + 2 > room ||
        e == kKeyBits) {
      f.leaf.count = leaves0;
      f.split.count = splits0;
      return false;
    }
    nodes += 2;
    int k = -1;
    for (int j = 0; j < nPdVars; j++)
      if (pdVars[j] == v) k = j;  // a later entry for the same covariate wins
    if (k >= 0) {
      const uint64_t bit = uint64_t{1} << e++;
      care[c] = care[c + 1] = care[a] | bit;
      need[c] = need[a];
      need[c + 1] = need[a] | bit;
      w[c] = w[c + 1] = w[a];
      f.split.push({point[a], k});
    } else {
      care[c] = care[c + 1] = care[a];
      need[c] = need[c + 1] = need[a];
      const double share = tork::leftShare(size[a], size[c]);
      w[c] = w[a] * share;
      w[c + 1] = w[a] * (1 - share);
    }
  }
  return true;
}

}  // namespace

// One tree's leaves and chosen splits, or its wide nodes; false when the
// breadth-first renumbering cannot express it.
bool layOutTree(PdForest &f, int64_t root, int64_t room, const int *nodeInt,
               const double *nodeReal, int64_t R, const int *pdVars, int nPdVars,
               TreeScratch &ts) {
  if (buildInRowOrder(f, root, room, nodeInt, nodeReal, R, pdVars, nPdVars, ts)) return true;
  int64_t *rows = ts.rows.data();
  int *pd = ts.pd.data(), *child = ts.child.data();
  double *share = ts.share.data(), *w = ts.w.data();
  uint64_t *care = ts.care.data(), *need = ts.need.data();
  int depth = 0;
  const int64_t n =
      tork::fast::breadthFirstRows(root, room, nodeInt, R, rows, ts.level.data(), depth);
  if (n < 0) return false;
  const int *splitVar = nodeInt + TORK_INT_SPLIT_VAR * R, *left = nodeInt + TORK_INT_LEFT * R;
  const double *size = nodeReal + TORK_REAL_SIZE * R, *value = nodeReal + TORK_REAL_VALUE * R,
               *point = nodeReal + TORK_REAL_SPLIT_POINT * R;
  int count = 0, nextChild = 1;
  for (int64_t a = 0; a < n; a++) {
    const int64_t r = rows[a];
    const int v = splitVar[r];
    if (v < TORK_READ_SPLIT_MIN) {
      pd[a] = -2;
      continue;
    }
    int k = -1;
    for (int j = 0; j < nPdVars; j++)
      if (pdVars[j] == v) k = j;  // a later entry for the same covariate wins
    pd[a] = k;
    count += k >= 0;
    child[a] = nextChild;
    nextChild += 2;
    share[a] = tork::leftShare(size[r], size[left[r]]);
  }
  if (count > kKeyBits) {
    for (int64_t a = 0; a < n; a++) {
      const int64_t r = rows[a];
      const bool leaf = pd[a] == -2;
      f.wide.push_back({point[r], leaf ? 0.0 : share[a], value[r], leaf ? 0 : child[a], pd[a]});
    }
    f.maxWide = std::max(f.maxWide, static_cast<int>(n));
    return true;
  }
  f.leaf.makeRoom(n);
  f.split.makeRoom(n);
  w[0] = 1.0;
  care[0] = need[0] = 0;
  int e = 0;
  for (int64_t a = 0; a < n; a++) {
    const int64_t r = rows[a];
    const int k = pd[a];
    if (k == -2) {
      f.leaf.push({w[a] * value[r], care[a], need[a]});
      continue;
    }
    const int c = child[a];
    if (k >= 0) {
      const uint64_t bit = uint64_t{1} << e++;
      care[c] = care[c + 1] = care[a] | bit;
      need[c] = need[a];
      need[c + 1] = need[a] | bit;
      w[c] = w[c + 1] = w[a];
      f.split.push({point[r], k});
    } else {
      care[c] = care[c + 1] = care[a];
      need[c] = need[c + 1] = need[a];
      w[c] = w[a] * share[a];
      w[c + 1] = w[a] * (1 - share[a]);
    }
  }
  return true;
}

// False when some tree is one the breadth-first renumbering cannot express;
// the caller then takes the plain path.
bool layOutForest(PdForest &f, int64_t firstTree, int64_t lastTree, const int *nodeInt,
                 const double *nodeReal, const int *treeStart, const int *treeEnd,
                 int rowStride, const int *pdVars, int nPdVars) {
  f.trees = lastTree >= firstTree ? lastTree - firstTree + 1 : 0;
  int64_t bound = 0, maxRoom = 1;
  for (int64_t t = 0; t < f.trees; t++) {
    const int64_t room = treeRoom(treeStart, treeEnd, firstTree + t, rowStride);
    bound += room;
    maxRoom = std::max(maxRoom, room);
  }
  f.leaf.makeRoom(std::min(bound, int64_t{rowStride} + f.trees));
  f.split.makeRoom(std::min(bound, int64_t{rowStride} + f.trees) / 2);
  TreeScratch ts(maxRoom);
  f.splitStart.push_back(0);
  f.leafStart.push_back(0);
  f.wideStart.push_back(0);
  for (int64_t t = 0; t < f.trees; t++) {
    const int64_t room = treeRoom(treeStart, treeEnd, firstTree + t, rowStride);
    if (!layOutTree(f, treeStart[firstTree + t], room, nodeInt, nodeReal, rowStride, pdVars,
                   nPdVars, ts))
      return false;
    f.splitStart.push_back(static_cast<int64_t>(f.split.size()));
    f.leafStart.push_back(static_cast<int64_t>(f.leaf.size()));
    f.wideStart.push_back(static_cast<int64_t>(f.wide.size()));
  }
  return true;
}

}  // namespace pd
}  // namespace fast
}  // namespace tork
