// Ensemble prediction from the flat tree table: the tree walk's tie and NaN
// rule, tree ranges, absolute child rows, the cumulative entries and the
// argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "predict/flat_table.h"
#include "support/scripted_host.h"
#include "tork.h"

using namespace tork_test;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
// Minus infinity lies below every finite split point, so it goes left wherever it is compared with
// one.
const double Inf = std::numeric_limits<double>::infinity();

const std::vector<TNode> kConst = {leaf(0.5)};
// The split reads covariate 1: a value up to and including 2.0 gives 10, anything else, NaN
// included, gives 20.
const std::vector<TNode> kStump = {split(1, 2.0, 1, 2), leaf(10), leaf(20)};
// Root on covariate 0; its left child on covariate 2; its right child a leaf.
const std::vector<TNode> kDeep = {split(0, 0.0, 1, 2), split(2, 1.0, 3, 4), leaf(300),
                                  leaf(100), leaf(200)};
// A root carrying this code instead of kLeaf is terminal too: the walk has to return -1.5 without
// using the code as a covariate index.
const std::vector<TNode> kUnsplit = {{kUnsplitRoot, -99.0, -1.5, 4.0}};
// Negative zero shows how a sum begins. Starting from 0.0 gives 0.0 + -0.0 = +0.0, whereas
// starting from the tree's own value would keep the minus sign.
const std::vector<TNode> kNegZero = {leaf(-0.0)};
// No value compares as at or below a NaN point, so every observation goes right and gets 1.
const std::vector<TNode> kNaNPoint = {split(0, NaN, 1, 2), leaf(-1), leaf(1)};

// The order of the add calls fixes the tree numbers 1 to 6, which must match the columns of
// kPerTree. The trees fill 1 + 3 + 5 + 1 + 1 + 3 = 14 of the 32 rows.
FlatTable ensemble() {
  FlatTable t(32);
  t.add(kConst).add(kStump).add(kDeep).add(kUnsplit).add(kNegZero).add(kNaNPoint);
  return t;
}

// Four observations of three covariates, stride 4 (the fourth value is junk
// no split reads), and each one's prediction by trees 1..6.
const int kStride = 4;
// Observation i starts at index i * kStride. The third one, (-1, 3, 2), goes right in the stump
// since 3 > 2, giving 20; in kDeep it goes left at the root and then right since 2 > 1, giving
// 200.
const std::vector<double> kX = {
    0.0, 2.0, 1.0, 7.0,   // every split value exactly on its point: left
    NaN, NaN, NaN, 7.0,   // NaN goes right
    -1.0, 3.0, 2.0, 7.0,  //
    1.0, -Inf, -Inf, 7.0,
};
// Rows are observations and columns are trees. A change to a tree or to kX has to be carried over
// here by hand, as the other expectations are built from these numbers.
const std::vector<std::vector<double>> kPerTree = {
    {0.5, 10, 100, -1.5, -0.0, 1},
    {0.5, 20, 300, -1.5, -0.0, 1},
    {0.5, 20, 200, -1.5, -0.0, 1},
    {0.5, 10, 300, -1.5, -0.0, 1},
};
const int kObs = 4;

// Adds in tree order starting from 0.0, because callers compare the result bit by bit. Trees count
// from 1, hence the t - 1; for i = 1 and trees 2..3 it gives 20 + 300 = 320, and an empty range
// gives 0.0.
double expectedSum(int i, int from, int to) {
  double s = 0.0;
  for (int t = from; t <= to; t++) s = s + kPerTree[i][t - 1];
  return s;
}

// Unlike ==, this tells -0.0 from +0.0, which the trees with a negative zero leaf depend on.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Gives one sum per observation for the inclusive 1-based range from..to. Several tests below use
// it as their reference, so RangeSums, which checks it against kPerTree, supports them as well.
std::vector<double> r2(FlatTable &t, int from, int to) {
  std::vector<double> out(kObs, -777.0);
  std::vector<double> x = kX;
  int n = kObs, stride = kStride;
  predictEnsembleR2(x.data(), &n, &stride, &from, &to, t.nodeInt.data(), t.nodeReal.data(),
                    t.treeStart.data(), t.treeEnd.data(), &t.rowStride, out.data());
  return out;
}

}  // namespace

