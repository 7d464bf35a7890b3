// The fast training entry torkLWCFast: the boosting loop of torkLWC with the
// same host draws and the same bits, over node member lists (fast/members)
// and the fast split search (fast/search). i observation, j draw or
// covariate, l error-prone covariate, t iteration, s node slot.
#include "driver/train.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>

#include "fast/draws.h"
#include "fast/members.h"
#include "fast/search.h"
#include "fast/team.h"
#include "tork.h"
#include "tree/loss.h"
#include "util/alloc.h"
#include "util/host.h"
#include "util/interrupt.h"
#include "util/threads.h"

namespace tork {
namespace fast {

namespace {

using std::int64_t;

// Kept at the same slot index as the NodeRec pool. range is the node's stretch of the member
// lists, and split stays false for a leaf; updateFit uses the two to find which draws end in which
// leaf.
struct NodeInfo {
  Range range;
  bool split;
};

// Everything one call owns; released by release() whatever was reached.
struct Fit {
  int n = 0, p = 0, q = 0, M = 0, K = 0, nTrees = 0, maxDepth = 0, method = 0;
  int freshDraws = 0, nThreads = 1, seed = 0;
  bool inversion = false;
  double lambda = 0.0, minSplitSize = 0.0;
  const double *y = nullptr, *w = nullptr;
  double **xCol = nullptr;
  MixtureModel model = {};

  Members mb;
  double *fresh = nullptr;  // q arrays of n*M fresh draws, in draw order
  double *r = nullptr, *r2 = nullptr, *fit = nullptr, *c = nullptr;
  double *xMin = nullptr, *xMax = nullptr;
  double *frac = nullptr;  // k / M for k = 0..M
  int slots = 0;
  NodeRec *pool = nullptr;
  NodeInfo *info = nullptr;
  double *box = nullptr;  // slot s: lower at 2*s*p, upper at (2*s + 1)*p
  int *queue = nullptr;
  int nNodes = 0;
  SearchData sd;
  InterruptPoll poll;
  Team *team = nullptr;
  DrawScratch *drawScratch = nullptr;

