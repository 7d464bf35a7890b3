// Node member lists of the fast engine: allocation, the root, membership
// counts and the stable partition of an accepted split.
#include "fast/tree/members.h"

#include <cmath>
#include <cstring>

#include "tree/split_rule.h"
#include "util/threads.h"

namespace tork {
namespace fast {

using std::int64_t;

Members::Members(int n_, int M_, int q_)
    : nPairs(static_cast<int64_t>(n_) * M_),
      n(n_),
      M(M_),
      q(q_),
      x(nPairs * q_),
      pair(nPairs),
      runObs(nPairs),
      runLen(nPairs),
      scratch(nPairs),
      side(nPairs) {}

Range rootRange(Members &mb) {
  Team alone(0);
  return rootRange(mb, alone, 1);
}

Range rootRange(Members &mb, Team &team, int threads) {
  forStretches(team, threads, mb.nPairs, [&](int64_t first, int64_t last) {
    for (int64_t m = first; m < last; m++) mb.pair[m] = static_cast<int>(m);
  });
  forStretches(team, threads, mb.n, [&](int64_t first, int64_t last) {
    for (int64_t i = first; i < last; i++) {
      mb.runObs[i] = static_cast<int>(i);
      mb.runLen[i] = mb.M;
    }
  });
  Range r;
  r.begin = 0;
  r.end = mb.nPairs;
  r.runs = mb.M > 0 ? mb.n : 0;
  return r;
}

void countLeft(const Members &mb, const Range &r, int l, const double *col, double point,
               int *nLeft) {
  const int *obs = mb.runObs + r.begin, *len = mb.runLen + r.begin;
  if (col != nullptr) {
    // Every draw of an observation shares its observed value.
    for (int64_t u = 0; u < r.runs; u++) nLeft[u] = goesLeft(point, col[obs[u]]) ? len[u] : 0;
    return;
  }
  const double *v = mb.x + l * mb.nPairs + r.begin;
  for (int64_t u = 0; u < r.runs; u++) {
    const int count = len[u];
    int left = 0;
    for (int k = 0; k < count; k++) left += goesLeft(point, v[k]) ? 1 : 0;
    nLeft[u] = left;
    v += count;
  }
}

bool anyMissing(const Members &mb, const Range &r, const double *col) {
  const int *obs = mb.runObs + r.begin;
  for (int64_t u = 0; u < r.runs; u++)
    if (std::isnan(col[obs[u]])) return true;
  return false;
}

namespace {

constexpr int kMaxBlocks = 64;
// Members a block is worth moving on a thread of its own.
constexpr int64_t kBlockMembers = int64_t(1) << 12;

// A run in one word for the partition on threads: its observation, length
// and left count, the counts below 2^16.
constexpr int kMaxPackedLen = 0xffff;
inline std::uint64_t pack(int obs, int len, int left) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(obs)) << 32) |
         (static_cast<std::uint64_t>(len) << 16) | static_cast<std::uint64_t>(left);
}
inline int unpackObs(std::uint64_t w) { return static_cast<int>(w >> 32); }
inline int unpackLen(std::uint64_t w) { return static_cast<int>((w >> 16) & 0xffff); }
inline int unpackLeft(std::uint64_t w) { return static_cast<int>(w & 0xffff); }

// Moves the right-going members of [begin, end) behind the left-going ones,
// both in their order; returns the left count.
template <class T>
void stablePartition(T *a, const unsigned char *side, int64_t begin, int64_t end, int64_t nLeft,
                     std::uint64_t *scratch) {
  int64_t w = begin, s = 0;
  for (int64_t m = begin; m < end; m++) {
    if (side[m] == 0) {
      a[w++] = a[m];
    } else {
      std::uint64_t bits = 0;
      std::memcpy(&bits, &a[m], sizeof(T));
      scratch[s++] = bits;
    }
  }
  for (int64_t k = 0; k < s; k++) std::memcpy(&a[begin + nLeft + k], &scratch[k], sizeof(T));
}

