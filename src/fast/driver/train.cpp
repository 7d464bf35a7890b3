// The fast training entry torkLWCFast: the boosting loop of torkLWC with the
// same host draws and the same bits, over node member lists (fast/members)
// and the fast split search (fast/search). i observation, j draw or
// covariate, l error-prone covariate, t iteration, s node slot.
#include "driver/train.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>

#include "fast/sampling/draws.h"
#include "fast/tree/members.h"
#include "fast/tree/search.h"
#include "fast/team.h"
#include "tork.h"
#include "tree/loss.h"
#include "util/buffer.h"
#include "util/host.h"
#include "util/entry.h"
#include "util/interrupt.h"
#include "util/threads.h"

namespace tork {
namespace fast {

namespace {

using std::int64_t;

struct NodeInfo {
  Range range;
  bool split;
};

// The search's scratch, owned; SearchData sees it through its pointers.
struct SearchScratch {
  SearchScratch(SearchData &s, int n, int p, int threads) {
    outTerm = Buffer<double>(n);
    wRun = Buffer<double>(n);
    rRun = Buffer<double>(n);
    cRun = Buffer<double>(n);
    covIdx = Buffer<int>(p);
    nLeft = Buffer<int>(n);
    nLeftThread = Buffer<int>(static_cast<int64_t>(threads) * n);
    const int64_t perNode = static_cast<int64_t>(s.nTryCov) * s.nTryPoint;
    s.candCapacity =
        static_cast<int>(perNode < kCandidateBatch ? (perNode > 0 ? perNode : 1) : kCandidateBatch);
    cand = Buffer<Candidate>(s.candCapacity);
    groupStart = Buffer<int>(static_cast<int64_t>(s.candCapacity) + 1);
    s.outTerm = outTerm;
    s.wRun = wRun;
    s.rRun = rRun;
    s.cRun = cRun;
    s.covIdx = covIdx;
    s.nLeft = nLeft;
    s.nLeftThread = nLeftThread;
    s.cand = cand;
    s.groupStart = groupStart;
  }
  Buffer<double> outTerm, wRun, rRun, cRun;
  Buffer<int> covIdx, nLeft, nLeftThread;
  Buffer<Candidate> cand;
  Buffer<int> groupStart;
};

// The settings and the storage of one training call, allocated when made
// (throws std::bad_alloc) and released with it.
struct TrainState {
  int n = 0, p = 0, q = 0, M = 0, K = 0, nTrees = 0, maxDepth = 0, method = 0;
  int freshDraws = 0, nThreads = 1, seed = 0;
  bool inversion = false;
  double lambda = 0.0, minSplitSize = 0.0;
  const double *y = nullptr, *w = nullptr;
  MixtureModel model = {};
  SearchData sd;
  InterruptPoll poll;
  Team *team = nullptr;
  int nNodes = 0;