  // Runs after success and handled failure alike, so a pointer that allocate() never reached must
  // still be null, which std::free accepts. sd.frac and sd.xCol are second names for f.frac and
  // f.xCol and are freed only once, through f. The team is a local of trainFastRange and is not
  // released here.
  void release() {
    freeMembers(mb);
    std::free(fresh);
    std::free(r);
    std::free(r2);
    std::free(fit);
    std::free(c);
    std::free(xMin);
    std::free(xMax);
    std::free(xCol);
    std::free(pool);
    std::free(info);
    std::free(box);
    std::free(queue);
    std::free(sd.outTerm);
    std::free(sd.wRun);
    std::free(sd.rRun);
    std::free(sd.cRun);
    std::free(sd.covIdx);
    std::free(sd.nLeft);
    std::free(sd.nLeftThread);
    std::free(sd.cand);
    std::free(sd.groupStart);
    std::free(frac);
    deleteDrawScratch(drawScratch);
  }
};

// Needs the sizes in f, the model, sd.nTryCov and sd.nTryPoint already set, since the buffers are
// sized from them. A std::bad_alloc on the way is caught in trainFastRange, which then calls
// release() on whatever was allocated.
void allocate(Fit &f) {
  const int n = f.n;
  allocMembers(f.mb, n, f.M, f.q);
  if (f.freshDraws == 1) f.fresh = allocArray<double>(f.mb.nPairs * f.q);
  f.r = allocArray<double>(n);
  f.r2 = allocArray<double>(n);
  f.fit = allocArray<double>(n);
  f.c = allocArray<double>(n);
  f.xMin = allocArray<double>(f.p);
  f.xMax = allocArray<double>(f.p);
  f.xCol = allocArray<double *>(f.p);
  f.slots = TORK_POOL_NODES(f.maxDepth);
  f.pool = allocArray<NodeRec>(f.slots);
  f.info = allocArray<NodeInfo>(f.slots);
  f.box = allocArray<double>(static_cast<int64_t>(f.slots) * 2 * f.p);
  f.queue = allocArray<int>(f.slots);
  SearchData &s = f.sd;
  s.outTerm = allocArray<double>(n);
  s.wRun = allocArray<double>(n);
  s.rRun = allocArray<double>(n);
  s.cRun = allocArray<double>(n);
  s.covIdx = allocArray<int>(f.p);
  s.nLeft = allocArray<int>(n);
  s.nLeftThread = allocArray<int>(static_cast<int64_t>(usableThreads(f.nThreads)) * n);
  // Multiplied in 64 bits so that two large settings cannot overflow an int. The capacity is this
  // product held between 1 and kCandidateBatch: 0 points to try gives 1, so the buffer is never
  // empty.
  const int64_t perNode = static_cast<int64_t>(f.sd.nTryCov) * f.sd.nTryPoint;
  s.candCapacity =
      static_cast<int>(perNode < kCandidateBatch ? (perNode > 0 ? perNode : 1) : kCandidateBatch);
  s.cand = allocArray<Candidate>(s.candCapacity);
  s.groupStart = allocArray<int>(static_cast<int64_t>(s.candCapacity) + 1);
  f.frac = allocArray<double>(static_cast<int64_t>(f.M) + 1);
  for (int k = 0; k <= f.M; k++) f.frac[k] = static_cast<double>(k) / static_cast<double>(f.M);
  s.frac = f.frac;
  f.drawScratch = newDrawScratch(f.model, f.inversion);
}

// Fills the draws in draw order; false when interrupted.
bool draw(Fit &f, double *out) {
  const int threads = f.mb.nPairs * (f.q + 1) >= kParallelWork ? f.nThreads : 1;
  return drawMixture(f.model, out, 1, f.mb.nPairs, *f.team, threads, f.inversion, *f.drawScratch);
}

NodeRec *slot(Fit &f, int s) { return f.pool + s; }
double *lowerOf(Fit &f, int s) { return f.box + static_cast<int64_t>(2 * s) * f.p; }
double *upperOf(Fit &f, int s) { return f.box + static_cast<int64_t>(2 * s + 1) * f.p; }

// The constant first tree of the working response, as buildFirstTree builds
// it from the response.
void firstTree(Fit &f) {
  NodeRec *root = slot(f, 0);
  root->parent = root->left = root->right = nullptr;
  root->depth = 1;
  root->id = 1;
  root->splitVar = TORK_LEAF;
  root->parentId = TORK_NO_PARENT;
  root->value = meanW(f.r, f.n, f.w, 0.0);
  root->size = static_cast<double>(f.n);
  root->splitPoint = TORK_LEAF;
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

// The parent must be complete: its depth, id and box are copied here. The caller narrows the
// child's copy of the box on the split covariate afterwards, so that step may not move ahead of
// this call.
void fillChild(Fit &f, int s, int parentSlot, double value, double size, const Range &range) {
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
  child->lower = lowerOf(f, s);
  child->upper = upperOf(f, s);
  for (int j = 0; j < f.p; j++) {
    child->lower[j] = parent->lower[j];
    child->upper[j] = parent->upper[j];
  }
  f.info[s].range = range;
  f.info[s].split = false;
}

// A grown tree, as buildTree grows it.
template <Loss L>
void growTree(Fit &f) {
  const int n = f.n;
  SearchData &sd = f.sd;
  sd.r = f.r;
  sd.rNext = f.r2;
  sd.c = L == Loss::Binary ? f.c : nullptr;
  // Tells the search whether it may rely on the divisors. One that is infinite, NaN or zero clears
  // the flag for the whole tree; under the other loss, which has no divisors here, it stays true.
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
  root->lower = lowerOf(f, 0);
  root->upper = upperOf(f, 0);
  for (int j = 0; j < f.p; j++) {
    root->lower[j] = f.xMin[j] - 0.001;
    root->upper[j] = f.xMax[j] + 0.001;
  }
  // Has to be worked out before the loop below, which takes the root's contribution out of r; the
  // splits are then sought on what the root leaves unexplained.
  root->value = rootValue(L, f.r, f.w, f.fit, n, f.lambda);
  for (int i = 0; i < n; i++)
    f.r[i] = f.r[i] - LossRule<L>::contribution(root->value, 1.0, L == Loss::Binary ? f.c[i] : 1.0);
  root->id = 1;
  f.info[0].range = rootRange(f.mb);
  f.info[0].split = false;

  int head = 0, tail = 0;
  // The root skips offer(), so it is searched even when its size is below minSplitSize. A slot
  // enters the queue at most once, which is why one entry per slot is enough.
  f.queue[tail++] = 0;
  int c = 1;     // nodes so far
  int last = 0;  // last pool slot used
  auto offer = [&](int s) {
    NodeRec *child = slot(f, s);
    if (child->depth < f.maxDepth && child->size >= f.minSplitSize) f.queue[tail++] = s;
  };
  while (head < tail) {
    // First in, first out makes the growth breadth-first. The order matters beyond the layout,
    // because it decides the order of the searches and with it the match with torkLWC.
    const int s = f.queue[head++];
    NodeRec *node = slot(f, s);
    f.poll.spend(n + 64);
    const Range range = f.info[s].range;
    const NodeResult res = searchNode<L>(sd, range, node->lower, node->upper, node->value);
    if (!res.split) continue;
    const Candidate &b = res.best;
    Range left, right;
    // Children that will not be searched never read their drawn values.
    const bool searched = node->depth + 1 < f.maxDepth &&
                          (b.leftSize >= f.minSplitSize || b.rightSize >= f.minSplitSize);
    // An error-prone covariate passes no column, as its values are the draws in mb; an observed
    // one passes its column. The split is carried out even when neither child will be searched,
    // because with the training draws updateFit reads the leaves' ranges.
    partition(f.mb, range, b.var, b.var < f.q ? nullptr : f.xCol[b.var], b.point, &left, &right,
              *f.team, f.nThreads, searched);
    node->splitVar = b.var;
    node->splitPoint = b.point;
    node->gain = b.gain;
    f.info[s].split = true;
    const int ls = last + 1, rs = last + 2;
    node->left = slot(f, ls);
    fillChild(f, ls, s, b.leftValue, b.leftSize, left);
    node->left->upper[b.var] = b.point;
    offer(ls);
    node->left->id = c + 1;
    node->right = slot(f, rs);
    fillChild(f, rs, s, b.rightValue, b.rightSize, right);
    node->right->lower[b.var] = b.point;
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
void updateFit(Fit &f, bool constantTree) {
  const int n = f.n, M = f.M;
  const double Md = M;
  const Loss loss = lossOfMethod(f.method);
  const int threads = f.mb.nPairs >= kParallelWork ? usableThreads(f.nThreads) : 1;
  double *fit = f.fit;
  // Observations in a few chunks per worker, each on one worker.
  const int chunks = threads == 1 ? 1 : 4 * threads;
  // Chunks follow each other without gaps and the last ends at n: n = 10 in 4 chunks starts at 0,
  // 2, 5 and 7. With fewer observations than chunks some are empty.
  auto chunkStart = [&](int k) { return static_cast<int>(static_cast<int64_t>(n) * k / chunks); };
  if (constantTree) {
    double s = 0.0;
    // Added M times instead of used directly, so that the rounding is that of a sum over draws:
    // 0.1 added ten times gives 0.9999999999999999, not 1.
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
    // Borrows the partition scratch, which is free once the tree is grown. The leaves together
    // hold every member, so each entry the next job reads has been written, and pair takes a
    // member back to its draw index.
    f.team->run(f.nNodes, threads, [&](int s, int) {
      if (info[s].split) return;
      const Range &r = info[s].range;
      for (int64_t m = r.begin; m < r.end; m++) leafOf[pair[m]] = static_cast<std::uint64_t>(s);
    });
    const NodeRec *pool = f.pool;
    f.team->run(chunks, threads, [&](int k, int) {
      for (int i = chunkStart(k); i < chunkStart(k + 1); i++) {
        // Entries are indexed by draw, not by list position: with M = 4, observation 2 owns 8 to
        // 11. Summing in draw order keeps the rounding independent of how the partitions moved the
        // members.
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
        // Leaves have null children, so their markers, and that of an unsplit root, must lie below
        // TORK_READ_SPLIT_MIN for the walk to end on them.
        while (node->splitVar >= TORK_READ_SPLIT_MIN) {
          const int var = node->splitVar;
          // Fresh draws are stored one covariate after another. For n = 100 and M = 50, draw 7 of
          // observation 3 is k = 157, and covariate 1 is read at 5157.
          const double v = var < q ? fresh[var * nPairs + k] : xCol[var][i];
          // A value equal to the split point goes left, and a NaN goes right because the
          // comparison is false. This has to agree with the partition, or fresh and training draws
          // would be routed differently.
          node = (node->splitPoint >= v) ? node->left : node->right;
        }
        s += node->value;
      }
      fit[i] = s / Md + fit[i];
      if (f.method == 2) fit[i] = clampFit(loss, fit[i]);
    }
  });
}

bool allFinite(const double *v, int n) {
  for (int i = 0; i < n; i++)
    if (!std::isfinite(v[i])) return false;
  return true;
}

}  // namespace

}  // namespace fast
}  // namespace tork

namespace {

// Iterations firstIter..lastIter-1 of the fit; fitState as in trainPlainRange.
void trainFastRange(const char *entry, double *y, double *xObs, double *w, int *nObs,
                    int *nCov, int *nErrCov, int *nTrees, double *lambda, int *maxDepth,
                    int *nTryCov, int *minSplitSize, int *minChildSize, int *nTryPoint,
                    int *method, int *freshDraws, int *nMC, int *nComp, double *compProb,
                    double *compMean, double *compChol, int *entryMark, int *nodeInt,
                    double *nodeReal, int *treeStart, int *treeEnd, int *rowStride,
                    int *saveIter, double *savedFit, int *maxTries, int *seed, int *nThreads,
                    int *inversionNormals, int firstIter, int lastIter, double *fitState) {
  using namespace tork::fast;
  {
    tork::ArgCheck chk(entry);
    if (tork::checkTrainArgs(chk, *nObs, *nCov, *nErrCov, *nTrees, *maxDepth, *nTryCov, *method,
                             *freshDraws, *nMC, *nComp, compProb) &&
        tork::checkTrainRange(chk, firstIter, lastIter, *nTrees, *maxDepth, treeEnd))
      chk.atLeast("nThreads", *nThreads, 1);
    if (chk.failed) tork::host::fail("%s", chk.message);
  }

  Fit f;
  f.n = *nObs;
  f.p = *nCov;
  f.q = *nErrCov;
  f.M = *nMC;
  f.K = *nComp;
  f.nTrees = *nTrees;
  f.maxDepth = *maxDepth;
  f.method = *method;
  f.freshDraws = *freshDraws;
  f.nThreads = tork::usableThreads(*nThreads);
  f.inversion = *inversionNormals != 0;
  f.lambda = *lambda;
  f.minSplitSize = static_cast<double>(*minSplitSize);
  f.seed = *seed;
  f.y = y;
  f.w = w;
  f.model = MixtureModel{f.n, f.q, f.M, f.K, compProb, compMean, compChol};
  tork::fast::SearchData &sd = f.sd;
  sd.n = f.n;
  sd.nCov = f.p;
  sd.nErrCov = f.q;
  sd.M = f.M;
  sd.w = w;
  sd.lambda = f.lambda;
  sd.minChildSize = static_cast<double>(*minChildSize);
  sd.nTryCov = *nTryCov;
  sd.nTryPoint = *nTryPoint;
  sd.maxTries = *maxTries;
  sd.nThreads = f.nThreads;
  // These pointers lead back into f, so f may not be copied or moved once they are set.
  sd.mb = &f.mb;
  sd.poll = &f.poll;
  sd.seed = &f.seed;

  Team team(tork::usableThreads(f.nThreads) - 1);
  f.team = &team;
  sd.team = &team;

  // The handlers only set these flags. host::fail is called at the very end, after release() and
  // releaseGenerator(), so a failure handled here leaves neither memory nor the generator held.
  bool outOfMemory = false, interrupted = false;
  tork::host::acquireGenerator();
  try {
    *entryMark = TORK_ENTRY_MARK;
    allocate(f);
    // Uses the whole nTrees, not the iterations of this call, so calls for different ranges
    // address one table layout.
    const int stride = TORK_ROWS_PER_TREE(f.maxDepth) * f.nTrees;
    *rowStride = stride;
    for (int j = 0; j < f.p; j++) f.xCol[j] = xObs + static_cast<std::int64_t>(j) * f.n;
    sd.xCol = f.xCol;
    for (int j = 0; j < f.p; j++) {
      f.xMin[j] = minD(f.xCol[j], f.n);
      f.xMax[j] = maxD(f.xCol[j], f.n);
    }
    sd.weightsFinite = allFinite(w, f.n);
    const tork::Loss loss = tork::lossOfMethod(f.method);

    auto boost = [&]() {
      // Overwritten at iteration 0 before anything reads them, but they
      // advance the generator and so must be made.
      if (firstIter == 0 && !draw(f, f.mb.x)) throw tork::Interrupted();
      // A resumed call needs a fitState and takes the fit from it. It does not repeat the
      // discarded draw above, which belongs to a start at iteration 0 alone.
      if (firstIter > 0)
        for (int i = 0; i < f.n; i++) f.fit[i] = fitState[i];

      tork::TrainOutputs out{nodeInt, nodeReal, stride, treeStart, treeEnd, saveIter,
                             savedFit};
      out.resumeAt(firstIter);
      for (int t = firstIter; t < lastIter; t++) {
        if (tork::host::interruptPending()) throw tork::Interrupted();
        // Refilled on every iteration, since growing a tree reorders the draws. The sequence of
        // training draws, tree and fresh draws fixes how the generator is used and must not be
        // rearranged.
        if (!draw(f, f.mb.x)) throw tork::Interrupted();
        if (t == 0) {
          // Without a fitState the fit starts at 0; with one, its values are a starting offset: y
          // = 5 and an offset of 2 give a working response of 3.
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
          // Rebuilt from y each time because growTree took the root's contribution out of r.
          for (int i = 0; i < f.n; i++) f.r[i] = y[i] - f.fit[i];
          if (loss == tork::Loss::Binary)
            growTree<tork::Loss::Binary>(f);
          else
            growTree<tork::Loss::LS>(f);
        }
        if (f.freshDraws == 1 && !draw(f, f.fresh)) throw tork::Interrupted();
        updateFit(f, t == 0);

        tork::recordTree(out, t, f.pool, f.nNodes, nullptr, f.fit, f.n);
      }
      // Reached only when every iteration finished, so an interrupted call leaves the caller's
      // fitState as it was.
      if (fitState != nullptr)
        for (int i = 0; i < f.n; i++) fitState[i] = f.fit[i];
    };
    // One team for the whole call: the main thread runs the fit, the
    // helpers serve its jobs.
    if (team.helpers() == 0) {
      boost();
    } else {
      std::exception_ptr error;
      // Thread 0 of the region is the calling thread, so boost() and its host calls stay on it. An
      // exception may not leave an OpenMP region, so it is stored and thrown again after the
      // region, still inside the outer try.
      TORK_OMP(parallel num_threads(team.helpers() + 1)) {
        if (tork::threadIndex() == 0) {
          try {
            boost();
          } catch (...) {
            error = std::current_exception();
          }
          // Must run after a failure too: the helpers remain in serve() until stopped, and the
          // region could not end.
          team.stop();
        } else {
          team.serve();
        }
      }
      if (error) std::rethrow_exception(error);
    }
  } catch (const std::bad_alloc &) {
    outOfMemory = true;
  } catch (const tork::Interrupted &) {
    interrupted = true;
  }
  f.release();
  tork::host::releaseGenerator();

  if (outOfMemory) tork::host::fail("%s: not enough memory for this fit", entry);
  if (interrupted) tork::host::fail("%s: interrupted by the user", entry);
}

}  // namespace

extern "C" {

// Runs the whole fit, iterations 0 to nTrees - 1, from a zero fit. A negative nTrees gives the
// empty range 0 to 0 and is itself passed on for the argument check.
void torkLWCFast(double *y, double *xObs, double *w, int *nObs, int *nCov, int *nErrCov,
                 int *nTrees, double *lambda, int *maxDepth, int *nTryCov, int *minSplitSize,
                 int *minChildSize, int *nTryPoint, int *method, int *freshDraws, int *nMC,
                 int *nComp, double *compProb, double *compMean, double *compChol, int *entryMark,
                 int *nodeInt, double *nodeReal, int *treeStart, int *treeEnd, int *rowStride,
                 void * /*ignored*/, int *saveIter, double *savedFit, int *maxTries, int *seed,
                 int *nThreads, int *inversionNormals) {
  trainFastRange("torkLWCFast", y, xObs, w, nObs, nCov, nErrCov, nTrees, lambda, maxDepth,
                 nTryCov, minSplitSize, minChildSize, nTryPoint, method, freshDraws, nMC, nComp,
                 compProb, compMean, compChol, entryMark, nodeInt, nodeReal, treeStart, treeEnd,
                 rowStride, saveIter, savedFit, maxTries, seed, nThreads, inversionNormals, 0,
                 *nTrees < 0 ? 0 : *nTrees, nullptr);
}

// Runs firstIter up to but not including lastIter. A fit can be cut into calls, such as 0 to 50
// and 50 to 100, by handing the fitState written by one to the next; a null fitState suits only a
// call that starts at 0.
void torkLWCFastRange(double *y, double *xObs, double *w, int *nObs, int *nCov, int *nErrCov,
                      int *nTrees, double *lambda, int *maxDepth, int *nTryCov,
                      int *minSplitSize, int *minChildSize, int *nTryPoint, int *method,
                      int *freshDraws, int *nMC, int *nComp, double *compProb, double *compMean,
                      double *compChol, int *entryMark, int *nodeInt, double *nodeReal,
                      int *treeStart, int *treeEnd, int *rowStride, void * /*ignored*/,
                      int *saveIter, double *savedFit, int *maxTries, int *seed, int *nThreads,
                      int *inversionNormals, int *firstIter, int *lastIter, double *fitState) {
  trainFastRange("torkLWCFastRange", y, xObs, w, nObs, nCov, nErrCov, nTrees, lambda, maxDepth,
                 nTryCov, minSplitSize, minChildSize, nTryPoint, method, freshDraws, nMC, nComp,
                 compProb, compMean, compChol, entryMark, nodeInt, nodeReal, treeStart, treeEnd,
                 rowStride, saveIter, savedFit, maxTries, seed, nThreads, inversionNormals,
                 *firstIter, *lastIter, fitState);
}

}  // extern "C"
