// Rows' posteriors under a discrete prior: the same bits for every thread
// count, a row's weights as the formula gives them, and the entry's
// answers to a bad class and an interrupt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "deconvolution/npmle.h"
#include "support/scripted_host.h"

// Everything is passed by pointer, scalars and sizes included, so a caller needs a variable to
// point at even for an output it does not want.
extern "C" void torkNpmlePosterior(double *z, int *n, int *q, int *C, int *cls, double *white,
                                   double *konst, int *M, double *points, double *logPro,
                                   double *keep, int *mode, int *K, int *nThreads, double *lse,
                                   int *count, double *prob, double *mean);

namespace {

using tork_test::ScriptedHost;

// Two covariates on 40 points; class 0 observes nothing, class 1 both
// (correlated error), class 2 only the second. Enough rows for two regions.
struct Problem {
  // C is the highest class number rather than the number of classes: cls runs from 0 to C, so
  // white holds C + 1 = 3 blocks of q * q = 4 values and konst holds 3.
  int n, q = 2, C = 2, M = 40;
  std::vector<double> z, g, logPro;
  std::vector<int> cls;
  // column-major whitening R^-T per class, and the log densities' constants
  std::vector<double> white{0, 0, 0, 0, 2.0, -0.5, 0, 1.6, 0, 0, 0, 1.5};
  std::vector<double> konst{0.0, -1.2, -0.7};
  explicit Problem(int rows) : n(rows), z(2 * rows), g(2 * 40), logPro(40), cls(rows) {
    std::mt19937_64 gen(5);
    std::normal_distribution<double> normal;
    for (auto &v : z) v = normal(gen);
    for (auto &v : g) v = 1.5 * normal(gen);
    double s = 0;
    // The raw weights cycle through 1, 2, 3 and sum to 79 over 40 points, so the log prior of
    // point 0 is log(1/79) and that of point 2 is log(3/79).
    for (int m = 0; m < M; m++) s += (logPro[m] = 1.0 + m % 3);
    for (auto &v : logPro) v = std::log(v / s);
    // The test on 11 comes first, so row 44, divisible by both 11 and 4, is in class 0.
    for (int i = 0; i < n; i++) cls[i] = i % 11 == 0 ? 0 : (i % 4 == 0 ? 2 : 1);
  }
};

struct Result {
  std::vector<double> lse, prob, mean;
  std::vector<int> count;
  int K = 0;
};

// Two calls are needed because the width of prob and mean depends on the data: mode 0 yields lse
// and the count kept per row, the largest count becomes K, and mode 1 then fills arrays of that
// width.
Result run(Problem &p, int threads) {
  Result r;
  r.lse.resize(p.n);
  r.count.resize(p.n);
  double keep = 1e-8, dummy = 0;
  int mode = 0, K = 1, unused = 0;
  torkNpmlePosterior(p.z.data(), &p.n, &p.q, &p.C, p.cls.data(), p.white.data(), p.konst.data(),
                     &p.M, p.g.data(), p.logPro.data(), &keep, &mode, &K, &threads, r.lse.data(),
                     r.count.data(), &dummy, &dummy);
  for (int c : r.count) K = std::max(K, c);
  r.K = K;
  r.prob.resize(static_cast<size_t>(p.n) * K);
  r.mean.resize(static_cast<size_t>(p.n) * p.q * K);
  mode = 1;
  torkNpmlePosterior(p.z.data(), &p.n, &p.q, &p.C, p.cls.data(), p.white.data(), p.konst.data(),
                     &p.M, p.g.data(), p.logPro.data(), &keep, &mode, &K, &threads, r.lse.data(),
                     &unused, r.prob.data(), r.mean.data());
  return r;
}

TEST(NpmlePosterior, SameBitsForEveryThreadCountAndTheFormulasWeights) {
  ScriptedHost::reset();
  Problem p(64 * 1024 + 1500);
  const Result one = run(p, 1);
  for (int threads : {2, 3, 8}) {
    const Result r = run(p, threads);
    EXPECT_EQ(r.lse, one.lse) << threads;
    EXPECT_EQ(r.count, one.count) << threads;
    EXPECT_EQ(r.prob, one.prob) << threads;
    EXPECT_EQ(r.mean, one.mean) << threads;
  }
  const std::int64_t n = p.n;
  // These rows fall in classes 0, 1, 2, 1 and 0, and row 66000 lies beyond the first 65536.
  for (int i : {0, 1, 4, 777, 66000}) {
    const int c = p.cls[i];
    const double *W = p.white.data() + 4 * c;
    std::vector<double> post(p.M);
    double total = 0;
    for (int m = 0; m < p.M; m++) {
      const double e0 = p.z[i] - p.g[m], e1 = p.z[i + n] - p.g[m + p.M];
      // W is column-major: for class 1, w0 = 2.0 * e0 and w1 = -0.5 * e0 + 1.6 * e1.
      const double w0 = W[0] * e0 + W[2] * e1, w1 = W[1] * e0 + W[3] * e1;
      total += post[m] = std::exp(p.konst[c] - 0.5 * (w0 * w0 + w1 * w1) + p.logPro[m]);
    }
    EXPECT_NEAR(one.lse[i], std::log(total), 1e-12) << i;
    // the kept points in point order, renormalised; then zeros and the mean
    int k = 0;
    // The sum over kept points must be complete before any single probability can be renormalised,
    // hence two loops over the same threshold.
    double kept = 0, mean0 = 0;
    for (int m = 0; m < p.M; m++)
      if (post[m] / total >= 1e-8) kept += post[m];
    for (int m = 0; m < p.M; m++) {
      if (post[m] / total < 1e-8) continue;
      EXPECT_NEAR(one.prob[i + k * n], post[m] / kept, 1e-12) << i;
      EXPECT_EQ(one.mean[i + 2 * k * n], p.g[m]);
      mean0 += post[m] / kept * p.g[m];
      k++;
    }
    EXPECT_EQ(one.count[i], k);
    if (c == 0) {
      EXPECT_EQ(k, p.M);  // observing nothing: the prior itself
    }
    // K is the widest row's count, so a row that keeps fewer points has slots left over; k goes on
    // from the first of them.
    for (; k < one.K; k++) {
      EXPECT_EQ(one.prob[i + k * n], 0.0);
      EXPECT_NEAR(one.mean[i + 2 * k * n], mean0, 1e-12);
    }
  }
}

TEST(NpmlePosterior, EntryAnswersABadClassAndInterrupts) {
  ScriptedHost &host = ScriptedHost::reset();
  Problem p(64 * 1024 + 10);
  // Set relative to the checks already made, so the very next check interrupts.
  host.interruptAt = host.interruptChecks + 1;
  EXPECT_THROW(run(p, 2), tork_test::HostError);
  EXPECT_NE(host.lastError.find("torkNpmlePosterior: interrupted by the user"), std::string::npos);
  // Withdraws the interrupt; otherwise the second run could fail for that reason instead of for
  // the class.
  host.interruptAt = -1;
  p.cls[5] = 3;
  EXPECT_THROW(run(p, 2), tork_test::HostError);
  EXPECT_NE(host.lastError.find("'cls' must be between 0 and 2 (got 3)"), std::string::npos);
}

}  // namespace
