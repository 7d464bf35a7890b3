// The fast partial dependence: the plain weighted traversal's sums, grid
// points spread over threads. A leaf's weight is the product of the shares
// on its path, in path order, whatever the grid point; the grid point only
// decides, at the splits on chosen covariates, which leaves are reached. So
// each tree becomes its leaves' terms w*value in breadth-first order with
// the decisions that reach them, and grid points that decide alike share one
// sum. i is a grid point, t a table tree, a a node, e a chosen split.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "fast/predict/compact.h"
#include "fast/predict/predict_blocks.h"
#include "tork.h"
#include "predict/table_view.h"
#include "tree/split_rule.h"
#include "util/buffer.h"
#include "util/checks.h"
#include "util/entry.h"
#include "util/host.h"
#include "util/threads.h"

namespace {

using std::int64_t;
using std::uint64_t;

// Up to this many splits on chosen covariates, a tree's decisions fit a key.
constexpr int kKeyBits = 64;
// Sums remembered per tree and run of grid points.
constexpr int kCacheSize = 8;
// Up to this many chosen splits, the sums of all keys may be tabled.
constexpr int kTableBits = 4;
// Grid point·tree sums between two interrupt checks.
constexpr int64_t kChunkWork = int64_t{1} << 22;

struct Decision {
  double point;
  int index;  // position in the grid point
};

// Bit e of a key is 1 when chosen split e sends the grid point right; a leaf
// is reached when key & care == need.
struct LeafTerm {
  double term;
  uint64_t care, need;
};

// A node of a tree with more chosen splits than a key holds, walked as the
// plain traversal does; children at child and child + 1.
struct WideNode {
  double point, share, value;
  int child;
  int pdIndex;  // position in the grid point; -1 not chosen, -2 leaf
};

// A growing array whose appends do not check: room is made first, for a
// whole tree at a time.
template <class T>
struct Appender {
  tork::Buffer<T> items;
  int64_t count = 0, capacity = 0;
  void makeRoom(int64_t more) {
    if (count + more <= capacity) return;
    const int64_t grown = std::max(count + more, 2 * capacity);
    tork::Buffer<T> bigger(grown);
    if (count > 0) std::memcpy(bigger.get(), items.get(), count * sizeof(T));
    items = std::move(bigger);
    capacity = grown;
  }
  void push(const T &item) { items[count++] = item; }
  const T *data() const { return items; }
  int64_t size() const { return count; }
};

struct PdForest {
  int64_t trees = 0;
  std::vector<int64_t> splitStart, leafStart, wideStart;  // trees + 1 each
  Appender<Decision> split;
  Appender<LeafTerm> leaf;
  std::vector<WideNode> wide;
  int maxWide = 0;
};

// Scratch of one tree's nodes in breadth-first order.
struct TreeScratch {
  std::vector<int64_t> rows;
  std::vector<int> level, pd, child;
  std::vector<double> share, w;
  std::vector<uint64_t> care, need;
  explicit TreeScratch(int64_t room)
      : rows(room), level(room), pd(room), child(room), share(room), w(room), care(room),
        need(room) {}
};

// The common layout, the trainer's: the tree's rows from its root on are
// already breadth-first with the children of a node adjacent, so one pass
// in row order lays it out. False (nothing added) for any other layout, or
// when the chosen splits do not fit a key.
bool buildInRowOrder(PdForest &f, int64_t root, int64_t room, const int *nodeInt,
                     const double *nodeReal, int64_t R, const int *pdVars, int nPdVars,
                     TreeScratch &ts) {
  if (root < 0 || root + room > R) return false;
  const int *splitVar = nodeInt + TORK_INT_SPLIT_VAR * R + root,
            *left = nodeInt + TORK_INT_LEFT * R + root, *right = nodeInt + TORK_INT_RIGHT * R + root;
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
bool build(PdForest &f, int64_t firstTree, int64_t lastTree, const int *nodeInt,
           const double *nodeReal, const int *treeStart, const int *treeEnd, int rowStride,
           const int *pdVars, int nPdVars) {
  f.trees = lastTree >= firstTree ? lastTree - firstTree + 1 : 0;
  int64_t bound = 0, maxRoom = 1;
  for (int64_t t = 0; t < f.trees; t++) {
    const int64_t room = tork::fast::treeRoom(treeStart, treeEnd, firstTree + t, rowStride);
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
    const int64_t room = tork::fast::treeRoom(treeStart, treeEnd, firstTree + t, rowStride);
    if (!layOutTree(f, treeStart[firstTree + t], room, nodeInt, nodeReal, rowStride, pdVars,
                   nPdVars, ts))
      return false;
    f.splitStart.push_back(static_cast<int64_t>(f.split.size()));
    f.leafStart.push_back(static_cast<int64_t>(f.leaf.size()));
    f.wideStart.push_back(static_cast<int64_t>(f.wide.size()));
  }
  return true;
}

// The plain traversal's sum for a key: its reached leaves in breadth-first
// order, from 0.0. A sum that starts at +0.0 is never -0.0, so adding 0.0
// for a leaf not reached leaves it as it is: no branch to mispredict.
inline double keyedSum(const LeafTerm *leaf, int64_t leaves, uint64_t key) {
  double sum = 0.0;
  for (int64_t e = 0; e < leaves; e++)
    sum = sum + ((key & leaf[e].care) == leaf[e].need ? leaf[e].term : 0.0);
  return sum;
}

// The plain traversal over a first-in first-out list of (node, weight);
// the breadth-first numbering keeps the plain order of the leaves.
struct Work {
  int *node;
  double *weight;
};

double traverse(const WideNode *nd, const double *g, Work work) {
  int *node = work.node;
  double *weight = work.weight;
  node[0] = 0;
  weight[0] = 1.0;
  int64_t filled = 1;
  double sum = 0.0;
  for (int64_t next = 0; next < filled; next++) {
    const WideNode &a = nd[node[next]];
    const double w = weight[next];
    if (a.pdIndex == -2) {
      sum = sum + w * a.value;
    } else if (a.pdIndex >= 0) {
      node[filled] = a.child + !tork::goesLeft(a.point, g[a.pdIndex]);
      weight[filled++] = w;
    } else {
      node[filled] = a.child;
      weight[filled++] = w * a.share;
      node[filled] = a.child + 1;
      weight[filled++] = w * (1 - a.share);
    }
  }
  return sum;
}

// One chosen covariate and increasing grid values without NaN: each split
// sends the points up to some position left and the rest right, so the key
// changes at no more than count positions, found by bisection.
void addSortedRuns(const Decision *split, int64_t count, const LeafTerm *leaf, int64_t leaves,
                   const double *g, int64_t m, double *out) {
  struct Change {
    int64_t at;
    uint64_t bit;
  } change[kKeyBits];
  for (int64_t e = 0; e < count; e++) {
    const double point = split[e].point;
    // The first point the split sends right: !(point >= g), which a NaN
    // point does for all.
    const int64_t at = point >= point ? std::upper_bound(g, g + m, point) - g : 0;
    int64_t c = e;
    while (c > 0 && change[c - 1].at > at) {
      change[c] = change[c - 1];
      c--;
    }
    change[c] = {at, uint64_t{1} << e};
  }
  uint64_t key = 0;
  int64_t i = 0, c = 0;
  while (i < m) {
    while (c < count && change[c].at <= i) key |= change[c++].bit;
    const int64_t end = c < count ? std::min(m, change[c].at) : m;
    const double v = keyedSum(leaf, leaves, key);
    for (; i < end; i++) out[i] = out[i] + v;
  }
}

// Adds tree t's traversal to out[i] for the grid points g0..g1-1; keys has
// room for their decision keys.
void addTree(const PdForest &f, int64_t t, const double *grid, int nPdVars, bool sorted,
             int64_t g0, int64_t g1, Work work, uint64_t *keys, double *out) {
  if (f.wideStart[t + 1] > f.wideStart[t]) {
    const WideNode *nd = f.wide.data() + f.wideStart[t];
    for (int64_t i = g0; i < g1; i++) out[i] = out[i] + traverse(nd, grid + i * nPdVars, work);
    return;
  }
  const Decision *split = f.split.data() + f.splitStart[t];
  const int64_t count = f.splitStart[t + 1] - f.splitStart[t];
  const LeafTerm *leaf = f.leaf.data() + f.leafStart[t];
  const int64_t leaves = f.leafStart[t + 1] - f.leafStart[t];
  if (count == 0) {
    const double v = keyedSum(leaf, leaves, 0);
    for (int64_t i = g0; i < g1; i++) out[i] = out[i] + v;
    return;
  }
  const int64_t m = g1 - g0;
  if (sorted) {
    addSortedRuns(split, count, leaf, leaves, grid + g0, m, out + g0);
    return;
  }
  // Split by split over all points, in vector steps: a 1 bit where the
  // split sends the point right (NaN included).
  for (int64_t e = 0; e < count; e++) {
    const double point = split[e].point;
    const double *g = grid + g0 * nPdVars + split[e].index;
    const uint64_t bit = uint64_t{1} << e, keep = e == 0 ? 0 : ~uint64_t{0};
    if (nPdVars == 1) {
      TORK_OMP(simd)
      for (int64_t i = 0; i < m; i++)
        keys[i] = (keys[i] & keep) | (bit & (uint64_t{0} - !tork::goesLeft(point, g[i])));
    } else {
      for (int64_t i = 0; i < m; i++)
        keys[i] = (keys[i] & keep) | (bit & (uint64_t{0} - !tork::goesLeft(point, g[i * nPdVars])));
    }
  }
  // Few chosen splits and many points: the sums of every key, looked up.
  if (count <= kTableBits && (int64_t{1} << count) * 16 <= m) {
    double table[1 << kTableBits];
    for (uint64_t key = 0; key < (uint64_t{1} << count); key++)
      table[key] = keyedSum(leaf, leaves, key);
    for (int64_t i = 0; i < m; i++) out[g0 + i] = out[g0 + i] + table[keys[i]];
    return;
  }
  uint64_t seen[kCacheSize];
  double values[kCacheSize];
  int cached = 0, last = 0, victim = 0;
  for (int64_t i = 0; i < m; i++) {
    const uint64_t key = keys[i];
    if (cached == 0 || seen[last] != key) {
      int hit = -1;
      for (int c = 0; c < cached; c++)
        if (seen[c] == key) hit = c;
      if (hit < 0) {
        hit = cached < kCacheSize ? cached++ : victim++ % kCacheSize;
        seen[hit] = key;
        values[hit] = keyedSum(leaf, leaves, key);
      }
      last = hit;
    }
    out[g0 + i] = out[g0 + i] + values[last];
  }
}

// One chosen covariate and grid values in increasing order, none NaN.
bool increasingGrid(const double *grid, int64_t nGrid, int nPdVars) {
  if (nPdVars != 1) return false;
  for (int64_t i = 0; i < nGrid; i++)
    if (!(grid[i] == grid[i]) || (i > 0 && !(grid[i - 1] <= grid[i]))) return false;
  return true;
}

// On one thread each tree is laid out and added to every grid point in
// turn, while its leaves are still in the cache; the sums are the same.
// False when some tree is one the layout cannot express; an interrupt throws.
bool runOneThread(const double *grid, int64_t nGrid, int nPdVars, const int *pdVars,
                     int64_t fromTree, int64_t toTree, const int *nodeInt,
                     const double *nodeReal, const int *treeStart, const int *treeEnd,
                     int rowStride, double *out) {
  const int64_t first = fromTree - 1, trees = std::max<int64_t>(0, toTree - fromTree + 1);
  int64_t maxRoom = 1;
  for (int64_t t = 0; t < trees; t++)
    maxRoom = std::max(maxRoom, tork::fast::treeRoom(treeStart, treeEnd, first + t, rowStride));
  const bool sorted = increasingGrid(grid, nGrid, nPdVars);
  PdForest one;
  TreeScratch ts(maxRoom);
  one.trees = 1;
  one.leaf.makeRoom(maxRoom);
  one.split.makeRoom(maxRoom);
  const tork::Buffer<int> nodes(maxRoom);
  const tork::Buffer<double> weights(maxRoom);
  const tork::Buffer<uint64_t> keys(nGrid);
  const Work work{nodes, weights};
  const int64_t treesPerCheck = std::max<int64_t>(1, kChunkWork / std::max<int64_t>(1, nGrid));
  for (int64_t i = 0; i < nGrid; i++) out[i] = 0.0;
  for (int64_t t = 0; t < trees; t++) {
    if (t > 0 && t % treesPerCheck == 0 && tork::host::interruptPending())
      throw tork::Interrupted();
    one.leaf.count = 0;
    one.split.count = 0;
    one.wide.clear();
    const int64_t room = tork::fast::treeRoom(treeStart, treeEnd, first + t, rowStride);
    if (!layOutTree(one, treeStart[first + t], room, nodeInt, nodeReal, rowStride, pdVars,
                    nPdVars, ts))
      return false;
    one.splitStart = {0, static_cast<int64_t>(one.split.size())};
    one.leafStart = {0, static_cast<int64_t>(one.leaf.size())};
    one.wideStart = {0, static_cast<int64_t>(one.wide.size())};
    addTree(one, 0, grid, nPdVars, sorted, 0, nGrid, work, keys, out);
  }
  return true;
}

bool run(const double *grid, int64_t nGrid, int nPdVars, const int *pdVars, int64_t fromTree,
            int64_t toTree, const int *nodeInt, const double *nodeReal, const int *treeStart,
            const int *treeEnd, int rowStride, int threads, double *out) {
  const bool sorted = increasingGrid(grid, nGrid, nPdVars);
  PdForest f;
  // Each thread lays out and decides every tree for its own grid points,
  // so a grid point·tree is worth only a fraction of a walk to it.
  threads = tork::fast::threadsFor(nGrid * std::max<int64_t>(1, toTree - fromTree + 1) / 8,
                                   threads);
  if (threads == 1)
    return runOneThread(grid, nGrid, nPdVars, pdVars, fromTree, toTree, nodeInt, nodeReal,
                        treeStart, treeEnd, rowStride, out);
  // A tree's list holds each of its nodes at most once.
  int64_t stride = 1;
  const int64_t super =
      std::max<int64_t>(threads, kChunkWork / std::max<int64_t>(1, toTree - fromTree + 1));
  if (!build(f, fromTree - 1, toTree - 1, nodeInt, nodeReal, treeStart, treeEnd, rowStride,
             pdVars, nPdVars))
    return false;
  stride = std::max(1, f.maxWide);
  const tork::Buffer<int> nodes(stride * threads);
  const tork::Buffer<double> weights(stride * threads);
  // One run of at most per + 1 keys for each thread.
  const tork::Buffer<uint64_t> keys((std::min(nGrid, super) / threads + 2) * threads);
  for (int64_t s0 = 0; s0 < nGrid; s0 += super) {
    if (s0 > 0 && tork::host::interruptPending()) throw tork::Interrupted();
    const int64_t s1 = std::min(nGrid, s0 + super);
    // One contiguous run of grid points per thread, so neighbours share sums.
    const int64_t per = (s1 - s0 + threads - 1) / threads;
    TORK_OMP(parallel for num_threads(threads) schedule(static, 1) if(threads > 1))
    for (int c = 0; c < threads; c++) {
      const int64_t g0 = std::min(s1, s0 + c * per), g1 = std::min(s1, g0 + per);
      const Work work{nodes + tork::threadIndex() * stride,
                      weights + tork::threadIndex() * stride};
      uint64_t *k = keys + (per + 1) * c;
      for (int64_t i = g0; i < g1; i++) out[i] = 0.0;
      if (g0 < g1)
        for (int64_t t = 0; t < f.trees; t++)
          addTree(f, t, grid, nPdVars, sorted, g0, g1, work, k, out);
    }
  }
  return true;
}

}  // namespace

extern "C" {

void partialDependenceRFast(double *pdGrid, int *nGrid, int *nPdVars, void *ignored,
                            int *pdVars, int *fromTree, int *toTree, int *nodeInt,
                            double *nodeReal, int *treeStart, int *treeEnd, int *rowStride,
                            double *out, int *nThreads) {
  tork::EntryFrame frame("partialDependenceRFast");
  tork::ArgCheck &chk = frame.check;
  chk.atLeast("nGrid", *nGrid, 0);
  chk.atLeast("nPdVars", *nPdVars, 0);
  chk.atLeast("rowStride", *rowStride, 0);
  if (!chk.failed) chk.fitsInt("nGrid*nPdVars", static_cast<int64_t>(*nGrid) * *nPdVars);
  if (!chk.failed) chk.treeRange("fromTree", *fromTree, *toTree);
  chk.atLeast("nThreads", *nThreads, 1);
  frame.rejectBadArguments();

  frame.memoryFor("the tree layout");
  bool laidOut = true;
  frame.run([&] {
    laidOut = run(pdGrid, *nGrid, *nPdVars, pdVars, *fromTree, *toTree, nodeInt, nodeReal,
                  treeStart, treeEnd, *rowStride, tork::usableThreads(*nThreads), out);
  });
  if (!laidOut)
    partialDependenceR(pdGrid, nGrid, nPdVars, ignored, pdVars, fromTree, toTree, nodeInt,
                       nodeReal, treeStart, treeEnd, rowStride, out);
}

}  // extern "C"
