// The fast prediction, partial dependence and Monte Carlo entries against
// the plain ones on random tables: every output bit for bit, the same
// console text and host events, at several thread counts; the same argument
// checks; interrupts and memory failures end in an error.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "predict/flat_table.h"
#include "support/scripted_host.h"
#include "tork.h"

using namespace tork_test;

namespace {

// NaN is used as a covariate, a split point and a grid value. It never equals itself under ==,
// which is one reason the results here are compared by their bytes.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();
// The tests loop over these by value, so each entry gets the address of a local copy. One thread
// is in the list so that a fast entry is also held to the plain result with no work shared out.
const int kThreads[] = {1, 2, 3, 8};

// Split points and covariates share a few values, so ties are common.
const std::vector<double> kPoints = {-1.0, 0.0, 0.5, 1.0, 2.0};

// Source of all random input, seeded by each test so that a run repeats the same tables and rows.
// The draws form one sequence: adding, removing or reordering a call shifts everything drawn after
// it in that test.
struct Gen {
  std::mt19937 g;
  explicit Gen(unsigned seed) : g(seed) {}
  double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(g); }
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(g); }
  // One draw u picks the kind of value: 5% NaN, 3% infinite, 42% a value from kPoints, and the
  // remaining half uniform from -1.5 up to 2.5. For example u = 0.06 gives Inf, u = 0.07 gives
  // -Inf and u = 0.3 gives one of the shared points.
  double covariate() {
    const double u = unit();
    if (u < 0.05) return NaN;
    if (u < 0.08) return u < 0.065 ? Inf : -Inf;
    if (u < 0.5) return kPoints[below(static_cast<int>(kPoints.size()))];
    return 4 * unit() - 1.5;
  }
};

// A random tree of at most `levels` levels, as a node list in breadth-first
// order (the trainer's) or, with scrambled, in an order where children are
// neither adjacent nor after their parent in a fixed pattern.
std::vector<TNode> randomTree(Gen &g, int levels, int p, bool scrambled, bool full) {
  // Children are held as indices into raw, because a node's row in the table is not known until
  // the order has been chosen. The value -1 marks a node without children, and the later passes
  // test left alone for it.
  struct Raw {
    TNode node;
    int left = -1, right = -1;
  };
  std::vector<Raw> raw;
  // Adds a node and then its subtrees, left before right, and returns the node's index, so raw
  // ends up in preorder. Nodes are reached as raw[me] and not through a kept reference, since the
  // nested calls push to raw and may move its storage.
  std::function<int(int)> grow = [&](int level) {
    const int me = static_cast<int>(raw.size());
    raw.push_back({});
    // One node in twenty has size zero, so a partial dependence that weights by node sizes also
    // meets empty nodes. The others lie between 1 and 21, and a parent's size is not the sum of
    // its children's.
    const double size = g.unit() < 0.05 ? 0.0 : 1 + 20 * g.unit();
    // The level test comes first, so a node on the last level is always a leaf. Otherwise the root
    // splits with probability 0.9 and deeper nodes with 0.7. With full set, the random draw is
    // skipped and every node above the last level splits.
    if (level < levels && (full || g.unit() < (level == 1 ? 0.9 : 0.7))) {
      // A split point is NaN in 3% of the cases. Otherwise it is one of kPoints, left exact about
      // half the time so that covariates can tie with it, or moved by up to 0.5 either way.
      const double point = g.unit() < 0.03 ? NaN : kPoints[g.below(static_cast<int>(kPoints.size()))] +
                                                       (g.unit() < 0.5 ? 0.0 : g.unit() - 0.5);
      // The child fields stay at -1 here and get their real values when the node list is written
      // out, once every node has its position.
      raw[me].node = split(g.below(p), point, -1, -1, size);
      const int l = grow(level + 1);
      const int r = grow(level + 1);
      raw[me].left = l;
      raw[me].right = r;
    } else {
      // Negative zero is here for the bitwise comparison: 0.0 + -0.0 is 0.0, but -0.0 alone keeps
      // its sign bit. A sum that starts from the first leaf and not from 0.0 can therefore differ
      // in bits while still comparing equal.
      const double v = g.unit() < 0.05 ? -0.0 : 10 * g.unit() - 5;
      raw[me].node = leaf(v, size);
      // A tree that is only a root comes in two forms: about half carry kUnsplitRoot in var, the
      // rest keep what leaf() put there. Both must predict alike in the plain and the fast
      // entries.
      if (level == 1 && g.unit() < 0.5) raw[me].node.var = kUnsplitRoot;
    }
    return me;
  };
  grow(1);
  // Order of the nodes in the table.
  std::vector<int> order;
  if (scrambled) {
    // Takes the preorder backwards after the root. With root 0, its children 1 and 4, and 2 and 3
    // below node 1, the order becomes 0, 4, 3, 2, 1: node 1 comes after its own children, and a
    // right child comes before its left sibling.
    for (int a = static_cast<int>(raw.size()) - 1; a >= 1; a--) order.push_back(a);
    order.insert(order.begin(), 0);  // the tree starts at its root
  } else {
    order.push_back(0);
    // The list serves as its own queue: it grows while it is walked, so the size is read again on
    // each pass and an index is used, since push_back would invalidate iterators. Siblings are
    // pushed together and so end up adjacent.
    for (std::size_t a = 0; a < order.size(); a++)
      if (raw[order[a]].left >= 0) {
        order.push_back(raw[order[a]].left);
        order.push_back(raw[order[a]].right);
      }
  }
  std::vector<int> pos(raw.size());
  // This inverts order, giving the row of each raw node. In the scrambled example above, order[4]
  // is 1, so pos[1] is 4.
  for (std::size_t a = 0; a < order.size(); a++) pos[order[a]] = static_cast<int>(a);
  std::vector<TNode> nodes;
  for (int a : order) {
    TNode n = raw[a].node;
    if (raw[a].left >= 0) {
      // Child positions count from the tree's own root at 0, not from the start of the table, so
      // the same node list can be added at any row.
      n.left = pos[raw[a].left];
      n.right = pos[raw[a].right];
    }
    nodes.push_back(n);
  }
  return nodes;
}

