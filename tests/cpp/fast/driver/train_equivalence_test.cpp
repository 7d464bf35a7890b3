// The fast training entry against the plain one: on random configurations
// every output array, the saved fits and the exact sequence of host draws
// are the same, bit for bit, at every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "driver/train.h"
#include "support/scripted_host.h"
#include "tork.h"

using tork_test::HostError;
using tork_test::ScriptedHost;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A small deterministic generator for the configurations themselves.
struct Lcg {
  std::uint64_t s;
  explicit Lcg(std::uint64_t seed) : s(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
  double unif() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return (static_cast<double>(s >> 11) + 0.5) / 9007199254740992.0;
  }
  int below(int k) { return static_cast<int>(unif() * k); }
  template <class T>
  T pick(std::initializer_list<T> v) {
    return v.begin()[below(static_cast<int>(v.size()))];
  }
};

struct Config {
  int nObs, nCov, nErrCov, nTrees, maxDepth, nTryCov, minSplitSize, minChildSize, nTryPoint;
  int method, freshDraws, nMC, nComp, maxTries, seed = 3;
  double lambda;
  std::vector<double> y, x, w, compProb, compMean, compChol;
  std::vector<int> saveIter;
  bool inversion;
  std::uint64_t hostSeed;
  std::vector<double> uniforms;  // served before the generator's
};

Config randomConfig(std::uint64_t index) {
  Lcg g(index + 17);
  Config c;
  c.nObs = g.pick({1, 2, 7, 20, 40, 64, 64, 300});
  c.nCov = 1 + g.below(5);
  c.nErrCov = g.below(std::min(c.nCov, 3) + 1);
  c.nMC = c.nErrCov == 0 ? g.pick({1, 1, 3}) : 1 + g.below(6);
  c.nComp = 1 + g.below(3);
  c.nTrees = 1 + g.below(7);
  c.maxDepth = 2 + g.below(6);
  c.nTryCov = g.below(c.nCov + 1);
  if (g.below(4) > 0 && c.nTryCov == 0) c.nTryCov = 1;
  c.nTryPoint = g.pick({0, 1, 2, 4, 6, 6});
  c.minSplitSize = g.pick({0, 1, 2, 5});
  c.minChildSize = g.pick({0, 0, 1, 2, 4});
  c.maxTries = g.pick({0, 1, 3, 10, 10});
  c.method = 1 + g.below(2);
  c.freshDraws = g.below(2);
  c.lambda = g.pick({0.0, 1e-9, 0.3, 2.0, 1e7});
  c.inversion = g.below(2) == 1;
  c.hostSeed = index * 7 + 1;
  const int n = c.nObs, p = c.nCov, q = c.nErrCov, K = c.nComp;
  // Covariates: continuous, or a few levels so that ties are common; some NaN.
  const int levels = g.pick({0, 2, 3});
  for (int j = 0; j < p; j++)
    for (int i = 0; i < n; i++) {
      double v = g.unif() * 4.0 - 1.0;
      if (levels > 0) v = std::floor(v * levels) / levels;
      if (g.below(25) == 0) v = kNaN;
      c.x.push_back(v);
    }
  for (int i = 0; i < n; i++) {
    const double x0 = c.x[i] == c.x[i] ? c.x[i] : 0.0;
    c.y.push_back(c.method == 2 ? (g.unif() < 0.3 + 0.1 * x0 ? 1.0 : 0.0)
                                : std::sin(2.0 * x0) + g.unif());
    c.w.push_back(g.below(6) == 0 ? 0.0 : g.pick({1.0, 0.5, 2.0, 1.25}));
  }
  for (int i = 0; i < n; i++)
    for (int k = 0; k < K; k++) c.compProb.push_back(K == 1 ? 1.0 : g.unif());
  for (int i = 0; i < n; i++)
    for (int k = 0; k < K; k++)
      for (int l = 0; l < q; l++) {
        const double obs = c.x[static_cast<std::size_t>(l) * n + i];
        c.compMean.push_back((obs == obs ? obs : 0.5) + 0.1 * k + (g.below(30) == 0 ? kNaN : 0.0));
      }
  for (int k = 0; k < K; k++)
    for (int e = 0; e < q * q; e++) c.compChol.push_back(g.unif() * 0.4 - 0.1);
  for (int t = 0; t < c.nTrees; t++) c.saveIter.push_back(t);
  c.saveIter.push_back(-1);
  // Unit weights, the default from R, which the search's kernels tell apart.
  if (g.below(3) == 0) c.w.assign(n, 1.0);
  return c;
}

