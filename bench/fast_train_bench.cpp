// The fast training engine against the plain one, on the scripted host's
// generator: membership counting, one node's search (sizes, sums and gains)
// and whole fits of the design the speed targets are stated for (n 20000,
// p 10, 3 error-prone covariates, 2 components, 20 draws, depth 5), plain
// and fast at several thread counts. Run with `make bench`.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fast/driver/records.h"
#include "fast/team.h"
#include "fast/tree/members.h"
#include "fast/tree/search.h"
#include "support/scripted_host.h"
#include "tork.h"
#include "util/interrupt.h"
#include "util/threads.h"

namespace {

struct Design {
  int n = 20000, p = 10, q = 3, K = 2, M = 20;
  int nTrees = 5, maxDepth = 5, nTryCov = 4, minSplit = 10, minChild = 10, nTryPoint = 10;
  int method = 1, fresh = 0, maxTries = 10, seed = 1;
  double lambda = 1.0;
  std::vector<double> x, y, w, prob, mean, chol;

  // errorModel false: the same data with no error model (one draw, depth 4,
  // three covariates tried), as the comparison with other boosting code uses.
  explicit Design(bool errorModel = true) {
    if (!errorModel) {
      q = 0;
      K = 1;
      M = 1;
      maxDepth = 4;
      nTryCov = 3;
      nTrees = 20;
    }
    tork_test::ScriptedHost &host = tork_test::ScriptedHost::reset();
    host.useGenerator(7);
    x.resize(static_cast<std::size_t>(n) * p);
    for (double &v : x) v = host.nextNormal();
    for (int i = 0; i < n; i++) {
      y.push_back(10.0 * std::sin(x[i] * x[n + i]) + 5.0 * x[2 * n + i] + x[3 * n + i] +
                  host.nextNormal());
      w.push_back(1.0);
      for (int k = 0; k < K; k++) {
        prob.push_back(0.5);
        for (int l = 0; l < q; l++) mean.push_back(x[l * n + i] + (k - 0.5) * 0.2);
      }
    }
    for (int k = 0; k < K; k++)
      for (int l = 0; l < q; l++)
        for (int m = 0; m < q; m++) chol.push_back(l == m ? 0.3 : 0.0);
  }
};

void fit(benchmark::State &state, bool fast, bool errorModel = true) {
  Design d(errorModel);
  int threads = static_cast<int>(state.range(0)), inversion = 1;
  int entryMark = 0, rowStride = 0, ignored = 0;
  const int rows = ((1 << d.maxDepth) - 1) * d.nTrees;
  std::vector<int> nodeInt(5 * rows), treeStart(d.nTrees), treeEnd(d.nTrees), saveIter = {-1};
  std::vector<double> nodeReal(4 * rows), savedFit(d.n);
  for (auto _ : state) {
    tork_test::ScriptedHost &host = tork_test::ScriptedHost::reset();
    host.useGenerator(11);
    host.useInversionNormals();
    if (fast)
      torkLWCFast(d.y.data(), d.x.data(), d.w.data(), &d.n, &d.p, &d.q, &d.nTrees, &d.lambda,
                  &d.maxDepth, &d.nTryCov, &d.minSplit, &d.minChild, &d.nTryPoint, &d.method,
                  &d.fresh, &d.M, &d.K, d.prob.data(), d.mean.data(), d.chol.data(),
                  &entryMark, nodeInt.data(), nodeReal.data(), treeStart.data(),
                  treeEnd.data(), &rowStride, &ignored, saveIter.data(), savedFit.data(),
                  &d.maxTries, &d.seed, &threads, &inversion);
    else
      torkLWC(d.y.data(), d.x.data(), d.w.data(), &d.n, &d.p, &d.q, &d.nTrees, &d.lambda,
              &d.maxDepth, &d.nTryCov, &d.minSplit, &d.minChild, &d.nTryPoint, &d.method,
              &d.fresh, &d.M, &d.K, d.prob.data(), d.mean.data(), d.chol.data(), &entryMark,
              nodeInt.data(), nodeReal.data(), treeStart.data(), treeEnd.data(), &rowStride,
              &ignored, saveIter.data(), savedFit.data(), &d.maxTries, &d.seed);
    benchmark::DoNotOptimize(nodeReal.data());
  }
  state.SetItemsProcessed(state.iterations() * d.nTrees);
}

void BM_FitPlain(benchmark::State &state) { fit(state, false); }
void BM_FitFast(benchmark::State &state) { fit(state, true); }
void BM_FitPlainNoErrorModel(benchmark::State &state) { fit(state, false, false); }
void BM_FitFastNoErrorModel(benchmark::State &state) { fit(state, true, false); }
BENCHMARK(BM_FitPlain)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitFast)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FitPlainNoErrorModel)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitFastNoErrorModel)->Arg(1)->Arg(4)->Arg(15)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A root node of the design: every pair, drawn values spread as the fit's.
struct RootNode {
  Design d;
  tork::fast::Members mb;
  tork::fast::Range range;
  std::vector<int> counts;
  RootNode() {
    mb = tork::fast::Members(d.n, d.M, d.q);
    for (std::int64_t m = 0; m < mb.nPairs * d.q; m++)
      mb.x[m] = d.x[m % d.n] + 0.3 * tork_test::ScriptedHost::get().nextNormal();
    range = tork::fast::rootRange(mb);
    counts.resize(d.n);
  }
};