// full: complete trees of maxLevels levels.
FlatTable randomTable(Gen &g, int trees, int p, int maxLevels, bool full = false) {
  std::vector<std::vector<TNode>> list;
  int rows = 0;
  for (int t = 0; t < trees; t++) {
    // About one tree in five is scrambled, so a single table mixes both node orders and a fast
    // entry cannot rely on one order for the whole table.
    list.push_back(randomTree(g, full ? maxLevels : 1 + g.below(maxLevels), p, g.unit() < 0.2,
                              full));
    // Two spare rows per tree cover the largest gap that may be left before it, so the table has
    // room however the gaps fall.
    rows += static_cast<int>(list.back().size()) + 2;
  }
  FlatTable table(rows + 3);
  int next = 0;
  for (const auto &nodes : list) {
    // Now and then a gap of junk rows between trees.
    next += g.unit() < 0.2 ? 2 : 0;
    // The tree goes in at row next, and the following one starts from the nextRow that add leaves
    // behind. Without reading it back, trees would overwrite each other.
    table.add(nodes, next);
    next = table.nextRow;
  }
  return table;
}

// Covariates stored row by row: row i starts at x[i * stride].
struct Rows {
  int n, stride;
  std::vector<double> x;
};

Rows randomRows(Gen &g, int n, int p) {
  // The stride is one more than the number of covariates. With p = 2 the rows start at 0, 3 and 6,
  // so an entry that took p for the stride would soon read the 1e6 filler or a neighbour's values.
  Rows r{n, p + 1, {}};
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < p; j++) r.x.push_back(g.covariate());
    r.x.push_back(1e6);  // past the covariates: never read
  }
  // With n = 0 the vector would be empty and data() could be null. One unused element keeps the
  // pointer valid, so the case tests a zero count and not a null argument.
  if (r.x.empty()) r.x.push_back(0.0);
  return r;
}

// Compares bytes, so NaN matches NaN only with the same bits, and 0.0 does not match -0.0. A
// failed ASSERT leaves only this helper: the calling test goes on with its next thread count or
// range.
void expectSameBits(const std::vector<double> &a, const std::vector<double> &b,
                    const std::string &what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t t = 0; t < a.size(); t++)
    ASSERT_EQ(std::memcmp(&a[t], &b[t], sizeof(double)), 0)
        << what << ": element " << t << " " << a[t] << " vs " << b[t];
}

// The size of one random input: number of trees, number of covariates, greatest number of levels
// and number of rows. With full set, every tree has exactly that many levels.
struct Config {
  int trees, p, levels, n;
  bool full;
};
// The list runs from a single tree of one node to 500 trees, and includes one row and no rows. The
// last entry has 9 full levels, hence 2^8 - 1 = 255 splits per tree; with two covariates, at least
// one of them is used by 128 or more.
const Config kConfigs[] = {
    {1, 1, 1, 5, false},    {3, 2, 2, 17, false},  {10, 3, 4, 40, false},
    {25, 4, 7, 33, false},  {60, 5, 5, 100, false}, {500, 6, 5, 70, false},
    {200, 3, 7, 1, false},  {40, 2, 3, 0, false},
    // Complete trees on two covariates: more splits on a chosen covariate
    // than one 64-bit key holds.
    {3, 2, 9, 30, true},
};

// Tree ranges of a table of T trees, empty ones included.
std::vector<std::pair<int, int>> ranges(Gen &g, int T) {
  // Fixed ranges first: all trees, the first, the last, and two that end before they start. The
  // pair {3, 2} may begin past a small table, so an empty range must be recognised from its ends
  // alone, without reading a tree.
  std::vector<std::pair<int, int>> r = {{1, T}, {1, 1}, {T, T}, {T, T - 1}, {3, 2}};
  for (int c = 0; c < 3; c++) {
    // The end b is drawn from a up to T, so these ranges hold at least one tree and stay inside
    // the table. With T = 10 and a = 4, below(7) gives 0 to 6 and b lies between 4 and 10.
    const int a = 1 + g.below(T), b = a + g.below(T - a + 1);
    r.push_back({a, b});
  }
  return r;
}

}  // namespace

// The plain entries run once per range and set the reference; the fast ones then repeat the same
// call at each thread count.
TEST(FastPrediction, RangeSumsAndRunningSumsAsPlain) {
  Gen g(1);
  for (const Config &c : kConfigs) {
    FlatTable t = randomTable(g, c.trees, c.p, c.levels, c.full);
    Rows rows = randomRows(g, c.n, c.p);
    for (auto [from, to] : ranges(g, c.trees)) {
      const std::string what = std::to_string(c.trees) + " trees, range " +
                               std::to_string(from) + ".." + std::to_string(to);
      // One element beyond the n results holds -777 and is compared too, so a fast entry that
      // writes past its output shows up as a difference. The same fill reveals a result that only
      // one of the two entries writes.
      std::vector<double> plain(c.n + 1, -777.0);
      predictEnsembleR2(rows.x.data(), &rows.n, &rows.stride, &from, &to, t.nodeInt.data(),
                        t.nodeReal.data(), t.treeStart.data(), t.treeEnd.data(), &t.rowStride,
                        plain.data());
      // An empty range such as 3..2 counts as zero trees. Without the max, a range ending more
      // than one below its start would give a negative size.
      const int nT = std::max(0, to - from + 1);
      std::vector<double> plainAll(static_cast<std::size_t>(c.n) * nT + 1, -777.0);
      predictEnsembleAll(rows.x.data(), &rows.n, &rows.stride, &from, &to, t.nodeInt.data(),
                         t.nodeReal.data(), t.treeStart.data(), t.treeEnd.data(), &t.rowStride,
                         plainAll.data());
      for (int threads : kThreads) {
        // Clears the host's record, so that the check after both fast calls sees only what those
        // calls caused. Prediction must leave no event at all.
        ScriptedHost::reset();
        std::vector<double> fast(c.n + 1, -777.0), fastAll(plainAll.size(), -777.0);
        predictEnsembleR2Fast(rows.x.data(), &rows.n, &rows.stride, &from, &to,
                              t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                              t.treeEnd.data(), &t.rowStride, fast.data(), &threads);
        predictEnsembleAllFast(rows.x.data(), &rows.n, &rows.stride, &from, &to,
                               t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                               t.treeEnd.data(), &t.rowStride, fastAll.data(), &threads);
        expectSameBits(fast, plain, what + " R2, threads " + std::to_string(threads));
        expectSameBits(fastAll, plainAll, what + " All, threads " + std::to_string(threads));
        EXPECT_EQ(ScriptedHost::get().events, "");
      }
    }
  }
}

