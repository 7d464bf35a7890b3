// Tree builder: the constant first tree, breadth-first growth, child
// records, draw labels and the in-memory tree walk.
// Not yet implemented: placeholders so the library links.
#include "tork.h"

extern "C" {

NodeRec * buildFirstTree(DatAndOpt *) { return nullptr; }
NodeRec * buildTree(DatAndOpt *) { return nullptr; }
void InitiRootNode(NodeRec *, DatAndOpt *) {}
void InitRootNode_binary(NodeRec *, DatAndOpt *) {}
void writeLeftChild(NodeRec *, NodeRec *, const SplitRec *, DatAndOpt *) {}
void writeRightChild(NodeRec *, NodeRec *, const SplitRec *, DatAndOpt *) {}
NodeQueueCell * addToUnsplit(NodeQueueCell *, NodeRec *, DatAndOpt *) { return nullptr; }
void updateNodeMC(NodeRec *, const SplitRec *, DatAndOpt *) {}
double predictTree(const double *, const NodeRec *) { return 0.0; }

}  // extern "C"
