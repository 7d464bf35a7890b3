// The threaded training entries torkLWCFast and torkLWCFastRange: the
// boosting loop of torkLWC with the same host draws and the same bits, over
// the threaded tree builder (fast/tree/builder). i observation, t iteration.
#include "driver/train.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <vector>

#include "fast/driver/records.h"
#include "fast/driver/update.h"
#include "fast/sampling/draws.h"
#include "fast/team.h"
#include "fast/tree/builder.h"
#include "tork.h"
#include "tree/loss.h"
#include "util/entry.h"
#include "util/feed.h"
#include "util/host.h"
#include "util/interrupt.h"
#include "util/threads.h"

namespace tork {
namespace fast {

namespace {

// The uniforms one call of draw takes: the component's, then (with error-
// prone covariates) two per normal under inversion.
std::int64_t drawValues(const TrainState &f) {
  if (f.n <= 0 || f.M <= 0) return 0;
  const std::int64_t perDraw = f.q == 0 ? 1 : 1 + 2 * static_cast<std::int64_t>(f.q);
  return static_cast<std::int64_t>(f.n) * f.M * perDraw;
}

// A feed of uniforms drawn ahead only pays, and only works, where every draw
// of the fit is a uniform and there are threads for the main thread, the
// loop and the helpers.
bool feedWanted(const TrainState &f) { return f.inversion && f.nThreads >= 3; }
constexpr std::int64_t kMaxFeed = std::int64_t(1) << 23;

// Fills the draws in draw order; false when interrupted.
bool draw(TrainState &f, double *out) {
  const int threads = f.mb.nPairs * (f.q + 1) >= kParallelWork ? f.nThreads : 1;
  return drawMixture(f.model, out, 1, f.mb.nPairs, *f.team, threads, f.inversion, *f.drawBuffers);
}

bool allFinite(const double *v, int n) {
  for (int i = 0; i < n; i++)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Row s of tree t's rows: 1 where the split sends members missing its
// covariate left. The pool's slots are in the table's breadth-first order.
void recordMissingLeft(const TrainState &f, const TrainOutputs &out, int t, int *missingLeft) {
  const int start = out.treeStart[t];
  for (int s = 0; s < f.pool.nNodes; s++)
    missingLeft[start + s] = f.pool.info(s).split && f.pool.info(s).missingLeft ? 1 : 0;
}

// Iterations firstIter..lastIter-1, inside the generator bracket; with
// missingLeft the fit learns where missing values go and records it there.
void boost(TrainState &f, const TrainArgs &a, int *missingLeft) {
  const int firstIter = a.firstIter, lastIter = a.lastIter;
  double *const fitState = a.fitState;
  const double *y = a.y;
  *a.entryMark = TORK_ENTRY_MARK;
  f.learnMissing = missingLeft != nullptr;
  allocateStorage(f, a.xObs);
  const int stride = TORK_ROWS_PER_TREE(f.maxDepth) * f.nTrees;
  *a.rowStride = stride;
  f.sd.weightsFinite = allFinite(a.w, f.n);
  f.sd.unitWeights = std::all_of(a.w, a.w + f.n, [](double w) { return w == 1.0; });
  f.sd.maxAbsWeight = 0.0;
  for (int i = 0; i < f.n; i++)
    if (std::fabs(a.w[i]) > f.sd.maxAbsWeight) f.sd.maxAbsWeight = std::fabs(a.w[i]);
  f.build.weightSum = rootSize(Loss::LS, a.w, f.n);
  const Loss loss = lossOfMethod(f.method);
  Team &team = *f.team;
  const int threads = usableThreads(f.nThreads);
  // Large nodes accept points from order statistics, which an observed
  // column without missing values gives from its buckets, made once per
  // call; as many columns as kMaxBucketed allows. Making them costs about
  // what they save in kBucketTrees trees. With one draw per observation
  // the root has n runs.
  constexpr std::int64_t kMaxBucketed = std::int64_t{1} << 26;
  constexpr int kBucketTrees = 16;
  std::vector<int> bucketed;
  const int buckets = columnBuckets(f.n);
  if (orderRank(f.sd, loss == Loss::Binary) > 0 && sizedOnTeam(f.sd, f.n) &&
      lastIter - firstIter >= kBucketTrees) {
    for (int j = f.q; j < f.p; j++)
      if (static_cast<std::int64_t>(bucketed.size() + 1) * f.n <= kMaxBucketed &&
          std::none_of(f.xCol[j], f.xCol[j] + f.n, [](double v) { return std::isnan(v); }))
        bucketed.push_back(j);
    const std::int64_t count = static_cast<std::int64_t>(bucketed.size());
    f.xBuckets = Buffer<ColumnBuckets>(f.p);
    f.bucketSplit = Buffer<double>(count * (buckets - 1));
    f.bucketStart = Buffer<int>(count * (buckets + 1));
    f.bucketObs = Buffer<int>(count * f.n);
    f.bucketIds = Buffer<std::uint16_t>(count * f.n);
    for (int j = 0; j < f.p; j++) f.xBuckets[j] = ColumnBuckets{};
    f.sd.xBuckets = f.xBuckets;
  }
  auto bucketColumns = [&] {
    team.run(static_cast<int>(bucketed.size()), threads, [&](int c, int) {
      double *split = f.bucketSplit + static_cast<std::int64_t>(c) * (buckets - 1);
      int *start = f.bucketStart + static_cast<std::int64_t>(c) * (buckets + 1);
      int *obs = f.bucketObs + static_cast<std::int64_t>(c) * f.n;
      bucketColumn(f.xCol[bucketed[c]], f.n, buckets, split, start, obs,
                   f.bucketIds + static_cast<std::int64_t>(c) * f.n);
      f.xBuckets[bucketed[c]] = ColumnBuckets{buckets, split, start, obs};
    });
  };

  // Every call of draw left in this call, at the values it takes, is sure
  // to come: the feed may draw that far ahead.
  std::int64_t drawsLeft =
      (firstIter == 0 ? 1 : 0) + static_cast<std::int64_t>(lastIter - firstIter) *
                                     (f.freshDraws == 1 ? 2 : 1);
  const std::int64_t values = drawValues(f);
  auto nextDraw = [&](double *out) {
    if (UniformFeed *feed = UniformFeed::current()) feed->promise(drawsLeft * values);
    drawsLeft--;
    return draw(f, out);
  };

  auto loop = [&]() {
    bucketColumns();
    // Overwritten at iteration 0 before anything reads them, but they
    // advance the generator and so must be made.
    if (firstIter == 0 && !nextDraw(f.mb.x)) throw Interrupted();
    if (firstIter > 0)
      for (int i = 0; i < f.n; i++) f.fit[i] = fitState[i];

    TrainOutputs out{a.nodeInt, a.nodeReal, stride, a.treeStart, a.treeEnd, a.saveIter,
                     a.savedFit};
    out.resumeAt(firstIter);
    for (int t = firstIter; t < lastIter; t++) {
      if (feed::interruptPending()) throw Interrupted();
      if (!nextDraw(f.mb.x)) throw Interrupted();
      if (t == 0) {
        if (fitState == nullptr) {
          for (int i = 0; i < f.n; i++) {
            f.fit[i] = 0.0;
            f.r[i] = y[i];
          }
        } else {
          for (int i = 0; i < f.n; i++) {
            f.fit[i] = fitState[i];
            f.r[i] = y[i] - f.fit[i];
          }
        }
        buildFirstTree(f.pool, f.build);
      } else {
        if (loss == Loss::Poisson) {
          forStretches(team, threads, f.n, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t i = first; i < last; i++)
              f.r[i] = LossRule<Loss::Poisson>::working(y[i], f.fit[i]);
          });
          buildTree<Loss::Poisson>(f.pool, f.build);
        } else {
          forStretches(team, threads, f.n, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t i = first; i < last; i++) f.r[i] = y[i] - f.fit[i];
          });
          if (loss == Loss::Binary)
            buildTree<Loss::Binary>(f.pool, f.build);
          else
            buildTree<Loss::LS>(f.pool, f.build);
        }
      }
      if (f.freshDraws == 1 && !nextDraw(f.fresh)) throw Interrupted();
      yPredUpdate(f, t == 0);

