// Host entries that draw for new data: stand-alone sampling and Monte Carlo
// prediction.
// Not yet implemented: placeholders so the library links.
#include "tork.h"

extern "C" {

void sampleData(double *, int *, int *, int *, int *, int *, double *, double *, double *, double *) {}
void samplePredData(int *, double *, int *, int *, int *, int *, int *, double *, double *, double *, int *, int *, int *, int *, double *, int *, int *, int *, double *) {}
void samplePredDataTest(int *, double *, int *, int *, int *, int *, int *, double *, double *, double *, int *, int *, int *, int *, double *, int *, int *, int *, double *, double *) {}

}  // extern "C"
