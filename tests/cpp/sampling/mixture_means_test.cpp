// Posterior means: R's rowSums of the products, a long double sum rounded
// once, not a running double sum.
#include <gtest/gtest.h>

#include <vector>

extern "C" void torkMixtureMeans(double *prob, double *mean, int *n, int *q, int *K, double *out,
                                 int *nThreads);

TEST(MixtureMeans, ProductsAddUpInALongDouble) {
  // Row 0's products are 1e16, 1 and 1: a running double sum loses both
  // ones, the long double keeps them. Row 1 is an ordinary mean; covariate
  // 1 doubles covariate 0.
  if (sizeof(long double) == sizeof(double)) GTEST_SKIP() << "long double is double here";
  int n = 2, q = 2, K = 3, threads = 1;
  std::vector<double> prob = {0.25, 0.2, 0.25, 0.3, 0.5, 0.5};  // n x K
  std::vector<double> mean(static_cast<size_t>(n) * q * K);     // n x q x K
  const double row0[3] = {4e16, 4.0, 2.0}, row1[3] = {1.0, 2.0, 3.0};
  for (int k = 0; k < K; k++)
    for (int l = 0; l < q; l++) {
      mean[0 + l * n + k * n * q] = (l + 1) * row0[k];
      mean[1 + l * n + k * n * q] = (l + 1) * row1[k];
    }
  std::vector<double> out(static_cast<size_t>(n) * q, -1.0);
  torkMixtureMeans(prob.data(), mean.data(), &n, &q, &K, out.data(), &threads);
  EXPECT_EQ(out[0], 1e16 + 2.0);
  EXPECT_DOUBLE_EQ(out[1], 2.3);
  EXPECT_EQ(out[2], 2e16 + 4.0);
  EXPECT_EQ(out[3], 2.0 * out[1]);
}
