// The state of a threaded training call: its settings and its storage.
#include "fast/driver/records.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "tork.h"
#include "util/threads.h"

namespace tork {
namespace fast {

using std::int64_t;

// Reads nTryCov and nTryPoint from s, so those must be set before the scratch is made. The buffers
// stay owned here while s keeps pointers into them, so this object has to outlive every search
// that uses s.
SearchScratch::SearchScratch(SearchData &s, int n, int p, int threads)
    : outTerm(n),
      wRun(n),
      rRun(n),
      cRun(n),
      covIdx(p),
      nLeft(n),
      // Zeroed: the scoring kernels' masks lie here, and read bytes of
      // observations that are not members (whatever their value).
      nLeftThread(Buffer<int>::zeroed(static_cast<int64_t>(threads) * n)),
      inNode(n),
      blockMember(maxSizeBlocks(n) + 1),
      blockLeft(maxSizeBlocks(n) * kTryLanes),
      blockRight(maxSizeBlocks(n) * kTryLanes),
      orderLow(maxSizeBlocks(n) * kOrderBatch * kMaxOrder),
      orderHigh(maxSizeBlocks(n) * kOrderBatch * kMaxOrder),
      nodeLow(p),
      nodeHigh(p),
      hasOrder(p) {
  const int64_t perNode = static_cast<int64_t>(s.nTryCov) * s.nTryPoint;
  // Clamped to 1..kCandidateBatch while still 64-bit, so the narrowing cannot overflow. 3
  // covariates with 10 points ask for 30 slots if the batch allows that many, and a product of 0
  // still gets one.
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
  s.inNode = inNode;
  s.cand = cand;
  s.groupStart = groupStart;
  s.blockMember = blockMember;
  s.blockLeft = blockLeft;
  s.blockRight = blockRight;
  s.orderLow = orderLow;
  s.orderHigh = orderHigh;
  s.nodeLow = nodeLow;
  s.nodeHigh = nodeHigh;
  s.hasOrder = hasOrder;
}

// Allocates none of the call's arrays. It copies settings and hands sd and build the addresses of
// mb, poll and seed inside this object, which a copied state would leave pointing at the old one.
// The model reads n, q, M and K, which are declared, and so initialised, before it.
TrainState::TrainState(const TrainArgs &a, int threads)
    : n(a.nObs),
      p(a.nCov),
      q(a.nErrCov),
      M(a.nMC),
      K(a.nComp),
      nTrees(a.nTrees),
      maxDepth(a.maxDepth),
      method(a.method),
      freshDraws(a.freshDraws),
      nThreads(threads),
      seed(a.seed),
      inversion(a.inversionNormals != 0),
      lambda(a.lambda),
      minSplitSize(static_cast<double>(a.minSplitSize)),
      y(a.y),
      w(a.w),
      model{n, q, M, K, a.compProb, a.compMean, a.compChol} {
  sd.n = n;
  sd.nCov = p;
  sd.nErrCov = q;
  sd.M = M;
  sd.w = w;
  sd.lambda = lambda;
  sd.minChildSize = static_cast<double>(a.minChildSize);
  sd.nTryCov = a.nTryCov;
  sd.nTryPoint = a.nTryPoint;
  sd.maxTries = a.maxTries;
  sd.nThreads = nThreads;
  sd.mb = &mb;
  sd.poll = &poll;
  sd.seed = &seed;
  build.n = n;
  build.p = p;
  build.q = q;
  build.maxDepth = maxDepth;
  build.method = method;
  build.nThreads = nThreads;
  build.lambda = lambda;
  build.minSplitSize = minSplitSize;
  build.leavesRead = freshDraws == 0;
  build.w = w;
  build.y = y;
  build.mb = &mb;
  build.sd = &sd;
  build.poll = &poll;
}

// Each buffer gets its final storage before its view is passed to sd or build. Reassigning one
// later would leave those views on released memory. Members comes first because its nPairs sizes
// the fresh draws.
void allocateStorage(TrainState &f, double *xObs) {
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
  f.pool = TreePool(f.maxDepth, f.p);
  f.scratch = std::make_unique<SearchScratch>(f.sd, n, f.p, usableThreads(f.nThreads));
  f.frac = Buffer<double>(static_cast<int64_t>(f.M) + 1);
  // With M = 4 the entries are 0, 0.25, 0.5, 0.75 and 1, hence the M + 1 slots.
  for (int k = 0; k <= f.M; k++) f.frac[k] = static_cast<double>(k) / static_cast<double>(f.M);
  f.sd.frac = f.frac;
  f.drawBuffers = std::make_unique<DrawBuffers>(f.model, f.inversion);

  // Columns lie one after another: with n = 100, covariate 2 starts at xObs + 200. The product is
  // taken in 64 bits because j * n can exceed an int.
  for (int j = 0; j < f.p; j++) f.xCol[j] = xObs + static_cast<int64_t>(j) * n;
  f.sd.xCol = f.xCol;
  for (int j = 0; j < f.p; j++) {
    f.xMin[j] = minD(f.xCol[j], n);
    f.xMax[j] = maxD(f.xCol[j], n);
  }
  // Replaces the ranges just computed, which took no account of NaN.
  if (f.learnMissing) {
    f.xColLeft = Buffer<const double *>(f.p);
    f.nodeMissing = Buffer<unsigned char>(f.p);
    int missing = 0;
    for (int j = 0; j < f.p; j++) {
      const double *col = f.xCol[j];
      bool any = false, seen = false;
      double lo = 0.0, hi = 0.0;
      for (int i = 0; i < n; i++) {
        if (std::isnan(col[i])) {
          any = true;
        } else if (!seen) {
          // The first value present sets both ends, so the starting zeros never widen the range:
          // NaN, 3, 1 gives 1..3.
          lo = hi = col[i];
          seen = true;
        } else {
          if (col[i] < lo) lo = col[i];
          if (col[i] > hi) hi = col[i];
        }
      }
      // The box spans the values present (a column missing everywhere: 0).
      f.xMin[j] = lo;
      f.xMax[j] = hi;
      // For now the pointer only marks a column that needs a copy; the loop below replaces it with
      // the copy's address. The first q covariates stay null even if they hold NaN.
      f.xColLeft[j] = j >= f.q && any ? f.xCol[j] : nullptr;
      if (f.xColLeft[j] != nullptr) missing++;
    }
    // Sized by the count of marked columns in one allocation, so next can step n values per copy.
    f.xLeft = Buffer<double>(static_cast<int64_t>(missing) * n);
    double *next = f.xLeft;
    for (int j = 0; j < f.p; j++) {
      if (f.xColLeft[j] == nullptr) continue;
      // Negative infinity lies below every finite split point, which puts missing values on the
      // left. The caller's column keeps its NaN.
      for (int i = 0; i < n; i++)
        next[i] = std::isnan(f.xCol[j][i]) ? -std::numeric_limits<double>::infinity()
                                           : f.xCol[j][i];
      f.xColLeft[j] = next;
      next += n;
    }
    f.sd.xColLeft = f.xColLeft;
    f.sd.nodeMissing = f.nodeMissing;
  }
  BuildData &b = f.build;
  b.xMin = f.xMin;
  b.xMax = f.xMax;
  b.xCol = f.xCol;
  b.r = f.r;
  b.rNext = f.r2;
  b.c = f.c;
  b.fit = f.fit;
  b.team = f.sd.team = f.team;
}

}  // namespace fast
}  // namespace tork
