// Split evaluation for the binary response on the probability scale (method 2).
// Not yet implemented: placeholders so the library links.
#include "tork.h"

extern "C" {

void splitPoint_binary(double, int, NodeRec *, double *, SplitRec *, int, DatAndOpt *) {}
void computeTheta_binary(double, int, NodeRec *, double *, SplitRec *, DatAndOpt *) {}
double computeChangeRSS_binary(NodeRec *, double *, SplitRec *, DatAndOpt *) { return 0.0; }

}  // extern "C"
