// The fast engine's split search of one node: the same host draws, the same
// accepted points and the same sums as the plain search, in less work. A
// try costs one pass over the node's members (sizes first); only accepted
// points get child values and a gain, in parallel across candidates. i
// observation, u run of the node, k candidate.
#ifndef TORK_FAST_SEARCH_H
#define TORK_FAST_SEARCH_H

#include <cmath>
#include <cstdint>

#include "fast/tree/members.h"
#include "fast/team.h"
#include "tree/loss.h"
#include "util/interrupt.h"
#include "util/threads.h"

namespace tork {
namespace fast {

// missing: some member of the node misses the covariate; missingLeft: the
// side those members (and later rows missing it) go to.
struct Candidate {
  int var;
  double point, leftSize, rightSize, leftValue, rightValue, gain;
  bool missing, missingLeft;
};

// An observed column's observations grouped by buckets of value, the
// buckets in order: bucket b holds the values with b splitters at or below
// them, so a value's bucket never falls as the value rises, and a walk over
// the buckets from either end meets the values in order bucket by bucket.
struct ColumnBuckets {
  int buckets = 0;                // a power of two, or 0: none
  const double *split = nullptr;  // buckets - 1, increasing
  const int *start = nullptr;     // buckets + 1: where each bucket's observations begin
  const int *obs = nullptr;       // n, bucket by bucket
};

inline int bucketOf(const ColumnBuckets &c, double x) {
  int b = 0;
  for (int step = c.buckets / 2; step > 0; step /= 2)
    if (c.split[b + step - 1] <= x) b += step;
  return b;
}

// Buckets for a column of n values: about 64 values each, at most 4096.
inline int columnBuckets(int n) {
  int b = 1;
  while (b < 4096 && 64 * b < n) b *= 2;
  return b;
}

// Fills split, start and obs of a column of n values, none missing, from a
// sample of its values at even steps; ids: scratch of n.
void bucketColumn(const double *col, int n, int buckets, double *split, int *start, int *obs,
                  std::uint16_t *ids);

// What the search reads and the scratch it works in; everything allocated
// by the caller before the first tree.
struct SearchData {
  int n = 0, nCov = 0, nErrCov = 0, M = 0;
  const double *w = nullptr;
  const double *const *xCol = nullptr;
  // When the fit learns where missing values go: per covariate whose
  // observed column holds NaN, that column with -inf for NaN (so that it
  // goes left of every point), else null; and the flags of the node being
  // searched (nCov): some member misses the covariate. Null: NaN goes right.
  const double *const *xColLeft = nullptr;
  unsigned char *nodeMissing = nullptr;
  double lambda = 0.0, minChildSize = 0.0;
  int nTryCov = 0, nTryPoint = 0, maxTries = 0;
  int nThreads = 1;
  Team *team = nullptr;  // the call's helpers
  bool weightsFinite = true;
  bool unitWeights = false;  // every weight is 1.0
  double maxAbsWeight = 0.0;  // of w, which bounds a weighted size term
  // Per tree: the working response and, under the binary loss, the
  // divisors of the current fit. A node's passes write the response from
  // one buffer into the other (rNext, n doubles) and swap them; after a
  // node's search r is the buffer it was before.
  double *r = nullptr, *rNext = nullptr;
  const double *c = nullptr;
  bool divisorsFinite = true;
  Members *mb = nullptr;
  InterruptPoll *poll = nullptr;
  int *seed = nullptr;  // handed to sampleWOR, never read
  // Scratch: n doubles each, run-aligned gathers of w, r and c.
  double *outTerm = nullptr, *wRun = nullptr, *rRun = nullptr, *cRun = nullptr;
  // n: 0xff where the observation is a member of the node searched, else 0.
  unsigned char *inNode = nullptr;
  int *covIdx = nullptr;  // nCov
  int *nLeft = nullptr;   // n: counts of the try on the main thread
  int *nLeftThread = nullptr;  // nThreads * n, by team worker
  Candidate *cand = nullptr;
  int candCapacity = 0;
  int *groupStart = nullptr;  // candCapacity + 1
  const double *frac = nullptr;  // frac[k] = k / M, k = 0..M
  // Sizes by blocks of kSizeBlock runs: the first member of each block
  // (blocks + 1 entries) and the blocks' sums, kTryLanes per block.
  std::int64_t *blockMember = nullptr;
  double *blockLeft = nullptr, *blockRight = nullptr;
  // Acceptance by order statistics: per block and covariate of a batch, the
  // kMaxOrder smallest and largest values (blocks * kOrderBatch *
  // kMaxOrder each); per candidate covariate t (nCov), the node's k-th
  // smallest and largest where hasOrder[t].
  double *orderLow = nullptr, *orderHigh = nullptr;
  double *nodeLow = nullptr, *nodeHigh = nullptr;
  unsigned char *hasOrder = nullptr;
  // Per covariate, its observations by buckets of value where kept (an
  // observed column without missing values; buckets 0 elsewhere), or null.
  const ColumnBuckets *xBuckets = nullptr;
};

// Calls f with per-observation values as a function of i: v[i], or 1.0
// itself where every value is 1.0 (v then is not read; 1.0 x is x), so that
// f's loops have no test per observation.
template <class F>
void withValuesOrOnes(const double *v, bool ones, F &&f) {
  if (ones) return f([](std::int64_t) { return 1.0; });
  f([v](std::int64_t i) { return v[i]; });
}
// The weights, and the divisors (1.0 under squared error, where s.c is null).
template <class F>
void withWeights(const SearchData &s, F &&f) {
  withValuesOrOnes(s.w, s.unitWeights, f);
}
template <class F>
void withDivisors(const SearchData &s, F &&f) {
  withValuesOrOnes(s.c, s.c == nullptr, f);
}

// Runs per block of the sizes summed on the team; a node of fewer than two
// blocks is sized on one thread.
constexpr std::int64_t kSizeBlock = 2048;
inline std::int64_t maxSizeBlocks(int n) { return n / kSizeBlock + 1; }

// Where a size counts members, acceptance needs only the k-th smallest and
// largest values of the node, for k = min.child.size up to kMaxOrder; they
// are gathered for kOrderBatch covariates per pass.
constexpr int kMaxOrder = 16;
constexpr int kOrderBatch = 8;

// Whether a node of `runs` runs sizes its tries by blocks on the team.
inline bool sizedOnTeam(const SearchData &s, std::int64_t runs) {
  return s.maxTries > 0 && usableThreads(s.nThreads) >= 2 && runs >= 2 * kSizeBlock;
}

// k when a large node's points can be accepted from its order statistics:
// its sizes count members (one draw per observation, with unit weights or
// the binary loss's unweighted sizes) and min.child.size is at most
// kMaxOrder; else 0.
inline int orderRank(const SearchData &s, bool binaryLoss) {
  if (s.M != 1 || !(s.unitWeights || binaryLoss) || s.maxTries <= 0) return 0;
  const double k = std::ceil(s.minChildSize);
  return k >= 1.0 && k <= kMaxOrder ? static_cast<int>(k) : 0;
}

// Candidates evaluated together; bounds the scratch whatever nTryPoint is.
constexpr int kCandidateBatch = 256;

// Points sized in one pass over a node (the default ten points of a
// covariate in one), and candidates scored in one.
constexpr int kTryLanes = 12;
constexpr int kScoreLanes = 8;
constexpr int kWideScoreLanes = 12;

struct NodeResult {
  bool split = false;
  Candidate best = {};
};

// Searches the node with members r: rss, the node's contribution added
// back, candidates drawn and scored, the outcome's contribution removed
// (the two children or the node itself), exactly as the plain search.
// lower/upper: the node's box; value: its value.
template <Loss L>
NodeResult searchNode(SearchData &s, const Range &range, const double *lower,
                      const double *upper, double value);

}  // namespace fast
}  // namespace tork

#endif