struct Outcome {
  int entryMark = -1, rowStride = -1;
  std::vector<int> nodeInt, treeStart, treeEnd;
  std::vector<double> nodeReal, savedFit;
  std::string events, error;
  long uniformCalls = 0, normalCalls = 0, getCalls = 0, putCalls = 0;
};

void recordHost(const ScriptedHost &host, Outcome &o) {
  o.events = host.events;
  o.uniformCalls = host.uniformCalls;
  o.normalCalls = host.normalCalls;
  o.getCalls = host.getCalls;
  o.putCalls = host.putCalls;
}

// threads 0: the plain entry; otherwise the fast one with that count.
Outcome run(Config c, int threads, bool fast = true) {
  ScriptedHost &host = ScriptedHost::reset();
  host.scriptUniforms(c.uniforms);
  host.useGenerator(c.hostSeed);
  if (c.inversion) host.useInversionNormals();
  Outcome o;
  const int trees = c.nTrees > 0 ? c.nTrees : 1;
  const int rows = ((1 << c.maxDepth) - 1) * trees;
  o.nodeInt.assign(5 * rows, -12345);
  o.nodeReal.assign(4 * rows, -12345.5);
  o.treeStart.assign(trees, -12345);
  o.treeEnd.assign(trees, -12345);
  o.savedFit.assign(static_cast<std::size_t>(c.nObs > 0 ? c.nObs : 1) * trees, -12345.5);
  int ignored = 0, inversion = c.inversion ? 1 : 0;
  try {
    if (threads == 0 && !fast)
      torkLWC(c.y.data(), c.x.data(), c.w.data(), &c.nObs, &c.nCov, &c.nErrCov, &c.nTrees,
              &c.lambda, &c.maxDepth, &c.nTryCov, &c.minSplitSize, &c.minChildSize,
              &c.nTryPoint, &c.method, &c.freshDraws, &c.nMC, &c.nComp, c.compProb.data(),
              c.compMean.data(), c.compChol.data(), &o.entryMark, o.nodeInt.data(),
              o.nodeReal.data(), o.treeStart.data(), o.treeEnd.data(), &o.rowStride, &ignored,
              c.saveIter.data(), o.savedFit.data(), &c.maxTries, &c.seed);
    else
      torkLWCFast(c.y.data(), c.x.data(), c.w.data(), &c.nObs, &c.nCov, &c.nErrCov, &c.nTrees,
                  &c.lambda, &c.maxDepth, &c.nTryCov, &c.minSplitSize, &c.minChildSize,
                  &c.nTryPoint, &c.method, &c.freshDraws, &c.nMC, &c.nComp, c.compProb.data(),
                  c.compMean.data(), c.compChol.data(), &o.entryMark, o.nodeInt.data(),
                  o.nodeReal.data(), o.treeStart.data(), o.treeEnd.data(), &o.rowStride,
                  &ignored, c.saveIter.data(), o.savedFit.data(), &c.maxTries, &c.seed,
                  &threads, &inversion);
  } catch (const HostError &e) {
    o.error = e.what();
  }
  recordHost(host, o);
  return o;
}

bool sameBits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The first difference, for the failure message.
std::string firstDiff(const std::vector<double> &a, const std::vector<double> &b) {
  for (std::size_t k = 0; k < a.size() && k < b.size(); k++)
    if (std::memcmp(&a[k], &b[k], sizeof(double)) != 0)
      return "element " + std::to_string(k) + ": " + std::to_string(a[k]) + " vs " +
             std::to_string(b[k]);
  return "sizes differ";
}

void expectSame(const Outcome &plain, const Outcome &fast, const std::string &what) {
  EXPECT_EQ(plain.error.empty(), fast.error.empty()) << what << fast.error;
  EXPECT_EQ(plain.entryMark, fast.entryMark) << what;
  EXPECT_EQ(plain.rowStride, fast.rowStride) << what;
  EXPECT_EQ(plain.nodeInt, fast.nodeInt) << what;
  EXPECT_TRUE(sameBits(plain.nodeReal, fast.nodeReal))
      << what << " nodeReal " << firstDiff(plain.nodeReal, fast.nodeReal);
  EXPECT_EQ(plain.treeStart, fast.treeStart) << what;
  EXPECT_EQ(plain.treeEnd, fast.treeEnd) << what;
  EXPECT_TRUE(sameBits(plain.savedFit, fast.savedFit))
      << what << " savedFit " << firstDiff(plain.savedFit, fast.savedFit);
  EXPECT_EQ(plain.events, fast.events) << what;
  EXPECT_EQ(plain.uniformCalls, fast.uniformCalls) << what;
  EXPECT_EQ(plain.normalCalls, fast.normalCalls) << what;
  EXPECT_EQ(plain.getCalls, fast.getCalls) << what;
  EXPECT_EQ(plain.putCalls, fast.putCalls) << what;
}

