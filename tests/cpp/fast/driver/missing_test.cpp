// Missing values of observed covariates in the threaded entries: the side
// learned at a split on a fixture where it is known, the rule where no
// member missed, the fit's own walks agreeing with prediction, the same
// bits and draws at every thread count, and without NaN the results of the
// entries that do not learn.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/scripted_host.h"
#include "tork.h"

using tork_test::HostError;
using tork_test::ScriptedHost;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Holds the inputs and outputs of one fit, so that prediction can read the table straight from it.
// x is column-major, n values per covariate, with the q error-prone covariates first. Vectors left
// empty among w, prob, mean and chol are filled in by train().
struct Fit {
  int n = 0, p = 1, q = 0, M = 1, K = 1, nTrees = 2, maxDepth = 2, nTryCov = 1, nTryPoint = 5;
  int minSplitSize = 0, minChildSize = 1, freshDraws = 0, maxTries = 20, seed = 3, method = 1;
  double lambda = 0.01;
  std::vector<double> y, x, w, prob, mean, chol;
  std::uint64_t hostSeed = 41;
  // Outputs.
  int entryMark = -1, rowStride = -1;
  std::vector<int> nodeInt, treeStart, treeEnd, saveIter, missingLeft;
  std::vector<double> nodeReal, savedFit;
  std::string error, events;

  int intAt(int column, int row) const { return nodeInt[column * rowStride + row]; }
  double realAt(int column, int row) const { return nodeReal[column * rowStride + row]; }
};

// learn: torkLWCFastRangeNA, else torkLWCFastRange (NaN goes right).
void train(Fit &f, int threads, bool learn = true) {
  // The host is reset and seeded from hostSeed on each call, so two fits with equal inputs see the
  // same random numbers and may differ only through the thread count or the entry used.
  ScriptedHost &host = ScriptedHost::reset();
  host.useGenerator(f.hostSeed);
  const int rows = ((1 << f.maxDepth) - 1) * f.nTrees;
  f.nodeInt.assign(5 * rows, -1);
  f.nodeReal.assign(4 * rows, -1.0);
  f.missingLeft.assign(rows, 0);
  f.treeStart.assign(f.nTrees, -1);
  f.treeEnd.assign(f.nTrees, -1);
  f.savedFit.assign(static_cast<std::size_t>(f.n) * f.nTrees, -1.0);
  f.saveIter.clear();
  for (int t = 0; t < f.nTrees; t++) f.saveIter.push_back(t);
  // The list names each tree, so savedFit holds n values per tree in tree order; the -1 closes it
  // and matches none.
  f.saveIter.push_back(-1);
  if (f.w.empty()) f.w.assign(f.n, 1.0);
  if (f.prob.empty()) f.prob.assign(static_cast<std::size_t>(f.n) * f.K, 1.0 / f.K);
  // The extra element keeps the vector non-empty when q is 0, so there is still an address to
  // pass.
  if (f.mean.empty()) f.mean.assign(static_cast<std::size_t>(f.n) * f.K * f.q + 1, 0.0);
  if (f.chol.empty()) f.chol.assign(static_cast<std::size_t>(f.K) * f.q * f.q + 1, 0.3);
  std::vector<double> state(f.n, 0.0);
  // The range from 0 to nTrees covers the whole fit in one call, with a starting state of zeros.
  int ignored = 0, inversion = 0, first = 0, last = f.nTrees;
  try {
    if (learn)
      torkLWCFastRangeNA(f.y.data(), f.x.data(), f.w.data(), &f.n, &f.p, &f.q, &f.nTrees,
                         &f.lambda, &f.maxDepth, &f.nTryCov, &f.minSplitSize, &f.minChildSize,
                         &f.nTryPoint, &f.method, &f.freshDraws, &f.M, &f.K, f.prob.data(),
                         f.mean.data(), f.chol.data(), &f.entryMark, f.nodeInt.data(),
                         f.nodeReal.data(), f.treeStart.data(), f.treeEnd.data(), &f.rowStride,
                         &ignored, f.saveIter.data(), f.savedFit.data(), &f.maxTries, &f.seed,
                         &threads, &inversion, &first, &last, state.data(),
                         f.missingLeft.data());
    else
      torkLWCFastRange(f.y.data(), f.x.data(), f.w.data(), &f.n, &f.p, &f.q, &f.nTrees,
                       &f.lambda, &f.maxDepth, &f.nTryCov, &f.minSplitSize, &f.minChildSize,
                       &f.nTryPoint, &f.method, &f.freshDraws, &f.M, &f.K, f.prob.data(),
                       f.mean.data(), f.chol.data(), &f.entryMark, f.nodeInt.data(),
                       f.nodeReal.data(), f.treeStart.data(), f.treeEnd.data(), &f.rowStride,
                       &ignored, f.saveIter.data(), f.savedFit.data(), &f.maxTries, &f.seed,
                       &threads, &inversion, &first, &last, state.data());
  } catch (const HostError &e) {
    // The error is kept instead of thrown on, so callers must check that it is empty before they
    // trust the outputs.
    f.error = e.what();
  }
  // Copied now because the next reset of the host starts a new log.
  f.events = host.events;
}