// The result holds n values per segment. The lists cover one segment, several, a repeated end, an
// end that falls back and no segment at all, where only the guard element remains to be compared.
// For T = 1 the max keeps every end at 1 or more.
TEST(FastPrediction, SegmentsAsPlain) {
  Gen g(2);
  for (const Config &c : kConfigs) {
    FlatTable t = randomTable(g, c.trees, c.p, c.levels, c.full);
    Rows rows = randomRows(g, c.n, c.p);
    const int T = c.trees;
    // Increasing, repeated, falling back (an empty segment, then trees again).
    const std::vector<std::vector<int>> segs = {
        {T}, {1, T}, {T, T}, {std::max(1, T / 2), T}, {std::max(1, T / 3), 1, T}, {}};
    for (const auto &segEnd0 : segs) {
      std::vector<int> segEnd = segEnd0;
      segEnd.push_back(0);  // storage for an empty list; not part of it
      int nSeg = static_cast<int>(segEnd0.size());
      int from = 1;
      std::vector<double> plain(static_cast<std::size_t>(c.n) * nSeg + 1, -777.0);
      predictEnsembleR2_mult(rows.x.data(), &rows.n, &rows.stride, &from, segEnd.data(), &nSeg,
                             t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                             t.treeEnd.data(), &t.rowStride, plain.data());
      for (int threads : kThreads) {
        std::vector<double> fast(plain.size(), -777.0);
        predictEnsembleR2_multFast(rows.x.data(), &rows.n, &rows.stride, &from, segEnd.data(),
                                   &nSeg, t.nodeInt.data(), t.nodeReal.data(),
                                   t.treeStart.data(), t.treeEnd.data(), &t.rowStride,
                                   fast.data(), &threads);
        expectSameBits(fast, plain, std::to_string(T) + " trees, " + std::to_string(nSeg) +
                                        " segments, threads " + std::to_string(threads));
      }
    }
  }
}

TEST(FastPartialDependence, AsPlain) {
  Gen g(3);
  for (const Config &c : kConfigs) {
    FlatTable t = randomTable(g, c.trees, c.p, c.levels, c.full);
    // Nothing chosen, one, two, a repeated covariate (the later one wins),
    // one no split uses.
    const std::vector<std::vector<int>> varSets = {{}, {0}, {c.p - 1, 0}, {0, 0}, {c.p + 3}};
    // The index p + 3 lies beyond the covariates the trees split on, so no decision can depend on
    // the grid there. The pair {p - 1, 0} turns into another repeated covariate when p is 1.
    for (const auto &vars0 : varSets) {
      std::vector<int> vars = vars0;
      vars.push_back(0);
      int nVars = static_cast<int>(vars0.size());
      // Sorted runs of grid points (neighbours share decisions), ties and NaN;
      // for one covariate every other time an increasing grid through the
      // split points.
      int nGrid = 1 + c.n;
      // The random draw happens only when one covariate is chosen, because && stops at the first
      // false operand.
      const bool increasing = nVars == 1 && g.unit() < 0.5;
      // Values lie point by point: point i takes nVars consecutive elements. The increasing grid
      // starts at -1.5 in steps of 0.25, which are exact in binary, so it hits the split points
      // themselves: -1.0 at i = 2, 0.5 at i = 8, 2.0 at i = 14. Otherwise 30% of the values are
      // random covariates and the rest rise slowly from -2.
      std::vector<double> grid;
      for (int i = 0; i < nGrid; i++)
        for (int k = 0; k < nVars; k++)
          grid.push_back(increasing  ? -1.5 + 0.25 * i
                         : g.unit() < 0.3 ? g.covariate()
                                          : -2.0 + 5.0 * i / nGrid);
      // With nothing chosen the grid has no values, yet nGrid results are still due; this element
      // keeps data() valid for that case.
      grid.push_back(0.0);
      for (auto [from, to] : ranges(g, c.trees)) {
        std::vector<double> plain(nGrid, -777.0);
        partialDependenceR(grid.data(), &nGrid, &nVars, nullptr, vars.data(), &from, &to,
                           t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                           t.treeEnd.data(), &t.rowStride, plain.data());
        for (int threads : kThreads) {
          std::vector<double> fast(nGrid, -777.0);
          partialDependenceRFast(grid.data(), &nGrid, &nVars, nullptr, vars.data(), &from,
                                 &to, t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                                 t.treeEnd.data(), &t.rowStride, fast.data(), &threads);
          expectSameBits(fast, plain, std::to_string(c.trees) + " trees, " +
                                          std::to_string(nVars) + " chosen, range " +
                                          std::to_string(from) + ".." + std::to_string(to) +
                                          ", threads " + std::to_string(threads));
        }
      }
    }
  }
}

// Grids large enough for the threads to share them, in runs per thread.
TEST(FastPartialDependence, LargeGridsOnThreadsAsPlain) {
  Gen g(7);
  FlatTable t = randomTable(g, 200, 4, 6);
  int nGrid = 1500, from = 1, to = 200;
  for (int nVars : {1, 2}) {
    // With one chosen covariate only the first entry is read, so the same list serves both values
    // of nVars.
    std::vector<int> vars = {0, 2};
    for (bool increasing : {true, false}) {
      std::vector<double> grid;
      // For two covariates the increasing values run on through both: point i holds elements 2i
      // and 2i + 1, so each coordinate rises along the grid. The other grids are unordered and
      // contain NaN, infinities and ties.
      for (int i = 0; i < nGrid * nVars; i++)
        grid.push_back(increasing ? -2.0 + 4.0 * i / (nGrid * nVars) : g.covariate());
      std::vector<double> plain(nGrid);
      partialDependenceR(grid.data(), &nGrid, &nVars, nullptr, vars.data(), &from, &to,
                         t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                         t.treeEnd.data(), &t.rowStride, plain.data());
      for (int threads : {2, 3, 8}) {
        std::vector<double> fast(nGrid, -777.0);
        partialDependenceRFast(grid.data(), &nGrid, &nVars, nullptr, vars.data(), &from, &to,
                               t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                               t.treeEnd.data(), &t.rowStride, fast.data(), &threads);
        expectSameBits(fast, plain, std::to_string(nVars) + " chosen, threads " +
                                        std::to_string(threads) +
                                        (increasing ? ", increasing" : ""));
      }
    }
  }
}

