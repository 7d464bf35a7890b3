// The threaded engine's tree builder: the trees of buildFirstTree and
// buildTree, grown breadth-first over node member lists (fast/tree/members)
// with the fast split search (fast/tree/search). s is a node's pool slot.
#ifndef TORK_FAST_TREE_BUILDER_H
#define TORK_FAST_TREE_BUILDER_H

#include <cstdint>

#include "fast/team.h"
#include "fast/tree/members.h"
#include "fast/tree/search.h"
#include "tork.h"
#include "tree/loss.h"
#include "util/buffer.h"
#include "util/interrupt.h"

namespace tork {
namespace fast {

// missingLeft: a split's members missing its covariate went left.
struct NodeInfo {
  Range range;
  bool split;
  bool missingLeft;
};

// The nodes of the tree being grown, in creation order (slot s holds id
// s + 1, as the plain pool does). The records link to each other for the
// table writer but point to no box: the boxes are the pool's own.
class TreePool {
 public:
  TreePool() = default;
  // Throws std::bad_alloc.
  TreePool(int maxDepth, int p);

  NodeRec *node(int s) const { return nodes_ + s; }
  NodeInfo &info(int s) const { return info_[s]; }
  double *lower(int s) const { return box_ + static_cast<std::int64_t>(2 * s) * p_; }
  double *upper(int s) const { return box_ + static_cast<std::int64_t>(2 * s + 1) * p_; }
  int *queue() const { return queue_; }
  int slots() const { return slots_; }

  int nNodes = 0;  // of the tree last grown

 private:
  int slots_ = 0, p_ = 0;
  Buffer<NodeRec> nodes_;
  Buffer<NodeInfo> info_;
  Buffer<double> box_;
  Buffer<int> queue_;
};

// What the builder reads of the call, and the buffers it works in.
struct BuildData {
  int n = 0, p = 0, q = 0, maxDepth = 0, method = 0, nThreads = 1;
  double lambda = 0.0, minSplitSize = 0.0;
  const double *w = nullptr, *xMin = nullptr, *xMax = nullptr;
  double weightSum = 0.0;  // of w in index order, as rootSize sums it
  const double *const *xCol = nullptr;
  // The working response (the root's contribution is taken out of it), its
  // second buffer and, under the binary loss, the divisors of fit.
  double *r = nullptr, *rNext = nullptr, *c = nullptr;
  const double *fit = nullptr;
  const double *y = nullptr;  // the response, for the Poisson first tree
  bool leavesRead = true;     // the fit update reads the leaves' members
  Members *mb = nullptr;
  SearchData *sd = nullptr;
  InterruptPoll *poll = nullptr;
  Team *team = nullptr;
};

// The constant first tree of the working response b.r, as buildFirstTree
// builds it from the response; under the Poisson loss the log-scale step
// from b.fit.
void buildFirstTree(TreePool &pool, const BuildData &b);

// A grown tree, as buildTree grows it.
template <Loss L>
void buildTree(TreePool &pool, const BuildData &b);

}  // namespace fast
}  // namespace tork

#endif