// Sums of trees 1..segEnd of the rows x (n x p, observation-major).
std::vector<double> predict(const Fit &f, std::vector<double> x, int n, int threads,
                            std::string *error = nullptr) {
  // The entry takes non-const pointers while f is const, so it works on copies.
  std::vector<int> segEnd = {f.nTrees}, missingLeft = f.missingLeft;
  std::vector<int> nodeInt = f.nodeInt, treeStart = f.treeStart, treeEnd = f.treeEnd;
  std::vector<double> nodeReal = f.nodeReal, out(n, -1.0);
  // Trees are numbered from 1 here, so from = 1 with an end of nTrees takes them all, the constant
  // first one included. The stride is p because the rows are observation-major, unlike Fit::x.
  int stride = f.p, from = 1, nSeg = 1, rowStride = f.rowStride;
  ScriptedHost::reset();
  try {
    predictEnsembleR2_multFastNA(x.data(), &n, &stride, &from, segEnd.data(), &nSeg,
                                 nodeInt.data(), nodeReal.data(), treeStart.data(),
                                 treeEnd.data(), &rowStride, out.data(), &threads,
                                 missingLeft.data());
  } catch (const HostError &e) {
    // Without a place to put it, the error is dropped and out keeps its -1 values.
    if (error != nullptr) *error = e.what();
  }
  return out;
}

// Compares bytes, not numbers: 0.0 and -0.0 count as different, while a NaN equals an identical
// NaN. The test for empty vectors keeps null pointers away from memcmp.
bool sameBits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Observations at 0..5 and two that miss x; y jumps between 2 and 3, and
// the missing ones have the response of the high side (or the low one).
Fit jumpFixture(bool missingHigh) {
  Fit f;
  f.n = 8;
  // Many candidate points, because the test needs the root to split in the one gap between 2 and 3
  // out of the five gaps.
  f.nTryPoint = 30;
  f.x = {0, 1, 2, 3, 4, 5, kNaN, kNaN};
  const double hi = 10.0, lo = 0.0, miss = missingHigh ? hi : lo;
  f.y = {lo, lo, lo, hi, hi, hi, miss, miss};
  return f;
}

}  // namespace