// A tree whose recorded last row is too small for the nodes its root
// reaches: the plain walks ignore treeEnd (prediction) or drop what does
// not fit (partial dependence); the fast entries give the same.
TEST(FastPrediction, TablesTheLayoutCannotExpressTakeThePlainPath) {
  FlatTable t(16);
  // The root's left child, node 1, is itself a split that leads to nodes 3 and 4, so the tree
  // needs all five of its rows.
  t.add({split(0, 0.5, 1, 2, 4), split(1, 0.0, 3, 4, 2), leaf(3, 2), leaf(1, 1), leaf(2, 1)});
  t.add({split(1, 1.0, 1, 2, 3), leaf(-1, 1), leaf(5, 2)});
  // Only the recorded end changes; the nodes stay where they are. Nodes 3 and 4 can still be
  // reached through node 1 but now lie outside the recorded tree, while the second tree stays
  // consistent.
  t.treeEnd[0] = 2;
  // Three rows of two covariates. The first ties with the split at 0.0 in the first tree, the
  // second with the split at 1.0 in the other, and the third starts with NaN.
  std::vector<double> x = {0.0, 0.0, 1.0, 1.0, NaN, -1.0};
  int n = 3, stride = 2, from = 1, to = 2, one = 1, three = 3, vars[] = {1}, nGrid = 3;
  std::vector<double> plain(3), fast(3), grid = {0.0, 2.0, NaN};
  predictEnsembleR2(x.data(), &n, &stride, &from, &to, t.nodeInt.data(), t.nodeReal.data(),
                    t.treeStart.data(), t.treeEnd.data(), &t.rowStride, plain.data());
  predictEnsembleR2Fast(x.data(), &n, &stride, &from, &to, t.nodeInt.data(), t.nodeReal.data(),
                        t.treeStart.data(), t.treeEnd.data(), &t.rowStride, fast.data(), &three);
  expectSameBits(fast, plain, "prediction");
  partialDependenceR(grid.data(), &nGrid, &one, nullptr, vars, &from, &to, t.nodeInt.data(),
                     t.nodeReal.data(), t.treeStart.data(), t.treeEnd.data(), &t.rowStride,
                     plain.data());
  partialDependenceRFast(grid.data(), &nGrid, &one, nullptr, vars, &from, &to,
                         t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                         t.treeEnd.data(), &t.rowStride, fast.data(), &three);
  expectSameBits(fast, plain, "partial dependence");
}

namespace {

// The error a call raised ("" when none).
std::string errorOf(const std::function<void()> &call) {
  try {
    call();
  } catch (const HostError &e) {
    return e.what();
  }
  return "";
}

// Swaps the name only at the very start of the message: "predictEnsembleR2: ..." becomes
// "predictEnsembleR2Fast: ...". A message that starts differently, or the empty one of a call that
// succeeded, comes back unchanged.
std::string renamed(std::string message, const std::string &from, const std::string &to) {
  if (message.compare(0, from.size(), from) == 0) message.replace(0, from.size(), to);
  return message;
}

}  // namespace

// Every rule of a plain entry rejects the same input in the fast one, under
// its own name, before anything is drawn or written; nThreads is checked too.
TEST(FastEntries, RejectTheSameArgumentsAsPlain) {
  FlatTable t(8);
  t.add({leaf(1)}).add({split(0, 0.0, 1, 2), leaf(2), leaf(3)});
  // The defaults form a valid call on the two-tree table, and each case changes a single field, so
  // an error can be traced to that field.
  struct Args {
    int n = 2, stride = 1, from = 1, to = 2, rowStride = 8, nSeg = 1, threads = 2;
    int segEnd[2] = {2, 2};
    int nVars = 1, vars[1] = {0};
  };
  struct Case {
    const char *what;
    std::function<void(Args &)> change;
  } cases[] = {
      {"negative count", [](Args &a) { a.n = -1; }},
      {"negative stride", [](Args &a) { a.stride = -2; }},
      {"negative row stride", [](Args &a) { a.rowStride = -1; }},
      {"range below tree 1", [](Args &a) { a.from = 0; }},
      {"negative segments", [](Args &a) { a.nSeg = -1; }},
      {"negative chosen count", [](Args &a) { a.nVars = -1; }},
      {"no threads", [](Args &a) { a.threads = 0; }},
  };
  std::vector<double> x = {0.5, -0.5};
  for (const Case &c : cases) {
    Args a;
    c.change(a);
    // Eight elements are enough for the largest accepted call here: predictEnsembleAll with 2 rows
    // and 2 trees writes 4.
    std::vector<double> out(8, -777.0);
    // This lambda and the next three each pair a plain entry with its fast twin on the same
    // arguments, the fast one adding only the thread count. They read a by reference and so see
    // the case's change.
    auto r2 = [&](bool fast) {
      if (fast)
        predictEnsembleR2Fast(x.data(), &a.n, &a.stride, &a.from, &a.to, t.nodeInt.data(),
                              t.nodeReal.data(), t.treeStart.data(), t.treeEnd.data(),
                              &a.rowStride, out.data(), &a.threads);
      else
        predictEnsembleR2(x.data(), &a.n, &a.stride, &a.from, &a.to, t.nodeInt.data(),
                          t.nodeReal.data(), t.treeStart.data(), t.treeEnd.data(), &a.rowStride,
                          out.data());
    };
    auto all = [&](bool fast) {
      if (fast)
        predictEnsembleAllFast(x.data(), &a.n, &a.stride, &a.from, &a.to, t.nodeInt.data(),
                               t.nodeReal.data(), t.treeStart.data(), t.treeEnd.data(),
                               &a.rowStride, out.data(), &a.threads);
      else
        predictEnsembleAll(x.data(), &a.n, &a.stride, &a.from, &a.to, t.nodeInt.data(),
                           t.nodeReal.data(), t.treeStart.data(), t.treeEnd.data(),
                           &a.rowStride, out.data());
    };
    auto mult = [&](bool fast) {
      if (fast)
        predictEnsembleR2_multFast(x.data(), &a.n, &a.stride, &a.from, a.segEnd, &a.nSeg,
                                   t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                                   t.treeEnd.data(), &a.rowStride, out.data(), &a.threads);
      else
        predictEnsembleR2_mult(x.data(), &a.n, &a.stride, &a.from, a.segEnd, &a.nSeg,
                               t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                               t.treeEnd.data(), &a.rowStride, out.data());
    };
    auto pd = [&](bool fast) {
      if (fast)
        partialDependenceRFast(x.data(), &a.n, &a.nVars, nullptr, a.vars, &a.from, &a.to,
                               t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                               t.treeEnd.data(), &a.rowStride, out.data(), &a.threads);
      else
        partialDependenceR(x.data(), &a.n, &a.nVars, nullptr, a.vars, &a.from, &a.to,
                           t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                           t.treeEnd.data(), &a.rowStride, out.data());
    };
    const std::pair<const char *, std::function<void(bool)>> entries[] = {
        {"predictEnsembleR2", r2},
        {"predictEnsembleAll", all},
        {"predictEnsembleR2_mult", mult},
        {"partialDependenceR", pd}};
    // Each case runs through all four entries, although a field such as nSeg reaches only one of
    // them. Where the field is not used, both errors are empty, so the comparison also checks that
    // the fast entry does not refuse what the plain one accepts.
    for (const auto &entry : entries) {
      const char *name = entry.first;
      const std::function<void(bool)> &call = entry.second;
      const std::string plainError = errorOf([&] { call(false); });
      // The plain call may have written results, so the output is filled again; otherwise the
      // later check for an untouched output would look at its leftovers.
      std::fill(out.begin(), out.end(), -777.0);
      ScriptedHost::reset();
      const std::string fastError = errorOf([&] { call(true); });
      const std::string fastName = std::string(name) + "Fast";
      // The plain entries have no thread count and accept this case, so there is no message to
      // rename and the full text is given here.
      if (a.threads < 1)
        EXPECT_EQ(fastError, fastName + ": 'nThreads' must be at least 1 (got 0)") << c.what;
      else
        EXPECT_EQ(fastError, renamed(plainError, name, fastName)) << c.what << ", " << name;
      // Only a refused call must leave the output alone; an accepted one has filled part of it.
      if (!fastError.empty()) {
        EXPECT_EQ(out, std::vector<double>(8, -777.0)) << c.what << ", " << name;
      }
    }
  }
}

