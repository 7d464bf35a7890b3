// Training throughput on simulated data with one error-prone covariate,
// drawn from the scripted host's generator. Run with `make bench`.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "support/scripted_host.h"
#include "tork.h"

namespace {

// Simulates one data set, then times whole torkLWC fits on it; the generator is set up once,
// before the loop, so no fit starts by rewinding it.
void BM_Train(benchmark::State &state) {
  int nObs = static_cast<int>(state.range(0)), nMC = static_cast<int>(state.range(1));
  int nCov = 4, nErrCov = 2, nTrees = 20, maxDepth = 3, nTryCov = 2, minSplit = 10,
      minChild = 5, nTryPoint = 10, method = 1, fresh = 0, nComp = 1, maxTries = 10,
      seed = 1, entryMark = 0, rowStride = 0, ignored = 0;
  // The ridge penalty grows with the sample: 10000 at 1000 observations, 50000 at 5000.
  double lambda = 10.0 * nObs;
  tork_test::ScriptedHost &host = tork_test::ScriptedHost::reset();
  host.useGenerator(42);
  std::vector<double> x(static_cast<std::size_t>(nObs) * nCov), y(nObs), w(nObs, 1.0);
  std::vector<double> prob(nObs, 1.0), mean(static_cast<std::size_t>(nObs) * nErrCov);
  std::vector<double> chol = {0.1, 0.0, 0.0, 0.1};
  for (int i = 0; i < nObs; i++) {
    for (int j = 0; j < nCov; j++) x[j * nObs + i] = host.nextUniform();
    // x is column-major but mean is observation-major; with one component, entry (i*nComp +
    // k)*nErrCov + l reduces to this index.
    for (int l = 0; l < nErrCov; l++) mean[i * nErrCov + l] = x[l * nObs + i];
    y[i] = std::sin(3.0 * x[i]) + x[nObs + i] * x[2 * nObs + i];
  }
  // A depth-3 tree has at most 7 nodes, so 20 trees reserve 140 rows: 700 ints and 560 doubles.
  int rows = ((1 << maxDepth) - 1) * nTrees;
  // -1 matches no iteration and so ends the save list at once.
  std::vector<int> nodeInt(5 * rows), treeStart(nTrees), treeEnd(nTrees), saveIter = {-1};
  std::vector<double> nodeReal(4 * rows), savedFit(nObs);
  for (auto _ : state) {
    torkLWC(y.data(), x.data(), w.data(), &nObs, &nCov, &nErrCov, &nTrees, &lambda, &maxDepth,
            &nTryCov, &minSplit, &minChild, &nTryPoint, &method, &fresh, &nMC, &nComp,
            prob.data(), mean.data(), chol.data(), &entryMark, nodeInt.data(), nodeReal.data(),
            treeStart.data(), treeEnd.data(), &rowStride, &ignored, saveIter.data(),
            savedFit.data(), &maxTries, &seed);
    benchmark::DoNotOptimize(nodeReal.data());
  }
  // Items are trees, 20 per fit.
  state.SetItemsProcessed(state.iterations() * nTrees);
}
BENCHMARK(BM_Train)->Args({1000, 10})->Args({5000, 10})->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which a linked program may define only once.
BENCHMARK_MAIN();
