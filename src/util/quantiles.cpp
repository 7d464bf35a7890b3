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

// Columns this long are first cut into buckets by a sorted sample of their
// values, in one pass; only the buckets that hold a wanted order statistic
// are copied out and selected in. Any cut gives the same order statistics.
constexpr int64_t kBucketRows = 1 << 16;
constexpr int kSplitters = 255;  // 256 buckets
constexpr std::uint16_t kMissing = 0xffff;

struct ColumnScratch {
  double *a;           // n values
  std::uint16_t *ids;  // n bucket numbers
  int64_t *local;      // as many as the statistics
};

// The order statistics pos[0..count) (increasing) of the m values of col
// that are not NaN, into val.
void orderStatistics(const double *col, int64_t n, int64_t m, const int64_t *pos, int count,
                     ColumnScratch w, double *val) {
  double *a = w.a;
  if (m < kBucketRows) {
    int64_t k = 0;
    for (int64_t i = 0; i < n; i++)
      if (!std::isnan(col[i])) a[k++] = col[i];
    selectAll(a, 0, m, pos, count);
    for (int t = 0; t < count; t++) val[t] = a[pos[t]];
    return;
  }
  // Splitters from values at even steps through the column.
  double sp[kSplitters];
  int found = 0;
  for (int j = 0; j < kSplitters; j++) {
    for (int64_t i = (j + 1) * n / (kSplitters + 1); i < (j + 2) * n / (kSplitters + 1); i++)
      if (!std::isnan(col[i])) {
        sp[found++] = col[i];
        break;
      }
  }
  std::sort(sp, sp + found);
  for (int j = found; j < kSplitters; j++) sp[j] = INFINITY;
  // A value's bucket: the number of splitters at or below it.
  int64_t counts[kSplitters + 1] = {};
  for (int64_t i = 0; i < n; i++) {
    const double x = col[i];
    if (std::isnan(x)) {
      w.ids[i] = kMissing;
      continue;
    }
    int b = 0;
    for (int step = (kSplitters + 1) / 2; step > 0; step /= 2)
      if (sp[b + step - 1] <= x) b += step;
    w.ids[i] = static_cast<std::uint16_t>(b);
    counts[b]++;
  }
  // first[b]: the rank of bucket b's smallest value; place[b]: where the
  // values of a wanted bucket go in a.
  int64_t first[kSplitters + 2], place[kSplitters + 1];
  bool wanted[kSplitters + 1] = {};
  first[0] = 0;
  for (int b = 0; b <= kSplitters; b++) first[b + 1] = first[b] + counts[b];
  for (int t = 0, b = 0; t < count; t++) {
    while (first[b + 1] <= pos[t]) b++;
    wanted[b] = true;
  }
  int64_t next = 0;
  for (int b = 0; b <= kSplitters; b++) {
    place[b] = next;
    if (wanted[b]) next += counts[b];
  }
  for (int64_t i = 0; i < n; i++) {
    const std::uint16_t b = w.ids[i];
    if (b != kMissing && wanted[b]) a[place[b]++] = col[i];
  }
  // Within each wanted bucket its statistics, at positions relative to it.
  for (int t = 0, b = 0; t < count;) {
    while (first[b + 1] <= pos[t]) b++;
    double *bucket = a + place[b] - counts[b];
    const int t0 = t;
    for (; t < count && pos[t] < first[b + 1]; t++) w.local[t - t0] = pos[t] - first[b];
    selectAll(bucket, 0, counts[b], w.local, t - t0);
    for (int k = t0; k < t; k++) val[k] = bucket[w.local[k - t0]];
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
  Buffer<std::uint16_t> ids(slots * n);
  Buffer<double> index(slots * nProbs);
  Buffer<int64_t> pos(slots * 4 * static_cast<int64_t>(nProbs));
  Buffer<double> stats(slots * 2 * static_cast<int64_t>(nProbs));
  TORK_OMP(parallel for num_threads(threads) schedule(dynamic, 1))
  for (int j = 0; j < p; j++) {
    const int64_t t = threadIndex();
    double *idx = index + t * nProbs;
    int64_t *at = pos + t * 4 * nProbs;
    double *val = stats + t * 2 * nProbs;
    const ColumnScratch w{work + t * n, ids + t * n, at + 2 * nProbs};
    const double *col = x + static_cast<int64_t>(j) * n;
    int64_t m = 0;
    for (int64_t i = 0; i < n; i++)
      if (!std::isnan(col[i])) m++;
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
    orderStatistics(col, n, m, at, count, w, val);
    auto statAt = [&](double position) {
      return val[std::lower_bound(at, at + count, static_cast<int64_t>(position) - 1) - at];
    };
    for (int k = 0; k < nProbs; k++) {
      const double lo = std::floor(idx[k]), hi = std::ceil(idx[k]);
      double v = statAt(lo);
      const double xhi = statAt(hi);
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
