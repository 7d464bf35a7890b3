// The fast partial dependence: the plain weighted traversal over the compact
// layout, grid points spread over threads. A tree's traversal reads the grid
// point only through the comparisons at its splits on chosen covariates, so
// consecutive grid points that decide all of them alike share one traversal.
// i is a grid point, t a 0-based table tree, a a node of the tree.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "fast/compact.h"
#include "tork.h"
#include "util/alloc.h"
#include "util/checks.h"
#include "util/host.h"
#include "util/threads.h"

namespace {

using std::int64_t;
using tork::fast::CompactForest;
using tork::fast::CompactNode;

// Up to this many splits on chosen covariates, a tree's decisions fit one key.
constexpr int kKeyBits = 64;

// The splits on chosen covariates of each tree, for the decision keys.
struct Decisions {
  std::vector<int64_t> start;  // trees + 1
  std::vector<double> point;
  std::vector<int> index;      // position in the grid point
  std::vector<char> keyed;     // per tree: its decisions fit a key
};

Decisions decisions(const CompactForest &f) {
  Decisions d;
  d.start.push_back(0);
  for (int64_t t = 0; t < f.trees; t++) {
    int count = 0;
    for (int64_t a = f.offset[t]; a < f.offset[t + 1]; a++)
      if (f.pdIndex[a] >= 0) {
        d.point.push_back(f.nodes[a].point);
        d.index.push_back(f.pdIndex[a]);
        count++;
      }
    d.start.push_back(static_cast<int64_t>(d.point.size()));
    d.keyed.push_back(count <= kKeyBits);
  }
  return d;
}

inline std::uint64_t decisionKey(const Decisions &d, int64_t t, const double *g) {
  std::uint64_t key = 0;
  for (int64_t e = d.start[t]; e < d.start[t + 1]; e++)
    key = key << 1 | static_cast<std::uint64_t>(!(d.point[e] >= g[d.index[e]]));
  return key;
}

// The plain traversal in breadth-first order: the compact numbering is that
// order, so processing reached nodes by index adds the leaves in the plain
// order with the same weights.
double traverse(const CompactForest &f, int64_t t, const double *g, double *w, char *reached) {
  const int64_t off = f.offset[t];
  const int64_t n = f.offset[t + 1] - off;
  const CompactNode *nd = f.nodes.data() + off;
  const int *pd = f.pdIndex.data() + off;
  const double *share = f.share.data() + off;
  const double *value = f.value.data() + off;
  std::fill(reached, reached + n, 0);
  reached[0] = 1;
  w[0] = 1.0;
  double sum = 0.0;
  for (int64_t a = 0; a < n; a++) {
    if (!reached[a]) continue;
    const double wa = w[a];
    const int k = pd[a];
    if (k == -2) {
      sum = sum + wa * value[a];
      continue;
    }
    const int c = nd[a].child;
    if (k >= 0) {
      const int go = c + !(nd[a].point >= g[k]);
      reached[go] = 1;
      w[go] = wa;
    } else {
      reached[c] = 1;
      w[c] = wa * share[a];
      reached[c + 1] = 1;
      w[c + 1] = wa * (1 - share[a]);
    }
  }
  return sum;
}

enum class Outcome { done, plain, noMemory, interrupted };

// Grid-point traversals between two interrupt checks.
constexpr int64_t kChunkWork = int64_t{1} << 22;

Outcome run(const double *grid, int64_t nGrid, int nPdVars, const int *pdVars, int64_t fromTree,
            int64_t toTree, const int *nodeInt, const double *nodeReal, const int *treeStart,
            const int *treeEnd, int rowStride, int threads, double *out) {
  CompactForest f;
  Decisions d;
  double *w = nullptr;
  char *reached = nullptr;
  try {
    if (!tork::fast::buildCompact(f, fromTree - 1, toTree - 1, nodeInt, nodeReal, treeStart,
                                  treeEnd, rowStride, true, pdVars, nPdVars))
      return Outcome::plain;
    d = decisions(f);
    const int64_t room = std::max(1, f.maxNodes);
    w = tork::allocArray<double>(room * threads);
    reached = tork::allocArray<char>(room * threads);
  } catch (const std::bad_alloc &) {
    std::free(w);
    return Outcome::noMemory;
  }
  const int64_t room = std::max(1, f.maxNodes);
  const int64_t perPoint = std::max<int64_t>(1, static_cast<int64_t>(f.nodes.size()));
  const int64_t super = std::max<int64_t>(threads, kChunkWork / perPoint);
  bool interrupted = false;
  for (int64_t s0 = 0; s0 < nGrid; s0 += super) {
    if (s0 > 0 && tork::host::interruptPending()) {
      interrupted = true;
      break;
    }
    const int64_t s1 = std::min(nGrid, s0 + super);
    // One contiguous run of grid points per thread, so neighbours share keys.
    const int64_t per = (s1 - s0 + threads - 1) / threads;
    TORK_OMP(parallel for num_threads(threads) schedule(static, 1) if(threads > 1))
    for (int c = 0; c < threads; c++) {
      const int64_t g0 = s0 + c * per, g1 = std::min(s1, g0 + per);
      double *wc = w + tork::threadIndex() * room;
      char *rc = reached + tork::threadIndex() * room;
      for (int64_t i = g0; i < g1; i++) out[i] = 0.0;
      for (int64_t t = 0; t < f.trees; t++) {
        bool have = false;
        std::uint64_t lastKey = 0;
        double lastValue = 0.0;
        for (int64_t i = g0; i < g1; i++) {
          const double *g = grid + i * nPdVars;
          double value;
          if (d.keyed[t]) {
            const std::uint64_t key = decisionKey(d, t, g);
            if (!have || key != lastKey) {
              lastValue = traverse(f, t, g, wc, rc);
              lastKey = key;
              have = true;
            }
            value = lastValue;
          } else {
            value = traverse(f, t, g, wc, rc);
          }
          out[i] = out[i] + value;
        }
      }
    }
  }
  std::free(w);
  std::free(reached);
  return interrupted ? Outcome::interrupted : Outcome::done;
}

}  // namespace