// Compares and returns whether the plain fit split any node.
bool compareAtEveryThreadCount(const Config &c, const std::string &what) {
  const Outcome plain = run(c, 0, false);
  EXPECT_TRUE(plain.error.empty()) << what << plain.error;
  bool split = false;
  for (int t = 0; t < c.nTrees && plain.rowStride > 0; t++)
    split = split || plain.treeEnd[t] > plain.treeStart[t];
  for (int threads : {1, 2, 3, 8}) {
    expectSame(plain, run(c, threads), what + " threads " + std::to_string(threads));
    if (::testing::Test::HasFailure()) break;
  }
  return split;
}

std::string describe(std::uint64_t index, const Config &c) {
  return "config " + std::to_string(index) + " (n " + std::to_string(c.nObs) + " p " +
         std::to_string(c.nCov) + " q " + std::to_string(c.nErrCov) + " M " +
         std::to_string(c.nMC) + " method " + std::to_string(c.method) + " fresh " +
         std::to_string(c.freshDraws) + " depth " + std::to_string(c.maxDepth) + ")";
}

}  // namespace

TEST(FastTrain, RandomConfigurationsMatchThePlainEntry) {
  int withSplits = 0;
  const int configs = 250;
  for (std::uint64_t index = 0; index < configs; index++) {
    const Config c = randomConfig(index);
    withSplits += compareAtEveryThreadCount(c, describe(index, c)) ? 1 : 0;
    if (HasFailure()) return;
  }
  // Many configurations must grow real trees, or the comparison says little.
  EXPECT_GT(withSplits, configs / 3);
}

// Small fits run their regions on one thread; these are large enough that
// the draws, the scoring and the fit update all spread over threads.
Config largeConfig(int variant) {
  Config c = randomConfig(77);
  c.nObs = 6000;
  c.nCov = 4;
  c.nErrCov = 2;
  c.nMC = 12;
  c.nComp = 2;
  c.nTrees = 3;
  c.maxDepth = 4;
  c.nTryCov = 3;
  c.nTryPoint = 8;
  c.maxTries = 5;
  c.minChildSize = 20;
  c.lambda = 0.5;
  c.method = 1 + variant % 2;
  c.freshDraws = variant / 2;
  c.inversion = variant == 1 || variant == 2;
  Lcg g(variant);
  c.x.clear();
  c.y.clear();
  c.w.clear();
  c.compProb.clear();
  c.compMean.clear();
  c.compChol = {0.2, 0.05, 0.0, 0.1, 0.3, 0.0, 0.1, 0.2};
  for (int k = 0; k < c.nObs * c.nCov; k++) c.x.push_back(std::floor(g.unif() * 50) / 10);
  for (int i = 0; i < c.nObs; i++) {
    c.y.push_back(c.method == 2 ? (c.x[i] > 2.5 ? 1.0 : 0.0) : c.x[i] + g.unif());
    c.w.push_back(i % 9 == 0 ? 0.0 : 1.0);
    c.compProb.push_back(0.6);
    c.compProb.push_back(0.4);
    for (int k = 0; k < 2; k++)
      for (int l = 0; l < 2; l++) c.compMean.push_back(c.x[l * c.nObs + i] + 0.1 * k);
  }
  c.saveIter = {0, 1, 2, -1};
  return c;
}

TEST(FastTrain, FitsLargeEnoughForEveryParallelRegionMatch) {
  for (int variant = 0; variant < 4; variant++) {
    EXPECT_TRUE(compareAtEveryThreadCount(largeConfig(variant),
                                          "large variant " + std::to_string(variant)));
    if (HasFailure()) return;
  }
}

TEST(FastTrain, ScoreGroupsSplitToFillTheThreadsMatch) {
  // Ten points on each of three covariates: at 8 threads their three wide
  // groups are split into groups of 8 and 2 lanes.
  for (int variant = 0; variant < 4; variant++) {
    Config c = largeConfig(variant);
    c.nTryPoint = 10;
    EXPECT_TRUE(compareAtEveryThreadCount(c, "split variant " + std::to_string(variant)));
    if (HasFailure()) return;
  }
}

