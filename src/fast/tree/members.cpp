// Node member lists of the fast engine: allocation, the root, membership
// counts and the stable partition of an accepted split.
#include "fast/tree/members.h"

#include <cstdlib>
#include <cstring>

#include "util/alloc.h"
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
  for (int64_t m = 0; m < mb.nPairs; m++) mb.pair[m] = static_cast<int>(m);
  for (int i = 0; i < mb.n; i++) {
    mb.runObs[i] = i;
    mb.runLen[i] = mb.M;
  }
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
    for (int64_t u = 0; u < r.runs; u++) nLeft[u] = (point >= col[obs[u]]) ? len[u] : 0;
    return;
  }
  const double *v = mb.x + l * mb.nPairs + r.begin;
  for (int64_t u = 0; u < r.runs; u++) {
    const int count = len[u];
    int left = 0;
    for (int k = 0; k < count; k++) left += (point >= v[k]) ? 1 : 0;
    nLeft[u] = left;
    v += count;
  }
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
                      double point, Range *left, Range *right) {
  const int64_t b = r.begin;
  int *obs = mb.runObs + b;
  std::uint64_t *rightObs = mb.scratch;
  int64_t nLeft = 0, nRight = 0;
  for (int64_t u = 0; u < r.runs; u++) {
    const int o = obs[u];
    const double x = col != nullptr ? col[o] : v[b + u];
    if (point >= x)
      obs[nLeft++] = o;
    else
      rightObs[nRight++] = static_cast<std::uint64_t>(o);
  }
  for (int64_t u = 0; u < nRight; u++) obs[nLeft + u] = static_cast<int>(rightObs[u]);
  std::memcpy(mb.pair + b, obs, sizeof(int) * r.runs);
  *left = Range{b, b + nLeft, nLeft};
  *right = Range{b + nLeft, r.end, nRight};
}

}  // namespace