extern "C" {

void partialDependenceRFast(double *pdGrid, int *nGrid, int *nPdVars, void *ignored,
                            int *pdVars, int *fromTree, int *toTree, int *nodeInt,
                            double *nodeReal, int *treeStart, int *treeEnd, int *rowStride,
                            double *out, int *nThreads) {
  const char *entry = "partialDependenceRFast";
  tork::ArgCheck chk(entry);
  chk.atLeast("nGrid", *nGrid, 0);
  chk.atLeast("nPdVars", *nPdVars, 0);
  chk.atLeast("rowStride", *rowStride, 0);
  if (!chk.failed) chk.fitsInt("nGrid*nPdVars", static_cast<int64_t>(*nGrid) * *nPdVars);
  if (!chk.failed) chk.treeRange("fromTree", *fromTree, *toTree);
  chk.atLeast("nThreads", *nThreads, 1);
  if (chk.failed) tork::host::fail("%s", chk.message);

  const Outcome got = run(pdGrid, *nGrid, *nPdVars, pdVars, *fromTree, *toTree, nodeInt,
                          nodeReal, treeStart, treeEnd, *rowStride,
                          tork::usableThreads(*nThreads), out);
  if (got == Outcome::noMemory)
    tork::host::fail("%s: not enough memory for the tree layout", entry);
  if (got == Outcome::interrupted) tork::host::fail("%s: interrupted by the user", entry);
  if (got == Outcome::plain)
    partialDependenceR(pdGrid, nGrid, nPdVars, ignored, pdVars, fromTree, toTree, nodeInt,
                       nodeReal, treeStart, treeEnd, rowStride, out);
}

}  // extern "C"
