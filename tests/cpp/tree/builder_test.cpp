// Tree builder: ids across levels, depth limits, markers, root
// values and sizes, child records, draw labels and the in-memory walk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "support/scripted_host.h"
#include "tork.h"
#include "tree/fixture.h"

using tork_test::Record;
using tork_test::ScriptedHost;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// Eight observations on one observed covariate x = 1..8, one draw each,
// working response x. The root box is [0.999, 8.001]; u = 0.5 halves a box.
struct Growing {
  Record r;
  std::vector<double> r0;
  explicit Growing(int maxDepth) : r(8, 1, 0, 1, maxDepth) {
    r.setColumn(0, {1, 2, 3, 4, 5, 6, 7, 8});
    r.rangesFromColumns();
    r.setResid({1, 2, 3, 4, 5, 6, 7, 8});
    r0.assign(r.d.resid, r.d.resid + 8);
    r.d.minChildSize = 1;
    r.d.maxTries = 1;
  }
  NodeRec *grow(const std::vector<double> &uniforms) {
    ScriptedHost::reset().scriptUniforms(uniforms);
    NodeRec *root = buildTree(&r.d);
    EXPECT_EQ(ScriptedHost::get().uniformsLeft(), 0u);
    return root;
  }
  // The bookkeeping rule: r = r0 minus the contribution of the leaf holding
  // each observation (one draw, so prob is 1 there).
  void expectResidMatchesLeaves(NodeRec *root) {
    for (int i = 0; i < 8; i++) {
      double x = r.cols[0][i];
      EXPECT_NEAR(r.d.resid[i], r0[i] - predictTree(&x, root), 1e-12) << i;
    }
  }
};

}  // namespace

