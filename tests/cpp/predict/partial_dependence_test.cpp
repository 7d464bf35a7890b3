// Partial dependence: how weight is shared at splits on other covariates,
// the path followed on chosen ones, the argument checks and interrupts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "predict/flat_table.h"
#include "support/scripted_host.h"
#include "tork.h"

using namespace tork_test;

namespace {

// Every ordered comparison with a quiet NaN is false, so a walk that asks whether the value is at
// or below the split point sends it right at each followed split.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Root (size 10) on covariate 0: left leaf of size 4, right child on
// covariate 1 whose stored size (3) does not match 10 - 4, with leaves of
// sizes 1 and 2. Root shares are 0.4 / 0.6 and the right child's 1/3, 2/3.
std::vector<TNode> mixedTree(std::vector<double> values = {1, 10, 20}) {
  // The mismatched size 3 tells two share rules apart: the left share is 4/10, and the right one
  // has to be the remainder 0.6, where reading the right child's own size would give 3/10.
  return {split(0, 1.0, 1, 2, 10.0), leaf(values[0], 4.0), split(1, 5.0, 3, 4, 3.0),
          leaf(values[1], 1.0), leaf(values[2], 2.0)};
}

// Here tree is a zero-based index into the table's ranges, while pdR takes tree numbers from 1, so
// index 1 is tree 2. With empty vars the count passed is 0 and grid may have no storage behind it.
double pdTree(const FlatTable &t, int tree, std::vector<double> grid, std::vector<int> vars) {
  int nPd = static_cast<int>(vars.size());
  return partDepTree(grid.data(), &nPd, vars.data(), t.nodeInt.data(), t.nodeReal.data(),
                     t.treeStart[tree], t.treeEnd[tree], t.rowStride);
}

// The grid is laid out point by point, with vars.size() consecutive values for each point in the
// order of vars. Both from and to are 1-based and inclusive.
std::vector<double> pdR(FlatTable &t, std::vector<double> grid, int nGrid, std::vector<int> vars,
                        int from, int to) {
  int nPd = static_cast<int>(vars.size());
  // The extra cell is a sentinel. It also keeps out.data() pointing at real storage when nGrid is
  // 0, so a stray write shows up in the check on out.back().
  std::vector<double> out(nGrid + 1, -777.0);
  partialDependenceR(grid.data(), &nGrid, &nPd, nullptr, vars.data(), &from, &to,
                     t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(), t.treeEnd.data(),
                     &t.rowStride, out.data());
  EXPECT_EQ(out.back(), -777.0) << "written past the grid";
  out.pop_back();
  return out;
}

}  // namespace

// A prediction is the weighted sum of leaf values, so setting one leaf to 1 and the others to 0
// makes the returned number that leaf's weight.
TEST(PartialDependence, LeafWeightsAreSharesAndAddUpToOne) {
  // Weight of each leaf: its value 1, every other leaf 0, nothing chosen.
  // The size-0 tree shares 0.5 / 0.5 instead of producing 0/0.
  struct Case {
    const char *what;
    std::vector<std::vector<TNode>> byLeaf;  // one copy of the tree per leaf
    // Entry k belongs to the tree copy k in byLeaf. For the mixed tree they come to 0.4, 0.2 and
    // 0.4, which add up to 1.
    std::vector<double> weights;
  } cases[] = {
      {"mixed sizes",
       {mixedTree({1, 0, 0}), mixedTree({0, 1, 0}), mixedTree({0, 0, 1})},
       {0.4, 0.6 * (1.0 / 3.0), 0.6 * (1 - 1.0 / 3.0)}},
      {"node of size 0",
       {{split(0, 1.0, 1, 2, 0.0), leaf(1, 0.0), leaf(0, 0.0)},
        {split(0, 1.0, 1, 2, 0.0), leaf(0, 0.0), leaf(1, 0.0)}},
       {0.5, 0.5}},
      {"single leaf", {{leaf(1.0, 0.0)}}, {1.0}},
  };
  for (const Case &c : cases) {
    // The add method does not check bounds, so the stride has to cover the rows of all copies
    // together; the mixed case needs the most, 3 * 5 = 15.
    FlatTable t(64);
    for (const auto &tree : c.byLeaf) t.add(tree);
    double total = 0.0;
    for (int k = 0; k < t.trees(); k++) {
      double w = pdTree(t, k, {}, {});
      EXPECT_DOUBLE_EQ(w, c.weights[k]) << c.what << " leaf " << k;
      EXPECT_GE(w, 0.0) << c.what;
      EXPECT_LE(w, 1.0) << c.what;
      total += w;
    }
    // The sum gets a tolerance because thirds and tenths are rounded before they are added.
    EXPECT_NEAR(total, 1.0, 1e-15) << c.what;
  }
}

