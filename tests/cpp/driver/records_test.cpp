// Records: pool sizes, the release walks and split copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "support/scripted_host.h"
#include "tork.h"

namespace {

// The record starts zeroed, so every pointer a test does not set is null when a release function
// meets it.
DatAndOpt smallRecord(int maxDepth) {
  DatAndOpt d = {};
  d.nObs = 4;
  d.nCov = 3;
  d.nErrCov = 2;
  d.nComp = 2;
  d.nMC = 3;
  d.maxDepth = maxDepth;
  return d;
}

NodeRec *node(DatAndOpt *d, int id, int splitVar) {
  NodeRec *n = mallocNode(d);
  n->id = id;
  n->splitVar = splitVar;
  // Garbage links on a leaf must never be followed.
  n->left = reinterpret_cast<NodeRec *>(0x1);
  n->right = reinterpret_cast<NodeRec *>(0x1);
  return n;
}

}  // namespace

TEST(Records, PoolSizeFollowsDepth) {
  // The pool has 2^(depth + 1) - 1 slots: depth 2 gives 7, depth 3 gives 15.
  for (auto [depth, slots] : std::vector<std::pair<int, int>>{{2, 7}, {3, 15}, {1, 3}}) {
    DatAndOpt d = smallRecord(depth);
    divAllocDandO(&d);
    for (int k = 0; k < slots; k++) ASSERT_NE(d.nodePool[k], nullptr) << depth;
    // The sanitizer run catches a pool freed with the wrong count.
    divFreeDandO(&d);
  }
}

TEST(Records, FreeTreeFollowsOnlySplitNodes) {
  DatAndOpt d = smallRecord(3);
  for (int marker : {-70, -99}) {
    NodeRec *root = node(&d, 1, marker);
    freeTree(root);  // must not touch the 0x1 links
  }
  // Covariate 0 is a valid split variable, so the root must count as split although its marker is
  // zero; only negative markers end the walk.
  NodeRec *root = node(&d, 1, 0);
  NodeRec *l = node(&d, 2, 1), *r = node(&d, 3, -99);
  NodeRec *ll = node(&d, 4, -99), *lr = node(&d, 5, -99);
  root->left = l;
  root->right = r;
  l->left = ll;
  l->right = lr;
  freeTree(root);
}

TEST(Records, FreeForestWithCountZeroReadsNothing) {
  // The address is unreadable, so looking at even the first cell would crash.
  freeForest(reinterpret_cast<ForestCell *>(0x1), 0);
  DatAndOpt d = smallRecord(2);
  ForestCell *cell = static_cast<ForestCell *>(std::malloc(sizeof(ForestCell)));
  cell->next = nullptr;
  // Cell and tree pass to freeForest, and the test releases neither itself.
  cell->root = node(&d, 1, -99);
  cell->nodeCount = 1;
  freeForest(cell, 1);
}

TEST(Records, FullRecordAllocAndRelease) {
  std::vector<double> y = {1, 2, 3, 4}, w = {1, 1, 1, 1};
  for (bool withForest : {false, true}) {
    DatAndOpt d = smallRecord(2);
    // y and w point into the test's vectors, so neither release route may free them; resid, fit,
    // inBag and the arrays below are handed over to the record.
    d.y = y.data();
    d.w = w.data();
    d.resid = static_cast<double *>(std::malloc(4 * sizeof(double)));
    d.fit = static_cast<double *>(std::malloc(4 * sizeof(double)));
    d.inBag = static_cast<int *>(std::malloc(4 * sizeof(int)));
    // The three column pointers are never set, so a release may free this array but must not
    // follow its entries.
    d.xCol = static_cast<double **>(std::malloc(3 * sizeof(double *)));
    d.xMin = repD(3, 1.0);
    d.xMax = repD(3, 1.0);
    divAllocDandO(&d);
    divAllocPred(&d);
    AllocSampleData(&d);
    if (withForest) {
      d.nTrees = 1;
      d.forest = static_cast<ForestCell *>(std::malloc(sizeof(ForestCell)));
      d.forest->root = node(&d, 1, -99);
      d.forest->nodeCount = 1;
      divFreePred(&d);
      freeDatAndOpt(&d);
    } else {
      freeDatAndOpt2(&d);
    }
    EXPECT_EQ(y, (std::vector<double>{1, 2, 3, 4}));
  }
}

TEST(Records, ReleaseOfAPartlyAllocatedRecord) {
  // A record whose allocation stopped early still releases cleanly.
  DatAndOpt d = smallRecord(2);
  d.resid = static_cast<double *>(std::malloc(4 * sizeof(double)));
  AllocSampleData(&d);
  std::free(d.mcX[5]);
  // Without the null the release would free the same block twice. The slots after it are still
  // allocated, so the walk has to pass over the gap and go on.
  d.mcX[5] = nullptr;
  freeDatAndOpt2(&d);
}