// The same partition by blocks over threads: each block's left and right
// members go to their places in the scratch, which is then copied back.
template <class T>
void blockPartition(T *a, const unsigned char *side, int64_t begin, int64_t end, int64_t nLeft,
                    std::uint64_t *scratch, const int64_t *blockStart, const int64_t *blockLeft,
                    int blocks, Team &team) {
  const int64_t size = end - begin;
  team.run(blocks, blocks, [&](int b, int) {
    const int64_t first = begin + blockStart[b], last = begin + blockStart[b + 1];
    int64_t wl = blockLeft[b], wr = nLeft + (first - begin) - blockLeft[b];
    for (int64_t m = first; m < last; m++) {
      std::uint64_t bits = 0;
      std::memcpy(&bits, &a[m], sizeof(T));
      scratch[side[m] == 0 ? wl++ : wr++] = bits;
    }
  });
  team.run(blocks, blocks, [&](int b, int) {
    const int64_t first = size * b / blocks, last = size * (b + 1) / blocks;
    for (int64_t k = first; k < last; k++) std::memcpy(&a[begin + k], &scratch[k], sizeof(T));
  });
}

// Up to this many members, a node of single-member runs is split faster in
// one pass on the calling thread than by the team.
constexpr int64_t kSerialSingles = int64_t(1) << 16;

// One draw per observation and no values to move: every run is one member
// of length one, so the split only reorders the observations (v: the drawn
// values of an error-prone covariate, at the member).
void partitionSingles(Members &mb, const Range &r, const double *v, const double *col,
                      double point, bool missingLeft, Range *left, Range *right) {
  const int64_t b = r.begin;
  int *obs = mb.runObs + b;
  std::uint64_t *rightObs = mb.scratch;
  int64_t nLeft = 0, nRight = 0;
  for (int64_t u = 0; u < r.runs; u++) {
    const int o = obs[u];
    const double x = col != nullptr ? col[o] : v[b + u];
    if (goesLeftOrMissing(point, x, missingLeft))
      obs[nLeft++] = o;
    else
      rightObs[nRight++] = static_cast<std::uint64_t>(o);
  }
  for (int64_t u = 0; u < nRight; u++) obs[nLeft + u] = static_cast<int>(rightObs[u]);
  std::memcpy(mb.pair + b, obs, sizeof(int) * r.runs);
  *left = Range{b, b + nLeft, nLeft};
  *right = Range{b + nLeft, r.end, nRight};
}

// How the partition of one node is spread: blocks of whole runs, each
// block's members from blockStart (relative to the node's first member),
// its left members counted where its sides are marked. Packed: every run is
// kept in one word of the scratch, with the left and right run counts of
// each block (leftAt, rightAt) turned into offsets.
struct PartitionPlan {
  int blocks = 1;
  bool packed = false;
  int64_t blockRun[kMaxBlocks + 1], blockStart[kMaxBlocks + 1], blockLeft[kMaxBlocks + 1];
  int64_t leftAt[kMaxBlocks + 1], rightAt[kMaxBlocks + 1];
};

// The split as the members see it: v the drawn values of an error-prone
// covariate (null for an observed one, col).
struct SplitRule {
  const double *v, *col;
  double point;
  bool missingLeft;
};

int blocksFor(const Range &r, int nThreads) {
  const int64_t size = r.end - r.begin;
  int blocks = usableThreads(nThreads);
  if (blocks > kMaxBlocks) blocks = kMaxBlocks;
  if (size / kBlockMembers < blocks) blocks = static_cast<int>(size / kBlockMembers);
  return blocks < 2 ? 1 : blocks;
}

