// The Poisson method of the threaded training entries: the first tree and
// the Newton child values and gain on a fixture small enough to work by
// hand, the offset the fit starts from, and the same bits at every thread
// count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/scripted_host.h"
#include "tork.h"

using tork_test::HostError;
using tork_test::ScriptedHost;

namespace {

struct Fit {
  int n, p, q, M, K = 1, nTrees, maxDepth, nTryCov, nTryPoint;
  int minSplitSize = 0, minChildSize = 0, freshDraws = 0, maxTries = 50, seed = 3;
  int method = TORK_METHOD_POISSON;
  double lambda;
  std::vector<double> y, x, w, prob, mean, chol;
  std::vector<double> state;  // the fit the first tree starts from
  // Outputs.
  int entryMark = -1, rowStride = -1;
  std::vector<int> nodeInt, treeStart, treeEnd, saveIter;
  std::vector<double> nodeReal, savedFit;
  std::string error, events;
};

void run(Fit &f, int threads) {
  ScriptedHost &host = ScriptedHost::reset();
  host.useGenerator(41);
  const int rows = ((1 << f.maxDepth) - 1) * f.nTrees;
  f.nodeInt.assign(5 * rows, -1);
  f.nodeReal.assign(4 * rows, -1.0);
  f.treeStart.assign(f.nTrees, -1);
  f.treeEnd.assign(f.nTrees, -1);
  f.savedFit.assign(static_cast<std::size_t>(f.n) * f.nTrees, -1.0);
  f.saveIter.clear();
  for (int t = 0; t < f.nTrees; t++) f.saveIter.push_back(t);
  f.saveIter.push_back(-1);
  if (f.prob.empty()) f.prob.assign(f.n, 1.0);
  if (f.mean.empty()) f.mean.assign(static_cast<std::size_t>(f.n) * f.q + 1, 0.0);
  if (f.chol.empty()) f.chol.assign(static_cast<std::size_t>(f.q) * f.q + 1, 0.0);
  std::vector<double> state = f.state;
  if (state.empty()) state.assign(f.n, 0.0);
  int ignored = 0, inversion = 0, first = 0, last = f.nTrees;
  try {
    torkLWCFastRange(f.y.data(), f.x.data(), f.w.data(), &f.n, &f.p, &f.q, &f.nTrees, &f.lambda,
                     &f.maxDepth, &f.nTryCov, &f.minSplitSize, &f.minChildSize, &f.nTryPoint,
                     &f.method, &f.freshDraws, &f.M, &f.K, f.prob.data(), f.mean.data(),
                     f.chol.data(), &f.entryMark, f.nodeInt.data(), f.nodeReal.data(),
                     f.treeStart.data(), f.treeEnd.data(), &f.rowStride, &ignored,
                     f.saveIter.data(), f.savedFit.data(), &f.maxTries, &f.seed, &threads,
                     &inversion, &first, &last, state.data());
  } catch (const HostError &e) {
    f.error = e.what();
  }
  f.events = host.events;
}

double real(const Fit &f, int column, int row) { return f.nodeReal[column * f.rowStride + row]; }

// One observed covariate, one split of the second tree's root.
Fit handFixture() {
  Fit f{};
  f.n = 4;
  f.p = 1;
  f.q = 0;
  f.M = 1;
  f.nTrees = 2;
  f.maxDepth = 2;
  f.nTryCov = 1;
  f.nTryPoint = 1;
  f.lambda = 0.5;
  f.y = {0, 1, 3, 6};
  f.x = {0, 1, 2, 3};
  f.w = {1, 1, 2, 1};
  return f;
}

}  // namespace

TEST(PoissonLoss, FirstTreeThenNewtonChildValuesAndGain) {
  for (const bool offset : {false, true}) {
    Fit f = handFixture();
    if (offset) f.state = {0.0, std::log(2.0), std::log(0.5), 1.0};
    run(f, 2);
    ASSERT_EQ(f.error, "");
    const std::vector<double> start = offset ? f.state : std::vector<double>(4, 0.0);
    double wy = 0.0, wmu = 0.0;
    for (int i = 0; i < 4; i++) {
      wy += f.w[i] * f.y[i];
      wmu += f.w[i] * std::exp(start[i]);
    }
    // The first tree: the log of sum(w y) / sum(w exp(start)).
    const double f0 = std::log(wy / wmu);
    EXPECT_NEAR(real(f, TORK_REAL_VALUE, f.treeStart[0]), f0, 1e-14);
    for (int i = 0; i < 4; i++) EXPECT_NEAR(f.savedFit[i], start[i] + f0, 1e-14) << i;

    // The second tree: root, then its two leaves.
    const int root = f.treeStart[1];
    ASSERT_EQ(f.treeEnd[1], root + 2);
    const double point = real(f, TORK_REAL_SPLIT_POINT, root);
    std::vector<double> mu(4), g(4);
    double sg = 0.0, sh = 0.0;
    for (int i = 0; i < 4; i++) {
      mu[i] = std::exp(start[i] + f0);
      g[i] = f.y[i] - mu[i];
      sg += f.w[i] * g[i];
      sh += f.w[i] * mu[i];
    }
    const double v = sg / (sh + f.lambda);
    // Each child: the ridge Newton step from the root value v over its
    // members, shrunk toward v.
    double num[2] = {0, 0}, den[2] = {0, 0};
    for (int i = 0; i < 4; i++) {
      const int side = f.x[i] <= point ? 0 : 1;
      num[side] += f.w[i] * (g[i] - v * mu[i]);
      den[side] += f.w[i] * mu[i];
    }
    double child[2];
    for (int s = 0; s < 2; s++) child[s] = (num[s] + f.lambda * v) / (den[s] + f.lambda);
    EXPECT_NEAR(real(f, TORK_REAL_VALUE, root + 1), child[0], 1e-12);
    EXPECT_NEAR(real(f, TORK_REAL_VALUE, root + 2), child[1], 1e-12);
    // Gain: twice the drop of the second-order expansion from the root's
    // step to the children's.
    double before = 0.0, after = 0.0;
    for (int i = 0; i < 4; i++) {
      const double d = f.x[i] <= point ? child[0] : child[1];
      before += f.w[i] * (g[i] - v * mu[i]) * (g[i] - v * mu[i]) / mu[i];
      after += f.w[i] * (g[i] - d * mu[i]) * (g[i] - d * mu[i]) / mu[i];
    }
    EXPECT_NEAR(real(f, TORK_REAL_GAIN, root), before - after, 1e-11);
    EXPECT_GT(before - after, 0.0);
    // Sizes are weighted, as under squared error.
    EXPECT_EQ(real(f, TORK_REAL_SIZE, root), 5.0);
    // The fit moves on the log scale by the leaf values, unclamped.
    for (int i = 0; i < 4; i++)
      EXPECT_NEAR(f.savedFit[4 + i], start[i] + f0 + (f.x[i] <= point ? child[0] : child[1]),
                  1e-12)
          << i;
  }
}

