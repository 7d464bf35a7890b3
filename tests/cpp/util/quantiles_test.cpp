// Column percentiles: R's type 7 from a full sort, with missing values left
// out, whatever the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

// Checks the library's per-column percentiles against a reference that copies one column, drops
// its NaN values, sorts the rest and interpolates. A generated matrix, stored column after column,
// goes once through the reference and then through torkQuantiles at several thread counts. Results
// are compared exactly, so a change in thread count may not alter even the last bit.
extern "C" void torkQuantiles(double *x, int *n, int *p, double *probs, int *nProbs, double *out,
                              int *nThreads);

namespace {

std::vector<double> sortedType7(std::vector<double> col, const std::vector<double> &probs) {
  col.erase(std::remove_if(col.begin(), col.end(), [](double v) { return std::isnan(v); }),
            col.end());
  std::vector<double> q(probs.size(), NAN);
  if (col.empty()) return q;
  std::sort(col.begin(), col.end());
  for (size_t k = 0; k < probs.size(); k++) {
    // The 1-based position may fall between two values: 5 values and probability 0.3 give 2.2, so
    // 0.8 of the second plus 0.2 of the third.
    const double idx = 1.0 + (static_cast<double>(col.size()) - 1.0) * probs[k];
    const double lo = std::floor(idx), hi = std::ceil(idx);
    double v = col[static_cast<size_t>(lo) - 1];
    const double xhi = col[static_cast<size_t>(hi) - 1];
    // Equal neighbours skip the interpolation, because weighting and adding them could round away
    // from their shared value.
    if (idx > lo && xhi != v) v = (1 - (idx - lo)) * v + (idx - lo) * xhi;
    q[k] = v;
  }
  return q;
}

}  // namespace

TEST(Quantiles, SelectionMatchesSortAtEveryThreadCount) {
  // Long columns (continuous, ties, missing values here and there, two values
  // only, a long missing stretch) and one with nothing present.
  int n = 300000, p = 6, nProbs = 101;
  std::mt19937_64 gen(11);
  std::normal_distribution<double> z;
  std::vector<double> x(static_cast<size_t>(n) * p);
  for (int i = 0; i < n; i++) {
    x[i] = z(gen);
    x[n + i] = std::floor(4 * z(gen));
    x[2 * n + i] = i % 7 == 0 ? NAN : std::exp(z(gen));
    x[3 * n + i] = NAN;
    x[4 * n + i] = i % 3 == 0 ? 1.0 : 0.0;
    x[5 * n + i] = i < 70000 ? z(gen) : NAN;
  }
  std::vector<double> probs(nProbs);
  for (int k = 0; k < nProbs; k++) probs[k] = k / 100.0;
  std::vector<double> want;
  for (int j = 0; j < p; j++) {
    auto q = sortedType7(std::vector<double>(x.begin() + j * n, x.begin() + (j + 1) * n), probs);
    want.insert(want.end(), q.begin(), q.end());
  }
  for (int threads : {1, 2, 3, 8}) {
    // The column with nothing present must come back as NaN, so a slot left at -1 there fails.
    std::vector<double> out(want.size(), -1.0);
    torkQuantiles(x.data(), &n, &p, probs.data(), &nProbs, out.data(), &threads);
    for (size_t k = 0; k < want.size(); k++) {
      if (std::isnan(want[k]))
        EXPECT_TRUE(std::isnan(out[k])) << threads << " threads, value " << k;
      else
        EXPECT_EQ(out[k], want[k]) << threads << " threads, value " << k;
    }
  }
}
