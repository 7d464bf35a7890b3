// Ensemble prediction from the flat tree table and from in-memory trees.
// Not yet implemented: placeholders so the library links.
#include "tork.h"

extern "C" {

void predictEnsembleR2(double *, int *, int *, int *, int *, int *, double *, int *, int *, int *, double *) {}
void predictEnsembleR2_mult(double *, int *, int *, int *, int *, int *, int *, double *, int *, int *, int *, double *) {}
void predictEnsembleAll(double *, int *, int *, int *, int *, int *, double *, int *, int *, int *, double *) {}
double predictTreeFromVec2(const double *, const int *, const double *, int, int, int) { return 0.0; }
double predictEnsemble2(const double *, const int *, const int *, const int *, const double *, const int *, const int *, const int *) { return 0.0; }
double predictForest(const double *, ForestCell *, int) { return 0.0; }
void predictForest2(const double *, ForestCell *, int, double *) {}
double predictForestObs(double **, ForestCell *, int, int) { return 0.0; }

}  // extern "C"
