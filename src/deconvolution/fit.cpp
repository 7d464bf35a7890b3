// The EM iteration for one number of components, as the R reference runs
// it (mixture.em in R/em.R): the same steps, acceleration, floors and
// stopping rule, with nothing handed back to R between passes.
#include <algorithm>
#include <cmath>
#include <vector>

#include "deconvolution/em.h"
#include "util/host.h"
#include "util/interrupt.h"

namespace tork {
namespace deconvolution {
namespace {

using std::int64_t;

struct Theta {
  std::vector<double> pro, mean, cov;
};

struct Moments {
  double loglik = 0.0;
  std::vector<double> nk, mean, cov;
};

// Eigenvalues (ascending order not needed) and eigenvectors (columns of V,
// column-major) of the symmetric d x d matrix S, by cyclic Jacobi
// rotations: d is small.
void symmetricEigen(const double *S, int d, std::vector<double> &values, std::vector<double> &V) {
  std::vector<double> A(S, S + static_cast<size_t>(d) * d);
  V.assign(static_cast<size_t>(d) * d, 0.0);
  for (int l = 0; l < d; l++) V[l + l * d] = 1.0;
  for (int sweep = 0; sweep < 100; sweep++) {
    double off = 0.0, scale = 0.0;
    for (int m = 0; m < d; m++)
      for (int l = 0; l < d; l++) (l == m ? scale : off) += A[l + m * d] * A[l + m * d];
    if (off <= 1e-30 * scale || off == 0.0) break;
    for (int p = 0; p < d - 1; p++)
      for (int r = p + 1; r < d; r++) {
        const double apr = A[p + r * d];
        if (apr == 0.0) continue;
        const double theta = (A[r + r * d] - A[p + p * d]) / (2.0 * apr);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (int k = 0; k < d; k++) {
          const double akp = A[k + p * d], akr = A[k + r * d];
          A[k + p * d] = c * akp - s * akr;
          A[k + r * d] = s * akp + c * akr;
        }
        for (int k = 0; k < d; k++) {
          const double apk = A[p + k * d], ark = A[r + k * d];
          A[p + k * d] = c * apk - s * ark;
          A[r + k * d] = s * apk + c * ark;
        }
        for (int k = 0; k < d; k++) {
          const double vkp = V[k + p * d], vkr = V[k + r * d];
          V[k + p * d] = c * vkp - s * vkr;
          V[k + r * d] = s * vkp + c * vkr;
        }
      }
  }
  values.resize(d);
  for (int l = 0; l < d; l++) values[l] = A[l + l * d];
}

double smallestEigen(const double *S, int d) {
  std::vector<double> values, V;
  symmetricEigen(S, d, values, V);
  double low = values[0];
  for (double v : values) low = std::min(low, v);
  return low;
}

// The nearest positive semidefinite matrix with eigenvalues at least floor.
void project(double *S, int d, double floor) {
  std::vector<double> values, V;
  symmetricEigen(S, d, values, V);
  for (int m = 0; m < d; m++)
    for (int l = 0; l < d; l++) {
      double s = 0.0;
      for (int j = 0; j < d; j++) s += V[l + j * d] * (std::max(values[j], floor) * V[m + j * d]);
      S[l + m * d] = s;
    }
}

// R's sum(): the terms added in order in extended precision.
double sumOf(const std::vector<double> &x) {
  long double s = 0.0L;
  for (double v : x) s += v;
  return static_cast<double>(s);
}

class Iteration {
 public:
  Iteration(const Rows &rows, int K, int threads, double floor)
      : rows_(rows), K_(K), d_(rows.d), threads_(threads), floor_(floor) {}

  // mixture.estep: false where R's answers NULL.
  bool estep(const Theta &th, Moments &e) const {
    for (double p : th.pro)
      if (!(p > 0.0)) return false;
    const int64_t dd = static_cast<int64_t>(d_) * d_;
    e.nk.resize(K_);
    e.mean.resize(static_cast<size_t>(d_) * K_);
    e.cov.resize(dd * K_);
    const Mixture mix{K_, th.pro.data(), th.mean.data(), th.cov.data()};
    return emStep(rows_, mix, threads_, &e.loglik, e.nk.data(), e.mean.data(), e.cov.data()) ==
           Status::ok;
  }

  // mixture.mstep: false when a component has emptied.
  bool mstep(const Moments &e, Theta &th) const {
    const double n = static_cast<double>(rows_.n);
    for (double v : e.nk)
      if (v < 1e-8 * n) return false;
    const int d = d_;
    th.pro.resize(K_);
    for (int k = 0; k < K_; k++) th.pro[k] = e.nk[k] / n;
    th.mean = e.mean;
    th.cov = e.cov;
    for (int k = 0; k < K_; k++) {
      double *S = th.cov.data() + static_cast<int64_t>(k) * d * d;
      symmetrise(S);
      if (smallestEigen(S, d) < floor_) project(S, d, floor_);
    }
    return true;
  }

  std::vector<double> pack(const Theta &th) const {
    std::vector<double> v(th.pro);
    v.insert(v.end(), th.mean.begin(), th.mean.end());
    v.insert(v.end(), th.cov.begin(), th.cov.end());
    return v;
  }

