// The fast split search. Skipping the observations outside the node is
// exact only while every term of the plain sums is finite (w * 0 and
// (w * 0) * r are zeros then, and adding a zero changes no sum that started
// at 0.0); with any weight, divisor or working response not finite the node
// is scored over all observations, as the plain code does. i observation,
// u run, k candidate, t candidate covariate, p point.
#include "fast/tree/search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "fast/tree/search_kernels.h"
#include "tork.h"
#include "tree/split_common.h"
#include "fast/tree/split_rule.h"
#include "util/feed.h"
#include "util/threads.h"

namespace tork {
namespace fast {

namespace {

using std::int64_t;

template <Loss L>
using Rule = LossRule<L>;

struct NodeView {
  const Range &range;
  const int *obs, *len;
  bool dense;  // score over every observation
};

// Binary or Poisson divisors, or a one that squared error never reads.
inline double divisorAt(const SearchData &s, int i) { return s.c != nullptr ? s.c[i] : 1.0; }

// The memberships L = left/M and R = right/M of run u.
inline void runProbs(const NodeView &v, const int *nl, int64_t u, double Md, double *left,
                     double *right) {
  *left = static_cast<double>(nl[u]) / Md;
  *right = static_cast<double>(v.len[u] - nl[u]) / Md;
}

template <Loss L>
void runChildSizes(const SearchData &s, const NodeView &v, const int *nl, double *leftSize,
                   double *rightSize) {
  const double Md = s.M;
  double left = 0.0, right = 0.0;
  if (!v.dense) {
    for (int64_t u = 0; u < v.range.runs; u++) {
      double a, b;
      runProbs(v, nl, u, Md, &a, &b);
      left += Rule<L>::sizeTerm(s.wRun[u], a);
      right += Rule<L>::sizeTerm(s.wRun[u], b);
    }
  } else {
    int64_t u = 0;
    for (int i = 0; i < s.n; i++) {
      double a = 0.0, b = 0.0;
      if (u < v.range.runs && v.obs[u] == i) runProbs(v, nl, u++, Md, &a, &b);
      left += Rule<L>::sizeTerm(s.w[i], a);
      right += Rule<L>::sizeTerm(s.w[i], b);
    }
  }
  *leftSize = left;
  *rightSize = right;
}

// Child values and gain of one accepted candidate whose counts are in nl.
template <Loss L>
void score(const SearchData &s, const NodeView &v, const int *nl, double value, double rss,
           Candidate *k) {
  const double Md = s.M;
  SplitSums sums;
  if (!v.dense) {
    for (int64_t u = 0; u < v.range.runs; u++) {
      double a, b;
      runProbs(v, nl, u, Md, &a, &b);
      const double c = s.cRun[u];
      addSplitTerms(sums, s.wRun[u], Rule<L>::scaled(a, c), Rule<L>::scaled(b, c), s.rRun[u]);
    }
  } else {
    int64_t u = 0;
    for (int i = 0; i < s.n; i++) {
      double a = 0.0, b = 0.0;
      if (u < v.range.runs && v.obs[u] == i) runProbs(v, nl, u++, Md, &a, &b);
      const double c = divisorAt(s, i);
      addSplitTerms(sums, s.w[i], Rule<L>::scaled(a, c), Rule<L>::scaled(b, c), s.r[i]);
    }
  }
  double lv, rv;
  childValues(sums, s.lambda, value, &lv, &rv);
  k->leftValue = lv;
  k->rightValue = rv;

  // The residual sum after the split runs over every observation in index
  // order; outside the node its term is the precomputed w r^2 while both
  // child values are finite (0 * value is a zero then).
  double after = 0.0;
  int64_t u = 0;
  if (!v.dense && std::isfinite(lv) && std::isfinite(rv)) {
    for (int i = 0; i < s.n; i++) {
      if (u < v.range.runs && v.obs[u] == i) {
        double a, b;
        runProbs(v, nl, u, Md, &a, &b);
        const double c = s.cRun[u];
        after += rssAfterTerm(s.wRun[u], Rule<L>::scaled(a, c), Rule<L>::scaled(b, c), s.rRun[u],
                              lv, rv);
        u++;
      } else {
        after += s.outTerm[i];
      }
    }
  } else {
    for (int i = 0; i < s.n; i++) {
      double a = 0.0, b = 0.0;
      if (u < v.range.runs && v.obs[u] == i) runProbs(v, nl, u++, Md, &a, &b);
      const double c = divisorAt(s, i);
      after += rssAfterTerm(s.w[i], Rule<L>::scaled(a, c), Rule<L>::scaled(b, c), s.r[i], lv, rv);
    }
  }
  k->gain = rss - after;
}

const double *columnOf(const SearchData &s, int var) {
  return var < s.nErrCov ? nullptr : s.xCol[var];
}

// True when some member of the node being searched misses covariate var.
bool missingIn(const SearchData &s, int var) {
  return s.xColLeft != nullptr && s.nodeMissing[var] != 0;
}

bool bothLarge(const SearchData &s, double leftSize, double rightSize) {
  return leftSize >= s.minChildSize && rightSize >= s.minChildSize;
}

// A candidate on a covariate some member misses, scored with those members
// right (k) and left (toLeft), the second from the column whose missing
// values lie below every point: the side of the larger gain among those
// whose children are both large enough wins; on equal gains (or gains that
// do not compare) the side whose other members weigh more, and the right
// one when they weigh the same.
void chooseSide(const SearchData &s, Candidate *k, const Candidate &toLeft) {
  const bool rightOk = bothLarge(s, k->leftSize, k->rightSize);
  const bool leftOk = bothLarge(s, toLeft.leftSize, toLeft.rightSize);
  bool left;
  if (!rightOk || !leftOk)
    left = leftOk;
  else if (toLeft.gain > k->gain || k->gain > toLeft.gain)
    left = toLeft.gain > k->gain;
  else  // the left child without them against the right one without them
    left = k->leftSize > toLeft.rightSize;
  if (left) *k = toLeft;
  k->missingLeft = left;
}

// The same over every observation, one candidate at a time.
template <Loss L>
void scoreMissingDense(const SearchData &s, const NodeView &v, double value, double rss,
                       Candidate *k, int *nl) {
  Candidate left = *k;
  countLeft(*s.mb, v.range, k->var, s.xCol[k->var], k->point, nl);
  runChildSizes<L>(s, v, nl, &k->leftSize, &k->rightSize);
  if (bothLarge(s, k->leftSize, k->rightSize)) score<L>(s, v, nl, value, rss, k);
  countLeft(*s.mb, v.range, k->var, s.xColLeft[k->var], k->point, nl);
  runChildSizes<L>(s, v, nl, &left.leftSize, &left.rightSize);
  if (bothLarge(s, left.leftSize, left.rightSize)) score<L>(s, v, nl, value, rss, &left);
  chooseSide(s, k, left);
}

// Scores a group of candidates of one covariate in one pass per kind of
// sum, W lanes; a lane whose child values are not finite is scored over
// every observation.
template <Loss L, int W>
void scoreGroup(const SearchData &s, const NodeView &v, double value, double rss, Candidate *group,
                int count, int *nl, const double *col) {
  double pt[W], lv[W], rv[W], gain[W], ls[W], rs[W];
  bool finite[W];
  double points[W];
  for (int c = 0; c < count; c++) points[c] = group[c].point;
  kernels::padPoints<W>(points, count, pt);
  const int var = group[0].var;
  // The worker's counts are idle until a lane needs them: room for the masks.
  kernels::laneScoresAny<L, W>(s, v.range, var, col, pt, value, rss, lv, rv, gain, finite, ls,
                               rs, reinterpret_cast<unsigned char *>(nl));
  for (int c = 0; c < count; c++) {
    // The sizes of points accepted on bounds (sizeByBlocks) are formed here.
    if (finite[c]) {
      group[c].leftValue = lv[c];
      group[c].rightValue = rv[c];
      group[c].gain = gain[c];
      group[c].leftSize = ls[c];
      group[c].rightSize = rs[c];
    } else {
      countLeft(*s.mb, v.range, var, col, group[c].point, nl);
      score<L>(s, v, nl, value, rss, group + c);
      runChildSizes<L>(s, v, nl, &group[c].leftSize, &group[c].rightSize);
    }
  }
}

// A group scored on its covariate's column; one whose covariate some member
// misses is scored again on the column that sends them left, and each
// candidate takes its side.
template <Loss L, int W>
void scoreGroupSides(const SearchData &s, const NodeView &v, double value, double rss,
                     Candidate *group, int count, int *nl) {
  const int var = group[0].var;
  if (!group[0].missing) {
    scoreGroup<L, W>(s, v, value, rss, group, count, nl, columnOf(s, var));
    return;
  }
  Candidate left[W];
  for (int c = 0; c < count; c++) left[c] = group[c];
  scoreGroup<L, W>(s, v, value, rss, group, count, nl, s.xCol[var]);
  scoreGroup<L, W>(s, v, value, rss, left, count, nl, s.xColLeft[var]);
  for (int c = 0; c < count; c++) chooseSide(s, group + c, left[c]);
}

// The kernel width that scores a group of size candidates.
constexpr int kernelLanes(int size) {
  return size <= kScoreLanes / 2 ? kScoreLanes / 2 : size <= kScoreLanes ? kScoreLanes
                                                                         : kWideScoreLanes;
}

// Groups of at most `lanes` adjacent candidates of one covariate among the
// first count; returns the number of groups.
int groupCandidates(SearchData &s, int count, int lanes) {
  int *groupStart = s.groupStart, groups = 0;
  for (int k = 0; k < count; k++)
    if (k == 0 || s.cand[k].var != s.cand[k - 1].var || k - groupStart[groups - 1] == lanes)
      groupStart[groups++] = k;
  groupStart[groups] = count;
  return groups;
}

// Observations per task of the node's per-observation passes.
constexpr int kObsChunk = 2048;

// The first run of the node at or after observation i (runs go by
// increasing observation).
int64_t firstRunFrom(const NodeView &v, int i) {
  int64_t lo = 0, hi = v.range.runs;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (v.obs[mid] < i) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// Walks the observations [first, last) in index order: outside(i0, i1) for
// each stretch outside the node (loops without the runs' tests), inside(i,
// u) for the observation of run u.
template <class Outside, class Inside>
void walkObservations(const NodeView &v, int first, int last, Outside &&outside,
                      Inside &&inside) {
  int64_t u = firstRunFrom(v, first);
  for (int i = first;;) {
    const int stop = u < v.range.runs && v.obs[u] < last ? v.obs[u] : last;
    outside(i, stop);
    if (stop == last) return;
    inside(stop, u);
    i = stop + 1;
    u++;
  }
}

// Where every size counts members (one draw per observation, with unit
// weights or the binary loss's unweighted sizes), a point p leaves at least
// k members left exactly when the k-th smallest value is at most p, and at
// least k right exactly when the k-th largest is above it; a missing value
// goes right, as +inf would. A large node's are found once, by walks over
// an observed column's buckets or by blocks on the team (any order gives
// the same values), instead of a sizing pass per try.
//
// The k smallest (ascending) and k largest (descending) values added, +inf
// and -inf where fewer.
struct Extremes {
  int k;
  double low[kMaxOrder], high[kMaxOrder];
  explicit Extremes(int count) : k(count) {
    for (int e = 0; e < k; e++) {
      low[e] = std::numeric_limits<double>::infinity();
      high[e] = -low[e];
    }
  }
  // False when x is not among the k smallest (or largest) so far.
  bool addLow(double x) {
    if (!(x < low[k - 1])) return false;
    int j = k - 1;
    for (; j > 0 && low[j - 1] > x; j--) low[j] = low[j - 1];
    low[j] = x;
    return true;
  }
  bool addHigh(double x) {
    if (!(x > high[k - 1])) return false;
    int j = k - 1;
    for (; j > 0 && high[j - 1] < x; j--) high[j] = high[j - 1];
    high[j] = x;
    return true;
  }
  // To both ends, a missing value as +inf.
  void add(double x) {
    if (std::isnan(x)) x = std::numeric_limits<double>::infinity();
    addLow(x);
    addHigh(x);
  }
};

// One node's search after its working response is prepared: the points of
// the candidate covariates drawn and sized on the main thread, the accepted
// ones scored by the team. Each covariate's accepted points are scored while
// the main thread draws and sizes the next ones; the points of a covariate
// only depend on the uniforms and the sizes, never on another point's gain.
template <Loss L>
struct NodeSearch {
  SearchData &s;
  const NodeView &view;
  const double *lower, *upper;
  double value, rss;
  NodeResult res;
  int t = 0, p = 0, k = 0;  // covariate, its open point, that point's draws so far
  int pending = 0;          // candidates in s.cand, sized
  int64_t tryWork = 0;
  // Sizes by blocks of runs on the team when blocks > 0: each block's sums
  // come from the plain expressions, but their total is added in another
  // order than the plain sum. Both lie within margin of the exact sum, so a
  // total farther than margin from minChildSize decides as the plain size
  // would; a nearer one is summed in the plain order.
  int64_t blocks = 0;
  double margin = 0.0;
  // k of the acceptance by order statistics (s.hasOrder), 0 where not used.
  int orderK = 0;

  // The block table of the node and the margin: any order of adding the R
  // nonzero terms is within gamma(R - 1) sum|term| <= 1.0001 R u R T of the
  // exact sum, where |term| <= T (the largest weight, or 1 for the binary
  // loss's unweighted sizes), so two such orders are within 2.1 R^2 T u of
  // each other.
  void planBlocks() {
    const Range &range = view.range;
    blocks = 0;
    if (view.dense || !sizedOnTeam(s, range.runs)) return;
    const double R = static_cast<double>(range.runs);
    const double T = L == Loss::Binary ? 1.0 : s.maxAbsWeight;
    margin = 2.1 * R * R * T * 0x1p-53;
    if (!(margin < 1e300)) return;
    // Below the normal range the product rounds more than relatively.
    if (margin < std::numeric_limits<double>::min()) margin = std::numeric_limits<double>::min();
    const int64_t count = (range.runs + kSizeBlock - 1) / kSizeBlock;
    const int *len = s.mb->runLen + range.begin;
    s.team->run(static_cast<int>(count), usableThreads(s.nThreads), [&](int b, int) {
      const int64_t u0 = b * kSizeBlock, u1 = u0 + kSizeBlock < range.runs ? u0 + kSizeBlock
                                                                           : range.runs;
      int64_t members = 0;
      for (int64_t u = u0; u < u1; u++) members += len[u];
      s.blockMember[b + 1] = members;
    });
    s.blockMember[0] = 0;
    for (int64_t b = 0; b < count; b++) s.blockMember[b + 1] += s.blockMember[b];
    blocks = count;
  }

  // 1 when a size summed in another order (within margin of the plain one)
  // is surely at least minChildSize, 0 when surely below, -1 when unsure.
  int sureSide(double size) const {
    if (!std::isfinite(size)) return -1;
    if (size - s.minChildSize > margin) return 1;
    if (s.minChildSize - size > margin) return 0;
    return -1;
  }

  // k on a node sized by blocks whose order statistics decide, else 0.
  int orderRank() const { return blocks > 0 ? fast::orderRank(s, L == Loss::Binary) : 0; }

  // The k-th smallest and largest values of the node's members on an
  // observed column, from its buckets: the members (marked in s.inNode) lie
  // in the node's box, so the walks start at the buckets of its ends, and
  // stop after the bucket that brings the k-th member. False when a walk
  // grows long, on a node small for its box.
  bool walkExtremes(const ColumnBuckets &cb, const double *col, double lo, double hi,
                    double *lowK, double *highK) const {
    constexpr int64_t kMaxWalk = int64_t{1} << 14;
    if (!(lo <= hi)) return false;
    const unsigned char *inNode = s.inNode;
    Extremes x(orderK);
    // From bucket b by step until the bucket that brings the k-th member.
    auto walk = [&](int b, int step, bool (Extremes::*add)(double)) {
      int64_t steps = 0;
      for (int found = 0; b >= 0 && b < cb.buckets && found < x.k; b += step) {
        steps += cb.start[b + 1] - cb.start[b];
        if (steps > kMaxWalk) return false;
        for (int e = cb.start[b]; e < cb.start[b + 1]; e++) {
          const int i = cb.obs[e];
          if (inNode[i] == 0) continue;
          found++;
          (x.*add)(col[i]);
        }
      }
      return true;
    };
    if (!walk(bucketOf(cb, lo), 1, &Extremes::addLow) ||
        !walk(bucketOf(cb, hi), -1, &Extremes::addHigh))
      return false;
    *lowK = x.low[x.k - 1];
    *highK = x.high[x.k - 1];
    return true;
  }

  // The node's k-th smallest and largest values of every candidate
  // covariate no member misses: by walks where the column's buckets are
  // kept, else by blocks on the team, kOrderBatch covariates per pass.
  void planOrder() {
    orderK = orderRank();
    for (int t = 0; t < s.nTryCov; t++) s.hasOrder[t] = 0;
    const int k = orderK;
    if (k == 0) return;
    int rest[kCandidateBatch], restCount = 0;
    for (int t = 0; t < s.nTryCov; t++) {
      const int var = s.covIdx[t];
      if (missingIn(s, var)) continue;
      const double *col = columnOf(s, var);
      const ColumnBuckets *cb =
          col != nullptr && s.xBuckets != nullptr ? &s.xBuckets[var] : nullptr;
      if (cb != nullptr && cb->buckets > 0 &&
          walkExtremes(*cb, col, lower[var], upper[var], &s.nodeLow[t], &s.nodeHigh[t]))
        s.hasOrder[t] = 1;
      else if (restCount < kCandidateBatch)
        rest[restCount++] = t;
    }
    for (int first = 0; first < restCount; first += kOrderBatch) {
      const int count = std::min(kOrderBatch, restCount - first);
      const int *batch = rest + first;
      auto extremes = [&](int b, int) {
        const int64_t u0 = b * kSizeBlock, u1 = std::min<int64_t>(u0 + kSizeBlock, view.range.runs);
        for (int j = 0; j < count; j++) {
          const int var = s.covIdx[batch[j]];
          Extremes x(k);
          if (const double *col = columnOf(s, var)) {
            const int *obs = view.obs;
            for (int64_t u = u0; u < u1; u++) x.add(col[obs[u]]);
          } else {
            const double *v = s.mb->x + var * s.mb->nPairs + view.range.begin;
            for (int64_t u = u0; u < u1; u++) x.add(v[u]);
          }
          std::memcpy(s.orderLow + (b * kOrderBatch + j) * kMaxOrder, x.low, k * sizeof(double));
          std::memcpy(s.orderHigh + (b * kOrderBatch + j) * kMaxOrder, x.high, k * sizeof(double));
        }
      };
      s.team->run(static_cast<int>(blocks), usableThreads(s.nThreads), extremes);
      // Each block's values are sorted: the first that does not enter ends it.
      for (int j = 0; j < count; j++) {
        Extremes x(k);
        for (int64_t b = 0; b < blocks; b++) {
          const double *bl = s.orderLow + (b * kOrderBatch + j) * kMaxOrder;
          const double *bh = s.orderHigh + (b * kOrderBatch + j) * kMaxOrder;
          for (int e = 0; e < k; e++)
            if (!x.addLow(bl[e])) break;
          for (int e = 0; e < k; e++)
            if (!x.addHigh(bh[e])) break;
        }
        s.nodeLow[batch[j]] = x.low[k - 1];
        s.nodeHigh[batch[j]] = x.high[k - 1];
        s.hasOrder[batch[j]] = 1;
      }
    }
  }

  // Acceptance of the points pt (kTryLanes, lanes in use) from sums by
  // blocks; the sizes are left NaN unless summed in the plain order here
  // (the scores form them).
  void sizeByBlocks(int var, const double *col, const double *pt, int lanes, bool *accept,
                    double *leftSize, double *rightSize) {
    const Range &range = view.range;
    // No wider lanes than the points in use: a lane's sum is the same at any
    // width.
    s.team->run(static_cast<int>(blocks), usableThreads(s.nThreads), [&](int b, int) {
      const int64_t u0 = b * kSizeBlock, u1 = u0 + kSizeBlock < range.runs ? u0 + kSizeBlock
                                                                           : range.runs;
      double *left = s.blockLeft + b * kTryLanes, *right = s.blockRight + b * kTryLanes;
      if (lanes <= 4)
        kernels::pointSizesOfRunsAny<L, 4>(s, range, var, col, pt, u0, u1, s.blockMember[b],
                                           left, right);
      else if (lanes <= 8)
        kernels::pointSizesOfRunsAny<L, 8>(s, range, var, col, pt, u0, u1, s.blockMember[b],
                                           left, right);
      else
        kernels::pointSizesOfRunsAny<L, kTryLanes>(s, range, var, col, pt, u0, u1,
                                                   s.blockMember[b], left, right);
    });
    for (int c = 0; c < lanes; c++) {
      double left = 0.0, right = 0.0;
      for (int64_t b = 0; b < blocks; b++) {
        left += s.blockLeft[b * kTryLanes + c];
        right += s.blockRight[b * kTryLanes + c];
      }
      const int l = sureSide(left), r = sureSide(right);
      leftSize[c] = rightSize[c] = std::numeric_limits<double>::quiet_NaN();
      if (l == 0 || r == 0) {
        accept[c] = false;
      } else if (l == 1 && r == 1) {
        accept[c] = true;
      } else {
        double one[4], ls[4], rs[4];
        kernels::padPoints<4>(pt + c, 1, one);
        kernels::pointSizesAny<L, 4>(s, range, var, col, one, ls, rs);
        leftSize[c] = ls[0];
        rightSize[c] = rs[0];
        accept[c] = ls[0] >= s.minChildSize && rs[0] >= s.minChildSize;
      }
    }
  }

  // Acceptance and sizes of the points (lanes in use) on the column col of
  // covariate var; the sizes may use the team only when it is idle
  // (withTeam). Sizes summed by blocks are left NaN (the scores form them).
  void sizePoints(int var, const double *col, const double *points, int lanes, bool withTeam,
                  bool *accept, double *leftSize, double *rightSize) {
    const Range &range = view.range;
    if (s.maxTries <= 0) {
      // Every draw is discarded unsized.
      for (int c = 0; c < lanes; c++) accept[c] = false;
      return;
    }
    if (orderK > 0 && s.hasOrder[t]) {
      // +inf would leave the members that miss the covariate right of it.
      bool finite = true;
      for (int c = 0; c < lanes; c++) finite = finite && std::isfinite(points[c]);
      if (finite) {
        for (int c = 0; c < lanes; c++) {
          accept[c] = s.nodeLow[t] <= points[c] && s.nodeHigh[t] > points[c];
          leftSize[c] = rightSize[c] = std::numeric_limits<double>::quiet_NaN();
        }
        return;
      }
    }
    if (withTeam && blocks > 0) {
      double pt[kTryLanes];
      kernels::padPoints<kTryLanes>(points, lanes, pt);
      sizeByBlocks(var, col, pt, lanes, accept, leftSize, rightSize);
      return;
    }
    if (view.dense) {
      for (int c = 0; c < lanes; c++) {
        countLeft(*s.mb, range, var, col, points[c], s.nLeft);
        runChildSizes<L>(s, view, s.nLeft, &leftSize[c], &rightSize[c]);
      }
    } else if (lanes <= 4) {
      double pt[4], ls[4], rs[4];
      kernels::padPoints<4>(points, lanes, pt);
      kernels::pointSizesAny<L, 4>(s, range, var, col, pt, ls, rs);
      for (int c = 0; c < lanes; c++) {
        leftSize[c] = ls[c];
        rightSize[c] = rs[c];
      }
    } else {
      double pt[kTryLanes];
      kernels::padPoints<kTryLanes>(points, lanes, pt);
      // Two lanes per thread on a large node; every lane is still its
      // own sum, added in the same order.
      const int pairs = (lanes + 1) / 2;
      int threads = usableThreads(s.nThreads) < pairs ? usableThreads(s.nThreads) : pairs;
      if (!withTeam || (range.end - range.begin + range.runs) * lanes < 8 * kParallelWork)
        threads = 1;
      if (threads == 1 && lanes <= 8) {
        kernels::pointSizesAny<L, 8>(s, range, var, col, pt, leftSize, rightSize);
      } else if (threads == 1) {
        kernels::pointSizesAny<L, kTryLanes>(s, range, var, col, pt, leftSize, rightSize);
      } else {
        s.team->run(pairs, threads, [&](int g, int) {
          kernels::pointSizes<L, 2>(s, range, var, col, pt + 2 * g, leftSize + 2 * g,
                                    rightSize + 2 * g);
        });
      }
    }
    // A size that is not a number fails both comparisons.
    for (int c = 0; c < lanes; c++) accept[c] = bothLarge(s, leftSize[c], rightSize[c]);
  }

  // Draws and sizes points until every candidate covariate is done, the
  // candidate buffer is full or, when asked (early), a group's worth is
  // there to be scored. The sizes may use the team only when it is idle
  // (withTeam).
  void size(bool withTeam, bool early) {
    while (t < s.nTryCov) {
      const int var = s.covIdx[t];
      const double *col = columnOf(s, var);
      const double lo = lower[var], hi = upper[var];
      const bool missing = missingIn(s, var);
      // Every point still open needs at least one more draw, so drawing as
      // many uniforms as points are open (or fewer) takes exactly the
      // uniforms the plain search takes; their sizes come from one pass over
      // the node.
      while (p < s.nTryPoint) {
        const int open = s.nTryPoint - p, room = s.candCapacity - pending;
        int lanes = open < kTryLanes ? open : kTryLanes;
        if (lanes > room) lanes = room;
        if (lanes <= 0) return;
        double points[kTryLanes], leftSize[kTryLanes], rightSize[kTryLanes];
        bool accept[kTryLanes];
        for (int c = 0; c < lanes; c++) {
          s.poll->spend(tryWork);
          points[c] = feed::uniform() * (hi - lo) + lo;
        }
        sizePoints(var, col, points, lanes, withTeam, accept, leftSize, rightSize);
        if (missing) {
          // Accepted when the children are large enough on either side.
          double ls[kTryLanes], rs[kTryLanes];
          bool acceptLeft[kTryLanes];
          sizePoints(var, s.xColLeft[var], points, lanes, withTeam, acceptLeft, ls, rs);
          for (int c = 0; c < lanes; c++) accept[c] = accept[c] || acceptLeft[c];
        }
        for (int c = 0; c < lanes; c++) {
          k++;
          // The draw after maxTries is discarded.
          if (k > s.maxTries) {
            p++;
            k = 0;
            continue;
          }
          if (accept[c]) {
            Candidate &cand = s.cand[pending++];
            cand.var = var;
            cand.point = points[c];
            cand.leftSize = leftSize[c];
            cand.rightSize = rightSize[c];
            cand.missing = missing;
            cand.missingLeft = false;
            p++;
            k = 0;
          }
        }
        if (early && pending >= kScoreLanes / 2) return;
      }
      t++;
      p = 0;
      k = 0;
    }
  }

  // The first count candidates grouped by at most `lanes` (groupCandidates),
  // their order widest first in order[], and the estimated time of scoring
  // them on `threads` workers, each group taken by the first free one. A
  // pass over the node costs about as much as nine lanes plus its own
  // (measured at 10^6 rows, a pass of four lanes took 0.77 of one of eight:
  // the node's reads weigh more than the lanes), twice for a group scored
  // with its missing members on each side. groups: their number.
  double groupTime(int count, int lanes, int threads, int *order, int *groups) {
    const int groupCount = groupCandidates(s, count, lanes);
    *groups = groupCount;
    auto width = [&](int g) { return kernelLanes(s.groupStart[g + 1] - s.groupStart[g]); };
    int next = 0;
    for (int w : {kWideScoreLanes, kScoreLanes, kScoreLanes / 2})
      for (int g = 0; g < groupCount; g++)
        if (width(g) == w) order[next++] = g;
    constexpr int kMaxWorkers = 64;
    double free[kMaxWorkers] = {};
    const int workers = threads < kMaxWorkers ? threads : kMaxWorkers;
    double end = 0.0;
    for (int k = 0; k < groupCount; k++) {
      const int g = order[k];
      int first = 0;
      for (int t = 1; t < workers; t++)
        if (free[t] < free[first]) first = t;
      free[first] += (9.0 + width(g)) * (s.cand[s.groupStart[g]].missing ? 2.0 : 1.0);
      if (free[first] > end) end = free[first];
    }
    return end;
  }

  // Scores the first count candidates, each group on one thread (every
  // candidate's sums are its own), while the main thread runs mainFn.
  template <class F>
  void score(int count, F &&mainFn) {
    Members &mb = *s.mb;
    const int64_t work = count * (s.n + (view.range.end - view.range.begin));
    const int avail = usableThreads(s.nThreads);
    const bool parallel = avail > 1 && work >= 2 * kParallelWork;
    const int threads = parallel ? avail : 1;
    // The grouping of the shortest estimated time: groups of at most 12, 8
    // or 4 lanes, the widest first, each taken by the first free worker.
    // Scored over every observation, candidates go one by one: narrow groups
    // spread them over the threads.
    int order[kCandidateBatch];
    int lanes = 0, groups = 0;
    double best = 0.0;
    for (int w : {kWideScoreLanes, kScoreLanes, kScoreLanes / 2}) {
      if (w == kWideScoreLanes && s.nTryPoint <= kScoreLanes) continue;
      if (view.dense && w != (parallel ? kScoreLanes / 2 : kScoreLanes)) continue;
      const double t = groupTime(count, w, threads, order, &groups);
      if (lanes == 0 || t < best) {
        lanes = w;
        best = t;
      }
    }
    // The chosen grouping, again in s.groupStart and order.
    groupTime(count, lanes, threads, order, &groups);
    const int workers = threads < groups + 1 ? threads : groups + 1;
    auto scoreOne = [&](int task, int worker) {
      const int g = order[task];
      int *nl = s.nLeftThread + static_cast<int64_t>(worker) * s.n;
      Candidate *group = s.cand + s.groupStart[g];
      const int size = s.groupStart[g + 1] - s.groupStart[g];
      if (view.dense && group[0].missing) {
        for (int c = 0; c < size; c++) scoreMissingDense<L>(s, view, value, rss, group + c, nl);
      } else if (view.dense) {
        for (int c = 0; c < size; c++) {
          countLeft(mb, view.range, group[c].var, columnOf(s, group[c].var), group[c].point, nl);
          fast::score<L>(s, view, nl, value, rss, group + c);
        }
      } else if (kernelLanes(size) == kScoreLanes / 2) {
        scoreGroupSides<L, kScoreLanes / 2>(s, view, value, rss, group, size, nl);
      } else if (kernelLanes(size) == kScoreLanes) {
        scoreGroupSides<L, kScoreLanes>(s, view, value, rss, group, size, nl);
      } else {
        scoreGroupSides<L, kWideScoreLanes>(s, view, value, rss, group, size, nl);
      }
    };
    s.team->runWith(groups, workers, scoreOne, mainFn);
  }

  // Folds the first count candidates into the result in candidate order
  // with the plain rule, and moves the rest to the front.
  void fold(int count) {
    for (int c = 0; c < count; c++) {
      // The first accepted point is kept whatever its gain; a later one only
      // when strictly better, so ties and NaN gains never replace.
      if (!res.split) {
        res.best = s.cand[c];
        res.split = true;
      } else if (s.cand[c].gain > res.best.gain) {
        res.best = s.cand[c];
      }
    }
    for (int c = count; c < pending; c++) s.cand[c - count] = s.cand[c];
    pending -= count;
  }

  // sumRss, when set, sums the rss on the team while the first points are
  // sized (they do not need it; the scores do).
  template <class F>
  void run(F *sumRss) {
    if (sumRss != nullptr) {
      bool interrupted = false;
      s.team->runWith(1, 2, *sumRss, [&] {
        try {
          size(false, true);
        } catch (const Interrupted &) {
          interrupted = true;
        }
      });
      if (interrupted) throw Interrupted();
    }
    planBlocks();
    planOrder();
    // A node sized on the team sizes its points first, then scores them.
    while (blocks > 0) {
      size(true, false);
      if (pending == 0) return;
      const int count = pending;
      score(count, [] {});
      fold(count);
    }
    for (;;) {
      if (pending == 0) {
        if (t >= s.nTryCov) return;
        size(true, true);
        if (pending == 0) return;
      }
      // The candidates sized so far are scored while the main thread sizes
      // the next; an interrupt there waits for the scoring to finish.
      const int count = pending;
      bool interrupted = false;
      score(count, [&] {
        try {
          size(false, false);
        } catch (const Interrupted &) {
          interrupted = true;
        }
      });
      if (interrupted) throw Interrupted();
      fold(count);
    }
  }
};

}  // namespace

void bucketColumn(const double *col, int n, int buckets, double *split, int *start, int *obs,
                  std::uint16_t *ids) {
  for (int j = 0; j + 1 < buckets; j++)
    split[j] = col[static_cast<int64_t>(j + 1) * n / buckets];
  std::sort(split, split + buckets - 1);
  const ColumnBuckets cb{buckets, split, start, obs};
  for (int b = 0; b <= buckets; b++) start[b] = 0;
  // The search for a value's bucket is most of the cost: once per value.
  for (int i = 0; i < n; i++) {
    ids[i] = static_cast<std::uint16_t>(bucketOf(cb, col[i]));
    start[ids[i] + 1]++;
  }
  for (int b = 0; b < buckets; b++) start[b + 1] += start[b];
  // Each bucket's start moves to its end while it fills, then back.
  for (int i = 0; i < n; i++) obs[start[ids[i]]++] = i;
  for (int b = buckets; b > 0; b--) start[b] = start[b - 1];
  start[0] = 0;
}

template <Loss L>
NodeResult searchNode(SearchData &s, const Range &range, const double *lower, const double *upper,
                      double value) {
  const int n = s.n;
  const double Md = s.M;
  const double *r = s.r;
  double *rNew = s.rNext;
  const int *obs = s.mb->runObs + range.begin, *len = s.mb->runLen + range.begin;
  auto divisorOf = [&](int i) { return divisorAt(s, i); };
  const NodeView chunkView{range, obs, len, false};
  const int chunks = (n + kObsChunk - 1) / kObsChunk;
  const int passThreads = n >= 2 * kObsChunk ? usableThreads(s.nThreads) : 1;

  // 1, 2. The node's rss, its contribution still removed (one sum, task 0),
  // and the working response with the node's contribution added back into
  // the other buffer, by chunks of observations (tasks 1..): the terms of
  // observations outside the node for the gains, the node's runs gathered.
  double rss = 0.0;
  auto sumRss = [&](int, int) {
    // One thread's pass over the node's every observation.
    double sum = 0.0;
    withWeights(s, [&](auto wt) {
      for (int i = 0; i < n; i++) sum += wt(i) * (r[i] * r[i]);
    });
    rss = sum;
  };
  // On a node too small for sizes on threads the rss is summed while the
  // first points are sized.
  const bool rssLater =
      passThreads > 1 && (range.end - range.begin + range.runs) < kParallelWork;
  std::atomic<bool> notFinite{false};
  s.team->run(chunks + 1, passThreads, [&](int task, int worker) {
    if (task == 0) {
      if (!rssLater) sumRss(task, worker);
      return;
    }
    const int first = (task - 1) * kObsChunk;
    const int last = first + kObsChunk < n ? first + kObsChunk : n;
    bool finite = true;
    double *outTerm = s.outTerm;
    const double *w = s.w;
    unsigned char *inNode = s.inNode;
    auto outside = [&](int i0, int i1) {
      std::memset(inNode + i0, 0, static_cast<std::size_t>(i1 - i0));
      // x - x is 0.0 exactly when x is finite.
      int ok = 1;
      withDivisors(s, [&](auto c) {
        withWeights(s, [&](auto wt) {
          for (int i = i0; i < i1; i++) {
            const double v = r[i] + Rule<L>::contribution(value, 0.0, c(i));
            rNew[i] = v;
            outTerm[i] = wt(i) * (v * v);
            ok &= v - v == 0.0;
          }
        });
      });
      if (!ok) finite = false;
    };
    auto inside = [&](int i, int64_t u) {
      inNode[i] = 0xff;
      const double prob = static_cast<double>(len[u]) / Md;
      const double c = divisorOf(i);
      rNew[i] = r[i] + Rule<L>::contribution(value, prob, c);
      outTerm[i] = w[i] * (rNew[i] * rNew[i]);
      if (!std::isfinite(rNew[i])) finite = false;
      s.wRun[u] = w[i];
      s.rRun[u] = rNew[i];
      s.cRun[u] = c;
    };
    walkObservations(chunkView, first, last, outside, inside);
    if (!finite) notFinite.store(true, std::memory_order_relaxed);
  });
  const bool finite = s.weightsFinite && s.divisorsFinite && !notFinite.load();
  const NodeView view{range, obs, len, !finite};
  // The scoring reads the working response with the contribution back in.
  s.rNext = s.r;
  s.r = rNew;

  // 3, 4. Candidate covariates: their uniforms come before any point's.
  sampleWOR(s.nCov, s.nTryCov, s.covIdx, s.seed);
  if (s.xColLeft != nullptr)
    for (int t = 0; t < s.nTryCov; t++) {
      const int var = s.covIdx[t];
      s.nodeMissing[var] = s.xColLeft[var] != nullptr && anyMissing(*s.mb, range, s.xCol[var]);
    }

  // 5. Points drawn in the node's box, redrawn until both children are large
  // enough; the draw after maxTries is discarded unscored. Sizes decide
  // acceptance; accepted points are scored as they come.
  NodeSearch<L> search{s, view, lower, upper, value, rss, NodeResult()};
  search.tryWork = (range.end - range.begin) + range.runs + 64;
  auto sumSearchRss = [&](int task, int worker) {
    sumRss(task, worker);
    search.rss = rss;
  };
  search.run(rssLater ? &sumSearchRss : nullptr);
  NodeResult res = search.res;
  // Where no member missed the covariate, later rows missing it go to the
  // larger child (right on equal sizes).
  if (res.split && s.xColLeft != nullptr && !res.best.missing && res.best.var >= s.nErrCov)
    res.best.missingLeft = res.best.leftSize > res.best.rightSize;

  // 6. Remove the outcome's contribution (the two children, or the node)
  // back into the first buffer, by chunks of observations.
  const Candidate &b = res.best;
  // An observed covariate's counts are formed on the way.
  const double *bestCol = res.split ? columnOf(s, b.var) : nullptr;
  if (res.split && bestCol == nullptr && s.M == 1) {
    // One draw per run, so a stretch of runs is a range of its own: the
    // counts on the team.
    forStretches(*s.team, passThreads, range.runs, [&](int64_t u0, int64_t u1) {
      const Range part{range.begin + u0, range.begin + u1, u1 - u0};
      countLeft(*s.mb, part, b.var, nullptr, b.point, s.nLeft + u0);
    });
  } else if (res.split && bestCol == nullptr) {
    countLeft(*s.mb, range, b.var, nullptr, b.point, s.nLeft);
  }
  double *out = s.rNext;
  // With one draw per observation a member's probabilities are 1.0 or 0.0
  // (1 / 1.0), and an observation outside the node is the member of
  // neither side: on an observed covariate every observation takes the same
  // expression, without a branch on the stretches between members.
  const unsigned char *inNode = s.inNode;
  const bool alike = s.M == 1 && (!res.split || bestCol != nullptr);
  s.team->run(chunks, passThreads, [&](int task, int) {
    const int first = task * kObsChunk;
    const int last = first + kObsChunk < n ? first + kObsChunk : n;
    if (alike && res.split) {
      const double lv = b.leftValue, rv = b.rightValue, point = b.point;
      const bool missingLeft = b.missingLeft;
      withDivisors(s, [&](auto c) {
        for (int i = first; i < last; i++) {
          const bool member = inNode[i] != 0;
          const bool left = goesLeftOrMissing(point, bestCol[i], missingLeft);
          const double a = member && left ? 1.0 : 0.0, bb = member && !left ? 1.0 : 0.0;
          out[i] = Rule<L>::removeChildren(rNew[i], a, lv, bb, rv, c(i));
        }
      });
    } else if (alike) {
      withDivisors(s, [&](auto c) {
        for (int i = first; i < last; i++)
          out[i] = rNew[i] - Rule<L>::contribution(value, inNode[i] != 0 ? 1.0 : 0.0, c(i));
      });
    } else if (res.split) {
      const double lv = b.leftValue, rv = b.rightValue;
      auto outside = [&](int i0, int i1) {
        withDivisors(s, [&](auto c) {
          for (int i = i0; i < i1; i++)
            out[i] = Rule<L>::removeChildren(rNew[i], 0.0, lv, 0.0, rv, c(i));
        });
      };
      auto inside = [&](int i, int64_t u) {
        double a, bb;
        if (bestCol != nullptr) {
          const int left = goesLeftOrMissing(b.point, bestCol[i], b.missingLeft) ? len[u] : 0;
          a = static_cast<double>(left) / Md;
          bb = static_cast<double>(len[u] - left) / Md;
        } else {
          runProbs(view, s.nLeft, u, Md, &a, &bb);
        }
        out[i] = Rule<L>::removeChildren(rNew[i], a, lv, bb, rv, divisorOf(i));
      };
      walkObservations(chunkView, first, last, outside, inside);
    } else {
      auto outside = [&](int i0, int i1) {
        withDivisors(s, [&](auto c) {
          for (int i = i0; i < i1; i++) out[i] = rNew[i] - Rule<L>::contribution(value, 0.0, c(i));
        });
      };
      auto inside = [&](int i, int64_t u) {
        const double prob = static_cast<double>(len[u]) / Md;
        out[i] = rNew[i] - Rule<L>::contribution(value, prob, divisorOf(i));
      };
      walkObservations(chunkView, first, last, outside, inside);
    }
  });
  s.rNext = s.r;
  s.r = out;
  return res;
}

template NodeResult searchNode<Loss::LS>(SearchData &, const Range &, const double *,
                                         const double *, double);
template NodeResult searchNode<Loss::Binary>(SearchData &, const Range &, const double *,
                                             const double *, double);
template NodeResult searchNode<Loss::Poisson>(SearchData &, const Range &, const double *,
                                              const double *, double);

}  // namespace fast
}  // namespace tork
