// Allocation and release of the training record, its nodes and the list
// cells of breadth-first walks. Pointer arrays are zero-filled so a record
// whose allocation stopped part way can be released by the same routines.
#include <cstdint>
#include <cstdlib>

#include "tork.h"
#include "util/alloc.h"
#include "util/queue.h"

using tork::allocArray;
using tork::allocPointers;

namespace {

std::int64_t drawCount(const DatAndOpt *d) {
  return static_cast<std::int64_t>(d->nObs) * d->nMC;
}

// Slots of the node pool; alloc and free must agree, so maxDepth may not
// change in between.
int poolSize(const DatAndOpt *d) {
  return TORK_POOL_NODES(d->maxDepth);
}

template <class T>
void freeVectors(T **vectors, std::int64_t count) {
  if (vectors == nullptr) return;
  for (std::int64_t i = 0; i < count; i++) std::free(vectors[i]);
  std::free(vectors);
}

template <class T>
void allocVectors(T **vectors, std::int64_t count, std::int64_t length) {
  for (std::int64_t i = 0; i < count; i++) vectors[i] = allocArray<T>(length);
}

}  // namespace

extern "C" {

NodeRec *mallocNode(DatAndOpt *d) {
  NodeRec *node = static_cast<NodeRec *>(std::malloc(sizeof(NodeRec)));
  if (node == nullptr) return nullptr;
  node->prob = static_cast<double *>(std::malloc(sizeof(double) * (d->nObs > 0 ? d->nObs : 1)));
  node->upper = static_cast<double *>(std::malloc(sizeof(double) * (d->nCov > 0 ? d->nCov : 1)));
  node->lower = static_cast<double *>(std::malloc(sizeof(double) * (d->nCov > 0 ? d->nCov : 1)));
  if (node->prob == nullptr || node->upper == nullptr || node->lower == nullptr) {
    freeNode(node);
    return nullptr;
  }
  return node;
}

void freeNode(NodeRec *node) {
  if (node == nullptr) return;
  std::free(node->prob);
  std::free(node->upper);
  std::free(node->lower);
  std::free(node);
}

void freeTree(NodeRec *root) {
  NodeQueueCell *head = tork::newQueueCell(root);
  NodeQueueCell *tail = head;
  while (head != nullptr) {
    NodeRec *node = head->node;
    // Children are queued before their parent goes, so their links are read
    // while the parent still exists. Out of memory mid-walk, the queue goes
    // and the nodes still in it stay.
    if (node->splitVar >= TORK_WRITE_SPLIT_MIN) {
      tail = tork::appendQueueCell(head, tail, node->left);
      tail = tork::appendQueueCell(head, tail, node->right);
    }
    freeNode(node);
    NodeQueueCell *next = head->next;
    std::free(head);
    head = next;
  }
}

void freeForest(ForestCell *first, int count) {
  ForestCell *cell = first;
  for (int t = 0; t < count; t++) {
    ForestCell *next = cell->next;
    freeTree(cell->root);
    std::free(cell);
    cell = next;
  }
}

void divAllocDandO(DatAndOpt *d) {
  d->bestSplit = allocArray<SplitRec>(1);
  d->bestSplit->leftProb = nullptr;
  d->bestSplit->rightProb = nullptr;
  d->bestSplit->leftProb = allocArray<double>(d->nObs);
  d->bestSplit->rightProb = allocArray<double>(d->nObs);
  d->covIdx = allocArray<int>(d->nCov);
  d->leftProbWork = allocArray<double>(d->nObs);
  d->rightProbWork = allocArray<double>(d->nObs);
  int slots = poolSize(d);
  d->nodePool = allocPointers<NodeRec>(slots);
  for (int k = 0; k < slots; k++) {
    d->nodePool[k] = mallocNode(d);
    if (d->nodePool[k] == nullptr) throw std::bad_alloc();
  }
}

void divFreeDandO(DatAndOpt *d) {
  if (d->bestSplit != nullptr) {
    std::free(d->bestSplit->leftProb);
    std::free(d->bestSplit->rightProb);
    std::free(d->bestSplit);
  }
  std::free(d->covIdx);
  std::free(d->leftProbWork);
  std::free(d->rightProbWork);
  if (d->nodePool != nullptr) {
    int slots = poolSize(d);
    for (int k = 0; k < slots; k++) freeNode(d->nodePool[k]);
    std::free(d->nodePool);
  }
}

void divAllocPred(DatAndOpt *d) {
  d->mcXPred = allocPointers<double>(drawCount(d));
  allocVectors(d->mcXPred, drawCount(d), d->nErrCov);
}

void divFreePred(DatAndOpt *d) { freeVectors(d->mcXPred, drawCount(d)); }

void AllocSampleData(DatAndOpt *d) {
  std::int64_t n = d->nObs, K = d->nComp, q = d->nErrCov;
  d->compProb = allocPointers<double>(n);
  allocVectors(d->compProb, n, K);
  d->compMean = allocPointers<double>(n * K);
  allocVectors(d->compMean, n * K, q);
  d->compChol = allocPointers<double>(K);
  allocVectors(d->compChol, K, q * q);
  d->mcX = allocPointers<double>(drawCount(d));
  allocVectors(d->mcX, drawCount(d), q);
  d->mcNode = allocArray<int>(drawCount(d));
}

}  // extern "C"

namespace {

// Steps 1 to 5 of the release, shared by both forms.
void freeOwnedHead(DatAndOpt *d) {
  std::free(d->inBag);
  std::free(d->xCol);
  std::free(d->resid);
  std::free(d->xMin);
  std::free(d->xMax);
  divFreeDandO(d);
}

// Steps 6 to 11.
void freeOwnedTail(DatAndOpt *d) {
  std::int64_t n = d->nObs, K = d->nComp;
  freeVectors(d->compProb, n);
  freeVectors(d->compMean, n * K);
  freeVectors(d->compChol, K);
  freeVectors(d->mcX, drawCount(d));
  std::free(d->mcNode);
  std::free(d->fit);
}

}  // namespace

extern "C" {

void freeDatAndOpt(DatAndOpt *d) {
  freeOwnedHead(d);
  freeOwnedTail(d);
  freeForest(d->forest, d->nTrees);
}

void freeDatAndOpt2(DatAndOpt *d) {
  freeOwnedHead(d);
  divFreePred(d);
  freeOwnedTail(d);
}

}  // extern "C"
