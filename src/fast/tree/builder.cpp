// The threaded engine's tree builder: the constant first tree and the grown
// trees, the same nodes in the same order as the plain builder. s is a pool
// slot, i an observation.
#include "fast/tree/builder.h"

#include <atomic>
#include <cmath>
#include <cstdint>


namespace tork {
namespace fast {

// slots_ and p_ are declared before the buffers and so are set first, which the buffer sizes below
// depend on.
TreePool::TreePool(int maxDepth, int p)
    : slots_(TORK_POOL_NODES(maxDepth)),
      p_(p),
      nodes_(slots_),
      info_(slots_),
      box_(static_cast<std::int64_t>(slots_) * 2 * p),
      queue_(slots_) {}

void buildFirstTree(TreePool &pool, const BuildData &b) {
  NodeRec *root = pool.node(0);
  root->parent = root->left = root->right = nullptr;
  root->depth = 1;
  root->id = 1;
  root->splitVar = TORK_LEAF;
  root->parentId = TORK_NO_PARENT;
  // The Poisson value is worked out from y and fit; otherwise it is the weighted mean of b.r, with
  // 0.0 in place of lambda so that nothing shrinks it.
  root->value = b.method == TORK_METHOD_POISSON
                    ? LossRule<Loss::Poisson>::firstValue(b.y, b.w, b.fit, b.n)
                    : meanW(b.r, b.n, b.w, 0.0);
  root->size = static_cast<double>(b.n);
  root->splitPoint = TORK_LEAF;
  root->prob = root->lower = root->upper = nullptr;
  // rss is taken about zero and tss about the root value, so gain is what the constant alone
  // explains. With r = 1, 3 and w = 1, 3 a root value of 2.5 gives rss 28, tss 3 and gain 25.
  double rss = 0.0, tss = 0.0;
  for (int i = 0; i < b.n; i++) {
    const double y = b.r[i], e = y - root->value;
    rss += b.w[i] * (y * y);
    tss += b.w[i] * (e * e);
  }
  root->rss = rss;
  root->tss = tss;
  root->gain = rss - tss;
  pool.info(0).split = false;
  pool.info(0).missingLeft = false;
  pool.nNodes = 1;
}

namespace {

// A child of a split as writeLeftChild and writeRightChild write it; its
// box is its parent's, narrowed by the caller.
void writeChild(TreePool &pool, const BuildData &b, int s, int parentSlot, double value,
                double size, const Range &range) {
  // The parent's box, depth and id must be final, as they are copied here; buildTree gives a child
  // its id before that child can be taken from the queue.
  NodeRec *child = pool.node(s), *parent = pool.node(parentSlot);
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
  double *lower = pool.lower(s), *upper = pool.upper(s);
  const double *parentLower = pool.lower(parentSlot), *parentUpper = pool.upper(parentSlot);
  for (int j = 0; j < b.p; j++) {
    lower[j] = parentLower[j];
    upper[j] = parentUpper[j];
  }
  pool.info(s).range = range;
  pool.info(s).split = false;
  pool.info(s).missingLeft = false;
}

}  // namespace

template <Loss L>
void buildTree(TreePool &pool, const BuildData &b) {
  const int n = b.n;
  const int threads = usableThreads(b.nThreads);
  SearchData &sd = *b.sd;
  sd.r = b.r;
  sd.rNext = b.rNext;
  sd.c = L != Loss::LS ? b.c : nullptr;
  sd.divisorsFinite = true;
  if (L != Loss::LS) {
    std::atomic<bool> finite{true};
    // Each stretch keeps its own flag and at most stores false, so the stores can come in any
    // order and relaxed ones are enough.
    forStretches(*b.team, threads, n, [&](std::int64_t first, std::int64_t last) {
      bool ok = true;
      for (std::int64_t i = first; i < last; i++) {
        b.c[i] = LossRule<L>::divisor(b.fit[i]);
        if (!std::isfinite(b.c[i]) || b.c[i] == 0.0) ok = false;
      }
      if (!ok) finite.store(false, std::memory_order_relaxed);
    });
    sd.divisorsFinite = finite.load();
  }

  NodeRec *root = pool.node(0);
  root->depth = 1;
  root->parent = root->left = root->right = nullptr;
  root->parentId = 0;
  root->splitVar = TORK_UNSPLIT_ROOT;
  root->splitPoint = TORK_LEAF;
  root->gain = TORK_LEAF;
  root->size = L != Loss::Binary ? b.weightSum : static_cast<double>(n);
  root->prob = nullptr;
  root->lower = root->upper = nullptr;
  for (int j = 0; j < b.p; j++) {
    // The box is a little wider than the data, so the extremes lie inside it: values from 2 to 5
    // give 1.999 to 5.001.
    pool.lower(0)[j] = b.xMin[j] - 0.001;
    pool.upper(0)[j] = b.xMax[j] + 0.001;
  }
  if (L == Loss::LS) {
    // meanW, its weights' sum known.
    double sum = 0.0;
    withWeights(sd, [&](auto wt) {
      // Summed on one thread in index order, so the rounding does not depend on the thread count.
      // With w = 1, 3, r = 2, 4 and lambda = 1 the root value is 14 / 5 = 2.8.
      for (int i = 0; i < n; i++) sum += wt(i) * b.r[i];
    });
    root->value = sum / (b.weightSum + b.lambda);
  } else {
    root->value = rootValue(L, b.r, b.w, b.fit, n, b.lambda);
  }
  const double rootAt = root->value;
  forStretches(*b.team, threads, n, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t i = first; i < last; i++)
      b.r[i] = b.r[i] - LossRule<L>::contribution(rootAt, 1.0, L != Loss::LS ? b.c[i] : 1.0);
  });
  root->id = 1;
  pool.info(0).range = rootRange(*b.mb, *b.team, threads);
  pool.info(0).split = false;
  pool.info(0).missingLeft = false;