  // Allocated by allocate(), once the settings above are in.
  Members mb;
  Buffer<double> fresh;  // q arrays of n*M fresh draws, in draw order
  Buffer<double> r, r2, fit, c;
  Buffer<double> xMin, xMax;
  Buffer<double *> xCol;
  Buffer<double> frac;  // k / M for k = 0..M
  int slots = 0;
  // The pool's nodes point to each other but to no box: the boxes are the
  // engine's own, slot s at box[2*s*p] (lower) and box[(2*s + 1)*p] (upper).
  Buffer<NodeRec> pool;
  Buffer<NodeInfo> info;
  Buffer<double> box;
  Buffer<int> queue;
  std::unique_ptr<SearchScratch> scratch;
  std::unique_ptr<DrawBuffers> drawBuffers;
};

void allocate(TrainState &f) {
  const int n = f.n;
  f.mb = Members(n, f.M, f.q);
  if (f.freshDraws == 1) f.fresh = Buffer<double>(f.mb.nPairs * f.q);
  f.r = Buffer<double>(n);
  f.r2 = Buffer<double>(n);
  f.fit = Buffer<double>(n);
  f.c = Buffer<double>(n);
  f.xMin = Buffer<double>(f.p);
  f.xMax = Buffer<double>(f.p);
  f.xCol = Buffer<double *>(f.p);
  f.slots = TORK_POOL_NODES(f.maxDepth);
  f.pool = Buffer<NodeRec>(f.slots);
  f.info = Buffer<NodeInfo>(f.slots);
  f.box = Buffer<double>(static_cast<int64_t>(f.slots) * 2 * f.p);
  f.queue = Buffer<int>(f.slots);
  f.scratch.reset(new SearchScratch(f.sd, n, f.p, usableThreads(f.nThreads)));
  f.frac = Buffer<double>(static_cast<int64_t>(f.M) + 1);
  for (int k = 0; k <= f.M; k++) f.frac[k] = static_cast<double>(k) / static_cast<double>(f.M);
  f.sd.frac = f.frac;
  f.drawBuffers.reset(new DrawBuffers(f.model, f.inversion));
}

// Fills the draws in draw order; false when interrupted.
bool draw(TrainState &f, double *out) {
  const int threads = f.mb.nPairs * (f.q + 1) >= kParallelWork ? f.nThreads : 1;
  return drawMixture(f.model, out, 1, f.mb.nPairs, *f.team, threads, f.inversion, *f.drawBuffers);
}

NodeRec *slot(TrainState &f, int s) { return f.pool + s; }
double *lowerOf(TrainState &f, int s) { return f.box + static_cast<int64_t>(2 * s) * f.p; }
double *upperOf(TrainState &f, int s) { return f.box + static_cast<int64_t>(2 * s + 1) * f.p; }

// The constant first tree of the working response, as buildFirstTree builds
// it from the response.
void firstTree(TrainState &f) {
  NodeRec *root = slot(f, 0);
  root->parent = root->left = root->right = nullptr;
  root->depth = 1;
  root->id = 1;
  root->splitVar = TORK_LEAF;
  root->parentId = TORK_NO_PARENT;
  root->value = meanW(f.r, f.n, f.w, 0.0);
  root->size = static_cast<double>(f.n);
  root->splitPoint = TORK_LEAF;
  root->prob = root->lower = root->upper = nullptr;
  double rss = 0.0, tss = 0.0;
  for (int i = 0; i < f.n; i++) {
    const double y = f.r[i], e = y - root->value;
    rss += f.w[i] * (y * y);
    tss += f.w[i] * (e * e);
  }
  root->rss = rss;
  root->tss = tss;
  root->gain = rss - tss;
  f.info[0].split = false;
  f.nNodes = 1;
}

void fillChild(TrainState &f, int s, int parentSlot, double value, double size, const Range &range) {
  NodeRec *child = slot(f, s), *parent = slot(f, parentSlot);
  child->parent = parent;
  child->left = child->right = nullptr;
  child->depth = parent->depth + 1;
  child->size = size;
  child->value = value;
  child->gain = TORK_LEAF;
  child->splitVar = TORK_LEAF;
  child->splitPoint = TORK_LEAF;
  child->parentId = parent->id;
  child->prob = nullptr;
  child->lower = child->upper = nullptr;
  double *lower = lowerOf(f, s), *upper = upperOf(f, s);
  const double *parentLower = lowerOf(f, parentSlot), *parentUpper = upperOf(f, parentSlot);
  for (int j = 0; j < f.p; j++) {
    lower[j] = parentLower[j];
    upper[j] = parentUpper[j];
  }
  f.info[s].range = range;
  f.info[s].split = false;
}

// A grown tree, as buildTree grows it.
template <Loss L>
void growTree(TrainState &f) {
  const int n = f.n;
  SearchData &sd = f.sd;
  sd.r = f.r;
  sd.rNext = f.r2;
  sd.c = L == Loss::Binary ? f.c.get() : nullptr;
  sd.divisorsFinite = true;
  if (L == Loss::Binary)
    for (int i = 0; i < n; i++) {
      f.c[i] = LossRule<Loss::Binary>::divisor(f.fit[i]);
      if (!std::isfinite(f.c[i]) || f.c[i] == 0.0) sd.divisorsFinite = false;
    }

  NodeRec *root = slot(f, 0);
  root->depth = 1;
  root->parent = root->left = root->right = nullptr;
  root->parentId = 0;
  root->splitVar = TORK_UNSPLIT_ROOT;
  root->splitPoint = TORK_LEAF;
  root->gain = TORK_LEAF;
  root->size = f.method == 1 ? rootSize(Loss::LS, f.w, n) : static_cast<double>(n);
  root->prob = nullptr;
  root->lower = root->upper = nullptr;
  for (int j = 0; j < f.p; j++) {
    lowerOf(f, 0)[j] = f.xMin[j] - 0.001;
    upperOf(f, 0)[j] = f.xMax[j] + 0.001;
  }
  root->value = rootValue(L, f.r, f.w, f.fit, n, f.lambda);
  for (int i = 0; i < n; i++)
    f.r[i] = f.r[i] - LossRule<L>::contribution(root->value, 1.0, L == Loss::Binary ? f.c[i] : 1.0);
  root->id = 1;
  f.info[0].range = rootRange(f.mb);
  f.info[0].split = false;

  int head = 0, tail = 0;
  f.queue[tail++] = 0;
  int c = 1;     // nodes so far
  int last = 0;  // last pool slot used
  auto offer = [&](int s) {
    NodeRec *child = slot(f, s);
    if (child->depth < f.maxDepth && child->size >= f.minSplitSize) f.queue[tail++] = s;
  };
  while (head < tail) {
    const int s = f.queue[head++];
    NodeRec *node = slot(f, s);
    f.poll.spend(n + 64);
    const Range range = f.info[s].range;
    const NodeResult res = searchNode<L>(sd, range, lowerOf(f, s), upperOf(f, s), node->value);
    if (!res.split) continue;
    const Candidate &b = res.best;
    Range left, right;
    // Children that will not be searched never read their drawn values.
    const bool searched = node->depth + 1 < f.maxDepth &&
                          (b.leftSize >= f.minSplitSize || b.rightSize >= f.minSplitSize);
    partition(f.mb, range, b.var, b.var < f.q ? nullptr : f.xCol[b.var], b.point, &left, &right,
              *f.team, f.nThreads, searched);
    node->splitVar = b.var;
    node->splitPoint = b.point;
    node->gain = b.gain;
    f.info[s].split = true;
    const int ls = last + 1, rs = last + 2;
    node->left = slot(f, ls);
    fillChild(f, ls, s, b.leftValue, b.leftSize, left);
    upperOf(f, ls)[b.var] = b.point;
    offer(ls);
    node->left->id = c + 1;
    node->right = slot(f, rs);
    fillChild(f, rs, s, b.rightValue, b.rightSize, right);
    lowerOf(f, rs)[b.var] = b.point;
    offer(rs);
    node->right->id = c + 2;
    last += 2;
    c += 2;
  }
  f.nNodes = c;
}

// fit[i] = (sum over draws of the leaf value) / M + fit[i], clamped under the
// binary loss. With the training draws the leaf of every draw is known from
// the member lists; fresh draws walk the tree.
void updateFit(TrainState &f, bool constantTree) {
  const int n = f.n, M = f.M;
  const double Md = M;
  const Loss loss = lossOfMethod(f.method);
  const int threads = f.mb.nPairs >= kParallelWork ? usableThreads(f.nThreads) : 1;
  double *fit = f.fit;
  // Observations in a few chunks per worker, each on one worker.
  const int chunks = threads == 1 ? 1 : 4 * threads;
  auto chunkStart = [&](int k) { return static_cast<int>(static_cast<int64_t>(n) * k / chunks); };
  if (constantTree) {
    double s = 0.0;
    for (int j = 0; j < M; j++) s += slot(f, 0)->value;
    for (int i = 0; i < n; i++) {
      fit[i] = s / Md + fit[i];
      if (f.method == 2) fit[i] = clampFit(loss, fit[i]);
    }
    return;
  }
  if (f.freshDraws == 0) {
    // Leaves hold disjoint members, so they are labelled on any thread.
    std::uint64_t *leafOf = f.mb.scratch;
    const int *pair = f.mb.pair;
    const NodeInfo *info = f.info;
    f.team->run(f.nNodes, threads, [&](int s, int) {
      if (info[s].split) return;
      const Range &r = info[s].range;
      for (int64_t m = r.begin; m < r.end; m++) leafOf[pair[m]] = static_cast<std::uint64_t>(s);
    });
    const NodeRec *pool = f.pool;
    f.team->run(chunks, threads, [&](int k, int) {
      for (int i = chunkStart(k); i < chunkStart(k + 1); i++) {
        const std::uint64_t *leaves = leafOf + static_cast<int64_t>(i) * M;
        double s = 0.0;
        for (int j = 0; j < M; j++) s += pool[leaves[j]].value;
        fit[i] = s / Md + fit[i];
        if (f.method == 2) fit[i] = clampFit(loss, fit[i]);
      }
    });
    return;
  }
  const int64_t nPairs = f.mb.nPairs;
  const double *fresh = f.fresh;
  const int q = f.q;
  double *const *xCol = f.xCol;
  const NodeRec *root = slot(f, 0);
  f.team->run(chunks, threads, [&](int c, int) {
    for (int i = chunkStart(c); i < chunkStart(c + 1); i++) {
      double s = 0.0;
      for (int j = 0; j < M; j++) {
        const int64_t k = static_cast<int64_t>(i) * M + j;
        const NodeRec *node = root;
        while (node->splitVar >= TORK_READ_SPLIT_MIN) {
          const int var = node->splitVar;
          const double v = var < q ? fresh[var * nPairs + k] : xCol[var][i];
          node = (node->splitPoint >= v) ? node->left : node->right;
        }
        s += node->value;
      }
      fit[i] = s / Md + fit[i];
      if (f.method == 2) fit[i] = clampFit(loss, fit[i]);
    }
  });
}

int maxThreads() {
#ifdef _OPENMP
  const int procs = omp_get_num_procs();
  return procs > 1 ? procs : 1;
#else
  return 1;
#endif
}

bool allFinite(const double *v, int n) {
  for (int i = 0; i < n; i++)
    if (!std::isfinite(v[i])) return false;
  return true;
}


// The settings of the call, read from its decoded arguments.
void configure(TrainState &f, const TrainArgs &a) {
  f.n = a.nObs;
  f.p = a.nCov;
  f.q = a.nErrCov;
  f.M = a.nMC;
  f.K = a.nComp;
  f.nTrees = a.nTrees;
  f.maxDepth = a.maxDepth;
  f.method = a.method;
  f.freshDraws = a.freshDraws;
  // More threads than processors only add waiting (and scratch).
  f.nThreads = a.nThreads < maxThreads() ? a.nThreads : maxThreads();
  f.inversion = a.inversionNormals != 0;
  f.lambda = a.lambda;
  f.minSplitSize = static_cast<double>(a.minSplitSize);
  f.seed = a.seed;
  f.y = a.y;
  f.w = a.w;
  f.model = MixtureModel{f.n, f.q, f.M, f.K, a.compProb, a.compMean, a.compChol};
  SearchData &sd = f.sd;
  sd.n = f.n;
  sd.nCov = f.p;
  sd.nErrCov = f.q;
  sd.M = f.M;
  sd.w = a.w;
  sd.lambda = f.lambda;
  sd.minChildSize = static_cast<double>(a.minChildSize);
  sd.nTryCov = a.nTryCov;
  sd.nTryPoint = a.nTryPoint;
  sd.maxTries = a.maxTries;
  sd.nThreads = f.nThreads;
  sd.mb = &f.mb;
  sd.poll = &f.poll;
  sd.seed = &f.seed;
}

// Iterations firstIter..lastIter-1, inside the generator bracket.
void boost(TrainState &f, const TrainArgs &a) {
  const int firstIter = a.firstIter, lastIter = a.lastIter;
  double *const fitState = a.fitState;
  const double *y = a.y;
  *a.entryMark = TORK_ENTRY_MARK;
  allocate(f);
  const int stride = TORK_ROWS_PER_TREE(f.maxDepth) * f.nTrees;
  *a.rowStride = stride;
  for (int j = 0; j < f.p; j++) f.xCol[j] = a.xObs + static_cast<std::int64_t>(j) * f.n;
  f.sd.xCol = f.xCol;
  for (int j = 0; j < f.p; j++) {
    f.xMin[j] = minD(f.xCol[j], f.n);
    f.xMax[j] = maxD(f.xCol[j], f.n);
  }
  f.sd.weightsFinite = allFinite(a.w, f.n);
  const Loss loss = lossOfMethod(f.method);
  Team &team = *f.team;

  auto loop = [&]() {
    // Overwritten at iteration 0 before anything reads them, but they
    // advance the generator and so must be made.
    if (firstIter == 0 && !draw(f, f.mb.x)) throw Interrupted();
    if (firstIter > 0)
      for (int i = 0; i < f.n; i++) f.fit[i] = fitState[i];

    TrainOutputs out{a.nodeInt, a.nodeReal, stride, a.treeStart, a.treeEnd, a.saveIter,
                     a.savedFit};
    out.resumeAt(firstIter);
    for (int t = firstIter; t < lastIter; t++) {
      if (host::interruptPending()) throw Interrupted();
      if (!draw(f, f.mb.x)) throw Interrupted();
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
        firstTree(f);
      } else {
        for (int i = 0; i < f.n; i++) f.r[i] = y[i] - f.fit[i];
        if (loss == Loss::Binary)
          growTree<Loss::Binary>(f);
        else
          growTree<Loss::LS>(f);
      }
      if (f.freshDraws == 1 && !draw(f, f.fresh)) throw Interrupted();
      updateFit(f, t == 0);

      recordTree(out, t, f.pool, f.nNodes, nullptr, f.fit, f.n);
    }
    if (fitState != nullptr)
      for (int i = 0; i < f.n; i++) fitState[i] = f.fit[i];
  };
  // One team for the whole call: the main thread runs the fit, the
  // helpers serve its jobs.
  if (team.helpers() == 0) {
    loop();
    return;
  }
  std::exception_ptr error;
  TORK_OMP(parallel num_threads(team.helpers() + 1)) {
    if (threadIndex() == 0) {
      try {
        loop();
      } catch (...) {
        error = std::current_exception();
      }
      team.stop();
    } else {
      team.serve();
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace

void train(const TrainArgs &a) {
  EntryFrame frame(a.entry);
  checkTrain(frame.check, a);
  if (!frame.check.failed) frame.check.atLeast("nThreads", a.nThreads, 1);
  frame.rejectBadArguments();
  frame.memoryFor("this fit");
  frame.run([&] {
    TrainState f;
    configure(f, a);
    Team team(usableThreads(f.nThreads) - 1);
    f.team = f.sd.team = &team;
    GeneratorBracket generator;
    boost(f, a);
  });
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
  a.nThreads = *nThreads;
  a.inversionNormals = *inversionNormals;
  a.firstIter = *firstIter;
  a.lastIter = *lastIter;
  a.fitState = fitState;
  tork::fast::train(a);
}

}  // extern "C"