TEST(PoissonLoss, ExtremeFitsStayFinite) {
  // Fits far past the bound of the mean the steps read: the log-scale fit
  // is carried on unclamped and every table value is finite.
  Fit f = handFixture();
  f.nTrees = 3;
  f.state = {-900.0, 800.0, 0.0, -2.0};
  run(f, 1);
  ASSERT_EQ(f.error, "");
  for (double v : f.nodeReal) EXPECT_TRUE(std::isfinite(v));
  for (int i = 0; i < 4; i++) EXPECT_TRUE(std::isfinite(f.savedFit[2 * 4 + i])) << i;
  EXPECT_LT(f.savedFit[0], -800.0);
}

TEST(PoissonLoss, SameBitsAtEveryThreadCount) {
  // Error-prone covariates drawn from two-component mixtures, fresh draws or
  // not; enough observations for the threaded passes.
  for (const int fresh : {0, 1}) {
    Fit f{};
    f.n = 5000;
    f.p = 3;
    f.q = 2;
    f.M = 4;
    f.K = 2;
    f.nTrees = 5;
    f.maxDepth = 4;
    f.nTryCov = 2;
    f.nTryPoint = 6;
    f.minChildSize = 3;
    f.freshDraws = fresh;
    f.lambda = 0.3;
    unsigned s = 7;
    auto unif = [&s] {
      s = s * 1103515245u + 12345u;
      return ((s >> 8) & 0xFFFF) / 65536.0;
    };
    f.x.assign(static_cast<std::size_t>(f.n) * f.p, 0.0);
    for (int i = 0; i < f.n; i++) {
      for (int j = 0; j < f.p; j++) f.x[j * f.n + i] = unif() * 2 - 1;
      const double rate = std::exp(0.5 + f.x[2 * f.n + i]);
      f.y.push_back(std::floor(rate * 2 * unif()));
      f.w.push_back(i % 7 == 0 ? 2.0 : 1.0);
      f.state.push_back(i % 3 == 0 ? std::log(2.0) : 0.0);
      f.prob.push_back(0.3);
      f.prob.push_back(0.7);
    }
    for (int t = 0; t < f.n * f.K * f.q; t++) f.mean.push_back(unif() - 0.5);
    f.mean.push_back(0.0);
    f.chol = {0.2, 0.0, 0.05, 0.3, 0.1, 0.0, 0.02, 0.15, 0.0};
    Fit one = f;
    run(one, 1);
    ASSERT_EQ(one.error, "");
    EXPECT_GT(one.treeEnd[4], one.treeStart[4]);
    // A split's children share its weight: sizes are weighted memberships,
    // on every search path (large nodes size their points while scoring).
    for (int t = 1; t < f.nTrees; t++)
      for (int r = one.treeStart[t]; r <= one.treeEnd[t]; r++) {
        if (one.nodeInt[TORK_INT_SPLIT_VAR * one.rowStride + r] < 0) continue;
        const int left = one.nodeInt[TORK_INT_LEFT * one.rowStride + r];
        const int right = one.nodeInt[TORK_INT_RIGHT * one.rowStride + r];
        const double size = real(one, TORK_REAL_SIZE, r);
        EXPECT_NEAR(real(one, TORK_REAL_SIZE, left) + real(one, TORK_REAL_SIZE, right), size,
                    1e-9 * size)
            << "tree " << t << ", row " << r;
      }
    for (const int threads : {2, 8}) {
      Fit other = f;
      run(other, threads);
      const std::string what = "fresh " + std::to_string(fresh) + ", threads " +
                               std::to_string(threads);
      EXPECT_EQ(other.error, "") << what;
      EXPECT_EQ(other.events, one.events) << what;
      EXPECT_EQ(other.nodeInt, one.nodeInt) << what;
      EXPECT_EQ(other.treeEnd, one.treeEnd) << what;
      EXPECT_EQ(0, std::memcmp(other.nodeReal.data(), one.nodeReal.data(),
                               one.nodeReal.size() * sizeof(double)))
          << what;
      EXPECT_EQ(0, std::memcmp(other.savedFit.data(), one.savedFit.data(),
                               one.savedFit.size() * sizeof(double)))
          << what;
    }
  }
}

TEST(PoissonLoss, TheThreadedEntriesRefuseOtherCodes) {
  Fit f = handFixture();
  f.method = 4;
  run(f, 1);
  EXPECT_NE(f.error.find("'method' must be between 1 and 3 (got 4)"), std::string::npos)
      << f.error;
  EXPECT_EQ(f.events, "");
}
