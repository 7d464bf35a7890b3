// Flat tree table: rows, absolute child rows, packing of a forest, the
// bounded writer and the per-node dump.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/scripted_host.h"
#include "tork.h"

namespace {

// A node as the table sees it; children by index into the tree's node list.
struct NodeDef {
  // Roots carry parent 0, except in the constant tree, which has -99 there. A splitVar of 0 or
  // more names the covariate split on, so covariate 0 is a real split; the leaves and unsplit
  // roots below hold negative codes instead.
  int id, parentId, splitVar;
  double splitPoint, value, gain, size;
  // Indices count from 0 while ids count from 1, so in the trees below a child at index 1 has id
  // 2. The default of -1 lets leaf entries omit both.
  int left = -1, right = -1;
};

// Owns the nodes of a hand-made tree. Leaves keep garbage links unless
// asked otherwise: the table writer must decide by splitVar alone.
struct Tree {
  // Sized once in the constructor and not grown afterwards, because the links point into this
  // vector. A copied Tree would still link into the nodes of its source, so hand out root() from
  // the object that was built.
  std::vector<NodeRec> nodes;
  Tree(const std::vector<NodeDef> &defs, bool clearLeafLinks = false)
      : nodes(defs.size()) {
    for (std::size_t k = 0; k < defs.size(); k++) {
      const NodeDef &s = defs[k];
      NodeRec &n = nodes[k];
      n = NodeRec{};
      n.id = s.id;
      n.parentId = s.parentId;
      n.splitVar = s.splitVar;
      n.splitPoint = s.splitPoint;
      n.value = s.value;
      n.gain = s.gain;
      n.size = s.size;
      // The address is not null, so a writer that tests the link instead of splitVar would follow
      // it and fault rather than pass by luck.
      NodeRec *garbage = clearLeafLinks ? nullptr : reinterpret_cast<NodeRec *>(0x8);
      n.left = s.left >= 0 ? &nodes[s.left] : garbage;
      n.right = s.right >= 0 ? &nodes[s.right] : garbage;
    }
  }
  NodeRec *root() { return &nodes[0]; }
  int count() const { return static_cast<int>(nodes.size()); }
};

// Constant tree and unsplit root differ in their splitVar code, -99 against -70, and both must
// come out with -99 as child rows. The code itself has to survive in the splitVar column.
const std::vector<NodeDef> kConstant = {{1, -99, -99, -99.0, 2.5, 6.25, 4.0}};
const std::vector<NodeDef> kUnsplitRoot = {{1, 0, -70, -99.0, 0.75, -99.0, 4.0}};
// Nodes are listed breadth first in each of these trees. The tests rely on it: entry k is expected
// in the k-th row written.
const std::vector<NodeDef> kThree = {
    {1, 0, 2, 0.5, 0.1, 3.0, 4.0, 1, 2},
    {2, 1, -99, -99.0, -1.0, -99.0, 1.5},
    {3, 1, -99, -99.0, 1.0, -99.0, 2.5},
};
// Root split; its left child split, its right child a leaf.
const std::vector<NodeDef> kFive = {
    {1, 0, 0, 0.5, 0.1, 3.0, 4.0, 1, 2},
    {2, 1, 1, 0.25, -1.0, 1.0, 1.5, 3, 4},
    {3, 1, -99, -99.0, 1.0, -99.0, 2.5},
    {4, 2, -99, -99.0, -2.0, -99.0, 0.5},
    {5, 2, -99, -99.0, -0.5, -99.0, 1.0},
};
// Full tree of depth 3.
const std::vector<NodeDef> kSeven = {
    {1, 0, 0, 0.5, 0.0, 3.0, 8.0, 1, 2},
    {2, 1, 1, 0.2, -1.0, 1.0, 4.0, 3, 4},
    {3, 1, 2, 0.8, 1.0, 2.0, 4.0, 5, 6},
    {4, 2, -99, -99.0, -2.0, -99.0, 2.0},
    {5, 2, -99, -99.0, -0.5, -99.0, 2.0},
    {6, 3, -99, -99.0, 0.5, -99.0, 2.0},
    {7, 3, -99, -99.0, 2.0, -99.0, 2.0},
};

// Neither sentinel occurs in a tree above or as an expected row, so a cell that still holds it was
// not written. Both are exactly representable, which makes the comparison with == reliable.
constexpr int kIntUnset = -12345;
constexpr double kRealUnset = -12345.5;

// Columns lie one after another, five of integers and four of reals, and cell (col, row) sits at
// col * stride + row. With stride 20, column 2 of row 11 is element 51.
struct Table {
  int stride;
  std::vector<int> nodeInt;
  std::vector<double> nodeReal;
  explicit Table(int rowStride)
      : stride(rowStride), nodeInt(5 * rowStride, kIntUnset),
        nodeReal(4 * rowStride, kRealUnset) {}
  int i(int col, int row) const { return nodeInt[col * stride + row]; }
  double r(int col, int row) const { return nodeReal[col * stride + row]; }
  // One written cell out of nine is enough to return false, so a row that was partly filled counts
  // as touched.
  bool rowUnset(int row) const {
    for (int c = 0; c < 5; c++)
      if (i(c, row) != kIntUnset) return false;
    for (int c = 0; c < 4; c++)
      if (r(c, row) != kRealUnset) return false;
    return true;
  }
};

}  // namespace