TEST(FastTrain, ChildSizesOnTheMinimumMatch) {
  // Nodes large enough for sizes summed by blocks on threads, whose
  // children often hold exactly min.child.size: 20 observations at each end
  // of both covariates (the error-prone one drawn without spread), so the
  // sizes are whole numbers and the blocked sums cannot decide alone.
  for (int variant = 0; variant < 4; variant++) {
    Config c = randomConfig(5);
    c.nObs = 5000;
    c.nCov = 2;
    c.nErrCov = variant < 2 ? 1 : 0;
    c.nMC = variant < 2 ? 4 : 1;
    c.nComp = 1;
    c.nTrees = 3;
    c.maxDepth = 3;
    c.nTryCov = 2;
    c.nTryPoint = variant < 2 ? 10 : 6;
    c.maxTries = 10;
    c.minSplitSize = 10;
    c.minChildSize = 20;
    c.lambda = 0.5;
    c.method = 1 + variant % 2;
    c.freshDraws = variant % 2;
    c.inversion = false;
    Lcg g(variant + 40);
    c.x.clear();
    c.y.clear();
    c.w.assign(c.nObs, 1.0);
    for (int j = 0; j < c.nCov; j++)
      for (int i = 0; i < c.nObs; i++)
        c.x.push_back(i < 20 ? -1.0 : i >= c.nObs - 20 ? 5.0 : 1.0 + g.below(3));
    for (int i = 0; i < c.nObs; i++)
      c.y.push_back(c.method == 2 ? (g.unif() < 0.5 ? 1.0 : 0.0) : c.x[i] + g.unif());
    c.compProb.assign(c.nObs, 1.0);
    c.compMean.assign(c.x.begin(), c.x.begin() + (c.nErrCov > 0 ? c.nObs : 0));
    if (c.nErrCov == 0) c.compMean.assign(1, 0.0);
    c.compChol = {0.0};
    c.saveIter = {0, 1, 2, -1};
    EXPECT_TRUE(compareAtEveryThreadCount(c, "threshold variant " + std::to_string(variant)));
    if (HasFailure()) return;
  }
}

TEST(FastTrain, AcceptanceByOrderStatisticsMatches) {
  // Large nodes whose sizes count members (one draw per observation, with
  // unit weights or under the binary loss), accepted from the node's k-th
  // smallest and largest values: at each end of covariate j lie k - 1 + j
  // tied values at scattered rows (the second's others continuous), so
  // points near an end are rejected, just accepted or accepted; the last
  // observed covariate misses some values (they go
  // right). min.child.size 17 is past the order statistics' reach. In the
  // last variants half the uniforms or all draw 2 in the root's box of values in
  // [0, 4]: there the first covariate's k-th smallest value and the
  // second's k-th largest lie (k - 1 values at each end, the others 2 or 3,
  // and 1 or 2), on enough rows that the children of a split at 2 are
  // large nodes too.
  for (int minChild : {1, 5, 16, 17})
    for (int variant = 0; variant < 6; variant++) {
      Config c = randomConfig(11);
      c.nObs = 5000;
      c.nCov = 3;
      c.nErrCov = variant < 2 ? 1 : 0;
      c.nMC = 1;
      c.nComp = 1;
      // Enough trees that the fit groups its columns into buckets.
      c.nTrees = 16;
      c.maxDepth = 3;
      c.nTryCov = 3;
      c.nTryPoint = 10;
      c.maxTries = 10;
      c.minSplitSize = 2;
      c.minChildSize = minChild;
      c.lambda = 0.5;
      c.method = 1 + variant % 2;
      c.freshDraws = variant % 2;
      c.inversion = variant == 1;
      Lcg g(variant + 60);
      const bool onValues = variant >= 4;
      // There k = 1 has no ends, and 17 no order statistics.
      if (onValues && (minChild == 1 || minChild == 17)) continue;
      if (onValues) c.nObs = 10000;
      if (onValues) {
        // The root's box reaches 0.001 past the values.
        const double lo = 0.0 - 0.001, hi = 4.0 + 0.001;
        double two = 0.5;
        while (two * (hi - lo) + lo != 2.0) two = std::nextafter(two, 0.0);
        // In the last, every point of the root is 2, and a child's box ends
        // at a value its members hold.
        for (int k = 0; k < 60000; k++)
          c.uniforms.push_back(variant == 5 || g.below(2) == 0 ? two : g.unif());
      }
      c.x.clear();
      c.y.clear();
      c.w.clear();
      const double low = onValues ? 0.0 : -1.0, high = onValues ? 4.0 : 5.0;
      for (int j = 0; j < c.nCov; j++) {
        const int ends = minChild - 1 + j;
        for (int i = 0; i < c.nObs; i++) {
          // The ends' values at scattered rows.
          const int r = static_cast<int>((static_cast<std::int64_t>(i) * 7919 + j) % c.nObs);
          const double middle = j == 1 ? 1.0 + 2.0 * g.unif() : 1.0 + g.below(3);
          double v = r < ends ? low : r >= c.nObs - ends ? high : middle;
          if (onValues && j < 2) {
            const bool end = r < minChild - 1 || r >= c.nObs - (minChild - 1);
            v = end ? (r < minChild - 1 ? 0.0 : 4.0) : 2.0 - j + g.below(2);
          }
          if (j == c.nCov - 1 && j >= c.nErrCov && i % 97 == 50) v = kNaN;
          c.x.push_back(v);
        }
      }
      for (int i = 0; i < c.nObs; i++) {
        c.y.push_back(c.method == 2 ? (g.unif() < 0.5 ? 1.0 : 0.0) : c.x[i] + g.unif());
        c.w.push_back(c.method == 2 ? g.pick({0.5, 1.0, 2.0}) : 1.0);
      }
      c.compProb.assign(c.nObs, 1.0);
      c.compMean.assign(c.x.begin(), c.x.begin() + (c.nErrCov > 0 ? c.nObs : 0));
      if (c.nErrCov == 0) c.compMean.assign(1, 0.0);
      c.compChol = {variant == 0 ? 0.0 : 0.3};
      c.saveIter = {0, 1, 15, -1};
      EXPECT_TRUE(compareAtEveryThreadCount(c, "min.child.size " + std::to_string(minChild) +
                                                   " variant " + std::to_string(variant)));
      if (HasFailure()) return;
    }
}

