// Membership probabilities of a candidate split, shared by both losses.
// Not yet implemented: placeholders so the library links.
#include "tork.h"

extern "C" {

void computeNodeProb(double, int, NodeRec *, double *, SplitRec *, int, DatAndOpt *) {}
void nodeProbMC(double, int, NodeRec *, double *, SplitRec *, DatAndOpt *) {}

}  // extern "C"