// Marks the sides of the members of runs u0..u1-1 (block k), whose members
// start at m, and keeps each run's left count in the scratch for the runs
// placed next; returns their left members.
int64_t markSides(Members &mb, const Range &r, const SplitRule &rule, PartitionPlan &plan,
                  int64_t u0, int64_t u1, int64_t m, int k) {
  const int *obs = mb.runObs + r.begin, *len = mb.runLen + r.begin;
  unsigned char *side = mb.side;
  const double *v = rule.v, *col = rule.col;
  const double point = rule.point;
  int64_t lefts = 0, lr = 0, rr = 0;
  for (int64_t u = u0; u < u1; u++) {
    const int count = len[u];
    int runLeft = 0;
    if (col != nullptr) {
      const unsigned char goesRight =
          goesLeftOrMissing(point, col[obs[u]], rule.missingLeft) ? 0 : 1;
      for (int j = 0; j < count; j++) side[m + j] = goesRight;
      runLeft = goesRight ? 0 : count;
    } else {
      for (int j = 0; j < count; j++) {
        const unsigned char goesRight = goesLeft(point, v[m + j]) ? 0 : 1;
        side[m + j] = goesRight;
        runLeft += 1 - goesRight;
      }
    }
    // With the run itself packed in when the runs are placed on threads.
    mb.scratch[u] =
        plan.packed ? pack(obs[u], count, runLeft) : static_cast<std::uint64_t>(runLeft);
    lefts += runLeft;
    lr += runLeft > 0 ? 1 : 0;
    rr += count - runLeft > 0 ? 1 : 0;
    m += count;
  }
  if (plan.packed) {
    plan.leftAt[k + 1] = lr;
    plan.rightAt[k + 1] = rr;
  }
  return lefts;
}

// The sides of every member, by blocks over the team when there are
// several; returns the left child's members.
int64_t markAllSides(Members &mb, const Range &r, const SplitRule &rule, PartitionPlan &plan,
                     Team &team) {
  const int blocks = plan.blocks;
  if (blocks == 1) return markSides(mb, r, rule, plan, 0, r.runs, r.begin, 0);
  const int *len = mb.runLen + r.begin;
  for (int k = 0; k <= blocks; k++) plan.blockRun[k] = r.runs * k / blocks;
  plan.blockStart[0] = 0;
  for (int k = 0; k < blocks; k++) {
    int64_t members = 0;
    for (int64_t u = plan.blockRun[k]; u < plan.blockRun[k + 1]; u++) members += len[u];
    plan.blockStart[k + 1] = plan.blockStart[k] + members;
  }
  int64_t counts[kMaxBlocks];
  team.run(blocks, blocks, [&](int k, int) {
    counts[k] = markSides(mb, r, rule, plan, plan.blockRun[k], plan.blockRun[k + 1],
                          r.begin + plan.blockStart[k], k);
  });
  plan.blockLeft[0] = 0;
  for (int k = 0; k < blocks; k++) plan.blockLeft[k + 1] = plan.blockLeft[k] + counts[k];
  return plan.blockLeft[blocks];
}