TEST(FastTrain, OrderStatisticsOfNodesSmallForTheirBoxMatch) {
  // Two observed covariates in almost the same order: a child of a split on
  // one holds the observations at one end of the other, whose walk from
  // the other end of its box passes most rows before a member, and the
  // node's extremes then come from the passes by blocks.
  Config c = randomConfig(13);
  c.nObs = 40000;
  c.nCov = 2;
  c.nErrCov = 0;
  c.nMC = 1;
  c.nComp = 1;
  c.nTrees = 16;
  c.maxDepth = 3;
  c.nTryCov = 2;
  c.nTryPoint = 6;
  c.maxTries = 10;
  c.minSplitSize = 2;
  c.minChildSize = 5;
  c.lambda = 0.5;
  c.method = 1;
  c.freshDraws = 0;
  c.inversion = false;
  Lcg g(70);
  c.x.clear();
  c.y.clear();
  for (int i = 0; i < c.nObs; i++) c.x.push_back(g.unif());
  for (int i = 0; i < c.nObs; i++) c.x.push_back(c.x[i] + 0.01 * g.unif());
  for (int i = 0; i < c.nObs; i++) c.y.push_back(c.x[i] + g.unif());
  c.w.assign(c.nObs, 1.0);
  c.compProb.assign(c.nObs, 1.0);
  c.compMean.assign(1, 0.0);
  c.compChol = {0.0};
  c.saveIter = {0, 15, -1};
  EXPECT_TRUE(compareAtEveryThreadCount(c, "near copies"));
}

// Wide draws of one error-prone covariate: an observation's draws often
// fall on both sides of a point, so a node can split while holding some of
// them and its children can lack an observation entirely.
Config straddlingConfig(int method, int fresh) {
  Config c = randomConfig(3);
  c.nObs = 40;
  c.nCov = 2;
  c.nErrCov = 1;
  c.nMC = 8;
  c.nComp = 1;
  c.nTrees = 5;
  c.maxDepth = 5;
  c.nTryCov = 2;
  c.nTryPoint = 4;
  c.maxTries = 3;
  c.minSplitSize = 0;
  c.minChildSize = 0;
  c.lambda = 0.5;
  c.method = method;
  c.freshDraws = fresh;
  c.inversion = false;
  Lcg g(method * 2 + fresh);
  c.x.clear();
  c.y.clear();
  c.w.assign(c.nObs, 1.0);
  for (int k = 0; k < 2 * c.nObs; k++) c.x.push_back(g.unif());
  for (int i = 0; i < c.nObs; i++) c.y.push_back(method == 2 ? (c.x[i] > 0.5 ? 1 : 0) : c.x[i]);
  c.compProb.assign(c.nObs, 1.0);
  c.compMean.assign(c.x.begin(), c.x.begin() + c.nObs);
  c.compChol = {1.5};
  c.saveIter = {0, 1, 2, 3, 4, -1};
  return c;
}

