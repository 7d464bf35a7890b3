// Split evaluation under squared error (method 1).
// Not yet implemented: placeholders so the library links.
#include "tork.h"

extern "C" {

void splitPointLS(double, int, NodeRec *, double *, SplitRec *, int, DatAndOpt *) {}
void computeThetaLS(double, int, NodeRec *, double *, SplitRec *, DatAndOpt *) {}
void computeThetaLS_2(double, int, NodeRec *, double *, SplitRec *, DatAndOpt *) {}
double computeChangeRSS_LS(NodeRec *, double *, SplitRec *, DatAndOpt *) { return 0.0; }

}  // extern "C"