namespace {

// A random error model over the first q of p covariates and a random table.
struct McCase {
  // The counts fix the array sizes built in mcInput: n * p covariates, n * K probabilities, n * K
  // * q means and K * q * q factor entries.
  int method, n, M, p, q, K, trees;
  std::vector<int> segEnd;
};

// All that a run leaves behind for comparison: the values, the recorded host events, the printed
// text and the error, empty if there was none.
struct McResult {
  std::vector<double> result;
  std::string events, console, error;
};

// Owns the arguments of one call. The entries take plain pointers, so the vectors must outlive the
// call, and the members are not const because the parameters are not.
struct McInput {
  int method, n, M, p, q, K, from = 1, nSeg;
  std::vector<double> x, prob, mean, chol;
  std::vector<int> segEnd;
  FlatTable table{1};
};

McInput mcInput(Gen &g, const McCase &c) {
  // The initialisers follow the order of the members. They are evaluated left to right, so the
  // table is drawn before the arrays below, and nSeg is taken from the case's list before the
  // spare element is appended to the copy.
  McInput in{c.method, c.n, c.M, c.p, c.q, c.K, 1, static_cast<int>(c.segEnd.size()),
             {}, {}, {}, {}, c.segEnd, randomTable(g, c.trees, c.p, 5)};
  in.segEnd.push_back(0);
  // The first q covariates of each row are NaN, since the draws supply them: an entry that used
  // the stored value would send its walks along the NaN path. The remainder by p requires at least
  // one covariate in every case.
  for (int t = 0; t < c.n * c.p + 1; t++) in.x.push_back(t % c.p < c.q ? NaN : g.covariate());
  // About one probability in five is exactly zero, and the ones belonging to a row are not scaled
  // to sum to one.
  for (int t = 0; t < c.n * c.K; t++) in.prob.push_back(g.unit() < 0.2 ? 0.0 : g.unit());
  // Multiplying a covariate by 0 gives NaN when it is NaN or infinite and zero otherwise, so
  // roughly 8% of the means are NaN and the rest lie between -1 and 1.
  for (int t = 0; t < c.n * c.K * c.q + 1; t++) in.mean.push_back(g.covariate() * 0 + 2 * g.unit() - 1);
  // Every entry of the q by q factors is filled, with values from -0.3 to 0.7, so negative ones
  // occur on the diagonal as well.
  for (int t = 0; t < c.K * c.q * c.q + 1; t++) in.chol.push_back(g.unit() - 0.3);
  return in;
}

// Resets the host and seeds its generator with 99 each time, so two runs on the same input start
// from the same state and can be compared draw by draw. The plain entry has no use for threads and
// learns of the kind of normals from the host alone.
McResult runMc(McInput &in, int threads, bool inversion, bool fast) {
  ScriptedHost &h = ScriptedHost::reset();
  h.useGenerator(99);
  if (inversion) h.useInversionNormals();
  McResult r{std::vector<double>(static_cast<std::size_t>(in.n) * in.nSeg + 1, -777.0), "", "", ""};
  int inv = inversion ? 1 : 0;
  FlatTable &t = in.table;
  // An error is kept as text and not passed on, so the events and console output up to that point
  // can still be collected below.
  r.error = errorOf([&] {
    if (fast)
      samplePredDataFast(&in.method, in.x.data(), &in.n, &in.M, &in.p, &in.q, &in.K,
                         in.prob.data(), in.mean.data(), in.chol.data(), &in.from,
                         in.segEnd.data(), &in.nSeg, t.nodeInt.data(), t.nodeReal.data(),
                         t.treeStart.data(), t.treeEnd.data(), &t.rowStride, r.result.data(),
                         &threads, &inv);
    else
      samplePredData(&in.method, in.x.data(), &in.n, &in.M, &in.p, &in.q, &in.K,
                     in.prob.data(), in.mean.data(), in.chol.data(), &in.from, in.segEnd.data(),
                     &in.nSeg, t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                     t.treeEnd.data(), &t.rowStride, r.result.data());
  });
  r.events = h.events;
  r.console = h.console;
  return r;
}

}  // namespace