TEST(PartialDependence, NothingChosenGivesOneConstant) {
  FlatTable t(16);
  t.add(mixedTree());
  // The three terms are 0.4, 2 and 8, so each grid point should give about 10.4.
  const double expected = 0.0 + 0.4 * 1 + 0.6 * (1.0 / 3.0) * 10 + 0.6 * (1 - 1.0 / 3.0) * 20;
  std::vector<double> out = pdR(t, {}, 3, {}, 1, 1);
  for (double v : out) EXPECT_DOUBLE_EQ(v, expected);
  // The loop above accepts a few units of rounding; these two checks demand that the grid points
  // agree exactly with one another.
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(out[1], out[2]);
}

TEST(PartialDependence, ChosenCovariatesFollowTheGrid) {
  FlatTable t(16);
  t.add(mixedTree());
  struct Case {
    const char *what;
    std::vector<int> vars;
    std::vector<double> grid;
    // A chosen split contributes only the branch taken, and its shares drop out. The tie case
    // gives 0.4 + 6 = 6.4 and the NaN case 0.4 + 12 = 12.4; with the root chosen and going right,
    // the 0.6 disappears and 10/3 + 40/3 remains.
    double expected;
  } cases[] = {
      // covariate 1 chosen: the root shares, its right child follows the grid
      {"tie goes left", {1}, {5.0}, 0.4 * 1 + 0.6 * 10},
      {"NaN goes right", {1}, {NaN}, 0.4 * 1 + 0.6 * 20},
      {"above goes right", {1}, {5.5}, 0.4 * 1 + 0.6 * 20},
      {"later entry wins", {1, 1}, {0.0, 9.0}, 0.4 * 1 + 0.6 * 20},
      {"later entry wins, other order", {1, 1}, {9.0, 0.0}, 0.4 * 1 + 0.6 * 10},
      {"unused covariate changes nothing", {7}, {0.0},
       0.4 * 1 + 0.6 * (1.0 / 3.0) * 10 + 0.6 * (1 - 1.0 / 3.0) * 20},
      {"root chosen, left", {0}, {1.0}, 1.0},
      {"root chosen, right", {0}, {2.0}, (1.0 / 3.0) * 10 + (1 - 1.0 / 3.0) * 20},
  };
  for (const Case &c : cases) EXPECT_DOUBLE_EQ(pdTree(t, 0, c.grid, c.vars), c.expected) << c.what;
}

TEST(PartialDependence, EverySplitChosenEqualsPrediction) {
  // A tree starting at row 10 (absolute child rows), splits on covariates
  // 0, 1 and 2; the grid names them in another order.
  FlatTable t(32);
  // This tree takes row 0 only, so rows 1 to 9 stay junk before the second tree, which fills rows
  // 10 to 16.
  t.add({leaf(0.25)});
  t.add({split(2, 0.0, 1, 2, 8), split(0, 1.0, 3, 4, 3), split(1, -1.0, 5, 6, 5), leaf(1, 1),
         leaf(2, 2), leaf(3, 4), leaf(4, 1)},
        10);
  // Column k of the grid holds covariate vars[k], so the point {5, 0, 1} means x1 = 5, x2 = 0, x0
  // = 1. It goes left at the root and left again on the tie at 1.0, reaching the leaf worth 1, and
  // the constant tree makes it 1.25.
  const std::vector<int> vars = {1, 2, 0};
  const std::vector<std::vector<double>> points = {
      {5, 0, 1}, {-1, 1, 0}, {NaN, 2, 2}, {0, NaN, NaN}, {-1, 0, 1.5}, {-2, 3, 0}};
  std::vector<double> grid;
  for (const auto &p : points) grid.insert(grid.end(), p.begin(), p.end());
  std::vector<double> out = pdR(t, grid, static_cast<int>(points.size()), vars, 1, 2);
  for (std::size_t i = 0; i < points.size(); i++) {
    double x[3];
    // The plain walk indexes x by covariate number, so the grid's order has to be undone first.
    for (int k = 0; k < 3; k++) x[vars[k]] = points[i][k];
    double pred = 0.0 + predictTreeFromVec2(x, t.nodeInt.data(), t.nodeReal.data(), 0, 0,
                                            t.rowStride) +
                  predictTreeFromVec2(x, t.nodeInt.data(), t.nodeReal.data(), 10, 16,
                                      t.rowStride);
    // With every split chosen no share is multiplied in, so the two results can be compared
    // exactly.
    EXPECT_EQ(out[i], pred) << "grid point " << i;
  }
}

