// The posterior means of the error-prone covariates under an error model,
// bit for bit as R's rowSums(prob * mean[, l, ]) forms them: each product
// in double, added in component order into a long double that starts at
// zero, rounded to double once. R does it in three passes that each make a
// table's worth of doubles; at a million rows those copies cost more than
// the sums. i observation, l covariate, k component.
#include <cstdint>

#include "util/entry.h"
#include "util/threads.h"

namespace tork {

void mixtureMeans(const double *prob, const double *mean, int n, int q, int K, double *out,
                  int nThreads) {
  using std::int64_t;
  const int64_t rows = n, cells = rows * q;
  const int threads = threadsFor(cells * K, nThreads);
  TORK_OMP(parallel for num_threads(threads) schedule(static))
  for (int64_t i = 0; i < rows; i++) {
    for (int64_t l = 0; l < q; l++) {
      long double sum = 0.0;
      for (int64_t k = 0; k < K; k++) sum += prob[i + k * rows] * mean[i + l * rows + k * cells];
      out[i + l * rows] = static_cast<double>(sum);
    }
  }
}

}  // namespace tork

extern "C" {

// prob n x K, mean n x q x K (column-major, as R holds them); out n x q.
void torkMixtureMeans(double *prob, double *mean, int *n, int *q, int *K, double *out,
                      int *nThreads) {
  tork::EntryFrame frame("torkMixtureMeans");
  frame.check.atLeast("n", *n, 1);
  if (!frame.check.failed) frame.check.atLeast("q", *q, 1);
  if (!frame.check.failed) frame.check.atLeast("K", *K, 1);
  if (!frame.check.failed) frame.check.atLeast("nThreads", *nThreads, 1);
  frame.rejectBadArguments();
  frame.run([&] { tork::mixtureMeans(prob, mean, *n, *q, *K, out, *nThreads); });
}

}  // extern "C"
