// Tree builder: the constant first tree, breadth-first growth
// over the node pool, child records, draw labels and the in-memory tree
// walk. i observation, j draw or covariate.
#include <cstdint>
#include <cstdlib>

#include "tork.h"
#include "tree/loss.h"
#include "tree/split_rule.h"
#include "util/queue.h"

using tork::Loss;

namespace {

Loss lossOf(const DatAndOpt *d) { return tork::lossOfMethod(d->method); }

// Fields both children take from the parent and the split; the box is
// copied whole and narrowed by the caller.
void fillChild(NodeRec *child, NodeRec *parent, const double *prob, double value, double size,
               DatAndOpt *d) {
  child->parent = parent;
  child->left = nullptr;
  child->right = nullptr;
  child->depth = parent->depth + 1;
  child->size = size;
  child->value = value;
  child->gain = TORK_LEAF;
  child->splitVar = TORK_LEAF;
  child->splitPoint = TORK_LEAF;
  child->parentId = parent->id;
  for (int i = 0; i < d->nObs; i++) child->prob[i] = prob[i];
  for (int j = 0; j < d->nCov; j++) {
    child->lower[j] = parent->lower[j];
    child->upper[j] = parent->upper[j];
  }
}

}  // namespace

extern "C" {

NodeRec *buildFirstTree(DatAndOpt *d) {
  NodeRec *root = d->nodePool[0];
  d->nNodes = 1;
  root->parent = nullptr;
  root->left = nullptr;
  root->right = nullptr;
  root->depth = 1;
  root->id = 1;
  root->splitVar = TORK_LEAF;
  root->parentId = TORK_NO_PARENT;
  root->value = meanW(d->y, d->nObs, d->w, 0.0);
  root->size = static_cast<double>(d->nObs);
  d->firstTree = 0;
  root->splitPoint = TORK_LEAF;
  double rss = 0.0, tss = 0.0;
  for (int i = 0; i < d->nObs; i++) {
    const double y = d->y[i], e = y - root->value;
    rss += d->w[i] * (y * y);
    tss += d->w[i] * (e * e);
  }
  root->rss = rss;
  root->tss = tss;
  root->gain = rss - tss;
  return root;
}

void InitiRootNode(NodeRec *node, DatAndOpt *d) {
  node->depth = 1;
  node->parent = nullptr;
  node->left = nullptr;
  node->right = nullptr;
  node->parentId = 0;
  node->splitVar = TORK_UNSPLIT_ROOT;
  // Markers of an unsplit root, so nothing of an earlier tree shows through.
  node->splitPoint = TORK_LEAF;
  node->gain = TORK_LEAF;
  // Measured like the children of its loss; an unknown method counts.
  node->size = d->method == 1 ? tork::rootSize(Loss::LS, d->w, d->nObs)
                              : static_cast<double>(d->nObs);
  for (int i = 0; i < d->nObs; i++) node->prob[i] = 1.0;
  for (int j = 0; j < d->nCov; j++) {
    node->lower[j] = d->xMin[j] - 0.001;
    node->upper[j] = d->xMax[j] + 0.001;
  }
  if (d->method == 1)
    node->value = tork::rootValue(Loss::LS, d->resid, d->w, d->fit, d->nObs, d->lambda);
  else if (d->method == 2)
    InitRootNode_binary(node, d);
}

void InitRootNode_binary(NodeRec *node, DatAndOpt *d) {
  node->value = tork::rootValue(Loss::Binary, d->resid, d->w, d->fit, d->nObs, d->lambda);
}

NodeRec *buildTree(DatAndOpt *d) {
  NodeRec *root = d->nodePool[0];
  NodeQueueCell *head = tork::newQueueCell(root);

  const std::int64_t draws = static_cast<std::int64_t>(d->nObs) * d->nMC;
  for (std::int64_t k = 0; k < draws; k++) d->mcNode[k] = 1;

  InitiRootNode(root, d);
  const Loss loss = lossOf(d);
  for (int i = 0; i < d->nObs; i++)
    d->resid[i] = d->resid[i] - tork::contribution(loss, root->value, root->prob[i],
                                                   tork::divisor(loss, d, i));
  double rss = 0.0;
  for (int i = 0; i < d->nObs; i++)
    if (d->inBag[i] == 0) rss += d->w[i] * (d->resid[i] * d->resid[i]);
  root->rss = rss;

  root->id = 1;
  int c = 1;  // nodes so far
  int s = 0;  // last pool slot used
  NodeQueueCell *tail = head;
  try {
    while (head != nullptr) {
      NodeRec *node = head->node;
      splitterDriver(node, d->bestSplit, d->useMC, d);
      if (d->splitFound != 0) {
        NodeRec *left = d->nodePool[s + 1];
        node->left = left;
        writeLeftChild(left, node, d->bestSplit, d);
        tail = addToUnsplit(tail, left, d);
        left->id = c + 1;
        NodeRec *right = d->nodePool[s + 2];
        node->right = right;
        writeRightChild(right, node, d->bestSplit, d);
        tail = addToUnsplit(tail, right, d);
        right->id = c + 2;
        s += 2;
        c += 2;
        updateNodeMC(node, d->bestSplit, d);
      }
      NodeQueueCell *next = head->next;
      std::free(head);
      head = next;
    }
  } catch (...) {
    // A cell or sampleWOR's list could not be allocated, or the user
    // interrupted: the cells still queued are ours to release; the caller
    // releases the rest.
    tork::freeQueue(head);
    throw;
  }
  d->nNodes = c;
  return root;
}

void writeLeftChild(NodeRec *child, NodeRec *parent, const SplitRec *split, DatAndOpt *d) {
  parent->splitVar = split->var;
  parent->splitPoint = split->point;
  parent->gain = split->gain;
  parent->left = child;
  fillChild(child, parent, split->leftProb, split->leftValue, split->leftSize, d);
  child->upper[parent->splitVar] = parent->splitPoint;
}

// Runs after writeLeftChild: reads the split recorded in the parent.
void writeRightChild(NodeRec *child, NodeRec *parent, const SplitRec *split, DatAndOpt *d) {
  parent->right = child;
  fillChild(child, parent, split->rightProb, split->rightValue, split->rightSize, d);
  child->lower[parent->splitVar] = parent->splitPoint;
}

NodeQueueCell *addToUnsplit(NodeQueueCell *tail, NodeRec *child, DatAndOpt *d) {
  // A size that is not a number fails the comparison and is not queued.
  if (child->depth < d->maxDepth && child->size >= d->minSplitSize) {
    NodeQueueCell *cell = tork::newQueueCell(child);
    tail->next = cell;
    return cell;
  }
  return tail;
}

void updateNodeMC(NodeRec *node, const SplitRec *split, DatAndOpt *d) {
  if (d->useMC != 1) return;
  const int M = d->nMC, var = split->var;
  for (int i = 0; i < d->nObs; i++)
    for (int j = 0; j < M; j++) {
      const std::int64_t k = static_cast<std::int64_t>(i) * M + j;
      if (d->mcNode[k] != node->id) continue;
      const double v = (var < d->nErrCov) ? d->mcX[k][var] : d->xCol[var][i];
      // Equal goes left; NaN fails the test and goes right.
      d->mcNode[k] = tork::goesLeft(split->point, v) ? node->left->id : node->right->id;
    }
}

double predictTree(const double *x, const NodeRec *root) {
  const NodeRec *node = root;
  while (node->splitVar >= TORK_READ_SPLIT_MIN)
    node = tork::goesLeft(node->splitPoint, x[node->splitVar]) ? node->left : node->right;
  return node->value;
}

}  // extern "C"
