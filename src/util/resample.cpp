// Resampling and out-of-bag helpers.
// Not yet implemented: placeholders so the library links.
#include "tork.h"

extern "C" {

void bootsample(int, double *) {}
int sampleOne(int, int, const int *, int) { return 0; }
void sampleBAG(int, int, int, int *, int *) {}
double * gaussRanVec(int) { return nullptr; }
double computeOOBerror(int, int, const int *, const double *, const double *, const double *) { return 0.0; }
double computeChangeOOBerror(int, int, const int *, const double *, const double *) { return 0.0; }

}  // extern "C"