  Theta unpack(const std::vector<double> &v) const {
    Theta th;
    const int64_t dK = static_cast<int64_t>(d_) * K_;
    th.pro.assign(v.begin(), v.begin() + K_);
    th.mean.assign(v.begin() + K_, v.begin() + K_ + dK);
    th.cov.assign(v.begin() + K_ + dK, v.end());
    const double total = sumOf(th.pro);
    for (double &p : th.pro) p = p / total;
    for (int k = 0; k < K_; k++) symmetrise(th.cov.data() + static_cast<int64_t>(k) * d_ * d_);
    return th;
  }

  // Only a mixture of the true covariates is a valid point.
  bool valid(const Theta &th) const {
    for (double p : th.pro)
      if (!(p > 0.0)) return false;
    for (int k = 0; k < K_; k++)
      if (!(smallestEigen(th.cov.data() + static_cast<int64_t>(k) * d_ * d_, d_) >= floor_))
        return false;
    return true;
  }

 private:
  void symmetrise(double *S) const {
    const int d = d_;
    std::vector<double> out(static_cast<size_t>(d) * d);
    for (int m = 0; m < d; m++)
      for (int l = 0; l < d; l++) out[l + m * d] = (S[l + m * d] + S[m + l * d]) / 2.0;
    std::copy(out.begin(), out.end(), S);
  }

  const Rows &rows_;
  int K_, d_, threads_;
  double floor_;
};

// How far beyond its last three cycles' gains a fit may still climb, in
// multiples of them: EM's gains fall off geometrically, by a factor of
// 0.95 per cycle leaves 19 times the last gain, about 6 times the last
// three.
constexpr double kReach = 20.0;

}  // namespace

EMFit fitMixture(const Rows &rows, int K, double *pro, double *mean, double *cov, int maxIter,
                 double tol, double floor, double target, int threads, double *trace) {
  const int d = rows.d;
  const int64_t dd = static_cast<int64_t>(d) * d;
  const Iteration it(rows, K, threads, floor);
  EMFit fit{0.0, 0, false, false, false, 0};
  // the gains of the last three cycles, the latest last
  double gains[3] = {INFINITY, INFINITY, INFINITY};
  Theta th{std::vector<double>(pro, pro + K), std::vector<double>(mean, mean + d * K),
           std::vector<double>(cov, cov + dd * K)};
  Moments e0, e1, e2, ex;
  Theta t1, t2;
  if (!it.estep(th, e0)) {
    fit.emptied = true;
    return fit;
  }
  trace[fit.traceLength++] = e0.loglik;
  while (fit.iterations < maxIter) {
    if (host::interruptPending()) throw Interrupted();
    const double start = e0.loglik;
    if (!it.mstep(e0, t1) || !it.estep(t1, e1)) {
      fit.emptied = true;
      return fit;
    }
    fit.iterations++;
    trace[fit.traceLength++] = e1.loglik;
    if (fit.iterations >= maxIter) {
      th = t1;
      e0 = e1;
      break;
    }
    if (!it.mstep(e1, t2) || !it.estep(t2, e2)) {
      fit.emptied = true;
      return fit;
    }
    fit.iterations++;
    const std::vector<double> p0 = it.pack(th), p1 = it.pack(t1), p2 = it.pack(t2);
    std::vector<double> r(p0.size()), v(p0.size()), rr(p0.size()), vv(p0.size());
    for (size_t j = 0; j < p0.size(); j++) {
      r[j] = p1[j] - p0[j];
      v[j] = p2[j] - p1[j] - r[j];
      rr[j] = r[j] * r[j];
      vv[j] = v[j] * v[j];
    }
    double a = -std::sqrt(sumOf(rr)) / std::sqrt(sumOf(vv));
    th = t2;
    e0 = e2;
    // A step that fails is halved towards t2 (a = -1) a few times.
    for (int h = 0; h < 4; h++) {
      if (!std::isfinite(a) || a >= -1.0) break;
      std::vector<double> px(p0.size());
      const double a2 = 2.0 * a, aa = a * a;
      for (size_t j = 0; j < p0.size(); j++) px[j] = p0[j] - a2 * r[j] + aa * v[j];
      Theta tx = it.unpack(px);
      if (it.valid(tx) && it.estep(tx, ex) && ex.loglik >= e2.loglik) {
        th = tx;
        e0 = ex;
        break;
      }
      a = (a - 1.0) / 2.0;
    }
    trace[fit.traceLength++] = e0.loglik;
    if (std::fabs(e0.loglik - start) <= tol * std::fabs(e0.loglik)) {
      fit.converged = true;
      break;
    }
    gains[0] = gains[1];
    gains[1] = gains[2];
    gains[2] = e0.loglik - start;
    if (e0.loglik + kReach * ((gains[0] + gains[1]) + gains[2]) + 1.0 < target) {
      fit.outreached = true;
      break;
    }
  }
  fit.loglik = e0.loglik;
  std::copy(th.pro.begin(), th.pro.end(), pro);
  std::copy(th.mean.begin(), th.mean.end(), mean);
  std::copy(th.cov.begin(), th.cov.end(), cov);
  return fit;
}

}  // namespace deconvolution
}  // namespace tork
