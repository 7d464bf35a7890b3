// Cells of the first-in first-out work lists of the breadth-first walks
// (growing, releasing and writing trees): one heap cell per queued node.
#ifndef TORK_QUEUE_H
#define TORK_QUEUE_H

#include <cstdlib>

#include "tork.h"
#include "util/alloc.h"

namespace tork {

inline NodeQueueCell *newQueueCell(NodeRec *node) {
  NodeQueueCell *cell = allocArray<NodeQueueCell>(1);
  cell->node = node;
  cell->next = nullptr;
  return cell;
}

// Releases the list from head to its end.
inline void freeQueue(NodeQueueCell *head) {
  while (head != nullptr) {
    NodeQueueCell *next = head->next;
    std::free(head);
    head = next;
  }
}

// Appends a cell for node behind tail and returns it; when memory runs out
// the whole list from head goes before the exception leaves.
inline NodeQueueCell *appendQueueCell(NodeQueueCell *head, NodeQueueCell *tail,
                                      NodeRec *node) {
  NodeQueueCell *cell;
  try {
    cell = newQueueCell(node);
  } catch (...) {
    freeQueue(head);
    throw;
  }
  tail->next = cell;
  return cell;
}

}  // namespace tork

#endif