TEST(TreeWalk, TiesGoLeftAndNaNGoesRight) {
  ScriptedHost::reset();
  FlatTable t = ensemble();
  for (int i = 0; i < kObs; i++)
    for (int tree = 0; tree < t.trees(); tree++) {
      // A single walk returns the leaf value itself with nothing added, so tree 5 must come back
      // as -0.0 here, although the ensemble sum over that tree alone is +0.0.
      double got = predictTreeFromVec2(&kX[i * kStride], t.nodeInt.data(), t.nodeReal.data(),
                                       t.treeStart[tree], t.treeEnd[tree], t.rowStride);
      EXPECT_TRUE(sameBits(got, kPerTree[i][tree])) << "observation " << i << " tree " << tree + 1;
    }
}

TEST(TreeWalk, ChildRowsAreAbsolute) {
  // Rows 0..9 hold junk: a walker that took child rows as relative to the
  // tree's start would land there.
  FlatTable t(16);
  // The five nodes take rows 10 to 14, and the root's children are stored as rows 11 and 12, not
  // as 1 and 2.
  t.add(kDeep, 10);
  // These are the kDeep values from the third column of kPerTree, since moving the tree must not
  // change its predictions.
  const double expected[] = {100, 300, 200, 300};
  for (int i = 0; i < kObs; i++)
    EXPECT_EQ(predictTreeFromVec2(&kX[i * kStride], t.nodeInt.data(), t.nodeReal.data(), 10, 14,
                                  t.rowStride),
              expected[i]);
  // This call finds rows 10 to 14 through treeStart and treeEnd, where the walks above were given
  // them directly. Tree number 1 refers to the first tree added, wherever its rows lie.
  int from = 1, to = 1;
  EXPECT_EQ(predictEnsemble2(&kX[0], &from, &to, t.nodeInt.data(), t.nodeReal.data(),
                             t.treeStart.data(), t.treeEnd.data(), &t.rowStride),
            100.0);
}

TEST(EnsemblePrediction, RangeSums) {
  ScriptedHost &host = ScriptedHost::reset();
  FlatTable t = ensemble();
  struct Range {
    // The list has the full ensemble, inner ranges, single trees and two ranges that end before
    // they start, {4, 3} and {6, 1}, which must give +0.0 for each observation.
    int from, to;
  } ranges[] = {{1, 6}, {1, 1}, {2, 3}, {3, 3}, {4, 6}, {5, 5}, {4, 3}, {6, 1}};
  for (const Range &rg : ranges) {
    std::vector<double> out = r2(t, rg.from, rg.to);
    for (int i = 0; i < kObs; i++)
      EXPECT_TRUE(sameBits(out[i], expectedSum(i, rg.from, rg.to)))
          << "trees " << rg.from << ".." << rg.to << " observation " << i << ": " << out[i];
  }
  // Prediction draws nothing and leaves the generator alone.
  EXPECT_EQ(host.events, "");
}

TEST(EnsemblePrediction, NoObservationsWriteNothing) {
  FlatTable t = ensemble();
  double out = -777.0;
  // Only the observation count is zero; the tree range and the single segment are valid, so the
  // untouched cell shows that a count of 0 is enough to prevent writing.
  int n = 0, stride = kStride, from = 1, to = 6, one = 1, seg = 6;
  std::vector<double> x = kX;
  predictEnsembleR2(x.data(), &n, &stride, &from, &to, t.nodeInt.data(), t.nodeReal.data(),
                    t.treeStart.data(), t.treeEnd.data(), &t.rowStride, &out);
  predictEnsembleAll(x.data(), &n, &stride, &from, &to, t.nodeInt.data(), t.nodeReal.data(),
                     t.treeStart.data(), t.treeEnd.data(), &t.rowStride, &out);
  predictEnsembleR2_mult(x.data(), &n, &stride, &from, &seg, &one, t.nodeInt.data(),
                         t.nodeReal.data(), t.treeStart.data(), t.treeEnd.data(), &t.rowStride,
                         &out);
  EXPECT_EQ(out, -777.0);
}

