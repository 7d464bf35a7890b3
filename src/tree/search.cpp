// Randomized split search of one node.
// Not yet implemented: placeholders so the library links.
#include "tork.h"

extern "C" {

void splitterDriver(NodeRec *, SplitRec *, int, DatAndOpt *) {}
void splitterLS(NodeRec *, SplitRec *, int, DatAndOpt *) {}
void splitter_binary(NodeRec *, SplitRec *, int, DatAndOpt *) {}
void copySplit(SplitRec *, const SplitRec *, DatAndOpt *) {}

}  // extern "C"