TEST(TreeTable, RowsOfOneTree) {
  struct Case {
    const char *what;
    const std::vector<NodeDef> *tree;
    // Expected leftRow and rightRow per breadth-first row, absolute.
    std::vector<std::pair<int, int>> children;
  } cases[] = {
      {"constant tree", &kConstant, {{-99, -99}}},
      {"unsplit grown root", &kUnsplitRoot, {{-99, -99}}},
      {"three nodes", &kThree, {{11, 12}, {-99, -99}, {-99, -99}}},
      {"five nodes, left child split", &kFive,
       {{11, 12}, {13, 14}, {-99, -99}, {-99, -99}, {-99, -99}}},
      {"seven nodes", &kSeven,
       {{11, 12}, {13, 14}, {15, 16}, {-99, -99}, {-99, -99}, {-99, -99}, {-99, -99}}},
  };
  // A start other than 0 tells absolute child rows from relative ones: the root in row 10 must
  // point to 11 and 12, not to 1 and 2.
  const int start = 10;
  for (const Case &c : cases) {
    Tree tree(*c.tree);
    Table table(20);
    // First and last row are both inclusive: three nodes from row 10 give 10 and 12. The stride of
    // 20 exceeds the node count, so mixing up the two would misplace every column after the first.
    treeToVectors(tree.root(), start, start + tree.count() - 1, table.nodeInt.data(),
                  table.nodeReal.data(), nullptr, table.stride, tree.count());
    for (int k = 0; k < tree.count(); k++) {
      const NodeDef &s = (*c.tree)[k];
      const int row = start + k;
      EXPECT_EQ(table.i(0, row), s.id) << c.what << " row " << row;
      EXPECT_EQ(table.i(1, row), s.parentId) << c.what << " row " << row;
      EXPECT_EQ(table.i(2, row), c.children[k].first) << c.what << " row " << row;
      EXPECT_EQ(table.i(3, row), c.children[k].second) << c.what << " row " << row;
      EXPECT_EQ(table.i(4, row), s.splitVar) << c.what << " row " << row;
      EXPECT_EQ(table.r(0, row), s.splitPoint) << c.what << " row " << row;
      EXPECT_EQ(table.r(1, row), s.value) << c.what << " row " << row;
      EXPECT_EQ(table.r(2, row), s.gain) << c.what << " row " << row;
      EXPECT_EQ(table.r(3, row), s.size) << c.what << " row " << row;
    }
    // Catches stray writes on both sides of the block, for three nodes rows 0 to 9 and 13 to 19.
    for (int row = 0; row < table.stride; row++) {
      const bool inside = row >= start && row < start + tree.count();
      EXPECT_TRUE(inside || table.rowUnset(row)) << c.what << " wrote row " << row;
    }
  }
}

TEST(TreeTable, WriterStaysInsideTheGivenCount) {
  // A count smaller than the tree: only the first rows are written, the
  // rest of the table (including the tree's later rows) is untouched, and
  // the waiting cells are released (the sanitizer run checks the leak).
  for (int count : {-1, 0, 1, 2, 3, 4}) {
    // In the full tree a short count stops while children are still waiting. With count 2, rows 10
    // and 11 are written, although node 3 and both children of node 2 have been reached through
    // their parents.
    Tree tree(kSeven);
    Table table(20);
    treeToVectors(tree.root(), 10, 10 + count - 1, table.nodeInt.data(),
                  table.nodeReal.data(), nullptr, table.stride, count);
    for (int row = 0; row < table.stride; row++) {
      const bool inside = row >= 10 && row < 10 + count;
      // For counts -1 and 0 no row is inside, so the whole table must keep its sentinels.
      EXPECT_EQ(table.rowUnset(row), !inside) << "count " << count << " row " << row;
    }
  }
}