TEST(EnsemblePrediction, AllRunsThroughEveryTreeAndEndsOnR2) {
  ScriptedHost &host = ScriptedHost::reset();
  FlatTable t = ensemble();
  // (5, 5) is the single tree whose leaf is -0.0: the last value must still
  // match predictEnsembleR2 bit for bit.
  struct Range {
    int from, to;
  } ranges[] = {{1, 6}, {5, 5}, {4, 5}, {2, 4}, {1, 1}};
  for (const Range &rg : ranges) {
    // Each observation owns nT consecutive cells, and cell k holds the running sum over trees
    // from..from+k. For trees 2..4 the first observation gets 10, 110 and 108.5.
    const int nT = rg.to - rg.from + 1;
    std::vector<double> out(kObs * nT + 1, -777.0), x = kX;
    int n = kObs, stride = kStride, from = rg.from, to = rg.to;
    predictEnsembleAll(x.data(), &n, &stride, &from, &to, t.nodeInt.data(), t.nodeReal.data(),
                       t.treeStart.data(), t.treeEnd.data(), &t.rowStride, out.data());
    for (int k = 0; k < nT; k++) {
      // Every prefix is recomputed as a range of its own, so the intermediate sums are checked as
      // strictly as the final one.
      std::vector<double> ref = r2(t, rg.from, rg.from + k);
      for (int i = 0; i < kObs; i++)
        EXPECT_TRUE(sameBits(out[i * nT + k], ref[i]))
            << "trees " << rg.from << ".." << rg.from + k << " observation " << i;
    }
    EXPECT_EQ(out[kObs * nT], -777.0) << "written past the block";
  }
  // An empty range writes nothing.
  std::vector<double> out(8, -777.0), x = kX;
  // With to = from - 1 the number of trees is 0, so there are no cells to fill, even though there
  // are four observations.
  int n = kObs, stride = kStride, from = 4, to = 3;
  predictEnsembleAll(x.data(), &n, &stride, &from, &to, t.nodeInt.data(), t.nodeReal.data(),
                     t.treeStart.data(), t.treeEnd.data(), &t.rowStride, out.data());
  EXPECT_EQ(out, std::vector<double>(8, -777.0));
  EXPECT_EQ(host.events, "");
}

TEST(EnsemblePrediction, MultAddsEachSegmentToThePreviousColumn) {
  FlatTable t = ensemble();
  // Segment ends are inclusive tree numbers, and each segment starts right after the previous end.
  // The output is stored column by column, with observation i of segment s at kObs * s + i, unlike
  // the per-observation blocks of predictEnsembleAll. The sentinel stays in the returned vector.
  auto mult = [&](int from, std::vector<int> segEnd) {
    int nSeg = static_cast<int>(segEnd.size()), n = kObs, stride = kStride;
    std::vector<double> out(kObs * nSeg + 1, -777.0), x = kX;
    predictEnsembleR2_mult(x.data(), &n, &stride, &from, segEnd.data(), &nSeg,
                           t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                           t.treeEnd.data(), &t.rowStride, out.data());
    EXPECT_EQ(out.back(), -777.0) << "written past the columns";
    return out;
  };
  // One segment is predictEnsembleR2 itself, also from a later first tree.
  for (auto [from, to] : {std::pair{1, 6}, std::pair{2, 3}, std::pair{5, 5}}) {
    std::vector<double> one = mult(from, {to}), ref = r2(t, from, to);
    for (int i = 0; i < kObs; i++) EXPECT_TRUE(sameBits(one[i], ref[i])) << from << ".." << to;
  }
  // Segments 1..2, an empty one, then 3..6 on top of the previous column.
  std::vector<double> out = mult(1, {2, 2, 6});
  std::vector<double> first = r2(t, 1, 2), rest = r2(t, 3, 6);
  for (int i = 0; i < kObs; i++) {
    EXPECT_TRUE(sameBits(out[i], first[i]));
    EXPECT_TRUE(sameBits(out[kObs + i], out[i])) << "an empty segment repeats its column";
    // The expected value is the segment's own sum, started from 0.0, added to the previous column
    // as a whole, not the trees added to that column one after another.
    EXPECT_TRUE(sameBits(out[2 * kObs + i], rest[i] + out[kObs + i]));
  }
  // No segments: nothing written.
  EXPECT_EQ(mult(1, {}), std::vector<double>{-777.0});
}

