// Flat tree table writers and the per-node dump.
// Not yet implemented: placeholders so the library links.
#include "tork.h"

extern "C" {

void treeToVectors(NodeRec *, int, int, int *, double *, DatAndOpt *, int, int) {}
void ensembleToMatrix(DatAndOpt *, int *, double *, int *, int *, int *) {}
void nodeToArray(const NodeRec *, double *, double *, double *, DatAndOpt *) {}
void treeToMatrix(NodeRec *, double **, double **, double **, DatAndOpt *) {}

}  // extern "C"
