# The host's bulk uniforms through R's own generator: the values runif gives
# and the .Random.seed it leaves, from any position in Mersenne-Twister's
# block of 624 words and in calls in a row, and the same under kinds that
# are drawn one value at a time; a threaded fit, which draws its uniforms
# in bulk, agrees with the one-thread fit under each kind.

bulk_uniforms <- function(count) {
  .C("torkUniforms", out = double(count), count = as.integer(count), PACKAGE = "tork")$out
}

kinds <- c("Mersenne-Twister", "L'Ecuyer-CMRG", "Knuth-TAOCP-2002", "Wichmann-Hill")

with_kind <- function(kind, code) {
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  suppressWarnings(RNGkind(kind))
  code
}

test_that("bulk uniforms are runif's values and leave its state", {
  # Uniforms drawn before: fresh, inside, at and just past a block's end.
  before <- c(0, 1, 300, 623, 624, 625, 1247, 1248)
  counts <- list(0, 1, 623, 624, 625, 1e6, c(5, 619, 1, 624, 0, 3000))
  for (kind in kinds) with_kind(kind, {
    for (b in before) for (cs in counts) {
      what <- paste(kind, "after", b, "counts", paste(cs, collapse = ","))
      set.seed(42)
      runif(b)
      got <- lapply(cs, bulk_uniforms)
      got_state <- .Random.seed
      set.seed(42)
      runif(b)
      expected <- lapply(cs, runif)
      expect_identical(got, expected, info = what)
      expect_identical(got_state, .Random.seed, info = what)
    }
    # A copy of the state the user kept is not changed by drawing after it.
    set.seed(7)
    saved <- .Random.seed
    kept <- saved + 0L
    bulk_uniforms(10)
    expect_identical(saved, kept, info = kind)
    assign(".Random.seed", saved, envir = globalenv())
    got <- bulk_uniforms(10)
    assign(".Random.seed", saved, envir = globalenv())
    expect_identical(got, runif(10), info = kind)
  })
  expect_error(.C("torkUniforms", double(1), -1L, PACKAGE = "tork"), "'count' must be at least 0")
})

test_that("a threaded fit equals the one-thread fit and its state under each kind", {
  set.seed(5)
  n <- 3000
  x <- matrix(runif(n * 3), n)
  mean <- as.vector(t(cbind(x[, 1:2], x[, 1:2] + 0.1)))
  rows <- (2^3 - 1) * 4
  call <- list(
    y = x[, 1] + rnorm(n), xObs = as.double(x), w = rep(1, n), nObs = as.integer(n),
    nCov = 3L, nErrCov = 2L, nTrees = 4L, lambda = 1, maxDepth = 3L, nTryCov = 2L,
    minSplitSize = 10L, minChildSize = 10L, nTryPoint = 5L, method = 1L,
    freshDraws = 0L, nMC = 10L, nComp = 2L, compProb = rep(c(0.7, 0.3), n),
    compMean = mean, compChol = rep(c(0.1, 0, 0.02, 0.1), 2), entryMark = -1L,
    nodeInt = rep(-1L, 5 * rows), nodeReal = rep(-1, 4 * rows),
    treeStart = rep(-1L, 4), treeEnd = rep(-1L, 4), rowStride = -1L, ignored = 0L,
    saveIter = c(0:3, -1L), savedFit = rep(-1, n * 4), maxTries = 10L, seed = 1L)
  fit <- function(threads) {
    set.seed(11)
    res <- do.call(.C, c("torkLWCFast", call, nThreads = as.integer(threads),
                         inversionNormals = 1L, NAOK = TRUE, PACKAGE = "tork"))
    res$nThreads <- NULL
    list(res = res, state = .Random.seed)
  }
  for (kind in kinds) with_kind(kind, {
    one <- fit(1)
    expect_true(any(one$res$treeEnd > one$res$treeStart), info = kind)
    for (t in c(3, 8)) expect_identical(fit(t), one, info = paste(kind, t, "threads"))
  })
})