// The children's runs: the left parts compact in place (never ahead of the
// run read), the right parts go behind the left child's members.
void placeRuns(Members &mb, const Range &r, int64_t nLeft, PartitionPlan &plan, Team &team,
               int64_t *leftRuns, int64_t *rightRuns) {
  const int64_t b = r.begin;
  int *obs = mb.runObs + b, *len = mb.runLen + b;
  int *robs = mb.runObs + b + nLeft, *rlen = mb.runLen + b + nLeft;
  if (plan.packed) {
    // Every run is in the scratch: each block places its left and right
    // parts from there, at the offsets of the blocks before it.
    const int blocks = plan.blocks;
    int64_t *leftAt = plan.leftAt, *rightAt = plan.rightAt;
    leftAt[0] = rightAt[0] = 0;
    for (int k = 0; k < blocks; k++) {
      leftAt[k + 1] += leftAt[k];
      rightAt[k + 1] += rightAt[k];
    }
    *leftRuns = leftAt[blocks];
    *rightRuns = rightAt[blocks];
    team.run(blocks, blocks, [&](int k, int) {
      int64_t lp = leftAt[k], rp = rightAt[k];
      for (int64_t u = plan.blockRun[k]; u < plan.blockRun[k + 1]; u++) {
        const std::uint64_t w = mb.scratch[u];
        const int o = unpackObs(w), runLeft = unpackLeft(w), runRight = unpackLen(w) - runLeft;
        if (runLeft > 0) {
          obs[lp] = o;
          len[lp] = runLeft;
          lp++;
        }
        if (runRight > 0) {
          robs[rp] = o;
          rlen[rp] = runRight;
          rp++;
        }
      }
    });
    return;
  }
  // The right runs are staged over the counts already read.
  std::uint64_t *counts = mb.scratch;
  int64_t lefts = 0, rights = 0;
  for (int64_t u = 0; u < r.runs; u++) {
    const int runLeft = static_cast<int>(counts[u]);
    const int runRight = len[u] - runLeft;
    const int o = obs[u];
    if (runLeft > 0) {
      obs[lefts] = o;
      len[lefts] = runLeft;
      lefts++;
    }
    // rights <= u here: only counts already read are overwritten.
    if (runRight > 0) {
      counts[rights] = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(o)) << 32) |
                       static_cast<std::uint32_t>(runRight);
      rights++;
    }
  }
  for (int64_t u = 0; u < rights; u++) {
    robs[u] = static_cast<int>(counts[u] >> 32);
    rlen[u] = static_cast<int>(counts[u] & 0xffffffffu);
  }
  *leftRuns = lefts;
  *rightRuns = rights;
}

// The members themselves: values of every covariate (with moveValues) and
// the pair index. With one draw per observation every run is one member
// and its pair index is the observation: the runs just placed are the pair
// indices.
void moveMembers(Members &mb, const Range &r, int64_t nLeft, const PartitionPlan &plan,
                 Team &team, bool moveValues) {
  const int64_t b = r.begin;
  const unsigned char *side = mb.side;
  const int q = moveValues ? mb.q : 0;
  const bool pairsFromRuns = mb.M == 1;
  if (pairsFromRuns) std::memcpy(mb.pair + b, mb.runObs + b, sizeof(int) * (r.end - b));
  if (plan.blocks == 1) {
    for (int k = 0; k < q; k++)
      stablePartition(mb.x + k * mb.nPairs, side, b, r.end, nLeft, mb.scratch);
    if (!pairsFromRuns) stablePartition(mb.pair.get(), side, b, r.end, nLeft, mb.scratch.get());
    return;
  }
  for (int k = 0; k < q; k++)
    blockPartition(mb.x + k * mb.nPairs, side, b, r.end, nLeft, mb.scratch, plan.blockStart,
                   plan.blockLeft, plan.blocks, team);
  if (!pairsFromRuns)
    blockPartition(mb.pair.get(), side, b, r.end, nLeft, mb.scratch.get(), plan.blockStart,
                   plan.blockLeft, plan.blocks, team);
}

}  // namespace

void partition(Members &mb, const Range &r, int l, const double *col, double point, Range *left,
               Range *right, Team &team, int nThreads, bool moveValues, bool missingLeft) {
  const SplitRule rule{col == nullptr ? mb.x + l * mb.nPairs : nullptr, col, point,
                       col != nullptr && missingLeft};
  PartitionPlan plan;
  plan.blocks = blocksFor(r, nThreads);
  if (mb.M == 1 && (!moveValues || mb.q == 0) && r.end - r.begin <= kSerialSingles) {
    partitionSingles(mb, r, rule.v, col, point, rule.missingLeft, left, right);
    return;
  }
  plan.packed = plan.blocks > 1 && mb.M <= kMaxPackedLen;
  const int64_t nLeft = markAllSides(mb, r, rule, plan, team);
  int64_t leftRuns = 0, rightRuns = 0;
  placeRuns(mb, r, nLeft, plan, team, &leftRuns, &rightRuns);
  moveMembers(mb, r, nLeft, plan, team, moveValues);
  *left = Range{r.begin, r.begin + nLeft, leftRuns};
  *right = Range{r.begin + nLeft, r.end, rightRuns};
}

}  // namespace fast
}  // namespace tork