TEST(EnsemblePrediction, RejectsBadCountsBeforeWriting) {
  FlatTable t = ensemble();
  std::vector<double> x = kX;
  struct Case {
    const char *entry, *arg;
    int nObs, stride, nSeg;
    // Because -1 selects the table's own stride, the cases that need a bad one use -5. The field
    // seg0 matters only to predictEnsembleR2_mult and to to the other two.
    int from = 1, to = 6, seg0 = 6, rowStride = -1;  // -1: the table's own
  } cases[] = {
      {"predictEnsembleR2", "'nObs'", -1, 4, 1},
      {"predictEnsembleR2", "'obsStride'", 1, -4, 1},
      {"predictEnsembleAll", "'nObs'", -2, 4, 1},
      {"predictEnsembleAll", "'obsStride'", 1, -1, 1},
      {"predictEnsembleAll", "nObs*(toTree-fromTree+1)", 2000000000, 4, 1},
      {"predictEnsembleR2_mult", "'nObs'", -1, 4, 1},
      {"predictEnsembleR2_mult", "'nSeg'", 1, 4, -1},
      {"predictEnsembleR2_mult", "'nObs*nSeg'", 100000, 4, 100000},
      // A range reaching below tree 1 would read before the tree arrays.
      {"predictEnsembleR2", "'fromTree'", 1, 4, 1, 0, 6},
      {"predictEnsembleAll", "'fromTree'", 1, 4, 1, -3, 2},
      {"predictEnsembleR2_mult", "'fromTree'", 1, 4, 1, 0, 6, 6},
      {"predictEnsembleR2_mult", "'segEnd'", 1, 4, 2, 1, 6, std::numeric_limits<int>::min()},
      {"predictEnsembleR2", "'rowStride'", 1, 4, 1, 1, 6, 6, -5},
      {"predictEnsembleAll", "'rowStride'", 1, 4, 1, 1, 6, 6, -5},
      {"predictEnsembleR2_mult", "'rowStride'", 1, 4, 1, 1, 6, 6, -5},
  };
  // The large counts in the table far exceed the 16 values in x, the two segment ends and the four
  // output cells, so these cases rely on the counts being rejected before any array is accessed.
  for (const Case &c : cases) {
    ScriptedHost &host = ScriptedHost::reset();
    std::vector<double> out(4, -777.0);
    int n = c.nObs, stride = c.stride, nSeg = c.nSeg, from = c.from, to = c.to;
    int rowStride = c.rowStride == -1 ? t.rowStride : c.rowStride;
    // The second end is always valid, so in the 'segEnd' case only the first one, the smallest
    // int, can cause the rejection.
    std::vector<int> segEnd = {c.seg0, 6};
    const std::string entry = c.entry;
    try {
      if (entry == "predictEnsembleR2")
        predictEnsembleR2(x.data(), &n, &stride, &from, &to, t.nodeInt.data(),
                          t.nodeReal.data(), t.treeStart.data(), t.treeEnd.data(),
                          &rowStride, out.data());
      else if (entry == "predictEnsembleAll")
        predictEnsembleAll(x.data(), &n, &stride, &from, &to, t.nodeInt.data(),
                           t.nodeReal.data(), t.treeStart.data(), t.treeEnd.data(),
                           &rowStride, out.data());
      else
        predictEnsembleR2_mult(x.data(), &n, &stride, &from, segEnd.data(), &nSeg,
                               t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                               t.treeEnd.data(), &rowStride, out.data());
      // Reached only if the call returns normally. The checks after the catch run either way and
      // examine the message the host recorded.
      ADD_FAILURE() << entry << " accepted " << c.arg;
    } catch (const HostError &) {
    }
    // The colon is needed to tell the entries apart: without it, predictEnsembleR2 would also
    // match a message from predictEnsembleR2_mult.
    EXPECT_NE(host.lastError.find(entry + ":"), std::string::npos) << host.lastError;
    EXPECT_NE(host.lastError.find(c.arg), std::string::npos) << host.lastError;
    EXPECT_EQ(out, std::vector<double>(4, -777.0)) << entry << " " << c.arg;
  }
}