// Left counts of one point over the root's members: the fast engine's
// membership scan, per error-prone covariate and per observed one.
void BM_CountLeft(benchmark::State &state) {
  RootNode root;
  const bool observed = state.range(0) == 1;
  const double *col = observed ? root.d.x.data() + 5 * root.d.n : nullptr;
  double point = -0.5;
  for (auto _ : state) {
    tork::fast::countLeft(root.mb, root.range, 0, col, point, root.counts.data());
    benchmark::DoNotOptimize(root.counts.data());
    point += 1e-6;
  }
  state.SetItemsProcessed(state.iterations() * (observed ? root.d.n : root.mb.nPairs));
}
BENCHMARK(BM_CountLeft)->Arg(0)->Arg(1);

// The same scan the plain way: every label of every draw, for one point.
void BM_NodeProbPlain(benchmark::State &state) {
  Design d;
  DatAndOpt rec = {};
  rec.nObs = d.n;
  rec.nCov = d.p;
  rec.nErrCov = d.q;
  rec.nMC = d.M;
  rec.nComp = d.K;
  rec.maxDepth = 2;
  AllocSampleData(&rec);
  divAllocDandO(&rec);
  std::vector<double *> cols(d.p);
  for (int j = 0; j < d.p; j++) cols[j] = d.x.data() + static_cast<std::int64_t>(j) * d.n;
  rec.xCol = cols.data();
  for (std::int64_t k = 0; k < static_cast<std::int64_t>(d.n) * d.M; k++) {
    rec.mcNode[k] = 1;
    for (int l = 0; l < d.q; l++) rec.mcX[k][l] = d.x[k % d.n];
  }
  NodeRec *node = rec.nodePool[0];
  node->id = 1;
  SplitRec cand = {};
  cand.leftProb = rec.leftProbWork;
  cand.rightProb = rec.rightProbWork;
  for (auto _ : state) {
    nodeProbMC(-0.5, 0, node, nullptr, &cand, &rec);
    benchmark::DoNotOptimize(cand.leftProb);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(d.n) * d.M);
  rec.xCol = nullptr;
  freeDatAndOpt2(&rec);
}
BENCHMARK(BM_NodeProbPlain);

// One search of the root: sampleWOR, 40 points with their redraws, the
// sizes of every try, child values and gains of the accepted ones.
void BM_SearchRoot(benchmark::State &state) {
  RootNode root;
  tork::fast::SearchData s;
  const int n = root.d.n;
  std::vector<double> r(n), rNext(n), w(n, 1.0), lower(10, -3.0), upper(10, 3.0);
  std::vector<double> frac(root.d.M + 1);
  for (int k = 0; k <= root.d.M; k++) frac[k] = static_cast<double>(k) / root.d.M;
  std::vector<const double *> cols(root.d.p);
  for (int j = 0; j < root.d.p; j++) cols[j] = root.d.x.data() + static_cast<std::int64_t>(j) * n;
  tork::InterruptPoll poll;
  int seed = 0;
  s.n = n;
  s.nCov = root.d.p;
  s.nErrCov = root.d.q;
  s.M = root.d.M;
  s.w = w.data();
  s.xCol = cols.data();
  s.lambda = 1.0;
  s.minChildSize = 10.0;
  s.nTryCov = 4;
  s.nTryPoint = 10;
  s.maxTries = 10;
  s.nThreads = static_cast<int>(state.range(0));
  s.mb = &root.mb;
  s.poll = &poll;
  s.seed = &seed;
  s.frac = frac.data();
  s.rNext = rNext.data();
  // The fit's own scratch, so that the search finds every buffer it uses.
  tork::fast::SearchScratch scratch(s, n, root.d.p, tork::usableThreads(s.nThreads));
  tork_test::ScriptedHost::reset().useGenerator(5);
  // The helpers serve the search's jobs inside one region, as in a fit.
  tork::fast::Team team(tork::usableThreads(s.nThreads) - 1);
  s.team = &team;
  auto loop = [&] {
    for (auto _ : state) {
      for (int i = 0; i < n; i++) r[i] = root.d.y[i];
      s.r = r.data();
      benchmark::DoNotOptimize(tork::fast::searchNode<tork::Loss::LS>(
          s, root.range, lower.data(), upper.data(), 0.0));
    }
  };
  if (team.helpers() == 0) {
    loop();
    return;
  }
  TORK_OMP(parallel num_threads(team.helpers() + 1)) {
    if (tork::threadIndex() == 0) {
      loop();
      team.stop();
    } else {
      team.serve();
    }
  }
}
BENCHMARK(BM_SearchRoot)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
