// Flat tree table writers (one tree, a whole in-memory forest) and the
// per-node dump. Every walk is breadth-first over heap-allocated queue
// cells, the left child queued before the right one, so rows, ids and dump
// positions follow the same order.
#include <cstdint>
#include <cstdlib>

#include "tork.h"
#include "util/queue.h"

using tork::appendQueueCell;
using tork::freeQueue;
using tork::newQueueCell;

extern "C" {

void treeToVectors(NodeRec *root, int startRow, int /*endRow*/, int *nodeInt,
                   double *nodeReal, DatAndOpt * /*d*/, int rowStride, int nodeCount) {
  // Bounded walk: at most nodeCount rows, so an inconsistent count can never
  // write past the tree's range (or, with a count of 0 or less, at all).
  if (nodeCount <= 0) return;
  const std::int64_t stride = rowStride;
  NodeQueueCell *head = newQueueCell(root);
  NodeQueueCell *tail = head;
  int written = 0;
  int childrenAssigned = 0;
  while (head != nullptr && written < nodeCount) {
    NodeRec *node = head->node;
    const std::int64_t r = static_cast<std::int64_t>(startRow) + written;
    nodeInt[TORK_INT_ID * stride + r] = node->id;
    nodeInt[TORK_INT_PARENT * stride + r] = node->parentId;
    nodeInt[TORK_INT_LEFT * stride + r] = TORK_LEAF;
    nodeInt[TORK_INT_RIGHT * stride + r] = TORK_LEAF;
    nodeInt[TORK_INT_SPLIT_VAR * stride + r] = node->splitVar;
    nodeReal[TORK_REAL_SPLIT_POINT * stride + r] = node->splitPoint;
    nodeReal[TORK_REAL_VALUE * stride + r] = node->value;
    nodeReal[TORK_REAL_GAIN * stride + r] = node->gain;
    nodeReal[TORK_REAL_SIZE * stride + r] = node->size;
    written++;
    if (node->splitVar >= TORK_WRITE_SPLIT_MIN) {
      // Children get rows in the order they join the queue: absolute rows.
      nodeInt[TORK_INT_LEFT * stride + r] = startRow + childrenAssigned + 1;
      nodeInt[TORK_INT_RIGHT * stride + r] = startRow + childrenAssigned + 2;
      childrenAssigned += 2;
      tail = appendQueueCell(head, tail, node->left);
      tail = appendQueueCell(head, tail, node->right);
    }
    NodeQueueCell *next = head->next;
    std::free(head);
    head = next;
  }
  freeQueue(head);
}

void ensembleToMatrix(DatAndOpt *d, int *nodeInt, double *nodeReal, int *treeStart,
                      int *treeEnd, int *totalRows) {
  int total = 0;
  ForestCell *cell = d->forest;
  for (int t = 0; t < d->nTrees; t++) {
    total += cell->nodeCount;
    cell = cell->next;
  }
  *totalRows = total;
  int start = 0;
  cell = d->forest;
  for (int t = 0; t < d->nTrees; t++) {
    treeStart[t] = start;
    treeEnd[t] = start + cell->nodeCount - 1;
    treeToVectors(cell->root, start, treeEnd[t], nodeInt, nodeReal, d, total,
                  cell->nodeCount);
    start += cell->nodeCount;
    cell = cell->next;
  }
}

void nodeToArray(const NodeRec *node, double *row, double *lowerOut, double *upperOut,
                 DatAndOpt *d) {
  row[0] = static_cast<double>(node->id);
  row[1] = static_cast<double>(node->parentId);
  row[2] = static_cast<double>(node->depth);
  row[3] = static_cast<double>(node->splitVar);
  row[4] = node->splitPoint;
  row[5] = node->gain;
  row[6] = node->value;
  row[7] = node->size;
  for (int j = 0; j < d->nCov; j++) lowerOut[j] = node->lower[j];
  for (int j = 0; j < d->nCov; j++) upperOut[j] = node->upper[j];
}

void treeToMatrix(NodeRec *root, double **rows, double **lowerRows, double **upperRows,
                  DatAndOpt *d) {
  // Follows links rather than splitVar: the builder clears a leaf's links.
  NodeQueueCell *head = newQueueCell(root);
  NodeQueueCell *tail = head;
  for (std::int64_t i = 0; head != nullptr; i++) {
    NodeRec *node = head->node;
    nodeToArray(node, rows[i], lowerRows[i], upperRows[i], d);
    if (node->left != nullptr) tail = appendQueueCell(head, tail, node->left);
    if (node->right != nullptr) tail = appendQueueCell(head, tail, node->right);
    NodeQueueCell *next = head->next;
    std::free(head);
    head = next;
  }
}

}  // extern "C"