TEST(MissingValues, SplitSendsMissingMembersToTheSideOfTheirResponse) {
  for (const bool high : {true, false}) {
    Fit f = jumpFixture(high);
    train(f, 2);
    ASSERT_EQ(f.error, "");
    // Tree 0 is the constant tree, so tree 1 is the first that can split.
    const int root = f.treeStart[1];
    ASSERT_EQ(f.intAt(TORK_INT_SPLIT_VAR, root), 0);
    const double point = f.realAt(TORK_REAL_SPLIT_POINT, root);
    // A point between 2 and 3 separates the responses.
    EXPECT_GE(point, 2.0);
    EXPECT_LT(point, 3.0);
    // 1 sends a missing value left and 0 sends it right. The high responses lie above the point,
    // on the right, so missing values that share them give 0.
    EXPECT_EQ(f.missingLeft[root], high ? 0 : 1);
    // Children carry the members sent to them: 3 + 2 on the high side.
    const int left = f.intAt(TORK_INT_LEFT, root), right = f.intAt(TORK_INT_RIGHT, root);
    EXPECT_EQ(f.realAt(TORK_REAL_SIZE, left), high ? 3.0 : 5.0);
    EXPECT_EQ(f.realAt(TORK_REAL_SIZE, right), high ? 5.0 : 3.0);
    // A leaf routes nothing, and its entry stays 0.
    EXPECT_EQ(f.missingLeft[left], 0);
    EXPECT_EQ(f.missingLeft[right], 0);
    // The missing rows' fitted values are those of their side's leaf.
    const double *fit = f.savedFit.data() + f.n;
    EXPECT_EQ(fit[6], high ? fit[5] : fit[0]);
    EXPECT_EQ(fit[7], fit[6]);
    // A new row missing x is predicted on the learned side.
    const std::vector<double> pred = predict(f, {kNaN, 0.0, 5.0}, 3, 1);
    // Row 0 misses x, row 1 is at 0.0 and row 2 at 5.0, so it must match whichever of the two lies
    // on the learned side.
    EXPECT_EQ(pred[0], high ? pred[2] : pred[1]);
  }
}

TEST(MissingValues, WithoutMissingMembersOrOnEqualGainsTheLargerChildTakesThem) {
  // Missing members of weight 0 change no sum: both sides score the same.
  for (const bool weightless : {false, true}) {
    Fit f;
    f.n = 10;
    f.nTrees = 6;
    f.maxDepth = 3;
    for (int i = 0; i < f.n; i++) {
      f.x.push_back(i);
      // The responses 0, 1, 4, 2, 2, 4, 1, 0, 1, 4 rise and fall, so one split does not explain
      // them and the trees have reason to go deeper.
      f.y.push_back(i * i % 7);
      f.w.push_back(1.0);
    }
    if (weightless)
      for (int i = 0; i < 3; i++) {
        f.x.push_back(kNaN);
        f.y.push_back(20.0);
        // The odd response of 20 would pull the split towards these rows if their zero weight were
        // not honoured.
        f.w.push_back(0.0);
        f.n++;
      }
    train(f, 1);
    ASSERT_EQ(f.error, "");
    int splits = 0;
    for (int r = 0; r <= f.treeEnd[f.nTrees - 1]; r++) {
      if (f.intAt(TORK_INT_SPLIT_VAR, r) < 0) {
        EXPECT_EQ(f.missingLeft[r], 0) << r;
        continue;
      }
      splits++;
      const double ls = f.realAt(TORK_REAL_SIZE, f.intAt(TORK_INT_LEFT, r));
      const double rs = f.realAt(TORK_REAL_SIZE, f.intAt(TORK_INT_RIGHT, r));
      // The sizes read here already include the missing members. Adding them to the larger child
      // cannot turn the comparison round, and on a tie they go right, which makes that side the
      // larger and still gives 0.
      EXPECT_EQ(f.missingLeft[r], ls > rs ? 1 : 0) << r << (weightless ? " weightless" : "");
    }
    // Guards against trees that hardly split, for which the loop would check next to nothing.
    EXPECT_GT(splits, 3);
  }
}

