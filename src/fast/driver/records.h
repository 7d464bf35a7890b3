// The state of one threaded training call: its settings, decoded once from
// the entry's arguments, and everything it allocates, released with it. The
// threaded engine's counterpart of DatAndOpt. i observation, j covariate.
#ifndef TORK_FAST_DRIVER_RECORDS_H
#define TORK_FAST_DRIVER_RECORDS_H

#include <cstdint>
#include <memory>

#include "driver/train.h"
#include "fast/sampling/draws.h"
#include "fast/team.h"
#include "fast/tree/builder.h"
#include "fast/tree/members.h"
#include "fast/tree/search.h"
#include "util/buffer.h"
#include "util/feed.h"
#include "util/interrupt.h"

namespace tork {
namespace fast {

// The search's scratch; SearchData sees it through its pointers.
struct SearchScratch {
  // Sets the views and candCapacity of s; throws std::bad_alloc.
  SearchScratch(SearchData &s, int n, int p, int threads);
  Buffer<double> outTerm, wRun, rRun, cRun;
  Buffer<int> covIdx, nLeft, nLeftThread;
  Buffer<unsigned char> inNode;
  Buffer<Candidate> cand;
  Buffer<int> groupStart;
  Buffer<std::int64_t> blockMember;
  Buffer<double> blockLeft, blockRight;
  Buffer<double> orderLow, orderHigh, nodeLow, nodeHigh;
  Buffer<unsigned char> hasOrder;
};

struct TrainState {
  // The settings, with nThreads threads (the entry caps the request).
  TrainState(const TrainArgs &a, int nThreads);
  TrainState(const TrainState &) = delete;
  TrainState &operator=(const TrainState &) = delete;

  int n = 0, p = 0, q = 0, M = 0, K = 0, nTrees = 0, maxDepth = 0, method = 0;
  int freshDraws = 0, nThreads = 1, seed = 0;
  bool inversion = false;
  double lambda = 0.0, minSplitSize = 0.0;
  const double *y = nullptr, *w = nullptr;
  MixtureModel model = {};
  SearchData sd;
  BuildData build;
  InterruptPoll poll;
  Team *team = nullptr;

  // Made by allocateStorage (throws std::bad_alloc), once the generator is
  // held; xCol views the caller's columns.
  Members mb;
  Buffer<double> fresh;  // q arrays of n*M fresh draws, in draw order
  Buffer<double> r, r2, fit, c;
  Buffer<double> xMin, xMax;
  // The search's buckets of observed columns (SearchData::xBuckets), and
  // their arrays, column after column.
  Buffer<ColumnBuckets> xBuckets;
  Buffer<double> bucketSplit;
  Buffer<int> bucketStart, bucketObs;
  Buffer<std::uint16_t> bucketIds;  // scratch of bucketColumn
  Buffer<double *> xCol;
  // With learnMissing (set before allocateStorage): the columns holding NaN
  // with -inf for it (xLeft, n values each) and their views per covariate
  // (null for the others), and the search's flags of a node.
  bool learnMissing = false;
  Buffer<double> xLeft;
  Buffer<const double *> xColLeft;
  Buffer<unsigned char> nodeMissing;
  Buffer<double> frac;  // k / M for k = 0..M
  TreePool pool;
  std::unique_ptr<SearchScratch> scratch;
  std::unique_ptr<DrawBuffers> drawBuffers;
  std::unique_ptr<UniformFeed> feed;  // the uniforms drawn ahead, if wanted
};

// The call's storage, and the views of it that the search and the builder
// read; the team must be set.
void allocateStorage(TrainState &f, double *xObs);

}  // namespace fast
}  // namespace tork

#endif
