// The deconvolution EM's passes: the same bits for every thread count, the
// algebra of the conditional normal on a worked case (with a row missing
// its error-prone value and one observed exactly), and the entry's answers
// to a bad covariance, a bad class and an interrupt.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "deconvolution/em.h"
#include "support/scripted_host.h"

extern "C" void torkDeconvolutionEM(double *z, int *n, int *d, int *q, int *K, int *C, int *cls,
                                    double *E, int *mask, double *pro, double *mean, double *cov,
                                    int *mode, int *nThreads, int *status, double *loglik,
                                    double *nk, double *outMean, double *outCov, double *ld,
                                    double *mx, double *V);

namespace {

using tork::deconvolution::Mixture;
using tork::deconvolution::Rows;
using tork::deconvolution::Status;
using tork_test::ScriptedHost;

// Two error-prone and one exact column, three classes: both observed,
// only the second (the first missing), and exact rows.
struct Problem {
  std::int64_t n;
  std::vector<double> z;
  std::vector<int> cls;
  std::vector<double> E{0.3, 0.05, 0.05, 0.2, 0.3, 0.05, 0.05, 0.2};
  std::vector<int> mask{1, 1, 1, 0, 1, 1};
  std::vector<double> pro{0.3, 0.5, 0.2};
  std::vector<double> mean{-1, 0, 0.5, 1, 0.5, -0.5, 0, 2, 0};
  std::vector<double> cov;
  explicit Problem(std::int64_t rows) : n(rows), z(rows * 3), cls(rows) {
    std::mt19937_64 gen(11);
    std::normal_distribution<double> normal;
    for (auto &v : z) v = normal(gen);
    for (std::int64_t i = 0; i < n; i++) cls[i] = i % 7 == 0 ? 0 : (i % 5 == 0 ? 2 : 1);
    const double S[9] = {1.0, 0.3, 0.2, 0.3, 0.8, -0.1, 0.2, -0.1, 0.5};
    for (int k = 0; k < 3; k++)
      for (int j = 0; j < 9; j++) cov.push_back(S[j] * (1.0 + 0.2 * k));
  }
  Rows rows() const { return Rows{n, 3, 2, 2, z.data(), cls.data(), E.data(), mask.data()}; }
  Mixture mixture() const { return Mixture{3, pro.data(), mean.data(), cov.data()}; }
};

struct StepResult {
  double loglik = 0;
  std::vector<double> nk = std::vector<double>(3), mean = std::vector<double>(9),
                      cov = std::vector<double>(27);
};

StepResult step(const Problem &p, int threads) {
  StepResult r;
  EXPECT_EQ(tork::deconvolution::emStep(p.rows(), p.mixture(), threads, &r.loglik, r.nk.data(),
                                        r.mean.data(), r.cov.data()),
            Status::ok);
  return r;
}

TEST(DeconvolutionEM, SameBitsForEveryThreadCount) {
  ScriptedHost::reset();
  // more rows than one parallel region holds, and a ragged last block
  const Problem p(64 * tork::deconvolution::kBlockRows + 777);
  const StepResult one = step(p, 1);
  std::vector<double> ld1(p.n * 3), mx1(p.n * 6), V1(2 * 4 * 3);
  ASSERT_EQ(tork::deconvolution::posteriors(p.rows(), p.mixture(), 1, ld1.data(), mx1.data(),
                                            V1.data()),
            Status::ok);
  std::vector<double> y(p.z.begin(), p.z.begin() + 2 * p.n);
  std::vector<int> g1(p.n);
  for (std::int64_t i = 0; i < p.n; i++) g1[i] = 1 + static_cast<int>(i * 3 / p.n);
  std::vector<int> start = g1;
  tork::deconvolution::kMeans(y.data(), p.n, 2, 3, g1.data(), 25, 1);
  EXPECT_NE(g1, start);
  for (int threads : {2, 3, 8}) {
    const StepResult t = step(p, threads);
    EXPECT_EQ(t.loglik, one.loglik) << threads;
    EXPECT_EQ(t.nk, one.nk) << threads;
    EXPECT_EQ(t.mean, one.mean) << threads;
    EXPECT_EQ(t.cov, one.cov) << threads;
    std::vector<double> ld(p.n * 3), mx(p.n * 6), V(2 * 4 * 3);
    tork::deconvolution::posteriors(p.rows(), p.mixture(), threads, ld.data(), mx.data(),
                                    V.data());
    EXPECT_EQ(ld, ld1) << threads;
    EXPECT_EQ(mx, mx1) << threads;
    EXPECT_EQ(V, V1) << threads;
    std::vector<int> g = start;
    tork::deconvolution::kMeans(y.data(), p.n, 2, 3, g.data(), 25, threads);
    EXPECT_EQ(g, g1) << threads;
  }
}

TEST(DeconvolutionEM, GridWeightsSameBitsForEveryThreadCountAndNeverWorse) {
  ScriptedHost::reset();
  const std::int64_t n = 3 * tork::deconvolution::kBlockRows + 5;
  const int M = 40;
  std::mt19937_64 gen(5);
  std::normal_distribution<double> normal;
  std::vector<double> L(n * M);
  for (std::int64_t i = 0; i < n; i++) {
    const double w = (i % 3 == 0 ? -2.0 : 1.0) + normal(gen);
    for (int m = 0; m < M; m++) {
      const double g = -4.0 + 8.0 * m / (M - 1);
      L[i + m * n] = std::exp(-0.5 * (w - g) * (w - g));
    }
  }
  auto run = [&](int threads, std::vector<double> &trace) {
    std::vector<double> pro(M, 1.0 / M);
    trace.assign(52, 0.0);
    const auto fit = tork::deconvolution::gridEM(L.data(), n, M, 0.0, 100, 1e-12, threads,
                                                 pro.data(), trace.data());
    trace.resize(fit.traceLength);
    return pro;
  };
  std::vector<double> t1, t;
  const std::vector<double> p1 = run(1, t1);
  for (std::size_t j = 1; j < t1.size(); j++) EXPECT_GE(t1[j], t1[j - 1]);
  for (int threads : {2, 5}) {
    EXPECT_EQ(run(threads, t), p1) << threads;
    EXPECT_EQ(t, t1) << threads;
  }
}

TEST(DeconvolutionEM, ConditionalNormalOfTheObservedColumns) {
  ScriptedHost::reset();
  Problem p(3);
  p.cls = {1, 2, 0};
  std::vector<double> ld(9), mx(18), V(24);
  ASSERT_EQ(tork::deconvolution::posteriors(p.rows(), p.mixture(), 1, ld.data(), mx.data(),
                                            V.data()),
            Status::ok);
  const double S[9] = {1.2, 0.36, 0.24, 0.36, 0.96, -0.12, 0.24, -0.12, 0.6};  // component 2
  const double *mu = p.mean.data() + 3;
  const double kLog2Pi = std::log(2 * M_PI);
  // row 2 (class 2) observes column 1 (with error 0.2) and the exact column 2
  {
    const double a = S[4] + 0.2, b = S[7], c = S[8], det = a * c - b * b;
    const double y1 = p.z[1 + 3] - mu[1], y2 = p.z[1 + 6] - mu[2];
    const double quad = (c * y1 * y1 - 2 * b * y1 * y2 + a * y2 * y2) / det;
    EXPECT_NEAR(ld[1 + 3], -0.5 * (2 * kLog2Pi + quad) - 0.5 * std::log(det), 1e-12);
    // x0 | (w1, v): gain S[x0, O] A^-1
    const double s01 = S[3], s02 = S[6];
    const double g1 = (c * s01 - b * s02) / det, g2 = (a * s02 - b * s01) / det;
    EXPECT_NEAR(mx[1 + 0 * 3 + 1 * 6], mu[0] + g1 * y1 + g2 * y2, 1e-12);
    const double v00 = S[0] - (g1 * s01 + g2 * s02);
    EXPECT_NEAR(V[(1 * 3 + 1) * 4 + 0], v00, 1e-12);  // class 2, component 2, (0, 0)
  }
  // row 3 is observed exactly: its own values, the density of all three
  EXPECT_EQ(mx[2 + 0 * 3 + 1 * 6], p.z[2]);
  EXPECT_EQ(mx[2 + 1 * 3 + 1 * 6], p.z[2 + 3]);
  EXPECT_TRUE(std::isfinite(ld[2 + 3]));
}

TEST(DeconvolutionEM, EntryAnswersBadInputAndInterrupts) {
  ScriptedHost &host = ScriptedHost::reset();
  Problem p(64 * tork::deconvolution::kBlockRows + 10);
  int n = static_cast<int>(p.n), d = 3, q = 2, K = 3, C = 2, mode = 0, threads = 2, status = -1;
  double loglik = 0, dummy = 0;
  std::vector<double> nk(3), mean(9), cov(27);
  auto call = [&] {
    torkDeconvolutionEM(p.z.data(), &n, &d, &q, &K, &C, p.cls.data(), p.E.data(), p.mask.data(),
                        p.pro.data(), p.mean.data(), p.cov.data(), &mode, &threads, &status,
                        &loglik, nk.data(), mean.data(), cov.data(), &dummy, &dummy, &dummy);
  };
  call();
  EXPECT_EQ(status, 0);
  p.cov[0] = -1.0;  // component 1 not positive definite
  call();
  EXPECT_EQ(status, 1);
  p.cov[0] = 1.0;
  host.interruptAt = host.interruptChecks + 1;
  EXPECT_THROW(call(), tork_test::HostError);
  EXPECT_NE(host.lastError.find("torkDeconvolutionEM: interrupted by the user"), std::string::npos);
  host.interruptAt = -1;
  p.cls[5] = 3;
  EXPECT_THROW(call(), tork_test::HostError);
  EXPECT_NE(host.lastError.find("'cls' must be between 0 and 2 (got 3)"), std::string::npos);
}

}  // namespace