TEST(MissingValues, FitsWalkTheirTreesAsPredictionDoes) {
  // One draw and no error model: the kept fit after every tree is the sum
  // of the trees' values, added in tree order, as prediction adds them.
  for (const int fresh : {0, 1}) {
    Fit f;
    f.n = 60;
    f.p = 3;
    f.nTryCov = 2;
    f.nTrees = 12;
    f.maxDepth = 4;
    f.freshDraws = fresh;
    std::uint64_t s = 5;
    auto unif = [&] {
      // A fixed generator on unsigned 64-bit arithmetic, which wraps by definition, so the data
      // are the same on any platform. The shift keeps 53 bits and the division by 2^53 maps them
      // into [0, 1).
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(s >> 11) / 9007199254740992.0;
    };
    for (int j = 0; j < f.p; j++)
      for (int i = 0; i < f.n; i++) f.x.push_back(unif() < 0.25 ? kNaN : unif());
    for (int i = 0; i < f.n; i++) {
      // Rows missing the first covariate get 3.0 while the others stay below 2, so being missing
      // carries information that a split can use.
      const double a = f.x[i];
      f.y.push_back(std::isnan(a) ? 3.0 : a + unif());
    }
    train(f, 3);
    ASSERT_EQ(f.error, "");
    std::vector<double> rows(static_cast<std::size_t>(f.n) * f.p);
    // Turns the column-major fit data into the observation-major rows that prediction takes:
    // covariate j of row i moves from j * n + i to i * p + j.
    for (int i = 0; i < f.n; i++)
      for (int j = 0; j < f.p; j++) rows[i * f.p + j] = f.x[j * f.n + i];
    // The last n saved values are the fit after the last tree, hence the sum over all trees.
    const std::vector<double> last(f.savedFit.end() - f.n, f.savedFit.end());
    EXPECT_TRUE(sameBits(predict(f, rows, f.n, 2), last)) << "fresh " << fresh;
    int left = 0;
    for (int v : f.missingLeft) left += v == 1;
    // Makes sure the learned side was left at least once; with zeros alone, a walk that always
    // sent NaN right would agree too.
    EXPECT_GT(left, 0);
  }
}

namespace {

// A fit with an error-prone covariate and observed ones, NaN in these, on
// enough observations that node sizes and scores run on the team.
Fit largeFixture(int n, double missingShare, int M, int fresh) {
  Fit f;
  f.n = n;
  f.p = 4;
  f.q = 1;
  f.M = M;
  f.K = 2;
  f.nTryCov = 3;
  f.nTryPoint = 6;
  f.nTrees = 4;
  f.maxDepth = 4;
  f.minSplitSize = 5;
  f.minChildSize = 2;
  f.freshDraws = fresh;
  f.lambda = 3.0;
  std::uint64_t s = 11;
  auto unif = [&] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  };
  for (int j = 0; j < f.p; j++)
    for (int i = 0; i < n; i++)
      f.x.push_back(j >= f.q && unif() < missingShare ? kNaN : std::floor(unif() * 20) / 4);
  // About a tenth of the weights are 0 and the rest 1, 2 or 3. The response follows covariate 1,
  // the first observed one, and takes a middle value of 2.0 where that is missing.
  for (int i = 0; i < n; i++) {
    const double b = f.x[n + i];
    f.y.push_back((std::isnan(b) ? 2.0 : b) + unif());
    f.w.push_back(unif() < 0.1 ? 0.0 : 1.0 + std::floor(unif() * 3));
  }
  // The component runs fastest: the two values of observation i sit next to each other. The first
  // n * K entries therefore describe the first n observations, which the Monte Carlo test relies
  // on.
  for (int i = 0; i < n; i++) {
    f.prob.push_back(0.3);
    f.prob.push_back(0.7);
    f.mean.push_back(f.x[i]);
    f.mean.push_back(f.x[i] + 0.2);
  }
  f.chol = {0.4, 0.7};
  return f;
}

}  // namespace

