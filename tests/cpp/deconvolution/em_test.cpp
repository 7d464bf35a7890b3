// The deconvolution EM's passes: the same bits for every thread count, the
// algebra of the conditional normal on a worked case (with a row missing
// its error-prone value and one observed exactly), and the entry's answers
// to a bad covariance, a bad class and an interrupt; the whole iteration
// for one number of components at several thread counts; exp and log as
// the row loops compute them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "deconvolution/elementary.h"
#include "deconvolution/em.h"
#include "support/scripted_host.h"

extern "C" void torkDeconvolutionEM(double *z, int *n, int *d, int *q, int *K, int *C, int *cls,
                                    double *E, int *mask, double *pro, double *mean, double *cov,
                                    int *mode, int *nThreads, int *status, double *loglik,
                                    double *nk, double *outMean, double *outCov, double *ld,
                                    double *mx, double *V);
extern "C" void torkDeconvolutionFit(double *z, int *n, int *d, int *q, int *K, int *C, int *cls,
                                     double *E, int *mask, double *pro, double *mean, double *cov,
                                     int *maxIter, double *tol, double *floor, double *target,
                                     int *nThreads, double *loglik, int *iterations,
                                     int *converged, int *emptied, int *outreached, double *trace,
                                     int *traceLength);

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

TEST(DeconvolutionEM, ExpAndLogInLanesMatchTheLibrarys) {
  // on the ranges the row loops use them: a term less the largest, a sum of
  // terms that is at least 1 (and any normal positive number)
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double ulp = 2.220446049250313e-16;
  for (int j = 0; j < 200000; j++) {
    const double x = j % 2 ? -708.0 * unit(gen) : -3.0 * unit(gen);
    const double e = std::exp(x);
    EXPECT_LE(std::fabs(tork::deconvolution::expNonPositive(x) - e), 2 * ulp * e) << x;
    const double y = j % 2 ? 1.0 + 7.0 * unit(gen) : std::exp(1400.0 * (unit(gen) - 0.5));
    const double l = std::log(y);
    EXPECT_LE(std::fabs(tork::deconvolution::logPositive(y) - l),
              2 * ulp * std::max(std::fabs(l), 1.0))
        << y;
  }
  EXPECT_EQ(tork::deconvolution::expNonPositive(0.0), 1.0);
  EXPECT_EQ(tork::deconvolution::expNonPositive(-708.5), 0.0);
  EXPECT_EQ(tork::deconvolution::expNonPositive(-INFINITY), 0.0);
  EXPECT_TRUE(std::isnan(tork::deconvolution::expNonPositive(NAN)));
  EXPECT_EQ(tork::deconvolution::logPositive(1.0), 0.0);
  EXPECT_EQ(tork::deconvolution::logPositive(2.0), std::log(2.0));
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

namespace {

struct FitResult {
  tork::deconvolution::EMFit fit;
  std::vector<double> pro, mean, cov, trace;
};

FitResult fitFrom(const Problem &p, int threads, int maxIter, double floor,
                  double target = -INFINITY) {
  FitResult r{{}, p.pro, p.mean, p.cov, std::vector<double>(maxIter + 1)};
  r.fit = tork::deconvolution::fitMixture(p.rows(), 3, r.pro.data(), r.mean.data(), r.cov.data(),
                                          maxIter, 1e-10, floor, target, threads,
                                          r.trace.data());
  r.trace.resize(r.fit.traceLength);
  return r;
}

TEST(DeconvolutionEM, WholeIterationSameBitsForEveryThreadCountAndNeverWorse) {
  ScriptedHost::reset();
  const Problem p(5 * tork::deconvolution::kBlockRows + 333);
  // a floor high enough to hold some covariance
  for (double floor : {1e-3, 0.5}) {
    const FitResult one = fitFrom(p, 1, 80, floor);
    ASSERT_FALSE(one.fit.emptied);
    EXPECT_EQ(one.trace.size(), static_cast<std::size_t>(one.fit.iterations) + 1);
    for (std::size_t j = 1; j < one.trace.size(); j++) EXPECT_GE(one.trace[j], one.trace[j - 1]);
    EXPECT_EQ(one.fit.loglik, one.trace.back());
    double sum = 0;
    for (double v : one.pro) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-12);
    for (int threads : {2, 3, 8}) {
      const FitResult t = fitFrom(p, threads, 80, floor);
      EXPECT_EQ(t.fit.loglik, one.fit.loglik) << threads;
      EXPECT_EQ(t.fit.iterations, one.fit.iterations) << threads;
      EXPECT_EQ(t.pro, one.pro) << threads;
      EXPECT_EQ(t.mean, one.mean) << threads;
      EXPECT_EQ(t.cov, one.cov) << threads;
      EXPECT_EQ(t.trace, one.trace) << threads;
    }
    // an odd step budget ends after the first step of a cycle
    const FitResult odd = fitFrom(p, 1, 3, floor);
    EXPECT_EQ(odd.fit.iterations, 3);
    EXPECT_FALSE(odd.fit.converged);
    EXPECT_EQ(odd.trace.size(), 4u);
  }
  // a target it reaches changes nothing; one far beyond its reach stops it
  // after the three cycles that measure its gains, the steps the same
  const FitResult free = fitFrom(p, 1, 80, 1e-3);
  const FitResult reached = fitFrom(p, 1, 80, 1e-3, free.fit.loglik - 1.0);
  EXPECT_FALSE(reached.fit.outreached);
  EXPECT_EQ(reached.trace, free.trace);
  const FitResult hopeless = fitFrom(p, 1, 80, 1e-3, free.fit.loglik + 1e6);
  EXPECT_TRUE(hopeless.fit.outreached);
  EXPECT_FALSE(hopeless.fit.converged);
  EXPECT_EQ(hopeless.fit.iterations, 6);
  EXPECT_EQ(hopeless.trace, std::vector<double>(free.trace.begin(), free.trace.begin() + 7));
  // the floor holds every eigenvalue of every component
  const FitResult held = fitFrom(p, 1, 50, 0.5);
  for (int k = 0; k < 3; k++) {
    const double *S = held.cov.data() + 9 * k;
    // the 3 x 3 covariance's smallest eigenvalue is at least the floor:
    // S - 0.5 I is positive semidefinite, checked by its leading minors
    const double a = S[0] - 0.5, b = S[3], c = S[6], e = S[4] - 0.5, f = S[7], g = S[8] - 0.5;
    EXPECT_GE(a, -1e-9);
    EXPECT_GE(a * e - b * b, -1e-9);
    EXPECT_GE(a * (e * g - f * f) - b * (b * g - f * c) + c * (b * f - e * c), -1e-9);
  }
}

TEST(DeconvolutionEM, WholeIterationEntryReportsEmptiedAndInterrupts) {
  ScriptedHost &host = ScriptedHost::reset();
  Problem p(3 * tork::deconvolution::kBlockRows);
  int n = static_cast<int>(p.n), d = 3, q = 2, K = 3, C = 2, maxIter = 100, threads = 2;
  int iterations = -1, converged = -1, emptied = -1, outreached = -1, length = -1;
  double tol = 1e-8, floor = 1e-3, target = -INFINITY, loglik = 0;
  std::vector<double> trace(maxIter + 1);
  auto call = [&] {
    torkDeconvolutionFit(p.z.data(), &n, &d, &q, &K, &C, p.cls.data(), p.E.data(),
                         p.mask.data(), p.pro.data(), p.mean.data(), p.cov.data(), &maxIter,
                         &tol, &floor, &target, &threads, &loglik, &iterations, &converged,
                         &emptied, &outreached, trace.data(), &length);
  };
  std::vector<double> cov = p.cov;
  p.cov[0] = -1.0;  // component 1 not positive definite at the start
  call();
  EXPECT_EQ(emptied, 1);
  p.cov = cov;
  host.interruptAt = host.interruptChecks + 1;
  EXPECT_THROW(call(), tork_test::HostError);
  EXPECT_NE(host.lastError.find("torkDeconvolutionFit: interrupted by the user"),
            std::string::npos);
  host.interruptAt = -1;
  call();
  EXPECT_EQ(emptied, 0);
  EXPECT_EQ(outreached, 0);
  EXPECT_EQ(length, iterations + 1);
  tol = 0;
  EXPECT_THROW(call(), tork_test::HostError);
  EXPECT_NE(host.lastError.find("'tol' must be positive"), std::string::npos);
}

}  // namespace
