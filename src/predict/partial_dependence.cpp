// Partial dependence from the flat tree table.
// Not yet implemented: placeholders so the library links.
#include "tork.h"

extern "C" {

void partialDependenceR(double *, int *, int *, void *, int *, int *, int *, int *, double *, int *, int *, int *, double *) {}
double partialDependence(const double *, const int *, void *, const int *, const int *, const int *, const int *, const double *, const int *, const int *, const int *) { return 0.0; }
double partDepTree(const double *, const int *, const int *, const int *, const double *, int, int, int) { return 0.0; }

}  // extern "C"