TEST(MissingValues, SameBitsAndDrawsAtEveryThreadCount) {
  // An infinite weight makes every node score over all observations.
  struct Case {
    // The sizes run from 40 to 9000 observations, so both small and large nodes are compared
    // across thread counts.
    int n;
    double share;
    int M, fresh;
    bool infinite;
  };
  auto fixture = [](const Case &c) {
    Fit f = largeFixture(c.n, c.share, c.M, c.fresh);
    if (c.infinite) f.w[1] = std::numeric_limits<double>::infinity();
    return f;
  };
  for (const Case c : {Case{40, 0.2, 3, 0, false}, Case{300, 0.4, 2, 1, false},
                       Case{9000, 0.15, 1, 1, false}, Case{5000, 0.3, 2, 0, false},
                       Case{200, 0.3, 2, 0, true}}) {
    const std::string what = "n " + std::to_string(c.n) + " M " + std::to_string(c.M) +
                             (c.infinite ? " infinite weight" : "");
    Fit one = fixture(c);
    train(one, 1);
    // The single-thread fit is the reference. It has to succeed, or the comparisons below would
    // only match one failure with another.
    ASSERT_EQ(one.error, "") << what;
    int left = 0;
    // Walks the unused rows too, which does no harm as their entries stay 0.
    for (int r = 0; r < one.rowStride; r++)
      if (one.missingLeft[r] == 1) {
        left++;
        // Never on the error-prone covariate, whose values are drawn.
        EXPECT_GE(one.intAt(TORK_INT_SPLIT_VAR, r), one.q) << what;
      }
    if (!c.infinite) {
      EXPECT_GT(left, 0) << what;
    }
    for (const int threads : {2, 3, 8}) {
      // Built afresh from the same fixed generator, so each fit starts from identical inputs.
      Fit other = fixture(c);
      train(other, threads);
      const std::string at = what + " threads " + std::to_string(threads);
      EXPECT_EQ(other.nodeInt, one.nodeInt) << at;
      EXPECT_TRUE(sameBits(other.nodeReal, one.nodeReal)) << at;
      EXPECT_EQ(other.missingLeft, one.missingLeft) << at;
      EXPECT_TRUE(sameBits(other.savedFit, one.savedFit)) << at;
      // The log shows that the draws were made in the same order and number, which equal results
      // alone would not prove.
      EXPECT_EQ(other.events, one.events) << at;
    }
  }
}

TEST(MissingValues, WithoutNaNTheEntriesThatDoNotLearnAgree) {
  for (const int fresh : {0, 1}) {
    Fit learned = largeFixture(700, 0.0, 2, fresh);
    // The same data without any NaN, fitted by the entry that has no side table. With nothing to
    // route, the two must agree in trees, fits and draws.
    Fit plainRule = largeFixture(700, 0.0, 2, fresh);
    train(learned, 3);
    train(plainRule, 3, false);
    ASSERT_EQ(learned.error, "");
    EXPECT_EQ(learned.nodeInt, plainRule.nodeInt);
    EXPECT_TRUE(sameBits(learned.nodeReal, plainRule.nodeReal));
    EXPECT_TRUE(sameBits(learned.savedFit, plainRule.savedFit));
    EXPECT_EQ(learned.events, plainRule.events);

    // Prediction of rows without NaN ignores the sides; with NaN the entry
    // that does not learn sends it right, as a table of zeros does.
    std::vector<double> rows(learned.x.size());
    for (int i = 0; i < learned.n; i++)
      for (int j = 0; j < learned.p; j++) rows[i * learned.p + j] = learned.x[j * learned.n + i];
    std::vector<double> viaOld(learned.n);
    std::vector<int> segEnd = {learned.nTrees};
    int n = learned.n, stride = learned.p, from = 1, nSeg = 1, threads = 2;
    int rowStride = learned.rowStride;
    predictEnsembleR2_multFast(rows.data(), &n, &stride, &from, segEnd.data(), &nSeg,
                               learned.nodeInt.data(), learned.nodeReal.data(),
                               learned.treeStart.data(), learned.treeEnd.data(), &rowStride,
                               viaOld.data(), &threads);
    EXPECT_TRUE(sameBits(predict(learned, rows, n, 2), viaOld));
    for (int i = 0; i < n; i += 3) rows[i * stride + 1 + i % 3] = kNaN;
    predictEnsembleR2_multFast(rows.data(), &n, &stride, &from, segEnd.data(), &nSeg,
                               learned.nodeInt.data(), learned.nodeReal.data(),
                               learned.treeStart.data(), learned.treeEnd.data(), &rowStride,
                               viaOld.data(), &threads);
    Fit zeros = learned;
    // A table of zeros sends each missing value right, the fixed rule of the older entry, so the
    // two predictions must agree to the bit.
    zeros.missingLeft.assign(zeros.missingLeft.size(), 0);
    EXPECT_TRUE(sameBits(predict(zeros, rows, n, 2), viaOld));
  }
}

