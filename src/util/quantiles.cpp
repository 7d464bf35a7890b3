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
// differ. A column's missing values are left out first (quantile's
// na.rm = TRUE), so each column has its own n and order statistics; one
// with none present gets NA.
void columnQuantiles(const double *x, int n, int p, const double *probs, int nProbs, double *out,
                     int nThreads) {
  const int threads = usableThreads(nThreads) < p ? usableThreads(nThreads) : p;
  const int64_t slots = threads > 1 ? threads : 1;
  Buffer<double> work(slots * n);
  Buffer<double> index(slots * nProbs);
  Buffer<int64_t> pos(slots * 2 * static_cast<int64_t>(nProbs));
  TORK_OMP(parallel for num_threads(threads) schedule(dynamic, 1))
  for (int j = 0; j < p; j++) {
    const int64_t t = threadIndex();
    double *a = work + t * n;
    double *idx = index + t * nProbs;
    int64_t *at = pos + t * 2 * nProbs;
    const double *col = x + static_cast<int64_t>(j) * n;
    int64_t m = 0;
    for (int64_t i = 0; i < n; i++)
      if (!std::isnan(col[i])) a[m++] = col[i];
    double *q = out + static_cast<int64_t>(j) * nProbs;
    if (m == 0) {
      std::fill(q, q + nProbs, NAN);
      continue;
    }
    const double span = static_cast<double>(m) - 1.0;
    int count = 0;
    for (int k = 0; k < nProbs; k++) {
      idx[k] = 1.0 + span * probs[k];
      at[count++] = static_cast<int64_t>(std::floor(idx[k])) - 1;
      at[count++] = static_cast<int64_t>(std::ceil(idx[k])) - 1;
    }
    std::sort(at, at + count);
    count = static_cast<int>(std::unique(at, at + count) - at);
    selectAll(a, 0, m, at, count);
    for (int k = 0; k < nProbs; k++) {
      const double lo = std::floor(idx[k]), hi = std::ceil(idx[k]);
      double v = a[static_cast<int64_t>(lo) - 1];
      const double xhi = a[static_cast<int64_t>(hi) - 1];
      if (idx[k] > lo && xhi != v) {
        const double h = idx[k] - lo;
        v = (1 - h) * v + h * xhi;
      }
      q[k] = v;
    }
  }
}

}  // namespace tork

extern "C" {

// The nProbs percentiles of each of the p columns of x (n >= 1 rows, NA
// and NaN left out), probabilities in [0, 1], into out (nProbs x p).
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