      recordTree(out, t, f.pool.node(0), f.pool.nNodes, nullptr, f.fit, f.n);
      if (missingLeft != nullptr) recordMissingLeft(f, out, t, missingLeft);
    }
    if (fitState != nullptr)
      for (int i = 0; i < f.n; i++) fitState[i] = f.fit[i];
  };
  // One team for the whole call: the main thread runs the fit, the
  // helpers serve its jobs. With a feed the main thread draws the uniforms
  // ahead, the next thread runs the fit on them.
  UniformFeed *feed = f.feed.get();
  if (team.helpers() == 0 && feed == nullptr) {
    loop();
    return;
  }
  std::exception_ptr error;
  auto run = [&] {
    try {
      loop();
    } catch (...) {
      error = std::current_exception();
    }
    team.stop();
  };
  TORK_OMP(parallel num_threads(team.helpers() + (feed != nullptr ? 2 : 1))) {
    const int me = threadIndex();
    // A region granted one thread runs the fit without the feed.
    const bool fed = feed != nullptr && regionThreads() > 1;
    if (me == 0) {
      if (fed)
        feed->serve();
      else
        run();
    } else if (me == 1 && fed) {
      feed::Scope scope(*feed);
      run();
      feed->finish();
    } else {
      team.serve();
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace

void train(const TrainArgs &a, int *missingLeft = nullptr) {
  EntryFrame frame(a.entry);
  // The shared checks know the plain methods; the method is checked here
  // against the threaded loop's, the Poisson one included.
  TrainArgs checked = a;
  checked.method = 1;
  checkTrain(frame.check, checked);
  frame.check.between("method", a.method, 1, TORK_METHOD_POISSON);
  if (!frame.check.failed) frame.check.atLeast("nThreads", a.nThreads, 1);
  frame.rejectBadArguments();
  frame.memoryFor("this fit");
  frame.run([&] {
    TrainState f(a, usableThreads(a.nThreads));
    const bool fed = feedWanted(f);
    Team team(usableThreads(f.nThreads) - (fed ? 2 : 1));
    f.team = &team;
    // Room for the uniforms of two draws, those the loop takes between a
    // tree's search and the next, at most 64 MB.
    if (fed) f.feed = std::make_unique<UniformFeed>(std::min(2 * drawValues(f), kMaxFeed));
    GeneratorBracket generator;
    boost(f, a, missingLeft);
  });
}

// The range entries: their extra arguments on top of the shared ones.
void trainRange(TrainArgs a, int nThreads, int inversionNormals, int firstIter, int lastIter,
                double *fitState, int *missingLeft) {
  a.nThreads = nThreads;
  a.inversionNormals = inversionNormals;
  a.firstIter = firstIter;
  a.lastIter = lastIter;
  a.fitState = fitState;
  train(a, missingLeft);
}

}  // namespace fast
}  // namespace tork

extern "C" {

void torkLWCFast(double *y, double *xObs, double *w, int *nObs, int *nCov, int *nErrCov,
                 int *nTrees, double *lambda, int *maxDepth, int *nTryCov, int *minSplitSize,
                 int *minChildSize, int *nTryPoint, int *method, int *freshDraws, int *nMC,
                 int *nComp, double *compProb, double *compMean, double *compChol, int *entryMark,
                 int *nodeInt, double *nodeReal, int *treeStart, int *treeEnd, int *rowStride,
                 void * /*ignored*/, int *saveIter, double *savedFit, int *maxTries, int *seed,
                 int *nThreads, int *inversionNormals) {
  tork::TrainArgs a = tork::decodeTrainArgs(
      "torkLWCFast", y, xObs, w, nObs, nCov, nErrCov, nTrees, lambda, maxDepth, nTryCov,
      minSplitSize, minChildSize, nTryPoint, method, freshDraws, nMC, nComp, compProb, compMean,
      compChol, entryMark, nodeInt, nodeReal, treeStart, treeEnd, rowStride, saveIter, savedFit,
      maxTries, seed);
  a.nThreads = *nThreads;
  a.inversionNormals = *inversionNormals;
  tork::fast::train(a);
}

void torkLWCFastRange(double *y, double *xObs, double *w, int *nObs, int *nCov, int *nErrCov,
                      int *nTrees, double *lambda, int *maxDepth, int *nTryCov,
                      int *minSplitSize, int *minChildSize, int *nTryPoint, int *method,
                      int *freshDraws, int *nMC, int *nComp, double *compProb, double *compMean,
                      double *compChol, int *entryMark, int *nodeInt, double *nodeReal,
                      int *treeStart, int *treeEnd, int *rowStride, void * /*ignored*/,
                      int *saveIter, double *savedFit, int *maxTries, int *seed, int *nThreads,
                      int *inversionNormals, int *firstIter, int *lastIter, double *fitState) {
  tork::TrainArgs a = tork::decodeTrainArgs(
      "torkLWCFastRange", y, xObs, w, nObs, nCov, nErrCov, nTrees, lambda, maxDepth, nTryCov,
      minSplitSize, minChildSize, nTryPoint, method, freshDraws, nMC, nComp, compProb, compMean,
      compChol, entryMark, nodeInt, nodeReal, treeStart, treeEnd, rowStride, saveIter, savedFit,
      maxTries, seed);
  tork::fast::trainRange(a, *nThreads, *inversionNormals, *firstIter, *lastIter, fitState,
                         nullptr);
}

void torkLWCFastRangeNA(double *y, double *xObs, double *w, int *nObs, int *nCov, int *nErrCov,
                        int *nTrees, double *lambda, int *maxDepth, int *nTryCov,
                        int *minSplitSize, int *minChildSize, int *nTryPoint, int *method,
                        int *freshDraws, int *nMC, int *nComp, double *compProb,
                        double *compMean, double *compChol, int *entryMark, int *nodeInt,
                        double *nodeReal, int *treeStart, int *treeEnd, int *rowStride,
                        void * /*ignored*/, int *saveIter, double *savedFit, int *maxTries,
                        int *seed, int *nThreads, int *inversionNormals, int *firstIter,
                        int *lastIter, double *fitState, int *missingLeft) {
  tork::TrainArgs a = tork::decodeTrainArgs(
      "torkLWCFastRangeNA", y, xObs, w, nObs, nCov, nErrCov, nTrees, lambda, maxDepth, nTryCov,
      minSplitSize, minChildSize, nTryPoint, method, freshDraws, nMC, nComp, compProb, compMean,
      compChol, entryMark, nodeInt, nodeReal, treeStart, treeEnd, rowStride, saveIter, savedFit,
      maxTries, seed);
  tork::fast::trainRange(a, *nThreads, *inversionNormals, *firstIter, *lastIter, fitState,
                         missingLeft);
}

}  // extern "C"