  int *queue = pool.queue();
  int head = 0, tail = 0;
  queue[tail++] = 0;
  int c = 1;     // nodes so far
  int last = 0;  // last pool slot used
  // Reads the child's depth and size, so it may run only after writeChild. With maxDepth = 3 a
  // child at depth 2 can be queued and one at depth 3 stays a leaf.
  auto offer = [&](int s) {
    NodeRec *child = pool.node(s);
    if (child->depth < b.maxDepth && child->size >= b.minSplitSize) queue[tail++] = s;
  };
  while (head < tail) {
    const int s = queue[head++];
    NodeRec *node = pool.node(s);
    b.poll->spend(n + 64);
    const Range range = pool.info(s).range;
    const NodeResult res = searchNode<L>(sd, range, pool.lower(s), pool.upper(s), node->value);
    if (!res.split) continue;
    const Candidate &best = res.best;
    Range left, right;
    // Children that will not be searched never read their drawn values, and
    // with fresh draws nothing reads their members.
    const bool searched = node->depth + 1 < b.maxDepth &&
                          (best.leftSize >= b.minSplitSize || best.rightSize >= b.minSplitSize);
    // When this is skipped both children stay leaves and their ranges are never filled in, so
    // nothing may read them; leavesRead has to be true if the fit update does.
    if (searched || b.leavesRead)
      partition(*b.mb, range, best.var, best.var < b.q ? nullptr : b.xCol[best.var], best.point,
                &left, &right, *b.team, b.nThreads, searched, best.missingLeft);
    node->splitVar = best.var;
    node->splitPoint = best.point;
    node->gain = best.gain;
    pool.info(s).split = true;
    pool.info(s).missingLeft = best.missingLeft;
    const int ls = last + 1, rs = last + 2;
    node->left = pool.node(ls);
    writeChild(pool, b, ls, s, best.leftValue, best.leftSize, left);
    // Narrowed only after writeChild has copied the parent's box, or the copy would undo it.
    pool.upper(ls)[best.var] = best.point;
    offer(ls);
    node->left->id = c + 1;
    node->right = pool.node(rs);
    writeChild(pool, b, rs, s, best.rightValue, best.rightSize, right);
    pool.lower(rs)[best.var] = best.point;
    offer(rs);
    node->right->id = c + 2;
    last += 2;
    c += 2;
  }
  pool.nNodes = c;
}


// The template's body is in this file only, so other files can use just the losses instantiated
// here; a new one needs its own line.
template void buildTree<Loss::LS>(TreePool &pool, const BuildData &b);
template void buildTree<Loss::Binary>(TreePool &pool, const BuildData &b);
template void buildTree<Loss::Poisson>(TreePool &pool, const BuildData &b);

}  // namespace fast
}  // namespace tork