TEST(MissingValues, MonteCarloPredictionRoutesAsTheRowsDo) {
  // The Monte Carlo mean over draws equals the mean of the predictions of
  // the same completed rows, drawn with the same generator.
  Fit f = largeFixture(200, 0.3, 2, 1);
  train(f, 2);
  ASSERT_EQ(f.error, "");
  const int n = 30, M = 7, p = f.p, q = f.q, K = f.K;
  std::vector<double> x(static_cast<std::size_t>(n) * p);
  // The error-prone column is given as 0.0, since its values come from the draws; the observed
  // columns keep their NaN, so routing by the learned sides is exercised.
  for (int i = 0; i < n; i++)
    for (int j = 0; j < p; j++) x[i * p + j] = j < q ? 0.0 : f.x[j * f.n + i];
  std::vector<double> prob(f.prob.begin(), f.prob.begin() + n * K);
  std::vector<double> mean(f.mean.begin(), f.mean.begin() + n * K * q);
  std::vector<double> chol = f.chol;
  int nn = n, MM = M, pp = p, qq = q, KK = K, threads = 3, inversion = 0;
  // The generator is seeded with 99 here and again before the second call, so the rows sampled
  // explicitly are those the Monte Carlo entry draws for itself. Without the second seeding the
  // two means would rest on different draws.
  ScriptedHost::reset().useGenerator(99);
  std::vector<double> rows(static_cast<std::size_t>(n) * M * p);
  sampleDataFast(x.data(), &nn, &MM, &pp, &qq, &KK, prob.data(), mean.data(), chol.data(),
                 rows.data(), &threads, &inversion);
  // The M completed rows of observation i are consecutive, so its predictions start at i * M.
  const std::vector<double> each = predict(f, rows, n * M, 2);

  ScriptedHost::reset().useGenerator(99);
  int method = 1, from = 1, nSeg = 1, rowStride = f.rowStride;
  std::vector<int> segEnd = {f.nTrees};
  std::vector<double> result(n, -1.0);
  samplePredDataFastNA(&method, x.data(), &nn, &MM, &pp, &qq, &KK, prob.data(), mean.data(),
                       chol.data(), &from, segEnd.data(), &nSeg, f.nodeInt.data(),
                       f.nodeReal.data(), f.treeStart.data(), f.treeEnd.data(), &rowStride,
                       result.data(), &threads, &inversion, f.missingLeft.data());
  for (int i = 0; i < n; i++) {
    double acc = 0.0;
    // Adds in draw order and divides once at the end, because the result is compared exactly.
    for (int j = 0; j < M; j++) acc = acc + each[i * M + j];
    EXPECT_EQ(result[i], acc / M) << i;
  }
}

TEST(MissingValues, PredictionRefusesSidesOtherThanZeroOrOne) {
  Fit f = jumpFixture(true);
  train(f, 1);
  // Spoils the root of the first tree that can split, in a table that was valid until then.
  f.missingLeft[f.treeStart[1]] = 2;
  std::string error;
  predict(f, {kNaN}, 1, 1, &error);
  EXPECT_NE(error.find("'missingLeft' must hold 0 or 1"), std::string::npos) << error;
}
