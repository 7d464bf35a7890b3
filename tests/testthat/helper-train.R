# Calls the training entry through .C with every argument in place.
# x is an observation-by-covariate matrix whose first nErrCov columns are
# error-prone; the default error model is one Gaussian component per
# observation centred on the observed values with standard deviation sd.
# NAOK: missing values reach the entry, which decides what to reject.
train_fit <- function(y, x, w = rep(1, length(y)), nErrCov = 0L, nTrees = 10L,
                      lambda = 0, maxDepth = 3L, nTryCov = ncol(x), minSplitSize = 2L,
                      minChildSize = 1L, nTryPoint = 5L, method = 1L, freshDraws = 0L,
                      nMC = 1L, nComp = 1L, sd = 0.1, compProb = NULL, compMean = NULL,
                      compChol = NULL, saveIter = c(seq_len(max(nTrees, 0)) - 1L, -1L),
                      maxTries = 20L, seed = 1L, rowStride = NULL) {
  x <- as.matrix(x)
  n <- length(y)
  q <- nErrCov
  if (is.null(compProb)) compProb <- rep(1 / nComp, n * nComp)
  if (is.null(compMean)) {
    obs <- x[, seq_len(q), drop = FALSE]
    compMean <- as.vector(t(obs[rep(seq_len(n), each = nComp), , drop = FALSE]))
  }
  if (is.null(compChol)) compChol <- rep(as.vector(diag(sd, q)), nComp)
  if (is.null(rowStride)) rowStride <- max(((2^maxDepth) - 1) * max(nTrees, 0), 1)
  nSaves <- sum(saveIter >= 0)
  .C("torkLWC",
     y = as.double(y), xObs = as.double(x), w = as.double(w),
     nObs = as.integer(n), nCov = as.integer(ncol(x)), nErrCov = as.integer(q),
     nTrees = as.integer(nTrees), lambda = as.double(lambda),
     maxDepth = as.integer(maxDepth), nTryCov = as.integer(nTryCov),
     minSplitSize = as.integer(minSplitSize), minChildSize = as.integer(minChildSize),
     nTryPoint = as.integer(nTryPoint), method = as.integer(method),
     freshDraws = as.integer(freshDraws), nMC = as.integer(nMC), nComp = as.integer(nComp),
     compProb = as.double(compProb), compMean = as.double(compMean),
     compChol = as.double(compChol), entryMark = -1L,
     nodeInt = rep(-1L, 5 * rowStride), nodeReal = rep(-1, 4 * rowStride),
     treeStart = rep(-1L, max(nTrees, 1)), treeEnd = rep(-1L, max(nTrees, 1)),
     rowStride = -1L, ignored = 0L, saveIter = as.integer(saveIter),
     savedFit = rep(-1, n * max(nSaves, 1)), maxTries = as.integer(maxTries),
     seed = as.integer(seed), NAOK = TRUE, PACKAGE = "tork")
}

# Saved fits as an observation-by-save matrix.
saved_fits <- function(res) matrix(res$savedFit, nrow = res$nObs)