TEST(FastTrain, NonFiniteWeightsResponsesAndFitsMatch) {
  // Skipping observations outside a node is exact only for finite terms:
  // an infinite weight makes the plain child sizes NaN (inf * 0) in every
  // node the observation is not in, so such a node never splits. The fast
  // path must see it and take the full sums.
  struct Case {
    const char *what;
    void (*spoil)(Config &);
  } cases[] = {
      {"infinite weight", [](Config &c) { c.w[3] = kInf; }},
      {"negative infinite weight", [](Config &c) { c.w[0] = -kInf; }},
      {"NaN weight", [](Config &c) { c.w[5] = kNaN; }},
      {"infinite response", [](Config &c) { c.y[2] = kInf; }},
      {"NaN response", [](Config &c) { c.y[7] = kNaN; }},
      {"huge response", [](Config &c) { c.y[4] = 1e300; }},
      {"zero penalty", [](Config &c) { c.lambda = 0.0; }},
  };
  for (const Case &k : cases)
    for (int method : {1, 2})
      for (int fresh : {0, 1}) {
        Config c = straddlingConfig(method, fresh);
        k.spoil(c);
        compareAtEveryThreadCount(c, std::string(k.what) + " method " + std::to_string(method) +
                                         " fresh " + std::to_string(fresh));
        if (HasFailure()) return;
      }
}

TEST(FastTrain, NoOrFewTreesMatch) {
  // No iteration still makes the first draws; one tree is the constant one.
  for (int nTrees : {0, -2, 1, 2})
    for (int fresh : {0, 1}) {
      Config c = randomConfig(9);
      c.nTrees = nTrees;
      c.freshDraws = fresh;
      c.saveIter = {0, 1, -1};
      compareAtEveryThreadCount(c, "nTrees " + std::to_string(nTrees));
      if (HasFailure()) return;
    }
}

TEST(FastTrain, RejectsLikeThePlainEntryAndChecksTheThreadCount) {
  struct Case {
    const char *arg;
    void (*spoil)(Config &, int &);
  } cases[] = {
      {"nObs", [](Config &c, int &) { c.nObs = 0; }},
      {"maxDepth", [](Config &c, int &) { c.maxDepth = 1; }},
      {"method", [](Config &c, int &) { c.method = 4; }},
      {"nThreads", [](Config &, int &t) { t = 0; }},
      {"nThreads", [](Config &, int &t) { t = -4; }},
  };
  for (const auto &k : cases) {
    Config c = randomConfig(5);
    int threads = 2;
    k.spoil(c, threads);
    const Outcome o = run(c, threads);
    EXPECT_NE(o.error.find("torkLWCFast"), std::string::npos) << k.arg << ": " << o.error;
    EXPECT_NE(o.error.find(k.arg), std::string::npos) << k.arg << ": " << o.error;
    EXPECT_EQ(o.events, "") << k.arg;
    EXPECT_EQ(o.entryMark, -1) << k.arg;
  }
}

TEST(FastTrain, InterruptInsideAnEndlessSearch) {
  Config c = randomConfig(11);
  while (c.nTryCov == 0 || c.nTryPoint == 0) c = randomConfig(c.hostSeed + 3);
  c.nTrees = 3;
  c.minChildSize = 1 << 30;
  c.maxTries = std::numeric_limits<int>::max();
  ScriptedHost &host = ScriptedHost::reset();
  host.useGenerator(2);
  host.interruptAt = 3;  // the loop asks before iterations 0 and 1
  Outcome o;
  o.nodeInt.assign(5 * 200, 0);
  o.nodeReal.assign(4 * 200, 0.0);
  o.treeStart.assign(3, 0);
  o.treeEnd.assign(3, 0);
  o.savedFit.assign(static_cast<std::size_t>(c.nObs) * 4, 0.0);
  int ignored = 0, threads = 2, inversion = 0, maxDepth = 3;
  EXPECT_THROW(torkLWCFast(c.y.data(), c.x.data(), c.w.data(), &c.nObs, &c.nCov, &c.nErrCov,
                           &c.nTrees, &c.lambda, &maxDepth, &c.nTryCov, &c.minSplitSize,
                           &c.minChildSize, &c.nTryPoint, &c.method, &c.freshDraws, &c.nMC,
                           &c.nComp, c.compProb.data(), c.compMean.data(), c.compChol.data(),
                           &o.entryMark, o.nodeInt.data(), o.nodeReal.data(),
                           o.treeStart.data(), o.treeEnd.data(), &o.rowStride, &ignored,
                           c.saveIter.data(), o.savedFit.data(), &c.maxTries, &c.seed,
                           &threads, &inversion),
               HostError);
  EXPECT_EQ(host.lastError, "torkLWCFast: interrupted by the user");
  EXPECT_FALSE(host.bracketOpen);
  EXPECT_EQ(host.putCalls, 1);
}

