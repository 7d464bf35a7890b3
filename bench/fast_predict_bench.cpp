// The kernels of the fast prediction and drawing entries against the plain
// ones: the draws, the prediction walk (ns per row·tree) and partial
// dependence (ns per grid point·tree), on one and on several threads. Run
// with `make bench`; the R-level figures come from bench/bench.R.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "fast/sampling/draws.h"
#include "support/scripted_host.h"
#include "util/host.h"
#include "tork.h"

namespace {

// Complete trees of `levels` levels on p covariates, split points and rows
// uniform on (0, 1), in the trainer's breadth-first layout; a share
// `favour` of the splits is on covariate 0, as on an important covariate.
struct Forest {
  int trees, rowStride;
  std::vector<int> nodeInt, treeStart, treeEnd;
  std::vector<double> nodeReal;
};

Forest completeForest(int trees, int levels, int p, tork_test::ScriptedHost &host,
                      double favour = 0.0) {
  const int perTree = (1 << levels) - 1, R = perTree * trees;
  Forest f{trees, R, std::vector<int>(5 * R), {}, {}, std::vector<double>(4 * R)};
  for (int t = 0; t < trees; t++) {
    const int s = t * perTree;
    f.treeStart.push_back(s);
    f.treeEnd.push_back(s + perTree - 1);
    for (int k = 0; k < perTree; k++) {
      const int r = s + k;
      const bool split = 2 * k + 2 < perTree;
      f.nodeInt[r] = k + 1;
      f.nodeInt[2 * R + r] = split ? s + 2 * k + 1 : -99;
      f.nodeInt[3 * R + r] = split ? s + 2 * k + 2 : -99;
      const bool first = host.nextUniform() < favour;
      f.nodeInt[4 * R + r] = !split ? -99 : first ? 0 : static_cast<int>(host.nextUniform() * p);
      f.nodeReal[r] = split ? host.nextUniform() : -99.0;
      f.nodeReal[R + r] = host.nextUniform() - 0.5;
      f.nodeReal[3 * R + r] = 1.0 + 100.0 * host.nextUniform();
    }
  }
  return f;
}

std::vector<double> uniformRows(int n, int p, tork_test::ScriptedHost &host) {
  std::vector<double> x(static_cast<std::size_t>(n) * p);
  for (double &v : x) v = host.nextUniform();
  return x;
}

void perItem(benchmark::State &state, double items, const char *name) {
  state.counters[name] =
      benchmark::Counter(items * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                           benchmark::Counter::kInvert);
}

// Arguments: rows, trees, threads (0: the plain entry).
void BM_PredictWalk(benchmark::State &state) {
  int n = static_cast<int>(state.range(0)), trees = static_cast<int>(state.range(1));
  int threads = static_cast<int>(state.range(2)), p = 10, from = 1;
  tork_test::ScriptedHost &host = tork_test::ScriptedHost::reset();
  host.useGenerator(3);
  Forest f = completeForest(trees, 5, p, host);
  std::vector<double> x = uniformRows(n, p, host), out(n);
  for (auto _ : state) {
    if (threads == 0)
      predictEnsembleR2(x.data(), &n, &p, &from, &trees, f.nodeInt.data(), f.nodeReal.data(),
                        f.treeStart.data(), f.treeEnd.data(), &f.rowStride, out.data());
    else
      predictEnsembleR2Fast(x.data(), &n, &p, &from, &trees, f.nodeInt.data(),
                            f.nodeReal.data(), f.treeStart.data(), f.treeEnd.data(),
                            &f.rowStride, out.data(), &threads);
    benchmark::DoNotOptimize(out.data());
  }
  perItem(state, static_cast<double>(n) * trees, "ns_per_row_tree");
}
BENCHMARK(BM_PredictWalk)
    ->Args({1, 500, 1})
    ->Args({20000, 500, 0})
    ->Args({20000, 500, 1})
    ->Args({20000, 500, 4})
    ->Args({20000, 500, 15})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arguments: grid points, trees, threads (0: the plain entry); one chosen
// covariate, on a third of the splits, the grid sorted along it.
void BM_PartialDependence(benchmark::State &state) {
  int nGrid = static_cast<int>(state.range(0)), trees = static_cast<int>(state.range(1));
  int threads = static_cast<int>(state.range(2)), nVars = 1, from = 1, vars[] = {0};
  tork_test::ScriptedHost &host = tork_test::ScriptedHost::reset();
  host.useGenerator(4);
  Forest f = completeForest(trees, 5, 10, host, 0.3);
  std::vector<double> grid(nGrid), out(nGrid);
  for (int i = 0; i < nGrid; i++) grid[i] = (i + 0.5) / nGrid;
  for (auto _ : state) {
    if (threads == 0)
      partialDependenceR(grid.data(), &nGrid, &nVars, nullptr, vars, &from, &trees,
                         f.nodeInt.data(), f.nodeReal.data(), f.treeStart.data(),
                         f.treeEnd.data(), &f.rowStride, out.data());
    else
      partialDependenceRFast(grid.data(), &nGrid, &nVars, nullptr, vars, &from, &trees,
                             f.nodeInt.data(), f.nodeReal.data(), f.treeStart.data(),
                             f.treeEnd.data(), &f.rowStride, out.data(), &threads);
    benchmark::DoNotOptimize(out.data());
  }
  perItem(state, static_cast<double>(nGrid) * trees, "ns_per_point_tree");
}
BENCHMARK(BM_PartialDependence)
    ->Args({1, 500, 1})
    ->Args({100, 500, 0})
    ->Args({100, 500, 1})
    ->Args({100, 500, 15})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arguments: observations, threads (0: the plain entry), inversion. M = 20
// draws of q = 3 covariates from 2 components; ns per normal.
void BM_Draws(benchmark::State &state) {
  int n = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  const bool inversion = state.range(2) != 0;
  int M = 20, q = 3, K = 2, p = q;
  tork_test::ScriptedHost &host = tork_test::ScriptedHost::reset();
  host.useGenerator(5);
  if (inversion) host.useInversionNormals();
  std::vector<double> x(1), prob(static_cast<std::size_t>(n) * K, 0.5),
      mean(static_cast<std::size_t>(n) * K * q, 1.0), chol = {1, 0, 0, 0.5, 1, 0, 0.2, 0.1, 1,
                                                               2, 0, 0, 0.5, 2, 0, 0.2, 0.1, 2};
  std::vector<double> out(static_cast<std::size_t>(n) * M * q);
  const tork::fast::MixtureModel model{n, q, M, K, prob.data(), mean.data(), chol.data()};
  for (auto _ : state) {
    if (threads == 0) {
      sampleData(x.data(), &n, &M, &p, &q, &K, prob.data(), mean.data(), chol.data(),
                 out.data());
    } else {
      tork::host::acquireGenerator();
      tork::fast::drawMixture(model, out.data(), q, 1, threads, inversion);
      tork::host::releaseGenerator();
    }
    benchmark::DoNotOptimize(out.data());
  }
  perItem(state, static_cast<double>(n) * M * q, "ns_per_normal");
}
BENCHMARK(BM_Draws)
    ->Args({20000, 0, 1})
    ->Args({20000, 1, 1})
    ->Args({20000, 4, 1})
    ->Args({20000, 15, 1})
    ->Args({20000, 0, 0})
    ->Args({20000, 15, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
