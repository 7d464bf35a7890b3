// The summing strategies of the threaded partial dependence. The sums are
// the plain traversal's, term by term in its order.
#include "fast/predict/pd_sums.h"

#include <algorithm>

#include "tree/split_rule.h"
#include "util/threads.h"

namespace tork {
namespace fast {
namespace pd {

namespace {

// Sums remembered per tree and run of grid points.
constexpr int kCacheSize = 8;
// Up to this many chosen splits, the sums of all keys may be tabled.
constexpr int kTableBits = 4;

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
      node[filled] = a.child + !goesLeft(a.point, g[a.pdIndex]);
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

}  // namespace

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
        keys[i] = (keys[i] & keep) | (bit & (uint64_t{0} - !goesLeft(point, g[i])));
    } else {
      for (int64_t i = 0; i < m; i++)
        keys[i] = (keys[i] & keep) | (bit & (uint64_t{0} - !goesLeft(point, g[i * nPdVars])));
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

bool increasingGrid(const double *grid, int64_t nGrid, int nPdVars) {
  if (nPdVars != 1) return false;
  for (int64_t i = 0; i < nGrid; i++)
    if (!(grid[i] == grid[i]) || (i > 0 && !(grid[i - 1] <= grid[i]))) return false;
  return true;
}

}  // namespace pd
}  // namespace fast
}  // namespace tork