TEST(TreeTable, ForestIsPackedWithTotalAsStride) {
  Tree t1(kConstant), t3(kThree), t5(kFive);
  ForestCell cells[3];
  Tree *trees[3] = {&t1, &t3, &t5};
  for (int t = 0; t < 3; t++) {
    // The last cell's next is garbage on purpose: the walk has to end after nTrees cells, not at a
    // null link.
    cells[t].next = t < 2 ? &cells[t + 1] : reinterpret_cast<ForestCell *>(0x8);
    cells[t].root = trees[t]->root();
    cells[t].nodeCount = trees[t]->count();
  }
  DatAndOpt d = {};
  d.forest = &cells[0];
  d.nTrees = 3;
  // The stride equals the total of 1 + 3 + 5 nodes, which leaves no slack between columns.
  Table table(9);
  std::vector<int> start(3, kIntUnset), end(3, kIntUnset);
  int total = kIntUnset;
  ensembleToMatrix(&d, table.nodeInt.data(), table.nodeReal.data(), start.data(),
                   end.data(), &total);
  EXPECT_EQ(total, 9);
  EXPECT_EQ(start, (std::vector<int>{0, 1, 4}));
  EXPECT_EQ(end, (std::vector<int>{0, 3, 8}));
  // Every row written with the packed stride: ids restart per tree and the
  // child rows are absolute.
  EXPECT_EQ(std::vector<int>(table.nodeInt.begin(), table.nodeInt.begin() + 9),
            (std::vector<int>{1, 1, 2, 3, 1, 2, 3, 4, 5}));
  // The second tree starts at row 1, so its root's children are rows 2 and 3. In the third tree,
  // starting at row 4, the left child in row 5 is split and points to rows 7 and 8.
  EXPECT_EQ(table.i(2, 1), 2);
  EXPECT_EQ(table.i(3, 1), 3);
  EXPECT_EQ(table.i(2, 5), 7);
  EXPECT_EQ(table.i(3, 5), 8);
  // Row 8 is the last node of the last tree, and its size is the final element of the real table.
  EXPECT_EQ(table.r(3, 8), 1.0);
}

TEST(TreeTable, EmptyForestWritesOnlyTheTotal) {
  DatAndOpt d = {};
  d.forest = reinterpret_cast<ForestCell *>(0x8);  // must not be read
  d.nTrees = 0;
  int nodeInt = kIntUnset, start = kIntUnset, end = kIntUnset, total = kIntUnset;
  double nodeReal = kRealUnset;
  ensembleToMatrix(&d, &nodeInt, &nodeReal, &start, &end, &total);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(nodeInt, kIntUnset);
  EXPECT_EQ(nodeReal, kRealUnset);
  EXPECT_EQ(start, kIntUnset);
  EXPECT_EQ(end, kIntUnset);
}

TEST(TreeDump, NodeToArrayOfAnUnsplitRoot) {
  NodeRec node = {};
  double lower[2] = {-1.5, 0.25}, upper[2] = {3.5, 9.0};
  node.id = 1;
  node.parentId = 0;
  node.depth = 1;
  node.splitVar = -70;
  node.splitPoint = -99.0;
  node.gain = -99.0;
  node.value = 0.625;
  node.size = 12.0;
  node.lower = lower;
  node.upper = upper;
  DatAndOpt d = {};
  d.nCov = 2;
  std::vector<double> row(8), lo(2), hi(2);
  nodeToArray(&node, row.data(), lo.data(), hi.data(), &d);
  // The dump puts gain before value, the reverse of NodeDef, and depth third.
  EXPECT_EQ(row, (std::vector<double>{1.0, 0.0, 1.0, -70.0, -99.0, -99.0, 0.625, 12.0}));
  EXPECT_EQ(lo, (std::vector<double>{-1.5, 0.25}));
  EXPECT_EQ(hi, (std::vector<double>{3.5, 9.0}));
}

TEST(TreeDump, TreeToMatrixFollowsLinksBreadthFirst) {
  // Leaf links are null here, unlike in the table tests, because the dump walks the links
  // themselves.
  Tree tree(kFive, /*clearLeafLinks=*/true);
  const int nCov = 2;
  std::vector<std::vector<double>> boxes(tree.count(), std::vector<double>(nCov));
  for (int k = 0; k < tree.count(); k++) {
    // Each box holds one lower and one upper bound, k and 10 + k, so a bound copied from the wrong
    // node shows up at once.
    boxes[k] = {static_cast<double>(k), 10.0 + k};
    tree.nodes[k].lower = &boxes[k][0];
    tree.nodes[k].upper = &boxes[k][1];  // only nCov = 1 is read below
    tree.nodes[k].depth = k == 0 ? 1 : (k < 3 ? 2 : 3);
  }
  DatAndOpt d = {};
  d.nCov = 1;
  std::vector<std::vector<double>> rows(tree.count(), std::vector<double>(8, kRealUnset));
  std::vector<double> lo(tree.count(), kRealUnset), hi(tree.count(), kRealUnset);
  // The dump takes one pointer per node. With a single covariate each bound row is one double, so
  // the pointers can go straight into lo and hi.
  std::vector<double *> rowPtr, loPtr, hiPtr;
  for (int k = 0; k < tree.count(); k++) {
    rowPtr.push_back(rows[k].data());
    loPtr.push_back(&lo[k]);
    hiPtr.push_back(&hi[k]);
  }
  treeToMatrix(tree.root(), rowPtr.data(), loPtr.data(), hiPtr.data(), &d);
  for (int k = 0; k < tree.count(); k++) {
    EXPECT_EQ(rows[k][0], kFive[k].id) << k;
    EXPECT_EQ(rows[k][1], kFive[k].parentId) << k;
    EXPECT_EQ(rows[k][2], tree.nodes[k].depth) << k;
    EXPECT_EQ(rows[k][3], kFive[k].splitVar) << k;
    EXPECT_EQ(rows[k][6], kFive[k].value) << k;
    EXPECT_EQ(lo[k], static_cast<double>(k)) << k;
    EXPECT_EQ(hi[k], 10.0 + k) << k;
  }
}