void partition(Members &mb, const Range &r, int l, const double *col, double point, Range *left,
               Range *right, Team &team, int nThreads, bool moveValues) {
  const int64_t b = r.begin;
  int *obs = mb.runObs + b, *len = mb.runLen + b;
  unsigned char *side = mb.side;
  // Sides, and each run's left count kept in the scratch for the runs below;
  // runs u0..u1-1, whose members start at m, give their left count.
  const double *v = col == nullptr ? mb.x + l * mb.nPairs : nullptr;
  const int64_t size = r.end - b;
  int blocks = usableThreads(nThreads);
  if (blocks > kMaxBlocks) blocks = kMaxBlocks;
  if (size / kBlockMembers < blocks) blocks = static_cast<int>(size / kBlockMembers);
  if (blocks < 2) blocks = 1;
  if (mb.M == 1 && (!moveValues || mb.q == 0) && size <= kSerialSingles) {
    partitionSingles(mb, r, v, col, point, left, right);
    return;
  }
  const bool packed = blocks > 1 && mb.M <= kMaxPackedLen;
  // Left and right run counts of the block per block, when packed.
  int64_t leftAt[kMaxBlocks + 1], rightAt[kMaxBlocks + 1];
  auto sides = [&](int64_t u0, int64_t u1, int64_t m, int k) {
    int64_t lefts = 0, lr = 0, rr = 0;
    for (int64_t u = u0; u < u1; u++) {
      const int count = len[u];
      int runLeft = 0;
      if (col != nullptr) {
        const unsigned char goesRight = (point >= col[obs[u]]) ? 0 : 1;
        for (int k = 0; k < count; k++) side[m + k] = goesRight;
        runLeft = goesRight ? 0 : count;
      } else {
        for (int k = 0; k < count; k++) {
          const unsigned char goesRight = (point >= v[m + k]) ? 0 : 1;
          side[m + k] = goesRight;
          runLeft += 1 - goesRight;
        }
      }
      // With the run itself packed in when the runs are placed on threads.
      mb.scratch[u] = packed ? pack(obs[u], count, runLeft) : static_cast<std::uint64_t>(runLeft);
      lefts += runLeft;
      lr += runLeft > 0 ? 1 : 0;
      rr += count - runLeft > 0 ? 1 : 0;
      m += count;
    }
    if (packed) {
      leftAt[k + 1] = lr;
      rightAt[k + 1] = rr;
    }
    return lefts;
  };
  // Large nodes: blocks of whole runs, each block's members from blockStart
  // (relative to b) and its left members counted where its sides are set.
  int64_t blockStart[kMaxBlocks + 1], blockLeft[kMaxBlocks + 1], blockRun[kMaxBlocks + 1];
  int64_t nLeft = 0;
  if (blocks == 1) {
    nLeft = sides(0, r.runs, b, 0);
  } else {
    for (int k = 0; k <= blocks; k++) blockRun[k] = r.runs * k / blocks;
    blockStart[0] = 0;
    for (int k = 0; k < blocks; k++) {
      int64_t members = 0;
      for (int64_t u = blockRun[k]; u < blockRun[k + 1]; u++) members += len[u];
      blockStart[k + 1] = blockStart[k] + members;
    }
    int64_t counts[kMaxBlocks];
    team.run(blocks, blocks, [&](int k, int) {
      counts[k] = sides(blockRun[k], blockRun[k + 1], b + blockStart[k], k);
    });
    blockLeft[0] = 0;
    for (int k = 0; k < blocks; k++) blockLeft[k + 1] = blockLeft[k] + counts[k];
    nLeft = blockLeft[blocks];
  }
  // Runs: the left parts compact in place (never ahead of the run read), the
  // right parts go behind the left child's members.
  int64_t leftRuns = 0, rightRuns = 0;
  if (packed) {
    // Every run is in the scratch: each block places its left and right
    // parts from there, at the offsets of the blocks before it.
    leftAt[0] = rightAt[0] = 0;
    for (int k = 0; k < blocks; k++) {
      leftAt[k + 1] += leftAt[k];
      rightAt[k + 1] += rightAt[k];
    }
    leftRuns = leftAt[blocks];
    rightRuns = rightAt[blocks];
    int *robs = mb.runObs + b + nLeft, *rlen = mb.runLen + b + nLeft;
    team.run(blocks, blocks, [&](int k, int) {
      int64_t lp = leftAt[k], rp = rightAt[k];
      for (int64_t u = blockRun[k]; u < blockRun[k + 1]; u++) {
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
  } else {
    // The right runs are staged over the counts already read.
    std::uint64_t *counts = mb.scratch;
    for (int64_t u = 0; u < r.runs; u++) {
      const int runLeft = static_cast<int>(counts[u]);
      const int runRight = len[u] - runLeft;
      const int o = obs[u];
      if (runLeft > 0) {
        obs[leftRuns] = o;
        len[leftRuns] = runLeft;
        leftRuns++;
      }
      // rightRuns <= u here: only counts already read are overwritten.
      if (runRight > 0) {
        counts[rightRuns] = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(o)) << 32) |
                            static_cast<std::uint32_t>(runRight);
        rightRuns++;
      }
    }
    int *robs = mb.runObs + b + nLeft, *rlen = mb.runLen + b + nLeft;
    for (int64_t u = 0; u < rightRuns; u++) {
      robs[u] = static_cast<int>(counts[u] >> 32);
      rlen[u] = static_cast<int>(counts[u] & 0xffffffffu);
    }
  }
  // The members themselves: values of every covariate and the pair index.
  // With one draw per observation every run is one member and its pair
  // index is the observation: the runs just placed are the pair indices.
  const int q = moveValues ? mb.q : 0;
  const bool pairsFromRuns = mb.M == 1;
  if (pairsFromRuns) std::memcpy(mb.pair + b, mb.runObs + b, sizeof(int) * (r.end - b));
  if (blocks == 1) {
    for (int k = 0; k < q; k++)
      stablePartition(mb.x + k * mb.nPairs, side, b, r.end, nLeft, mb.scratch);
    if (!pairsFromRuns) stablePartition(mb.pair.get(), side, b, r.end, nLeft, mb.scratch.get());
  } else {
    for (int k = 0; k < q; k++)
      blockPartition(mb.x + k * mb.nPairs, side, b, r.end, nLeft, mb.scratch, blockStart,
                     blockLeft, blocks, team);
    if (!pairsFromRuns)
      blockPartition(mb.pair.get(), side, b, r.end, nLeft, mb.scratch.get(), blockStart, blockLeft, blocks,
                     team);
  }

  left->begin = b;
  left->end = b + nLeft;
  left->runs = leftRuns;
  right->begin = b + nLeft;
  right->end = r.end;
  right->runs = rightRuns;
}

}  // namespace fast
}  // namespace tork