// ---- fits over ranges of iterations, from given fitted values ----------------

namespace {

struct RangeOutcome {
  Outcome o;
  std::vector<double> state;
};

// Each call brackets its own draws: the draws themselves must not change.
void dropBrackets(Outcome &o) {
  std::string kept;
  for (char e : o.events)
    if (e != 'G' && e != 'P') kept += e;
  o.events = kept;
  o.getCalls = o.putCalls = -1;
}

// Grows the iterations in the chunks ending at cuts (the last cut is nTrees),
// starting from offset (null: none). threads 0: the plain loop.
RangeOutcome runRange(Config c, int threads, const std::vector<int> &cuts,
                      const std::vector<double> *offset) {
  ScriptedHost &host = ScriptedHost::reset();
  host.useGenerator(c.hostSeed);
  if (c.inversion) host.useInversionNormals();
  RangeOutcome r;
  Outcome &o = r.o;
  const int rows = ((1 << c.maxDepth) - 1) * c.nTrees;
  o.nodeInt.assign(5 * rows, -12345);
  o.nodeReal.assign(4 * rows, -12345.5);
  o.treeStart.assign(c.nTrees, -12345);
  o.treeEnd.assign(c.nTrees, -12345);
  o.savedFit.assign(static_cast<std::size_t>(c.nObs) * c.nTrees, -12345.5);
  if (offset != nullptr) r.state = *offset;
  else r.state.assign(c.nObs, 0.0);
  int ignored = 0, inversion = c.inversion ? 1 : 0, first = 0;
  try {
    for (int last : cuts) {
      if (threads == 0)
        tork::trainPlainRange("plain", c.y.data(), c.x.data(), c.w.data(), &c.nObs, &c.nCov,
                              &c.nErrCov, &c.nTrees, &c.lambda, &c.maxDepth, &c.nTryCov,
                              &c.minSplitSize, &c.minChildSize, &c.nTryPoint, &c.method,
                              &c.freshDraws, &c.nMC, &c.nComp, c.compProb.data(),
                              c.compMean.data(), c.compChol.data(), &o.entryMark,
                              o.nodeInt.data(), o.nodeReal.data(), o.treeStart.data(),
                              o.treeEnd.data(), &o.rowStride, c.saveIter.data(),
                              o.savedFit.data(), &c.maxTries, &c.seed, first, last,
                              offset == nullptr && cuts.size() == 1 ? nullptr : r.state.data());
      else
        torkLWCFastRange(c.y.data(), c.x.data(), c.w.data(), &c.nObs, &c.nCov, &c.nErrCov,
                         &c.nTrees, &c.lambda, &c.maxDepth, &c.nTryCov, &c.minSplitSize,
                         &c.minChildSize, &c.nTryPoint, &c.method, &c.freshDraws, &c.nMC,
                         &c.nComp, c.compProb.data(), c.compMean.data(), c.compChol.data(),
                         &o.entryMark, o.nodeInt.data(), o.nodeReal.data(), o.treeStart.data(),
                         o.treeEnd.data(), &o.rowStride, &ignored, c.saveIter.data(),
                         o.savedFit.data(), &c.maxTries, &c.seed, &threads, &inversion, &first,
                         &last, r.state.data());
      first = last;
    }
  } catch (const HostError &e) {
    o.error = e.what();
  }
  recordHost(host, o);
  return r;
}

}  // namespace