TEST(FastMonteCarlo, SameDrawsEventsConsoleAndResultsAsPlain) {
  // Besides ordinary sizes the cases include q = 0, no rows, no segments and a repeated segment
  // end. The large ones are there so that the draws and the rows are split into several pieces.
  const McCase cases[] = {
      {1, 7, 3, 3, 2, 2, 20, {20}},
      {1, 30, 10, 4, 3, 3, 60, {5, 30, 30, 60}},
      {2, 1, 1, 2, 0, 1, 3, {3}},
      {3, 12, 4, 3, 1, 2, 15, {15}},
      {3, 12, 4, 3, 1, 2, 15, {4, 15}},  // the multiple-endpoints message
      {4, 3, 2, 2, 2, 1, 5, {2, 5}},     // not implemented: zeros, messages
      {1, 0, 5, 2, 1, 2, 4, {4}},
      {1, 5, 2, 2, 2, 2, 4, {}},
      {1, 900, 20, 5, 3, 2, 100, {50, 100}},  // several blocks of draws
      {1, 2500, 30, 4, 2, 2, 30, {10, 30}},   // several chunks of rows
      {3, 3000, 12, 3, 1, 2, 10, {10}},
  };
  Gen g(4);
  for (const McCase &c : cases) {
    // One input serves every run of the case, so an entry that altered its arguments would also
    // disturb the runs that follow.
    McInput in = mcInput(g, c);
    for (bool inversion : {true, false}) {
      const McResult plain = runMc(in, 1, inversion, false);
      ASSERT_EQ(plain.error, "");
      for (int threads : kThreads) {
        const McResult fast = runMc(in, threads, inversion, true);
        const std::string what = "method " + std::to_string(c.method) + ", n " +
                                 std::to_string(c.n) + ", threads " + std::to_string(threads) +
                                 (inversion ? ", inversion" : "");
        // Equal events show that the same draws were requested in the same order, which equal
        // results alone would not prove.
        EXPECT_EQ(fast.error, "") << what;
        EXPECT_EQ(fast.events, plain.events) << what;
        EXPECT_EQ(fast.console, plain.console) << what;
        expectSameBits(fast.result, plain.result, what);
      }
    }
  }
}

// Declared by hand with C linkage, where parameter types are not part of the symbol. If this list
// drifts from the definition, the program may still link and then pass wrong arguments, so both
// must change together.
extern "C" void torkPredictDrawn(int *method, double *x, double *drawn, int *n, int *M, int *p,
                                 int *q, int *fromTree, int *segEnd, int *nSeg, int *nodeInt,
                                 double *nodeReal, int *treeStart, int *treeEnd,
                                 int *rowStride, double *result, int *nThreads,
                                 int *missingLeft);

// Predictions from draws made before (the held-out check makes them once
// for every block of trees) are the entry's that draws them, and draw
// nothing.
TEST(FastMonteCarlo, PredictionsFromDrawsMadeBeforeAreTheDrawingEntrys) {
  const McCase cases[] = {
      {1, 30, 10, 4, 3, 3, 60, {5, 30, 30, 60}},
      {3, 12, 4, 3, 1, 2, 15, {15}},
      {5, 40, 3, 3, 2, 2, 12, {6, 12}},
      {1, 2500, 30, 4, 2, 2, 30, {10, 30}},  // several chunks of rows
      {1, 40000, 30, 3, 1, 2, 6, {3, 6}},    // several chunks of walks from the draws
      {1, 0, 5, 2, 1, 2, 4, {4}},
  };
  Gen g(8);
  for (const McCase &c : cases) {
    McInput in = mcInput(g, c);
    // The reference is the fast drawing entry at 3 threads with inversion normals; the two-step
    // calls below are compared with it at each thread count.
    const McResult drawing = runMc(in, 3, true, true);
    ASSERT_EQ(drawing.error, "");
    for (int threads : kThreads) {
      // The same seed and kind of normals as in runMc, so sampleDataFast repeats the draws behind
      // the reference.
      ScriptedHost &h = ScriptedHost::reset();
      h.useGenerator(99);
      h.useInversionNormals();
      // The width passed to sampleDataFast is q for both counts, so each sampled row holds only
      // the drawn covariates and drawn needs n * M * q values. The other covariates reach the
      // prediction through in.x.
      std::vector<double> rows(static_cast<std::size_t>(in.n) * in.q + 1, 0.0);
      std::vector<double> drawn(static_cast<std::size_t>(in.n) * in.M * in.q + 1);
      int inv = 1;
      sampleDataFast(rows.data(), &in.n, &in.M, &in.q, &in.q, &in.K, in.prob.data(),
                     in.mean.data(), in.chol.data(), drawn.data(), &threads, &inv);
      // Copied between the two steps: if the record still equals this copy after the prediction,
      // the prediction drew nothing.
      const std::string events = h.events;
      std::vector<double> result(static_cast<std::size_t>(in.n) * in.nSeg + 1, -777.0);
      FlatTable &t = in.table;
      const std::string error = errorOf([&] {
        torkPredictDrawn(&in.method, in.x.data(), drawn.data(), &in.n, &in.M, &in.p, &in.q,
                         &in.from, in.segEnd.data(), &in.nSeg, t.nodeInt.data(),
                         t.nodeReal.data(), t.treeStart.data(), t.treeEnd.data(), &t.rowStride,
                         result.data(), &threads, nullptr);
      });
      const std::string what = "method " + std::to_string(c.method) + ", n " +
                               std::to_string(c.n) + ", threads " + std::to_string(threads);
      EXPECT_EQ(error, "") << what;
      EXPECT_EQ(h.events, events) << what << ": nothing more drawn";
      EXPECT_EQ(events, drawing.events) << what;
      expectSameBits(result, drawing.result, what);
    }
  }
}