TEST(EnsemblePrediction, EntriesAnswerInterrupts) {
  // A million observations (all the same vector: stride 0) through six trees:
  // several interrupt checks' worth of walks.
  FlatTable t = ensemble();
  std::vector<double> x = kX;
  // With stride 0 each observation starts at the same address, so a million of them need only the
  // first four values of x.
  int n = 1000000, stride = 0, from = 1, to = 6, nSeg = 1;
  std::vector<int> segEnd = {6};
  for (const std::string entry : {"predictEnsembleR2", "predictEnsembleR2_mult",
                                  "predictEnsembleAll"}) {
    ScriptedHost &host = ScriptedHost::reset();
    // The first check lets the call go on and the second stops it, which shows that checking is
    // repeated during the work.
    host.interruptAt = 2;
    // predictEnsembleAll writes six cells per observation, the other two entries one. The cast
    // makes the size be computed in std::size_t.
    std::vector<double> out(static_cast<std::size_t>(n) * (entry == "predictEnsembleAll" ? 6 : 1),
                            -777.0);
    try {
      if (entry == "predictEnsembleR2")
        predictEnsembleR2(x.data(), &n, &stride, &from, &to, t.nodeInt.data(),
                          t.nodeReal.data(), t.treeStart.data(), t.treeEnd.data(),
                          &t.rowStride, out.data());
      else if (entry == "predictEnsembleAll")
        predictEnsembleAll(x.data(), &n, &stride, &from, &to, t.nodeInt.data(),
                           t.nodeReal.data(), t.treeStart.data(), t.treeEnd.data(),
                           &t.rowStride, out.data());
      else
        predictEnsembleR2_mult(x.data(), &n, &stride, &from, segEnd.data(), &nSeg,
                               t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                               t.treeEnd.data(), &t.rowStride, out.data());
      ADD_FAILURE() << entry << " ran on after the interrupt";
    } catch (const HostError &) {
    }
    EXPECT_EQ(host.lastError, entry + ": interrupted by the user");
    EXPECT_EQ(host.interruptChecks, 2) << entry;
    // The first observation is predicted: its sum, or for All its first tree.
    EXPECT_EQ(out[0], entry == "predictEnsembleAll" ? 0.5 : expectedSum(0, 1, 6)) << entry;
    // The final cell is still untouched, so the second check came before the work was finished.
    EXPECT_EQ(out.back(), -777.0) << entry << ": stopped early";
  }
}

TEST(ForestPrediction, SumsTheFirstCountTrees) {
  // Three in-memory trees; the third cell's next is junk that a walker
  // following the list past count would dereference.
  NodeRec nodes[5] = {};
  // Zero-initialized nodes would look like splits on covariate 0 with null children, so all are
  // made leaves before node 0 becomes a real split.
  for (NodeRec &n : nodes) n.splitVar = kLeaf;
  nodes[0].splitVar = 0;
  nodes[0].splitPoint = 1.0;
  nodes[0].left = &nodes[1];
  nodes[0].right = &nodes[2];
  nodes[1].value = 10.0;
  nodes[2].value = 20.0;
  nodes[3].value = 0.5;
  nodes[4].splitVar = kUnsplitRoot;
  nodes[4].value = -2.0;
  ForestCell cells[3] = {};
  // The list runs constant tree, stump, unsplit root, so a count of 2 must leave out the -2.0 of
  // the last one.
  cells[0] = {&cells[1], 0, &nodes[3], 1};
  cells[1] = {&cells[2], 0, &nodes[0], 3};
  // This pointer must not be followed: even with count 3 the walk has to stop by counting, since
  // the list does not end in null.
  cells[2] = {reinterpret_cast<ForestCell *>(0x8), 0, &nodes[4], 1};

  const double tie[] = {1.0}, nan[] = {NaN};
  // The value 1.0 ties with the split point and goes left to 10, giving 10.5; in the next check
  // NaN goes right to 20, and the third tree brings the sum to 18.5.
  EXPECT_EQ(predictForest(tie, cells, 2), 0.0 + 0.5 + 10.0);
  EXPECT_EQ(predictForest(nan, cells, 3), 0.0 + 0.5 + 20.0 + -2.0);
  EXPECT_EQ(predictForest(tie, cells, 0), 0.0);
  double out = -777.0;
  // Same sum as the NaN check above, but delivered through the pointer instead of returned.
  predictForest2(nan, cells, 3, &out);
  EXPECT_EQ(out, 18.5);

  // Observations are passed as one pointer each, not as a block with a stride.
  double *x[] = {const_cast<double *>(tie), const_cast<double *>(nan)};
  // The result is the mean over observations of the full three-tree sum: (8.5 + 18.5) / 2 = 13.5.
  // With zero observations, as in the next check, the result is NaN and not 0.
  EXPECT_EQ(predictForestObs(x, cells, 3, 2), (0.0 + 0.5 + 10 + -2 + 0.5 + 20 + -2) / 2);
  EXPECT_TRUE(std::isnan(predictForestObs(x, cells, 3, 0)));
}
