// A small, fully allocated training record for the draw and tree tests.
// Settings start neutral (lambda 0, every covariate tried, one point, sizes
// 0, method 1, draws labelled 1) and are set per test.
#ifndef TORK_TEST_TREE_FIXTURE_H
#define TORK_TEST_TREE_FIXTURE_H

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tork.h"

namespace tork_test {

struct Record {
  DatAndOpt d = {};
  std::vector<double> y, w;
  std::vector<std::vector<double>> cols;

  Record(int nObs, int nCov, int nErrCov, int nMC, int maxDepth = 3, int nComp = 1)
      : y(nObs, 0.0), w(nObs, 1.0), cols(nCov, std::vector<double>(nObs, 0.0)) {
    d.nObs = nObs;
    d.nCov = nCov;
    d.nErrCov = nErrCov;
    d.nMC = nMC;
    d.nComp = nComp;
    d.maxDepth = maxDepth;
    d.y = y.data();
    d.w = w.data();
    d.resid = vec<double>(nObs, 0.0);
    d.fit = vec<double>(nObs, 0.0);
    d.inBag = vec<int>(nObs, 0);
    d.xCol = static_cast<double **>(std::malloc(sizeof(double *) * (nCov > 0 ? nCov : 1)));
    for (int j = 0; j < nCov; j++) d.xCol[j] = cols[j].data();
    d.xMin = vec<double>(nCov, 0.0);
    d.xMax = vec<double>(nCov, 1.0);
    divAllocDandO(&d);
    divAllocPred(&d);
    AllocSampleData(&d);
    d.nTrees = 0;
    d.lambda = 0.0;
    d.nTryCov = nCov;
    d.nTryPoint = 1;
    d.minSplitSize = 0.0;
    d.minChildSize = 0.0;
    d.useMC = 1;
    d.method = 1;
    d.maxTries = 10;
    d.firstTree = 1;
    d.freshDraws = 0;
    std::int64_t draws = static_cast<std::int64_t>(nObs) * nMC;
    for (std::int64_t t = 0; t < draws; t++) d.mcNode[t] = 1;
  }
  ~Record() { freeDatAndOpt2(&d); }
  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;

  // Draw j of observation i, error-prone covariate l.
  double &draw(int i, int j, int l) { return d.mcX[static_cast<std::int64_t>(i) * d.nMC + j][l]; }
  int &label(int i, int j) { return d.mcNode[static_cast<std::int64_t>(i) * d.nMC + j]; }
  // Copy in place: the record points into these vectors.
  void setWeights(const std::vector<double> &values) { copy(values, w); }
  void setY(const std::vector<double> &values) { copy(values, y); }
  void setColumn(int j, const std::vector<double> &values) { copy(values, cols[j]); }
  void setResid(const std::vector<double> &values) {
    for (int i = 0; i < d.nObs; i++) d.resid[i] = values[i];
  }
  // xMin/xMax from the observed columns, as the training entry forms them.
  void rangesFromColumns() {
    for (int j = 0; j < d.nCov; j++) {
      d.xMin[j] = minD(cols[j].data(), d.nObs);
      d.xMax[j] = maxD(cols[j].data(), d.nObs);
    }
  }
  NodeRec *node(int slot) { return d.nodePool[slot]; }

 private:
  static void copy(const std::vector<double> &from, std::vector<double> &to) {
    for (std::size_t i = 0; i < to.size(); i++) to[i] = from[i];
  }
  template <class T>
  static T *vec(int count, T value) {
    T *p = static_cast<T *>(std::malloc(sizeof(T) * (count > 0 ? count : 1)));
    for (int i = 0; i < count; i++) p[i] = value;
    return p;
  }
};

}  // namespace tork_test

#endif
