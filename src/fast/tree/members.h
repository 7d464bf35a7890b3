// The fast engine's view of a tree's nodes: the (observation, draw) pairs
// inside each node as one contiguous range of a node-ordered array, grouped
// by observation in increasing order, with the drawn values stored along
// (one array per error-prone covariate). An accepted split partitions its
// node's range stably, left child first, so every range keeps the order of
// the plain code's sums. i observation, j draw, l error-prone covariate,
// m member (a position in node order), u run (the members of one
// observation inside one node).
#ifndef TORK_FAST_MEMBERS_H
#define TORK_FAST_MEMBERS_H

#include <cstdint>

#include "fast/team.h"
#include "fast/tree/split_rule.h"
#include "util/buffer.h"

namespace tork {
namespace fast {

struct Members {
  Members() = default;
  // Throws std::bad_alloc.
  Members(int n, int M, int q);

  std::int64_t nPairs = 0;  // n*M
  int n = 0, M = 0, q = 0;
  Buffer<double> x;       // value l of member m at x[l*nPairs + m]
  Buffer<int> pair;       // i*M + j of member m
  // Runs of a node whose members start at b: run u at b + u; a node never
  // has more runs than members, so the children's runs fit in its place.
  Buffer<int> runObs;
  Buffer<int> runLen;
  Buffer<std::uint64_t> scratch;  // nPairs words for the partition
  Buffer<unsigned char> side;     // nPairs: 1 when the member goes right
};

// A node's members [begin, end) and its runs [begin, begin + runs).
struct Range {
  std::int64_t begin = 0, end = 0, runs = 0;
};

// The root of a tree: every pair, in draw order (the draws are written in
// original order at every iteration).
Range rootRange(Members &mb);
// The same, written on the team.
Range rootRange(Members &mb, Team &team, int threads);

// True when some member of the node misses the observed column col.
bool anyMissing(const Members &mb, const Range &r, const double *col);

// Left counts of one run per run of the node, for the split `point >= v`
// (equal goes left, NaN right). col is the observed column of an error-free
// covariate, null for an error-prone one (then l is its index).
void countLeft(const Members &mb, const Range &r, int l, const double *col, double point,
               int *nLeft);

// Partitions the node by the split, stably, left child first; large nodes
// move their members on up to nThreads workers of the team. Without
// moveValues the drawn values stay where they are (children that are never
// searched do not read them). Members missing an observed column go left
// with missingLeft.
void partition(Members &mb, const Range &r, int l, const double *col, double point,
               Range *left, Range *right, Team &team, int nThreads, bool moveValues = true,
               bool missingLeft = false);

}  // namespace fast
}  // namespace tork

#endif
