// Rows are independent given the mixture: each block of rows is worked on
// by one thread in row order, and the blocks' partial sums are added in
// block order, so every result is the same for any thread count (the
// blocks are fixed by the rows alone, and so is the order of the sums
// within a block).
//
// The row loops select (the largest term, an underflowing exp) per lane:
// GCC turns a select on a comparison into vector code only when it may
// assume that comparisons do not trap. No value changes: the library runs
// with the floating-point exceptions masked.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-trapping-math")
#endif

#include "deconvolution/em.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "deconvolution/elementary.h"
#include "util/host.h"
#include "util/interrupt.h"
#include "util/threads.h"

namespace tork {
namespace deconvolution {
namespace {

using std::int64_t;

constexpr double kLog2Pi = 1.8378770664093454836;
// Blocks per parallel region: between regions the main thread asks about
// interrupts.
constexpr int64_t kBlocksPerRegion = 64;

// Component k as rows of one class see it: the observed columns, the lower
// Cholesky factor of their covariance (row-major), the gain from the
// observed deviations to the posterior mean of x (q x o, row-major) and the
// posterior covariance of x (q x q, column-major).
struct Piece {
  int o = 0;
  std::vector<int> cols;
  std::vector<double> L;
  std::vector<double> Linv;  // L^-1, lower, row-major
  double logdet = 0.0;
  std::vector<double> G;
  std::vector<double> V;
};

bool cholesky(std::vector<double> &A, int o) {
  for (int j = 0; j < o; j++) {
    double s = A[j * o + j];
    for (int p = 0; p < j; p++) s -= A[j * o + p] * A[j * o + p];
    if (!(s > 0.0) || !std::isfinite(s)) return false;
    const double ljj = std::sqrt(s);
    A[j * o + j] = ljj;
    for (int i = j + 1; i < o; i++) {
      double t = A[i * o + j];
      for (int p = 0; p < j; p++) t -= A[i * o + p] * A[j * o + p];
      A[i * o + j] = t / ljj;
    }
    for (int i = 0; i < j; i++) A[i * o + j] = 0.0;
  }
  return true;
}

// Solves L u = y, then (with `both`) L^T x = u, in place.
void solve(const double *L, int o, double *y, bool both) {
  for (int a = 0; a < o; a++) {
    double t = y[a];
    for (int b = 0; b < a; b++) t -= L[a * o + b] * y[b];
    y[a] = t / L[a * o + a];
  }
  if (!both) return;
  for (int a = o - 1; a >= 0; a--) {
    double t = y[a];
    for (int b = a + 1; b < o; b++) t -= L[b * o + a] * y[b];
    y[a] = t / L[a * o + a];
  }
}

bool makePiece(const Rows &rows, const Mixture &mix, int k, int c, Piece &p) {
  const int d = rows.d, q = rows.q;
  const double *S = mix.cov + static_cast<int64_t>(k) * d * d;
  p.cols.clear();
  for (int l = 0; l < d; l++)
    if (c == 0 || rows.mask[static_cast<int64_t>(c - 1) * d + l]) p.cols.push_back(l);
  const int o = p.o = static_cast<int>(p.cols.size());
  p.L.assign(static_cast<size_t>(o) * o, 0.0);
  for (int a = 0; a < o; a++)
    for (int b = 0; b < o; b++) {
      const int la = p.cols[a], lb = p.cols[b];
      double s = S[la + lb * d];
      if (c > 0 && la < q && lb < q) s += rows.E[static_cast<int64_t>(c - 1) * q * q + la + lb * q];
      p.L[a * o + b] = s;
    }
  if (!cholesky(p.L, o)) return false;
  p.logdet = 0.0;
  for (int a = 0; a < o; a++) p.logdet += std::log(p.L[a * o + a]);
  // Rows are many and small: a product with the inverse factor avoids a
  // division per element of every row's solve.
  p.Linv.assign(static_cast<size_t>(o) * o, 0.0);
  std::vector<double> e(o);
  for (int b = 0; b < o; b++) {
    std::fill(e.begin(), e.end(), 0.0);
    e[b] = 1.0;
    solve(p.L.data(), o, e.data(), false);
    for (int a = 0; a < o; a++) p.Linv[a * o + b] = e[a];
  }
  p.G.assign(static_cast<size_t>(q) * o, 0.0);
  std::vector<double> rhs(o);
  for (int l = 0; l < q; l++) {
    for (int a = 0; a < o; a++) rhs[a] = S[p.cols[a] + l * d];
    solve(p.L.data(), o, rhs.data(), true);
    for (int a = 0; a < o; a++) p.G[l * o + a] = rhs[a];
  }
  p.V.assign(static_cast<size_t>(q) * q, 0.0);
  for (int m = 0; m < q; m++)
    for (int l = 0; l < q; l++) {
      double s = S[l + m * d];
      for (int a = 0; a < o; a++) s -= p.G[l * o + a] * S[p.cols[a] + m * d];
      p.V[l + m * q] = s;
    }
  for (int m = 0; m < q; m++)
    for (int l = 0; l < m; l++) {
      const double s = (p.V[l + m * q] + p.V[m + l * q]) / 2.0;
      p.V[l + m * q] = p.V[m + l * q] = s;
    }
  return true;
}

// The pieces of every component for every class that has rows (index
// k * (C + 1) + c); false when a covariance is not positive definite.
bool makePieces(const Rows &rows, const Mixture &mix, std::vector<Piece> &pieces) {
  std::vector<char> present(rows.C + 1, 0);
  for (int64_t i = 0; i < rows.n; i++) present[rows.cls[i]] = 1;
  pieces.assign(static_cast<size_t>(mix.K) * (rows.C + 1), Piece());
  for (int k = 0; k < mix.K; k++)
    for (int c = 0; c <= rows.C; c++)
      if (present[c] && !makePiece(rows, mix, k, c, pieces[k * (rows.C + 1) + c])) return false;
  return true;
}

// Calls fun(Dims<D, Q>()) with the compile-time dimensions of the rows, or
// Dims<0, 0> beyond the specialised ones.
template <int D, int Q>
struct Dims {};

template <class Fun>
void withDims(int d, int q, Fun fun) {
  switch (d * 8 + q) {
    case 1 * 8 + 1: return fun(Dims<1, 1>());
    case 2 * 8 + 1: return fun(Dims<2, 1>());
    case 2 * 8 + 2: return fun(Dims<2, 2>());
    case 3 * 8 + 1: return fun(Dims<3, 1>());
    case 3 * 8 + 2: return fun(Dims<3, 2>());
    case 4 * 8 + 1: return fun(Dims<4, 1>());
    case 4 * 8 + 2: return fun(Dims<4, 2>());
    case 5 * 8 + 2: return fun(Dims<5, 2>());
    default: return fun(Dims<0, 0>());
  }
}

// fun(b, thread) for every block b, a region of blocks at a time.
template <class Fun>
void forBlocks(int64_t nBlocks, int threads, Fun fun) {
  for (int64_t b0 = 0; b0 < nBlocks; b0 += kBlocksPerRegion) {
    if (b0 > 0 && host::interruptPending()) throw Interrupted();
    const int64_t b1 = std::min(nBlocks, b0 + kBlocksPerRegion);
    const int team = static_cast<int>(std::min<int64_t>(threads, b1 - b0));
    TORK_OMP(parallel for num_threads(team) schedule(static) if(team > 1))
    for (int64_t b = b0; b < b1; b++) fun(b, threadIndex());
  }
}

// Per-thread and per-block stretches of shared arrays start on their own
// cache lines: rows write them all the time.
int64_t padded(int64_t doubles) { return (doubles + 7) / 8 * 8 + 8; }

int teamSize(int64_t nBlocks, int threads) {
  return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(usableThreads(threads), nBlocks)));
}

// Rows per chunk of a block: a chunk's densities, posterior means and
// responsibilities stay in the first cache levels.
constexpr int kChunk = 256;

// The sum of v[0..len-1] in eight interleaved partial sums (row j in sum
// j % 8), added in a fixed tree: the partial sums run in vector lanes and
// hide the latency of the additions. The order depends on len alone, and
// a chunk's len on the block, never on the thread count.
inline double laneSum(const double *v, int len) {
  double acc[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  int j = 0;
  for (; j + 8 <= len; j += 8)
#pragma GCC unroll 8
    for (int u = 0; u < 8; u++) acc[u] += v[j + u];
  for (int u = 0; j < len; j++, u++) acc[u] += v[j];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// Scratch a thread needs for stepBlock.
int64_t stepScratch(int d, int q, int K) {
  return (static_cast<int64_t>(K) * (1 + q) + 2 + d + d * (d + 1) / 2) * kChunk + 2 * d + 8;
}

// Component k's log density and posterior mean of x (q values, stride
// apart) at row i of class c; y is scratch of d. D, Q and O > 0 fix d, q
// and the number of observed columns at compile time, 0 leaves them to the
// call; the arithmetic is the same either way.
template <int D, int Q, int O>
inline void componentAt(const Rows &rows, const Piece &p, const double *mu, int c, int64_t i,
                        double *a, double *mx, int64_t stride, double *y) {
  const int q = Q > 0 ? Q : rows.q;
  const int64_t n = rows.n;
  const int o = O > 0 ? O : p.o;
  const int *cols = p.cols.data();
  for (int b = 0; b < o; b++) y[b] = rows.z[i + cols[b] * n] - mu[cols[b]];
  const double *Li = p.Linv.data();
  double quad = 0.0;
  for (int r = 0; r < o; r++) {
    double u = 0.0;
    for (int b = 0; b <= r; b++) u += Li[r * o + b] * y[b];
    quad += u * u;
  }
  *a = -0.5 * (o * kLog2Pi + quad) - p.logdet;
  if (c == 0) {
    for (int l = 0; l < q; l++) mx[l * stride] = rows.z[i + l * n];
    return;
  }
  const double *G = p.G.data();
  for (int l = 0; l < q; l++) {
    double s = mu[l];
    for (int b = 0; b < o; b++) s += G[l * o + b] * y[b];
    mx[l * stride] = s;
  }
}

// Component k on rows i0..i0+len-1, all of class c.
template <int D, int Q, int O>
void componentChunk(const Rows &rows, const Piece &p, const double *mu, int c, int64_t i0,
                    int len, double *a, double *mx, double *y) {
  for (int j = 0; j < len; j++)
    componentAt<D, Q, O>(rows, p, mu, c, i0 + j, a + j, mx + j, kChunk, y);
}

// componentChunk for rows of an error class that observe every column
// (the columns in order), with the row loop innermost so that it runs in
// vector lanes; the arithmetic of componentAt, term for term.
template <int D, int Q>
void componentChunkFull(const Rows &rows, const Piece &p, const double *mu, int64_t i0, int len,
                        double *__restrict__ a, double *__restrict__ mx) {
  const double *zc[D];
  double Li[D * D], G[Q * D], m[D];
  for (int b = 0; b < D; b++) {
    zc[b] = rows.z + b * rows.n + i0;
    m[b] = mu[b];
  }
  for (int j = 0; j < D * D; j++) Li[j] = p.Linv[j];
  for (int j = 0; j < Q * D; j++) G[j] = p.G[j];
  const double c = D * kLog2Pi, logdet = p.logdet;
  TORK_OMP(simd)
  for (int j = 0; j < len; j++) {
    double y[D];
    for (int b = 0; b < D; b++) y[b] = zc[b][j] - m[b];
    double quad = 0.0;
    for (int r = 0; r < D; r++) {
      double u = 0.0;
      for (int b = 0; b <= r; b++) u += Li[r * D + b] * y[b];
      quad += u * u;
    }
    a[j] = -0.5 * (c + quad) - logdet;
    for (int l = 0; l < Q; l++) {
      double s = m[l];
      for (int b = 0; b < D; b++) s += G[l * D + b] * y[b];
      mx[l * kChunk + j] = s;
    }
  }
}

// One block's share of an E-step and the M-step moments (see emStep for
// the layout of s), a chunk at a time: the components' densities and
// posterior means, the responsibilities, then each component's terms, all
// in vector lanes across the chunk's rows, and their chunk sums (laneSum)
// added to the block's in chunk order.
template <int D, int Q>
void stepBlock(Dims<D, Q>, const Rows &rows, const Mixture &mix, const Piece *pieces,
               const double *logPro, int64_t b, double *work, double *s, int64_t offZ,
               int64_t offC, int64_t offP, char *finite) {
  const int64_t n = rows.n;
  const int d = D > 0 ? D : rows.d, q = Q > 0 ? Q : rows.q, K = mix.K, C = rows.C;
  const int64_t dd = static_cast<int64_t>(d) * d;
  double *A = work;                      // K x kChunk: log terms, then responsibilities
  double *MX = A + K * kChunk;           // K x q x kChunk
  double *top = MX + K * q * kChunk, *sum = top + kChunk;  // kChunk each
  double *terms = sum + kChunk;          // (d + d (d + 1) / 2) x kChunk
  double *y = terms + (d + d * (d + 1) / 2) * kChunk;  // 2d
  double *dev = y + d;
  const int64_t end = std::min(n, (b + 1) * kBlockRows);
  for (int64_t i0 = b * kBlockRows; i0 < end; i0 += kChunk) {
    const int len = static_cast<int>(std::min<int64_t>(kChunk, end - i0));
    const int c0 = rows.cls[i0];
    bool uniform = true;
    for (int j = 1; j < len && uniform; j++) uniform = rows.cls[i0 + j] == c0;
    for (int k = 0; k < K; k++) {
      const double *mu = mix.mean + static_cast<int64_t>(k) * d;
      double *a = A + k * kChunk, *mx = MX + k * q * kChunk;
      if (uniform) {
        const Piece &p = pieces[k * (C + 1) + c0];
        if constexpr (D > 0) {
          if (p.o == D && c0 > 0) {
            componentChunkFull<D, Q>(rows, p, mu, i0, len, a, mx);
            continue;
          }
        }
        componentChunk<D, Q, 0>(rows, p, mu, c0, i0, len, a, mx, y);
        continue;
      }
      for (int j = 0; j < len; j++) {
        const int c = rows.cls[i0 + j];
        componentAt<D, Q, 0>(rows, pieces[k * (C + 1) + c], mu, c, i0 + j, a + j, mx + j,
                             kChunk, y);
      }
    }
    // a row's terms, their largest and sum in component order, lanes across rows
    for (int k = 0; k < K; k++) {
      double *__restrict__ ak = A + k * kChunk;
      const double lp = logPro[k];
      TORK_OMP(simd)
      for (int j = 0; j < len; j++) {
        const double v = ak[j] + lp;
        ak[j] = v;
        top[j] = k == 0 ? v : std::max(top[j], v);
      }
    }
    for (int k = 0; k < K; k++) {
      double *__restrict__ ak = A + k * kChunk;
      TORK_OMP(simd)
      for (int j = 0; j < len; j++) {
        const double e = expNonPositive(ak[j] - top[j]);
        ak[j] = e;
        sum[j] = k == 0 ? e : sum[j] + e;
      }
    }
    for (int k = 0; k < K; k++) {
      double *__restrict__ ak = A + k * kChunk;
      TORK_OMP(simd)
      for (int j = 0; j < len; j++) ak[j] = ak[j] / sum[j];
    }
    double *lse = terms;
    TORK_OMP(simd)
    for (int j = 0; j < len; j++) lse[j] = top[j] + logPositive(sum[j]);
    // one row's log density that is not finite makes the chunk's sum so
    const double ll = laneSum(lse, len);
    if (!std::isfinite(ll)) *finite = 0;
    s[0] += ll;
    for (int k = 0; k < K; k++) {
      const double *mu = mix.mean + static_cast<int64_t>(k) * d;
      const double *r = A + k * kChunk, *mx = MX + k * q * kChunk;
      double *sz = s + offZ + k * d;
      double *P = s + offP + k * dd;
      // each row's terms in lanes: r z, then r dev dev^T (the lower
      // triangle packed), with dev the deviation from the current mean
      double *RZ = terms, *TT = terms + d * kChunk;
      if constexpr (D > 0) {
        TORK_OMP(simd)
        for (int j = 0; j < len; j++) {
          const double rj = r[j];
          double dv[D > 0 ? D : 1];
#pragma GCC unroll 16
          for (int l = 0; l < Q; l++) {
            RZ[l * kChunk + j] = rj * mx[l * kChunk + j];
            dv[l] = mx[l * kChunk + j] - mu[l];
          }
#pragma GCC unroll 16
          for (int l = Q; l < D; l++) {
            RZ[l * kChunk + j] = rj * rows.z[i0 + j + l * n];
            dv[l] = rows.z[i0 + j + l * n] - mu[l];
          }
#pragma GCC unroll 16
          for (int m = 0, t = 0; m < D; m++) {
            const double rm = rj * dv[m];
#pragma GCC unroll 16
            for (int l = m; l < D; l++) TT[(t++) * kChunk + j] = dv[l] * rm;
          }
        }
      } else {
        for (int j = 0; j < len; j++) {
          const double rj = r[j];
          for (int l = 0; l < q; l++) {
            RZ[l * kChunk + j] = rj * mx[l * kChunk + j];
            dev[l] = mx[l * kChunk + j] - mu[l];
          }
          for (int l = q; l < d; l++) {
            RZ[l * kChunk + j] = rj * rows.z[i0 + j + l * n];
            dev[l] = rows.z[i0 + j + l * n] - mu[l];
          }
          for (int m = 0, t = 0; m < d; m++) {
            const double rm = rj * dev[m];
            for (int l = m; l < d; l++) TT[(t++) * kChunk + j] = dev[l] * rm;
          }
        }
      }
      const double rk = laneSum(r, len);
      s[1 + k] += rk;
      for (int l = 0; l < d; l++) sz[l] += laneSum(RZ + l * kChunk, len);
      for (int m = 0, t = 0; m < d; m++)
        for (int l = m; l < d; l++) P[l + m * d] += laneSum(TT + (t++) * kChunk, len);
      if (uniform) {
        s[offC + c0 * K + k] += rk;
      } else {
        for (int j = 0; j < len; j++) s[offC + rows.cls[i0 + j] * K + k] += r[j];
      }
    }
  }
}

}  // namespace

Status emStep(const Rows &rows, const Mixture &mix, int threads, double *loglik, double *nk,
              double *mean, double *cov) {
  std::vector<Piece> pieces;
  if (!makePieces(rows, mix, pieces)) return Status::notPositiveDefinite;
  const int64_t n = rows.n;
  const int d = rows.d, q = rows.q, K = mix.K, C = rows.C;
  const int64_t nBlocks = (n + kBlockRows - 1) / kBlockRows;
  const int team = teamSize(nBlocks, threads);
  std::vector<double> logPro(K);
  for (int k = 0; k < K; k++) logPro[k] = std::log(mix.pro[k]);

  // Per block: log-likelihood, nk, sums of r z (K x d), r per class
  // ((C+1) x K), and sums of r (z - mu)(z - mu)^T (K x d x d, lower
  // triangle). The deviations are from the current means, which the new
  // ones are close to, so one pass gives the covariances without the
  // cancellation of raw second moments.
  const int64_t dd = static_cast<int64_t>(d) * d;
  const int64_t w1 = padded(1 + K + K * d + (C + 1) * K + K * dd);
  const int64_t offZ = 1 + K, offC = offZ + K * d, offP = offC + (C + 1) * K;
  std::vector<double> part(nBlocks * w1, 0.0);
  std::vector<char> finite(nBlocks, 1);
  const int64_t width = padded(stepScratch(d, q, K));
  std::vector<double> scratch(team * width);
  withDims(d, q, [&](auto dims) {
    forBlocks(nBlocks, team, [&](int64_t b, int t) {
      stepBlock(dims, rows, mix, pieces.data(), logPro.data(), b, scratch.data() + t * width,
                part.data() + b * w1, offZ, offC, offP, &finite[b]);
    });
  });
  if (std::find(finite.begin(), finite.end(), 0) != finite.end()) return Status::notFinite;
  std::vector<double> total(w1, 0.0);
  for (int64_t b = 0; b < nBlocks; b++)
    for (int64_t j = 0; j < w1; j++) total[j] += part[b * w1 + j];
  *loglik = total[0];
  if (!std::isfinite(*loglik)) return Status::notFinite;
  for (int k = 0; k < K; k++) {
    nk[k] = total[1 + k];
    const double *mu = mix.mean + static_cast<int64_t>(k) * d;
    double *mk = mean + k * d;
    double *out = cov + k * dd;
    if (!(nk[k] > 0.0)) {
      std::fill(mk, mk + d, 0.0);
      std::fill(out, out + dd, 0.0);
      continue;
    }
    for (int l = 0; l < d; l++) mk[l] = total[offZ + k * d + l] / nk[k];
    const double *P = total.data() + offP + k * dd;
    for (int m = 0; m < d; m++)
      for (int l = m; l < d; l++) {
        const double v = P[l + m * d] / nk[k] - (mk[l] - mu[l]) * (mk[m] - mu[m]);
        out[l + m * d] = out[m + l * d] = v;
      }
    for (int c = 1; c <= C; c++) {
      const double share = total[offC + c * K + k] / nk[k];
      if (!(share > 0.0)) continue;
      const Piece &p = pieces[k * (C + 1) + c];
      for (int m = 0; m < q; m++)
        for (int l = 0; l < q; l++) out[l + m * d] += share * p.V[l + m * q];
    }
  }
  return Status::ok;
}

void kMeans(const double *y, int64_t n, int d, int K, int *group, int maxIter, int threads) {
  const int64_t nBlocks = (n + kBlockRows - 1) / kBlockRows;
  const int team = teamSize(nBlocks, threads);
  const int64_t w = padded(static_cast<int64_t>(K) * (d + 1));
  // Per block the count and sums of every group; the pass that moves the
  // rows also sums their new groups, in the same row order, for the next
  // step's means.
  std::vector<double> part(nBlocks * w, 0.0), centre(static_cast<size_t>(K) * d);
  std::vector<int> next(n);
  std::vector<char> moved(nBlocks);
  forBlocks(nBlocks, team, [&](int64_t b, int) {
    double *s = part.data() + b * w;
    const int64_t end = std::min(n, (b + 1) * kBlockRows);
    for (int64_t i = b * kBlockRows; i < end; i++) {
      const int g = group[i] - 1;
      s[g * (d + 1)] += 1.0;
      for (int l = 0; l < d; l++) s[g * (d + 1) + 1 + l] += y[i + l * n];
    }
  });
  std::vector<double> total(w);
  for (int it = 0; it < maxIter; it++) {
    std::fill(total.begin(), total.end(), 0.0);
    for (int64_t b = 0; b < nBlocks; b++)
      for (int64_t j = 0; j < w; j++) total[j] += part[b * w + j];
    for (int k = 0; k < K; k++)
      for (int l = 0; l < d; l++)
        centre[k * d + l] = total[k * (d + 1) + 1 + l] / total[k * (d + 1)];
    std::fill(moved.begin(), moved.end(), 0);
    std::fill(part.begin(), part.end(), 0.0);
    forBlocks(nBlocks, team, [&](int64_t b, int) {
      double *s = part.data() + b * w;
      const int64_t end = std::min(n, (b + 1) * kBlockRows);
      for (int64_t i = b * kBlockRows; i < end; i++) {
        // arithmetic instead of branches, which the distances would mispredict
        int best = 0;
        double bestDist = INFINITY;
        for (int k = 0; k < K; k++) {
          double dist = 0.0;
          for (int l = 0; l < d; l++) {
            const double e = y[i + l * n] - centre[k * d + l];
            dist += e * e;
          }
          const int closer = k == 0 || dist < bestDist;
          best += closer * (k - best);
          bestDist = std::min(bestDist, dist);
        }
        next[i] = best + 1;
        if (next[i] != group[i]) moved[b] = 1;
        s[best * (d + 1)] += 1.0;
        for (int l = 0; l < d; l++) s[best * (d + 1) + 1 + l] += y[i + l * n];
      }
    });
    std::vector<int64_t> count(K, 0);
    for (int64_t i = 0; i < n; i++) count[next[i] - 1]++;
    if (*std::min_element(count.begin(), count.end()) < 2) return;
    if (std::find(moved.begin(), moved.end(), 1) == moved.end()) return;
    std::copy(next.begin(), next.end(), group);
  }
}

Status posteriors(const Rows &rows, const Mixture &mix, int threads, double *ld, double *mx,
                  double *V) {
  std::vector<Piece> pieces;
  if (!makePieces(rows, mix, pieces)) return Status::notPositiveDefinite;
  const int64_t n = rows.n;
  const int d = rows.d, q = rows.q, K = mix.K, C = rows.C;
  const int64_t nBlocks = (n + kBlockRows - 1) / kBlockRows;
  const int team = teamSize(nBlocks, threads);
  const int64_t width = padded(d);
  std::vector<double> scratch(team * width);
  forBlocks(nBlocks, team, [&](int64_t b, int t) {
    double *y = scratch.data() + t * width;
    const int64_t end = std::min(n, (b + 1) * kBlockRows);
    for (int64_t i = b * kBlockRows; i < end; i++) {
      const int c = rows.cls[i];
      for (int k = 0; k < K; k++)
        componentAt<0, 0, 0>(rows, pieces[k * (C + 1) + c], mix.mean + static_cast<int64_t>(k) * d,
                             c, i, ld + i + k * n, mx + i + k * n * q, n, y);
    }
  });
  const int64_t qq = static_cast<int64_t>(q) * q;
  for (int c = 1; c <= C; c++)
    for (int k = 0; k < K; k++) {
      const Piece &p = pieces[k * (C + 1) + c];
      double *out = V + (static_cast<int64_t>(c - 1) * K + k) * qq;
      for (int64_t j = 0; j < qq; j++) out[j] = p.V.empty() ? 0.0 : p.V[j];
    }
  return Status::ok;
}

}  // namespace deconvolution
}  // namespace tork
