// Percentiles of the columns of a matrix, as R's quantile(type = 7) gives
// them, by selecting only the order statistics they need instead of sorting
// every column. j column, k probability.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "util/buffer.h"
#include "util/entry.h"
#include "util/threads.h"

namespace tork {

namespace {

using std::int64_t;

// Puts a[pos[t]] in its sorted place for every t, the rest of a partitioned
// around them; pos increasing, within [lo, hi).
void selectAll(double *a, int64_t lo, int64_t hi, const int64_t *pos, int count) {
  while (count > 0) {
    const int mid = count / 2;
    const int64_t at = pos[mid];
    std::nth_element(a + lo, a + at, a + hi);
    selectAll(a, lo, at, pos, mid);
    lo = at + 1;
    pos += mid + 1;
    count -= mid + 1;
  }
}

}  // namespace

// R's type 7 from the order statistics, with its expressions: index =
// 1 + (n - 1) p, then x[lo] moved toward x[hi] by index - lo where they
// differ.
void columnQuantiles(const double *x, int n, int p, const double *probs, int nProbs, double *out,
                     int nThreads) {
  Buffer<double> index(nProbs);
  Buffer<int64_t> pos(2 * static_cast<int64_t>(nProbs));
  const double span = n > 1 ? static_cast<double>(n) - 1.0 : 0.0;
  int count = 0;
  for (int k = 0; k < nProbs; k++) {
    index[k] = 1.0 + span * probs[k];
    pos[count++] = static_cast<int64_t>(std::floor(index[k])) - 1;
    pos[count++] = static_cast<int64_t>(std::ceil(index[k])) - 1;
  }
  std::sort(pos.get(), pos.get() + count);
  count = static_cast<int>(std::unique(pos.get(), pos.get() + count) - pos.get());
  const int threads = usableThreads(nThreads) < p ? usableThreads(nThreads) : p;
  Buffer<double> work(static_cast<int64_t>(threads > 1 ? threads : 1) * n);
  TORK_OMP(parallel for num_threads(threads) schedule(dynamic, 1))
  for (int j = 0; j < p; j++) {
    double *a = work + static_cast<int64_t>(threadIndex()) * n;
    std::copy(x + static_cast<int64_t>(j) * n, x + static_cast<int64_t>(j + 1) * n, a);
    selectAll(a, 0, n, pos, count);
    for (int k = 0; k < nProbs; k++) {
      const double lo = std::floor(index[k]), hi = std::ceil(index[k]);
      double q = a[static_cast<int64_t>(lo) - 1];
      const double xhi = a[static_cast<int64_t>(hi) - 1];
      if (index[k] > lo && xhi != q) {
        const double h = index[k] - lo;
        q = (1 - h) * q + h * xhi;
      }
      out[static_cast<int64_t>(j) * nProbs + k] = q;
    }
  }
}

}  // namespace tork

extern "C" {

// The nProbs percentiles of each of the p columns of x (n rows, no missing
// value, n >= 1), probabilities in [0, 1], into out (nProbs x p).
void torkQuantiles(double *x, int *n, int *p, double *probs, int *nProbs, double *out,
                   int *nThreads) {
  tork::EntryFrame frame("torkQuantiles");
  frame.check.atLeast("n", *n, 1);
  if (!frame.check.failed) frame.check.atLeast("p", *p, 0);
  if (!frame.check.failed) frame.check.atLeast("nProbs", *nProbs, 0);
  if (!frame.check.failed) frame.check.atLeast("nThreads", *nThreads, 1);
  frame.rejectBadArguments();
  frame.memoryFor("the quantiles");
  frame.run([&] { tork::columnQuantiles(x, *n, *p, probs, *nProbs, out, *nThreads); });
}

}  // extern "C"