TEST(PartialDependence, TreeRanges) {
  FlatTable t(32);
  t.add({leaf(0.5)}).add(mixedTree()).add({leaf(-2.0)});
  const double mixed = pdTree(t, 1, {}, {});
  struct Case {
    int from, to;
    // The sums are spelled out from 0.0 in tree order because the vectors are compared exactly,
    // and another order could round differently. A range whose end lies before its start gives
    // 0.0.
    double expected;
  } cases[] = {{1, 3, 0.0 + 0.5 + mixed + -2.0}, {2, 3, 0.0 + mixed + -2.0}, {3, 3, -2.0},
               {3, 2, 0.0}, {2, 1, 0.0}};
  for (const Case &c : cases) {
    std::vector<double> out = pdR(t, {}, 2, {}, c.from, c.to);
    EXPECT_EQ(out, std::vector<double>(2, c.expected)) << c.from << ".." << c.to;
  }
  EXPECT_EQ(pdR(t, {}, 0, {}, 1, 3), std::vector<double>{});
}

TEST(PartialDependence, RejectsBadCountsBeforeWriting) {
  FlatTable t(16);
  t.add(mixedTree());
  struct Case {
    const char *arg;
    // 100000 * 100000 is 10^10, beyond the int maximum of 2147483647, so each count is valid alone
    // and only the product is rejected. The buffers hold two cells, so the check has to come
    // before any access by these counts.
    int nGrid, nPd;
    int from = 1, rowStride = 16;
  } cases[] = {{"'nGrid'", -1, 0},
               {"'nPdVars'", 1, -1},
               {"'nGrid*nPdVars'", 100000, 100000},
               {"'fromTree'", 1, 1, 0},
               {"'rowStride'", 1, 1, 1, -16}};
  for (const Case &c : cases) {
    // Resetting for each case ensures that the message and events checked below come from this
    // call.
    ScriptedHost &host = ScriptedHost::reset();
    double grid[2] = {0, 0}, out[2] = {-777.0, -777.0};
    int vars[2] = {0, 1}, nGrid = c.nGrid, nPd = c.nPd, from = c.from, to = 1;
    int rowStride = c.rowStride;
    EXPECT_THROW(partialDependenceR(grid, &nGrid, &nPd, nullptr, vars, &from, &to,
                                    t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                                    t.treeEnd.data(), &rowStride, out),
                 HostError)
        << c.arg;
    EXPECT_NE(host.lastError.find("partialDependenceR:"), std::string::npos);
    EXPECT_NE(host.lastError.find(c.arg), std::string::npos) << host.lastError;
    EXPECT_EQ(out[0], -777.0);
    EXPECT_EQ(host.events, "");
  }
}

TEST(PartialDependence, AnswersInterrupts) {
  // Many grid points of no chosen covariate (stride 0) over ten trees.
  FlatTable t(64);
  for (int k = 0; k < 10; k++) t.add(mixedTree());
  ScriptedHost &host = ScriptedHost::reset();
  // The very first check reports the interrupt, so the call must end there.
  host.interruptAt = 1;
  double grid[1] = {0};
  int vars[1] = {0}, nGrid = 400000, nPd = 0, from = 1, to = 10;
  std::vector<double> out(nGrid, -777.0);
  EXPECT_THROW(partialDependenceR(grid, &nGrid, &nPd, nullptr, vars, &from, &to,
                                  t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                                  t.treeEnd.data(), &t.rowStride, out.data()),
               HostError);
  EXPECT_EQ(host.lastError, "partialDependenceR: interrupted by the user");
  EXPECT_EQ(host.interruptChecks, 1);
  // Together with the last check, this places the interrupt inside the loop: the first grid point
  // has been written and the last has not been reached.
  EXPECT_NE(out[0], -777.0);
  EXPECT_EQ(out.back(), -777.0) << "stopped early";
}
