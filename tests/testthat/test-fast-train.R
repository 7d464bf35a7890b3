# The fast training entry against the plain one through .C with R's own
# generator: identical outputs and generator state at every thread count,
# under the default normal kind and under one that is not "Inversion".

# Both entries with the same arguments; the fast one takes the thread count
# and whether normals may be formed from uniforms.
fit_both <- function(args, threads) {
  set.seed(args$seed)
  plain <- do.call(.C, c("torkLWC", args$call, NAOK = TRUE, PACKAGE = "tork"))
  plain_state <- .Random.seed
  inversion <- as.integer(RNGkind()[2] == "Inversion")
  fast <- lapply(threads, function(t) {
    set.seed(args$seed)
    res <- do.call(.C, c("torkLWCFast", args$call, nThreads = as.integer(t),
                         inversionNormals = inversion, NAOK = TRUE, PACKAGE = "tork"))
    list(res = res[names(plain)], state = .Random.seed)
  })
  list(plain = plain, plain_state = plain_state, fast = fast)
}

random_call <- function(k) {
  set.seed(1000 + k)
  n <- sample(c(5, 40, 150), 1)
  p <- sample(1:4, 1)
  q <- sample(0:min(p, 3), 1)
  M <- if (q == 0) sample(c(1L, 2L), 1) else sample(1:6, 1)
  K <- sample(1:3, 1)
  x <- matrix(round(runif(n * p, -1, 3), sample(c(1, 8), 1)), n)
  x[sample(n * p, 2)] <- NaN
  method <- sample(1:2, 1)
  y <- if (method == 2) rbinom(n, 1, 0.4) else sin(x[, 1]) + rnorm(n)
  y[is.na(y)] <- 0
  mean <- numeric(0)
  for (i in seq_len(n)) for (k2 in seq_len(K))
    mean <- c(mean, ifelse(is.nan(x[i, seq_len(q)]), 0.5, x[i, seq_len(q)]) + 0.1 * k2)
  nTrees <- sample(1:6, 1)
  maxDepth <- sample(2:6, 1)
  rows <- (2^maxDepth - 1) * nTrees
  list(seed = k, call = list(
    y = as.double(y), xObs = as.double(x), w = sample(c(0, 0.5, 1, 2), n, TRUE),
    nObs = as.integer(n), nCov = as.integer(p), nErrCov = as.integer(q),
    nTrees = as.integer(nTrees), lambda = sample(c(0, 1e-9, 0.5, 1e6), 1),
    maxDepth = as.integer(maxDepth), nTryCov = as.integer(sample(0:p, 1)),
    minSplitSize = sample(0:4, 1), minChildSize = sample(0:3, 1),
    nTryPoint = sample(0:5, 1), method = as.integer(method),
    freshDraws = sample(0:1, 1), nMC = as.integer(M), nComp = as.integer(K),
    compProb = runif(n * K), compMean = as.double(mean),
    compChol = runif(K * q * q, -0.1, 0.4), entryMark = -1L,
    nodeInt = rep(-1L, 5 * rows), nodeReal = rep(-1, 4 * rows),
    treeStart = rep(-1L, nTrees), treeEnd = rep(-1L, nTrees), rowStride = -1L,
    ignored = 0L, saveIter = c(seq_len(nTrees) - 1L, -1L),
    savedFit = rep(-1, n * nTrees), maxTries = sample(c(0L, 1L, 5L, 10L), 1),
    seed = 1L))
}

expect_same_fits <- function(both, what) {
  for (f in both$fast) {
    expect_identical(f$res, both$plain, info = what)
    expect_identical(f$state, both$plain_state, info = what)
  }
}

test_that("the fast entry gives the plain results and generator state", {
  grown <- 0
  for (k in 1:40) {
    args <- random_call(k)
    both <- fit_both(args, 1:3)
    expect_same_fits(both, paste("configuration", k))
    grown <- grown + any(both$plain$treeEnd > both$plain$treeStart)
  }
  expect_gt(grown, 10)
})

test_that("normals drawn by a kind other than inversion agree too", {
  old <- RNGkind()
  on.exit(RNGkind(normal.kind = old[2]), add = TRUE)
  RNGkind(normal.kind = "Box-Muller")
  for (k in 41:50) expect_same_fits(fit_both(random_call(k), c(1, 3)), paste("Box-Muller", k))
})

test_that("a fit large enough for threads agrees at every count", {
  # Large enough that children too move their members on threads.
  set.seed(3)
  n <- 8000
  x <- matrix(runif(n * 4), n)
  q <- 2L
  K <- 2L
  mean <- as.vector(t(cbind(x[, 1:2], x[, 1:2] + 0.1)))
  rows <- (2^4 - 1) * 4
  args <- list(seed = 8, call = list(
    y = x[, 1] + rnorm(n), xObs = as.double(x), w = rep(1, n), nObs = as.integer(n),
    nCov = 4L, nErrCov = q, nTrees = 4L, lambda = 1, maxDepth = 4L, nTryCov = 3L,
    minSplitSize = 10L, minChildSize = 10L, nTryPoint = 5L, method = 1L,
    freshDraws = 0L, nMC = 20L, nComp = K, compProb = rep(c(0.7, 0.3), n),
    compMean = mean, compChol = rep(c(0.1, 0, 0.02, 0.1), K), entryMark = -1L,
    nodeInt = rep(-1L, 5 * rows), nodeReal = rep(-1, 4 * rows),
    treeStart = rep(-1L, 4), treeEnd = rep(-1L, 4), rowStride = -1L, ignored = 0L,
    saveIter = c(0:3, -1L), savedFit = rep(-1, n * 4), maxTries = 10L, seed = 1L))
  expect_same_fits(fit_both(args, c(1, 2, 3, 8)), "large")
  args$call$freshDraws <- 1L
  expect_same_fits(fit_both(args, c(1, 3)), "large, fresh draws")
})

test_that("the fast entry rejects what the plain one rejects, and a thread count below 1", {
  args <- random_call(1)$call
  bad <- list(nObs = 0L, maxDepth = 1L, method = 4L)
  for (arg in names(bad)) {
    a <- args
    a[[arg]] <- bad[[arg]]
    expect_error(do.call(.C, c("torkLWCFast", a, nThreads = 1L, inversionNormals = 1L,
                               NAOK = TRUE, PACKAGE = "tork")),
                 paste0("torkLWCFast: '", arg, "'"), fixed = TRUE)
  }
  expect_error(do.call(.C, c("torkLWCFast", args, nThreads = 0L, inversionNormals = 1L,
                             NAOK = TRUE, PACKAGE = "tork")),
               "'nThreads' must be at least 1", fixed = TRUE)
})
