// The threaded partial dependence: the plain weighted traversal's sums,
// grid points spread over threads. Trees are laid out (pd_layout) so that
// grid points that decide alike share one sum (pd_sums). i is a grid point,
// t a table tree.
#include <algorithm>
#include <cstdint>

#include "fast/predict/compact.h"
#include "fast/predict/pd_layout.h"
#include "fast/predict/pd_sums.h"
#include "predict/predict_args.h"
#include "tork.h"
#include "util/buffer.h"
#include "util/checks.h"
#include "util/entry.h"
#include "util/host.h"
#include "util/threads.h"

namespace {

using std::int64_t;
using std::uint64_t;
using namespace tork::fast::pd;

// Grid point·tree sums between two interrupt checks.
constexpr int64_t kChunkWork = int64_t{1} << 22;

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
  threads = tork::threadsFor(nGrid * std::max<int64_t>(1, toTree - fromTree + 1) / 8,
                                   threads);
  if (threads == 1)
    return runOneThread(grid, nGrid, nPdVars, pdVars, fromTree, toTree, nodeInt, nodeReal,
                        treeStart, treeEnd, rowStride, out);
  // A tree's list holds each of its nodes at most once.
  int64_t stride = 1;
  const int64_t super =
      std::max<int64_t>(threads, kChunkWork / std::max<int64_t>(1, toTree - fromTree + 1));
  if (!layOutForest(f, fromTree - 1, toTree - 1, nodeInt, nodeReal, treeStart, treeEnd, rowStride,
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
  tork::checkPartialDependenceArgs(frame.check, *nGrid, *nPdVars, *fromTree, *toTree, *rowStride);
  frame.check.atLeast("nThreads", *nThreads, 1);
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