// The calibrated start's values: the plain prediction of sampleDataFast's
// rows averaged as R's rowMeans does (a long double sum in draw order over
// M), from the same draws; bad arguments are refused before any draw.
TEST(FastMonteCarlo, DrawMeanIsTheRowMeanOfTheSampledRowsPredictions) {
  const McCase cases[] = {
      {1, 30, 10, 4, 3, 3, 60, {60}},
      {1, 12, 7, 3, 1, 2, 15, {15}},
      {1, 2500, 30, 4, 2, 2, 30, {30}},  // several chunks of rows
      {1, 0, 5, 2, 1, 2, 4, {4}},
  };
  Gen g(9);
  for (const McCase &c : cases) {
    McInput in = mcInput(g, c);
    FlatTable &t = in.table;
    for (bool inversion : {true, false}) {
      ScriptedHost &h = ScriptedHost::reset();
      h.useGenerator(99);
      if (inversion) h.useInversionNormals();
      // Each of the n observations yields M completed rows, all predicted in one plain call; in
      // the largest case that is 2500 * 30 = 75000 rows.
      int one = 1, inv = inversion ? 1 : 0, rows = in.n * in.M, from = 1, to = c.trees;
      std::vector<double> drawn(static_cast<std::size_t>(rows) * in.p + 1);
      sampleDataFast(in.x.data(), &in.n, &in.M, &in.p, &in.q, &in.K, in.prob.data(),
                     in.mean.data(), in.chol.data(), drawn.data(), &one, &inv);
      const std::string events = h.events;
      std::vector<double> sums(static_cast<std::size_t>(rows) + 1);
      // The sampled rows are complete and exactly p wide, so p is the stride here.
      predictEnsembleR2(drawn.data(), &rows, &in.p, &from, &to, t.nodeInt.data(),
                        t.nodeReal.data(), t.treeStart.data(), t.treeEnd.data(), &t.rowStride,
                        sums.data());
      std::vector<double> expected(static_cast<std::size_t>(in.n) + 1, -777.0);
      for (int i = 0; i < in.n; i++) {
        // The mean is accumulated and divided in long double and rounded to double once, at the
        // end. A double accumulator or another order of summation could change the last bits,
        // which the comparison would report.
        long double acc = 0.0L;
        // The M rows of observation i are adjacent: with M = 10, observation 2 uses sums 20 to 29.
        for (int j = 0; j < in.M; j++) acc += sums[static_cast<std::size_t>(i) * in.M + j];
        acc /= in.M;
        expected[i] = static_cast<double>(acc);
      }
      for (int threads : kThreads) {
        // The generator is seeded again for each thread count. Otherwise the second run would
        // continue the sequence of the first and could not match the expected draws.
        ScriptedHost &hf = ScriptedHost::reset();
        hf.useGenerator(99);
        if (inversion) hf.useInversionNormals();
        std::vector<double> result(static_cast<std::size_t>(in.n) + 1, -777.0);
        int nTrees = c.trees;
        const std::string error = errorOf([&] {
          torkDrawMean(in.x.data(), &in.n, &in.M, &in.p, &in.q, &in.K, in.prob.data(),
                       in.mean.data(), in.chol.data(), &nTrees, t.nodeInt.data(),
                       t.nodeReal.data(), t.treeStart.data(), t.treeEnd.data(), &t.rowStride,
                       result.data(), &threads, &inv, nullptr);
        });
        const std::string what = "n " + std::to_string(c.n) + ", threads " +
                                 std::to_string(threads) + (inversion ? ", inversion" : "");
        EXPECT_EQ(error, "") << what;
        EXPECT_EQ(hf.events, events) << what;
        expectSameBits(result, expected, what);
      }
    }
  }
  // Refused before anything is drawn or written.
  McInput in = mcInput(g, {1, 5, 3, 3, 1, 2, 4, {4}});
  FlatTable &t = in.table;
  // Each row puts one argument out of range and keeps the others valid: no draws, more drawn
  // covariates than the 3 that exist, no threads, and a flag that is neither 0 nor 1.
  struct Bad {
    int M, q, threads, inv;
    const char *error;
  } bad[] = {
      {0, 1, 2, 1, "torkDrawMean: 'M' must be at least 1 (got 0)"},
      {3, 4, 2, 1, "torkDrawMean: 'p' must be at least q = 4 (got 3)"},
      {3, 1, 0, 1, "torkDrawMean: 'nThreads' must be at least 1 (got 0)"},
      {3, 1, 2, 2, "torkDrawMean: 'inversionNormals' must be"},
  };
  for (const Bad &b : bad) {
    ScriptedHost &h = ScriptedHost::reset();
    h.useGenerator(99);
    std::vector<double> result(static_cast<std::size_t>(in.n), -777.0);
    int M = b.M, q = b.q, threads = b.threads, inv = b.inv, nTrees = 4;
    const std::string error = errorOf([&] {
      torkDrawMean(in.x.data(), &in.n, &M, &in.p, &q, &in.K, in.prob.data(), in.mean.data(),
                   in.chol.data(), &nTrees, t.nodeInt.data(), t.nodeReal.data(),
                   t.treeStart.data(), t.treeEnd.data(), &t.rowStride, result.data(), &threads,
                   &inv, nullptr);
    });
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    // The last message is given only in part and needs that.
    EXPECT_EQ(error.rfind(b.error, 0), 0u) << error;
    EXPECT_EQ(h.events, "") << b.error;
    EXPECT_EQ(result, std::vector<double>(in.n, -777.0)) << b.error;
  }
}

TEST(FastMonteCarlo, InterruptsEndInAnErrorWithTheGeneratorHandedBack) {
  Gen g(5);
  // Long enough for several blocks of draws and several chunks of walks.
  McInput in = mcInput(g, {1, 20000, 50, 3, 1, 1, 40, {40}});
  // The checks of a run without interrupt: the first is between blocks of
  // draws, the last between chunks of walks.
  const long checks = [&] {
    // A run to the end counts the interrupt checks. It uses 2 threads while the runs below use 3,
    // so the test relies on the number of checks not depending on the thread count.
    runMc(in, 2, true, true);
    return ScriptedHost::get().interruptChecks;
  }();
  // With more than two checks, the first and the last are distinct and lie in different phases of
  // the call.
  ASSERT_GT(checks, 2);
  for (long at : {1L, checks}) {
    ScriptedHost &h = ScriptedHost::reset();
    h.useGenerator(1);
    h.interruptAt = at;
    std::vector<double> result(in.n, -777.0);
    int threads = 3, inv = 1;
    FlatTable &t = in.table;
    const std::string error = errorOf([&] {
      samplePredDataFast(&in.method, in.x.data(), &in.n, &in.M, &in.p, &in.q, &in.K,
                         in.prob.data(), in.mean.data(), in.chol.data(), &in.from,
                         in.segEnd.data(), &in.nSeg, t.nodeInt.data(), t.nodeReal.data(),
                         t.treeStart.data(), t.treeEnd.data(), &t.rowStride, result.data(),
                         &threads, &inv);
    });
    EXPECT_EQ(error, "samplePredDataFast: interrupted by the user") << at;
    // The generator must be taken once and handed back once even though the call ends in an error;
    // otherwise the host would be left with an open bracket.
    EXPECT_EQ(h.getCalls, 1);
    EXPECT_EQ(h.putCalls, 1);
    EXPECT_FALSE(h.bracketOpen);
  }
}

namespace {

// Lowers the address-space limit to what the process uses plus a margin.
class AddressSpaceLimit {
 public:
  // If any step fails, the constructor returns with active_ still false and the limit as it was.
  // The caller has to ask active() before relying on the limit.
  explicit AddressSpaceLimit(std::int64_t marginBytes) {
    if (getrlimit(RLIMIT_AS, &saved_) != 0) return;
    std::ifstream statm("/proc/self/statm");
    std::int64_t pages = 0;
    if (!(statm >> pages)) return;
    rlimit lowered = saved_;
    // The first number in statm is the total program size in pages. With 50000 pages of 4096 bytes
    // and a margin of 96 MiB the limit is 204800000 + 100663296 = 305463296 bytes. Only the soft
    // limit is lowered, so it can be raised again without special rights.
    lowered.rlim_cur = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + marginBytes);
    // A soft limit above the hard one would be rejected, so nothing is changed in that case.
    if (saved_.rlim_max != RLIM_INFINITY && lowered.rlim_cur > saved_.rlim_max) return;
    active_ = setrlimit(RLIMIT_AS, &lowered) == 0;
  }
  // Restores the saved limit only if it was lowered, so a failed constructor has nothing to undo.
  ~AddressSpaceLimit() {
    if (active_) setrlimit(RLIMIT_AS, &saved_);
  }
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  bool active_ = false;
};

}  // namespace

