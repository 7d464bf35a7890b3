# The training entry through .C with R's own generator: reproducibility,
# exact generator use, rejected calls, and fits that learn.

me_data <- function(n = 60, seed = 10) {
  set.seed(seed)
  truth <- runif(n)
  xObs <- cbind(truth + rnorm(n, sd = 0.05), runif(n))
  list(x = xObs, y = sin(2 * pi * truth) + rnorm(n, sd = 0.1), truth = truth)
}

test_that("the same seed gives identical results and generator state", {
  d <- me_data()
  runs <- lapply(1:2, function(k) {
    set.seed(99)
    res <- train_fit(d$y, d$x, nErrCov = 1L, nMC = 4L, nTrees = 8L, freshDraws = 1L)
    list(res = res, seed = .Random.seed)
  })
  expect_identical(runs[[1]], runs[[2]])
  expect_equal(runs[[1]]$res$entryMark, 87L)
})

test_that("the generator advances by exactly the draws of the error model", {
  d <- me_data(n = 7)
  draw_sets <- function(sets, nMC, q) {
    for (s in seq_len(sets))
      for (i in seq_along(d$y)) {
        runif(nMC)
        rnorm(nMC * q)
      }
  }
  cases <- list(
    list(nTrees = 0L, fresh = 0L, sets = 1),  # only the first draws
    list(nTrees = 1L, fresh = 0L, sets = 2),  # plus the redraw of iteration 0
    list(nTrees = 1L, fresh = 1L, sets = 3),  # plus the fresh set
    list(nTrees = 3L, fresh = 1L, sets = 7)   # no covariate tried: no search draws
  )
  for (cs in cases) {
    set.seed(5)
    res <- train_fit(d$y, d$x, nErrCov = 2L, nMC = 3L, nTrees = cs$nTrees,
                     freshDraws = cs$fresh, nTryCov = 0L, nComp = 2L)
    after <- .Random.seed
    set.seed(5)
    draw_sets(cs$sets, 3L, 2L)
    expect_identical(after, .Random.seed, info = paste(cs$nTrees, cs$fresh))
    expect_equal(res$entryMark, 87L)
  }
  set.seed(5)
  res <- train_fit(d$y, d$x, nErrCov = 2L, nMC = 3L, nTrees = 0L)
  expect_equal(res$rowStride, 0L)
  expect_true(all(res$treeStart == -1L))
})

test_that("rejected calls name the argument and leave generator and outputs alone", {
  d <- me_data(n = 10)
  bad <- list(
    nObs = list(y = numeric(0), x = matrix(0, 0, 2)),
    nErrCov = list(nErrCov = 3L, compMean = 1, compChol = 1),
    nTryCov = list(nTryCov = 5L),
    maxDepth = list(maxDepth = 1L),
    maxDepth = list(maxDepth = 31L, nTrees = 0L),
    method = list(method = 3L),
    freshDraws = list(freshDraws = 2L),
    nMC = list(nMC = 0L),
    nComp = list(nComp = 0L, compProb = 1, compMean = 1, compChol = 1),
    rowStride = list(maxDepth = 22L, nTrees = 1000L, rowStride = 1),
    compProb = list(compProb = c(0.5, NA, rep(0.5, 18)), nComp = 2L, nErrCov = 1L),
    compProb = list(compProb = c(NaN, rep(1, 9)), nErrCov = 1L)
  )
  for (k in seq_along(bad)) {
    arg <- names(bad)[k]
    args <- modifyList(list(y = d$y, x = d$x), bad[[k]])
    set.seed(8)
    before <- .Random.seed
    expect_error(do.call(train_fit, args), paste0("torkLWC: '", arg), fixed = TRUE,
                 info = arg)
    expect_identical(.Random.seed, before, info = arg)
  }
})

test_that("a step is recovered without measurement error", {
  x <- cbind(seq(0, 1, length.out = 200))
  y <- ifelse(x[, 1] > 0.5, 1, 0)
  set.seed(3)
  res <- train_fit(y, x, nTrees = 40L, maxDepth = 3L, nTryPoint = 10L)
  fit <- saved_fits(res)[, 40]
  # Unshrunk boosting on random split points wobbles a little near the
  # jump, but every observation ends on the right side of it.
  expect_identical(fit > 0.5, y == 1)
  expect_lt(mean((fit - y)^2), 0.005)
  expect_lt(median(abs(fit - y)), 0.01)
  # Rows are packed tree after tree.
  expect_equal(res$treeStart[-1], res$treeEnd[-40] + 1L)
  expect_equal(res$treeStart[1], 0L)
  expect_equal(res$rowStride, 7L * 40L)
})

test_that("under measurement error the training error falls over the iterations", {
  d <- me_data(n = 150, seed = 4)
  for (fresh in 0:1) {
    set.seed(6)
    res <- train_fit(d$y, d$x, nErrCov = 1L, nMC = 10L, nTrees = 60L, lambda = 1,
                     freshDraws = fresh, sd = 0.05)
    mse <- colMeans((saved_fits(res) - d$y)^2)
    expect_lt(mse[10], mse[1])
    expect_lt(mse[60], mse[10])
    expect_lt(mse[60], 0.5 * mse[1])
  }
})

test_that("both methods fit", {
  d <- me_data(n = 120, seed = 12)
  yb <- as.numeric(d$truth > 0.4)
  for (method in 1:2) {
    set.seed(7)
    res <- train_fit(yb, d$x, nErrCov = 1L, nMC = 5L, nTrees = 30L, lambda = 0.5,
                     method = method, freshDraws = 1L)
    fits <- saved_fits(res)
    expect_true(all(is.finite(fits)), info = method)
    expect_equal(fits[, 1], rep(mean(yb), 120), info = method)
    if (method == 2) expect_true(all(fits >= 1e-4 & fits <= 0.9999))
    expect_lt(mean((fits[, 30] - yb)^2), 0.5 * mean((fits[, 1] - yb)^2))
  }
  # Method 2 clamps a constant response.
  set.seed(7)
  res <- train_fit(rep(1, 20), d$x[1:20, ], nTrees = 1L, method = 2L)
  expect_equal(res$savedFit, rep(0.9999, 20))
})