TEST(TreeBuilder, IdsFollowCreationOrderAcrossLevels) {
  struct Case {
    const char *what;
    std::vector<double> uniforms;  // per node: sampleWOR's, then the points
    int nNodes;
    std::vector<int> parentIds;  // of pool slots 1 ..
    std::vector<int> labels;     // leaf id of each observation's draw
  } cases[] = {
      {"node 2 split before node 3: children 4, 5 then 6, 7",
       {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, 7, {1, 1, 2, 2, 3, 3}, {4, 4, 5, 5, 6, 6, 7, 7}},
      // Node 2's point falls below every x (left child empty) and its
      // redraw is discarded (maxTries 1).
      {"node 2 not split: node 3's children are 4, 5",
       {0.5, 0.5, 0.5, 0.0001, 0.5, 0.5, 0.5}, 5, {1, 1, 3, 3}, {2, 2, 2, 2, 4, 4, 5, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Growing g(3);
    NodeRec *root = g.grow(c.uniforms);
    ASSERT_EQ(root, g.r.node(0));
    EXPECT_EQ(g.r.d.nNodes, c.nNodes);
    EXPECT_EQ(root->id, 1);
    EXPECT_EQ(root->parentId, 0);
    for (int k = 1; k < c.nNodes; k++) {
      EXPECT_EQ(g.r.node(k)->id, k + 1);
      EXPECT_EQ(g.r.node(k)->parentId, c.parentIds[k - 1]);
    }
    EXPECT_EQ(root->left, g.r.node(1));
    EXPECT_EQ(root->right, g.r.node(2));
    std::vector<int> labels(g.r.d.mcNode, g.r.d.mcNode + 8);
    EXPECT_EQ(labels, c.labels);
    // Every leaf's prob is the share of the observation's draws it holds.
    for (int k = 0; k < c.nNodes; k++) {
      const NodeRec *n = g.r.node(k);
      if (n->splitVar >= 0) continue;
      for (int i = 0; i < 8; i++) EXPECT_EQ(n->prob[i], labels[i] == n->id ? 1.0 : 0.0);
    }
    g.expectResidMatchesLeaves(root);
  }
}

TEST(TreeBuilder, AllocationFailureReleasesTheWorkList) {
  // A negative covariate count makes sampleWOR's list allocation throw at
  // the root's search; the sanitizer run checks that the queued cell goes.
  Growing g(3);
  g.r.d.nCov = -1;
  ScriptedHost::reset();
  EXPECT_THROW(buildTree(&g.r.d), std::bad_alloc);
  g.r.d.nCov = 1;
}

TEST(TreeBuilder, DepthLimits) {
  // The root is always searched; its children (depth 2) are queued only
  // below maxDepth, so only the root's two uniforms are drawn.
  for (int maxDepth : {1, 2}) {
    SCOPED_TRACE(maxDepth);
    Growing g(maxDepth);
    NodeRec *root = g.grow({0.5, 0.5});
    EXPECT_EQ(g.r.d.nNodes, 3);
    EXPECT_EQ(root->left->depth, 2);
    EXPECT_EQ(root->right->splitVar, -99);
    g.expectResidMatchesLeaves(root);
  }
}

TEST(TreeBuilder, QueueingRule) {
  struct Case {
    const char *what;
    int depth;
    double size, minSplitSize;
    bool queued;
  } cases[] = {
      {"size equal to minSplitSize is queued", 2, 2.0, 2.0, true},
      {"size below minSplitSize", 2, 1.9, 2.0, false},
      {"depth equal to maxDepth", 3, 5.0, 0.0, false},
      {"size not a number", 1, NaN, 0.0, false},
  };
  for (const Case &c : cases) {
    Record r(2, 1, 0, 1, 3);
    r.d.minSplitSize = c.minSplitSize;
    NodeRec *child = r.node(1);
    child->depth = c.depth;
    child->size = c.size;
    NodeQueueCell tail = {r.node(0), nullptr};
    NodeQueueCell *got = addToUnsplit(&tail, child, &r.d);
    if (c.queued) {
      ASSERT_NE(got, &tail) << c.what;
      EXPECT_EQ(tail.next, got) << c.what;
      EXPECT_EQ(got->node, child) << c.what;
      EXPECT_EQ(got->next, nullptr) << c.what;
      std::free(got);
    } else {
      EXPECT_EQ(got, &tail) << c.what;
      EXPECT_EQ(tail.next, nullptr) << c.what;
    }
  }
}

TEST(TreeBuilder, UnsplitGrownRootMarkers) {
  Growing g(3);
  g.r.setWeights({1, 2, 1, 2, 1, 2, 1, 2});
  g.r.d.lambda = 1.0;
  g.r.d.nTryCov = 0;
  NodeRec *root = g.r.node(0);
  // Leftovers of an earlier tree in the reused slot and labels.
  root->splitPoint = 3.3, root->gain = 4.4, root->splitVar = 0;
  root->left = root->right = g.r.node(1);
  for (int t = 0; t < 8; t++) g.r.d.mcNode[t] = 9;
  g.grow({});
  EXPECT_EQ(g.r.d.nNodes, 1);
  EXPECT_EQ(root->splitVar, -70);
  EXPECT_EQ(root->splitPoint, -99.0);
  EXPECT_EQ(root->gain, -99.0);
  EXPECT_EQ(root->parentId, 0);
  EXPECT_EQ(root->depth, 1);
  EXPECT_EQ(root->left, nullptr);
  EXPECT_EQ(root->right, nullptr);
  EXPECT_EQ(root->size, 12.0);  // method 1: the sum of the weights
  EXPECT_EQ(root->value, meanW(g.r0.data(), 8, g.r.w.data(), 1.0));
  for (int t = 0; t < 8; t++) EXPECT_EQ(g.r.d.mcNode[t], 1);
  for (int i = 0; i < 8; i++) EXPECT_NEAR(g.r.d.resid[i], g.r0[i] - root->value, 1e-12);
}

TEST(TreeBuilder, ConstantFirstTree) {
  Record r(4, 1, 0, 1);
  r.setY({1, -2, 4, 0.5});
  r.setWeights({1, 2, 0.5, 3});
  r.setResid({7, 7, 7, 7});
  NodeRec *root = r.node(0);
  root->left = root->right = r.node(1);
  ScriptedHost &host = ScriptedHost::reset();
  ASSERT_EQ(buildFirstTree(&r.d), root);
  EXPECT_EQ(host.events, "");
  EXPECT_EQ(r.d.nNodes, 1);
  EXPECT_EQ(r.d.firstTree, 0);
  EXPECT_EQ(root->splitVar, -99);
  EXPECT_EQ(root->parentId, -99);
  EXPECT_EQ(root->splitPoint, -99.0);
  EXPECT_EQ(root->left, nullptr);
  EXPECT_EQ(root->right, nullptr);
  EXPECT_EQ(root->size, 4.0);  // nObs, whatever the weights
  const double sw = 6.5, value = (1 - 4 + 2 + 1.5) / sw;
  EXPECT_DOUBLE_EQ(root->value, value);
  EXPECT_NEAR(root->gain, sw * value * value, 1e-12);
  EXPECT_DOUBLE_EQ(root->rss, 1 + 8 + 8 + 0.75);
  EXPECT_EQ(r.d.resid[0], 7.0);
}

TEST(TreeBuilder, RootValueAndSizeByMethod) {
  // Weights (1, 2, 3), r (1, 2, 4), lambda 0.5, fit 0.5 (c = 0.2501).
  const double c = 0.2501;
  struct Case {
    int method;
    double size, value;
  } cases[] = {
      {1, 6.0, 17.0 / 6.5},
      {2, 3.0, (17.0 / c) / (6.0 / (c * c) + 0.5)},
      {3, 3.0, 42.0},  // no defined loss: the value is left alone
  };
  for (const Case &k : cases) {
    Record r(3, 2, 0, 1);
    r.setWeights({1, 2, 3});
    r.setResid({1, 2, 4});
    for (int i = 0; i < 3; i++) r.d.fit[i] = 0.5;
    r.d.xMin[1] = -1, r.d.xMax[1] = 2;
    r.d.lambda = 0.5;
    r.d.method = k.method;
    NodeRec *root = r.node(0);
    root->value = 42.0;
    InitiRootNode(root, &r.d);
    EXPECT_EQ(root->size, k.size) << k.method;
    EXPECT_NEAR(root->value, k.value, 1e-12 * std::fabs(k.value)) << k.method;
    EXPECT_EQ(root->lower[1], -1 - 0.001);
    EXPECT_EQ(root->upper[1], 2 + 0.001);
    EXPECT_EQ(root->prob[2], 1.0);
  }
}

TEST(TreeBuilder, ChildRecords) {
  Record r(2, 2, 0, 1);
  NodeRec *parent = r.node(0), *left = r.node(1), *right = r.node(2);
  parent->id = 1, parent->depth = 1;
  for (int j = 0; j < 2; j++) parent->lower[j] = 0, parent->upper[j] = 10;
  left->left = right->right = parent;  // leftovers to be cleared
  double lp[] = {1.0, 0.25}, rp[] = {0.0, 0.75};
  SplitRec split = {3.5, 1, 4.0, lp, rp, -1.0, 2.0, 1.25, 0.75};
  writeLeftChild(left, parent, &split, &r.d);
  writeRightChild(right, parent, &split, &r.d);
  EXPECT_EQ(parent->splitVar, 1);
  EXPECT_EQ(parent->splitPoint, 4.0);
  EXPECT_EQ(parent->gain, 3.5);
  EXPECT_EQ(parent->left, left);
  EXPECT_EQ(parent->right, right);
  struct Expect {
    NodeRec *child;
    double value, size, prob1, lower1, upper1;
  } expects[] = {{left, -1.0, 1.25, 0.25, 0, 4}, {right, 2.0, 0.75, 0.75, 4, 10}};
  for (const Expect &e : expects) {
    EXPECT_EQ(e.child->parent, parent);
    EXPECT_EQ(e.child->left, nullptr);
    EXPECT_EQ(e.child->right, nullptr);
    EXPECT_EQ(e.child->depth, 2);
    EXPECT_EQ(e.child->parentId, 1);
    EXPECT_EQ(e.child->splitVar, -99);
    EXPECT_EQ(e.child->splitPoint, -99.0);
    EXPECT_EQ(e.child->gain, -99.0);
    EXPECT_EQ(e.child->value, e.value);
    EXPECT_EQ(e.child->size, e.size);
    EXPECT_EQ(e.child->prob[1], e.prob1);
    EXPECT_EQ(e.child->lower[0], 0.0);
    EXPECT_EQ(e.child->upper[0], 10.0);
    EXPECT_EQ(e.child->lower[1], e.lower1);
    EXPECT_EQ(e.child->upper[1], e.upper1);
  }
}

TEST(TreeBuilder, RelabellingTieRule) {
  // Node 1 splits into 2 and 3 at 0.5. Observation 2's draws are in
  // another node and keep their label 5.
  struct Case {
    const char *what;
    int var;
    std::vector<int> labels;
  } cases[] = {
      {"draws: equal goes left, NaN right", 0, {2, 3, 2, 3, 5, 5}},
      {"observed column: all draws of an observation move together", 1, {2, 2, 3, 3, 5, 5}},
  };
  for (const Case &c : cases) {
    Record r(3, 2, 1, 2);
    const double draws[3][2] = {{0.5, NaN}, {0.2, 0.9}, {0.1, 0.1}};
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 2; j++) r.draw(i, j, 0) = draws[i][j];
    r.setColumn(1, {0.5, NaN, 0.1});
    r.label(2, 0) = r.label(2, 1) = 5;
    NodeRec *node = r.node(0);
    node->id = 1;
    node->left = r.node(1);
    node->right = r.node(2);
    node->left->id = 2;
    node->right->id = 3;
    SplitRec split = {};
    split.var = c.var;
    split.point = 0.5;
    updateNodeMC(node, &split, &r.d);
    EXPECT_EQ(std::vector<int>(r.d.mcNode, r.d.mcNode + 6), c.labels) << c.what;
  }
}

TEST(TreeBuilder, PredictTreeTieAndNaN) {
  // Root: x1 <= 1 -> leaf 10; else x0 <= -2 -> leaf 20, else leaf 30.
  Record r(1, 2, 0, 1);
  NodeRec *root = r.node(0), *a = r.node(1), *b = r.node(2), *b1 = r.node(3), *b2 = r.node(4);
  root->splitVar = 1, root->splitPoint = 1.0, root->left = a, root->right = b;
  b->splitVar = 0, b->splitPoint = -2.0, b->left = b1, b->right = b2;
  a->splitVar = b1->splitVar = b2->splitVar = -99;
  a->value = 10, b1->value = 20, b2->value = 30;
  struct Case {
    double x0, x1, expected;
  } cases[] = {{0, 1.0, 10}, {0, NaN, 30}, {-2, 2, 20}, {NaN, 5, 30}, {-3, 0.5, 10}};
  for (const Case &c : cases) {
    double x[] = {c.x0, c.x1};
    EXPECT_EQ(predictTree(x, root), c.expected) << c.x0 << ", " << c.x1;
  }
  root->splitVar = -70;
  root->value = 1.5;
  double x[] = {0, 0};
  EXPECT_EQ(predictTree(x, root), 1.5);
}