TEST(FastTrainRange, ChunksFromAnInitialFitMatchOnePlainCall) {
  for (std::uint64_t index = 0; index < 120; index++) {
    Config c = randomConfig(1000 + index);
    Lcg g(index);
    if (c.nObs < 2) continue;
    // No offset, zeros, or an initial fit on the response's scale.
    const int kind = g.below(3);
    std::vector<double> offset;
    for (int i = 0; i < c.nObs; i++)
      offset.push_back(kind == 1 ? 0.0 : c.method == 2 ? 0.05 + 0.9 * g.unif() : g.unif() * 3 - 1);
    const std::vector<double> *start = kind == 0 ? nullptr : &offset;
    if (g.below(2) == 0) {
      // Some iterations saved, always the last.
      c.saveIter.clear();
      for (int t = 0; t < c.nTrees; t++)
        if (g.below(2) == 0 || t == c.nTrees - 1) c.saveIter.push_back(t);
      c.saveIter.push_back(-1);
    }
    std::vector<int> cuts;
    for (int t = 1; t < c.nTrees; t++)
      if (g.below(2) == 0) cuts.push_back(t);
    cuts.push_back(c.nTrees);
    const std::string what = describe(1000 + index, c) + " offset kind " + std::to_string(kind) +
                             " chunks " + std::to_string(cuts.size());

    const RangeOutcome plain = runRange(c, 0, {c.nTrees}, start);
    ASSERT_TRUE(plain.o.error.empty()) << what << plain.o.error;
    if (kind < 2) expectSame(run(c, 0, false), plain.o, what + " plain entry");
    RangeOutcome oneCall = plain;
    dropBrackets(oneCall.o);
    for (int threads : {0, 1, 3}) {
      RangeOutcome chunked = runRange(c, threads, cuts, start);
      const std::string at = what + " threads " + std::to_string(threads);
      EXPECT_EQ(chunked.o.getCalls, static_cast<long>(cuts.size())) << at;
      dropBrackets(chunked.o);
      expectSame(oneCall.o, chunked.o, at);
      if (start != nullptr) {
        EXPECT_TRUE(sameBits(plain.state, chunked.state)) << at << " fitState";
      }
      if (HasFailure()) return;
    }
    // The state handed back is the fit after the last iteration.
    if (start != nullptr) {
      const auto last = plain.o.savedFit.begin() +
                        static_cast<std::ptrdiff_t>(c.saveIter.size() - 2) * c.nObs;
      const std::vector<double> lastSaved(last, last + c.nObs);
      EXPECT_TRUE(sameBits(plain.state, lastSaved)) << what;
    }
  }
}

TEST(FastTrainRange, RejectsRangesThatDoNotContinueTheTable) {
  Config c = randomConfig(5);
  c.nTrees = 3;
  c.saveIter = {0, 1, 2, -1};
  const int perTree = (1 << c.maxDepth) - 1;
  struct Case {
    int first, last, previousEnd;
    const char *arg;
  } cases[] = {{-1, 1, 0, "firstIter"},     {4, 4, 0, "firstIter"},
               {2, 1, 0, "lastIter"},       {0, 4, 0, "lastIter"},
               {1, 1, -1, "treeEnd"},       {1, 2, perTree, "treeEnd"},
               {2, 3, 0, "treeEnd"}};
  for (const Case &k : cases) {
    ScriptedHost &host = ScriptedHost::reset();
    host.useGenerator(1);
    const int rows = ((1 << c.maxDepth) - 1) * c.nTrees;
    std::vector<int> nodeInt(5 * rows), treeStart(c.nTrees), treeEnd(c.nTrees, k.previousEnd);
    std::vector<double> nodeReal(4 * rows), saved(static_cast<std::size_t>(c.nObs) * c.nTrees),
        state(c.nObs, 0.0);
    int mark = 0, stride = 0, ignored = 0, threads = 2, inversion = 0, first = k.first,
        last = k.last;
    EXPECT_THROW(torkLWCFastRange(c.y.data(), c.x.data(), c.w.data(), &c.nObs, &c.nCov,
                                  &c.nErrCov, &c.nTrees, &c.lambda, &c.maxDepth, &c.nTryCov,
                                  &c.minSplitSize, &c.minChildSize, &c.nTryPoint, &c.method,
                                  &c.freshDraws, &c.nMC, &c.nComp, c.compProb.data(),
                                  c.compMean.data(), c.compChol.data(), &mark, nodeInt.data(),
                                  nodeReal.data(), treeStart.data(), treeEnd.data(), &stride,
                                  &ignored, c.saveIter.data(), saved.data(), &c.maxTries,
                                  &c.seed, &threads, &inversion, &first, &last, state.data()),
                 HostError)
        << k.arg;
    EXPECT_NE(host.lastError.find(std::string("torkLWCFastRange: '") + k.arg + "'"),
              std::string::npos)
        << host.lastError;
    EXPECT_EQ(host.uniformCalls + host.normalCalls + host.getCalls, 0) << k.arg;
    EXPECT_EQ(mark, 0) << k.arg;
  }
}