// Unlike the plain entry, which only prints, the fast one raises an error
// after the same diagnostic, before anything is drawn.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TORK_FAST_SHADOW_MEMORY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Some compilers announce a sanitizer through __has_feature, others through these macros. Should
// both apply, the two definitions are identical, which the preprocessor accepts.
#define TORK_FAST_SHADOW_MEMORY 1
#endif

TEST(FastMonteCarlo, StorageFailuresPrintThenRaiseBeforeDrawing) {
#ifdef TORK_FAST_SHADOW_MEMORY
  GTEST_SKIP() << "the sanitizer reserves the address space itself";
#endif
  // The first case needs 100 * 100 * 20000 doubles, or 1.6 GB, for the rows. The second has no
  // covariates, so its rows take no space, but a single observation needs 100000000 doubles, or
  // 800 MB, for its predictions. Each thus fails at a different allocation.
  struct Case {
    const char *what;
    int n, M, p;
    const char *console, *error;
  } cases[] = {
      // Far more than the heap a process may keep from earlier tests.
      {"completed rows (1.6 GB)", 100, 100, 20000, "Couldnt allocate x \n",
       "samplePredDataFast: not enough memory for the completed rows"},
      // The rows are made a chunk of observations at a time, at least one.
      {"row predictions (800 MB)", 10, 100000000, 0, "Couldnt allocate res_mc \n",
       "samplePredDataFast: not enough memory for the row predictions"},
  };
  FlatTable t(4);
  t.add({leaf(1.0)});
  for (const Case &c : cases) {
    ScriptedHost &h = ScriptedHost::reset();
    h.useGenerator(3);
    int method = 1, n = c.n, M = c.M, p = c.p, q = 0, K = 1, from = 1, nSeg = 1, threads = 2,
        inv = 1, segEnd[] = {1};
    // All arguments are allocated before the limit is lowered, among them about 16 MB of
    // covariates in the first case, so they do not use up the margin.
    std::vector<double> x(static_cast<std::size_t>(n) * p + 1, 1.0), prob(n, 1.0), mean(1),
        chol(1), result(n, -777.0);
    std::string error;
    {
      // The margin of 96 MiB is far below either request. The inner scope ends before the checks,
      // so that these can allocate strings and vectors under the normal limit.
      AddressSpaceLimit limit(96 << 20);
      // If the limit could not be set the test stops here, since the entry might then obtain the
      // memory and run the whole job.
      ASSERT_TRUE(limit.active());
      error = errorOf([&] {
        samplePredDataFast(&method, x.data(), &n, &M, &p, &q, &K, prob.data(), mean.data(),
                           chol.data(), &from, segEnd, &nSeg, t.nodeInt.data(),
                           t.nodeReal.data(), t.treeStart.data(), t.treeEnd.data(),
                           &t.rowStride, result.data(), &threads, &inv);
      });
    }
    EXPECT_EQ(h.console, c.console) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(h.events, "") << c.what << ": nothing drawn";
    EXPECT_EQ(result, std::vector<double>(n, -777.0)) << c.what;
  }
}

// Long prediction and partial-dependence calls stop at an interrupt with an
// error naming the entry.
TEST(FastEntries, LongCallsAnswerInterrupts) {
  Gen g(6);
  FlatTable t = randomTable(g, 200, 3, 5);
  // The variable trees serves as the last tree of each range, and the two segments together cover
  // the same 200 trees.
  int trees = 200, from = 1, nSeg = 2, segEnd[] = {100, 200};
  // More walks than one chunk between interrupt checks holds.
  Rows rows = randomRows(g, 90000, 3);
  int nGrid = 70000, nVars = 1, vars[] = {0};
  // One output buffer serves all four entries. Its size is set by predictEnsembleAllFast, with
  // 90000 * 200 = 18 million values; the others need at most 90000 * 2.
  std::vector<double> grid(nGrid), out(static_cast<std::size_t>(rows.n) * trees);
  for (int i = 0; i < nGrid; i++) grid[i] = g.covariate();
  for (int threads : {1, 3}) {
    const std::pair<const char *, std::function<void()>> calls[] = {
        {"predictEnsembleR2Fast",
         [&] {
           predictEnsembleR2Fast(rows.x.data(), &rows.n, &rows.stride, &from, &trees,
                                 t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                                 t.treeEnd.data(), &t.rowStride, out.data(), &threads);
         }},
        {"predictEnsembleAllFast",
         [&] {
           predictEnsembleAllFast(rows.x.data(), &rows.n, &rows.stride, &from, &trees,
                                  t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                                  t.treeEnd.data(), &t.rowStride, out.data(), &threads);
         }},
        {"predictEnsembleR2_multFast",
         [&] {
           predictEnsembleR2_multFast(rows.x.data(), &rows.n, &rows.stride, &from, segEnd,
                                      &nSeg, t.nodeInt.data(), t.nodeReal.data(),
                                      t.treeStart.data(), t.treeEnd.data(), &t.rowStride,
                                      out.data(), &threads);
         }},
        {"partialDependenceRFast",
         [&] {
           partialDependenceRFast(grid.data(), &nGrid, &nVars, nullptr, vars, &from, &trees,
                                  t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                                  t.treeEnd.data(), &t.rowStride, out.data(), &threads);
         }},
    };
    for (const auto &call : calls) {
      ScriptedHost &h = ScriptedHost::reset();
      // The interrupt comes at the very first check, so the call should end early and leave most
      // of its work undone.
      h.interruptAt = 1;
      EXPECT_EQ(errorOf(call.second), std::string(call.first) + ": interrupted by the user")
          << threads;
      // Exactly one check means that the entry did look for an interrupt and did not ask the host
      // again once it had been told to stop.
      EXPECT_EQ(h.interruptChecks, 1) << call.first;
      EXPECT_EQ(h.events, "") << call.first;
    }
  }
}
