# Prediction and partial dependence through .C: the tie and NaN rule, tree
# ranges, the cumulative entries, and fitted models.

hand_table <- function() {
  flat_table(list(
    list(leaf_node(0.5)),
    list(split_node(1, 2.0, 2, 3), leaf_node(10), leaf_node(20)),
    list(split_node(0, 0.0, 2, 3), split_node(2, 1.0, 4, 5), leaf_node(300),
         leaf_node(100), leaf_node(200))
  ))
}

test_that("a value on a split point goes left, NaN and NA go right", {
  tab <- hand_table()
  x <- rbind(c(0, 2, 1), c(NaN, NaN, NaN), c(NA, NA, NA), c(-1, 2.5, 1.5), c(1, -Inf, -Inf))
  expect_identical(pred_r2(tab, x, 2, 2), c(10, 20, 20, 20, 10))
  expect_identical(pred_r2(tab, x, 3, 3), c(100, 300, 300, 200, 300))
  expect_identical(pred_r2(tab, x, 1, 3), 0 + 0.5 + c(10, 20, 20, 20, 10) + c(100, 300, 300, 200, 300))
  # A stride longer than the covariates skips the padding.
  padded <- cbind(x, 99)
  expect_identical(pred_r2(tab, padded, 1, 3, stride = 4), pred_r2(tab, x, 1, 3))
})

test_that("tree ranges: later first trees, empty ranges, child rows of a late tree", {
  tab <- hand_table()
  x <- rbind(c(0, 2, 1), c(-1, 3, 2))
  expect_identical(pred_r2(tab, x, 2, 3), c(110, 220))
  expect_identical(pred_r2(tab, x, 3, 2), c(0, 0))
  expect_identical(pred_all(tab, x, 3, 2), -777)
  late <- flat_table(list(list(split_node(0, 0.0, 2, 3), split_node(2, 1.0, 4, 5),
                               leaf_node(300), leaf_node(100), leaf_node(200))),
                     rowStride = 16L, starts = 10L)
  expect_identical(pred_r2(late, x, 1, 1), c(100, 200))
})

test_that("rejected prediction calls name the argument and write nothing", {
  tab <- hand_table()
  call <- function(entry, nObs, stride = 3L, nSeg = 1L) {
    out <- rep(-777, 2)
    args <- list(entry, as.double(1:6), as.integer(nObs), as.integer(stride), 1L)
    rest <- list(tab$nodeInt, tab$nodeReal, tab$treeStart, tab$treeEnd, tab$rowStride, out)
    args <- if (entry == "predictEnsembleR2_mult") c(args, list(3L, as.integer(nSeg)), rest)
            else c(args, list(3L), rest)
    do.call(.C, c(args, PACKAGE = "tork"))
  }
  expect_error(call("predictEnsembleR2", -1L), "predictEnsembleR2: 'nObs'", fixed = TRUE)
  expect_error(call("predictEnsembleAll", 2L, stride = -3L), "'obsStride'", fixed = TRUE)
  expect_error(call("predictEnsembleR2_mult", 2L, nSeg = -1L), "'nSeg'", fixed = TRUE)
})

fitted_model <- function(w = NULL, nErrCov = 1L, nTrees = 12L, method = 1L, seed = 21) {
  set.seed(seed)
  n <- 80
  x <- cbind(runif(n), runif(n), rnorm(n))
  y <- if (method == 1) sin(4 * x[, 1]) + x[, 2] + rnorm(n, sd = 0.1)
       else as.numeric(x[, 1] + 0.3 * rnorm(n) > 0.5)
  if (is.null(w)) w <- rep(1, n)
  res <- train_fit(y, x, w = w, nErrCov = nErrCov, nMC = 3L, nTrees = nTrees, lambda = 0.5,
                   maxDepth = 3L, method = method, minSplitSize = 4L, minChildSize = 2L)
  list(res = res, tab = fitted_table(res), x = x, y = y)
}

test_that("a fitted model: All ends on R2 bit for bit, _mult extends columns", {
  fm <- fitted_model()
  tab <- fm$tab
  x <- fm$x[1:25, ]
  nT <- tab$nTrees
  all <- pred_all(tab, x, 1, nT)
  for (k in c(1, 5, nT)) expect_identical(all[k, ], pred_r2(tab, x, 1, k), info = k)
  all3 <- pred_all(tab, x, 3, 7)
  expect_identical(all3[5, ], pred_r2(tab, x, 3, 7))
  expect_identical(pred_mult(tab, x, 1, nT)[, 1], pred_r2(tab, x, 1, nT))
  expect_identical(pred_mult(tab, x, 4, 9)[, 1], pred_r2(tab, x, 4, 9))
  m <- pred_mult(tab, x, 1, c(4, 4, nT))
  expect_identical(m[, 1], pred_r2(tab, x, 1, 4))
  expect_identical(m[, 2], m[, 1])
  expect_identical(m[, 3], pred_r2(tab, x, 5, nT) + m[, 2])
  expect_equal(m[, 3], pred_r2(tab, x, 1, nT), tolerance = 1e-12)
})

test_that("without measurement error, prediction reproduces the training fit", {
  fm <- fitted_model(nErrCov = 0L)
  fits <- saved_fits(fm$res)
  for (k in c(1, 6, fm$tab$nTrees))
    expect_equal(pred_r2(fm$tab, fm$x, 1, k), fits[, k], tolerance = 1e-12, info = k)
})

# Each leaf's weight in the traversal with no covariate chosen: its value
# set to 1 and every other value of the tree to 0.
leaf_weights <- function(tab, tree) {
  R <- tab$rowStride
  rows <- (tab$treeStart[tree]:tab$treeEnd[tree]) + 1
  leaves <- rows[tab$nodeInt[4 * R + rows] < -10]
  vapply(leaves, function(r) {
    t1 <- tab
    t1$nodeReal[R + rows] <- 0
    t1$nodeReal[R + r] <- 1
    pd_r(t1, matrix(0, 1, 0), integer(0), tree, tree)
  }, 0)
}

test_that("leaf weights lie in [0, 1] and add up to 1, also with weights other than 1", {
  set.seed(2)
  for (method in 1:2) {
    fm <- fitted_model(w = runif(80, 0.1, 4), method = method, seed = 30 + method)
    for (tree in seq_len(fm$tab$nTrees)) {
      wts <- leaf_weights(fm$tab, tree)
      expect_true(all(wts >= 0 & wts <= 1), info = paste(method, tree))
      expect_equal(sum(wts), 1, tolerance = 1e-12, info = paste(method, tree))
    }
  }
})

test_that("partial dependence: chosen covariates, repeats and empty choices", {
  fm <- fitted_model()
  tab <- fm$tab
  nT <- tab$nTrees
  grid <- fm$x[1:20, ]
  # Every covariate chosen: the traversal is prediction.
  expect_identical(pd_r(tab, grid, 0:2, 1, nT), pred_r2(tab, grid, 1, nT))
  expect_identical(pd_r(tab, grid[, c(3, 1, 2)], c(2, 0, 1), 2, nT), pred_r2(tab, grid, 2, nT))
  # Nothing chosen: one constant for every grid point.
  const <- pd_r(tab, matrix(0, 5, 0), integer(0), 1, nT)
  expect_identical(const, rep(const[1], 5))
  # The later entry for a covariate wins.
  g <- seq(0, 1, length.out = 7)
  expect_identical(pd_r(tab, cbind(rev(g), g), c(0, 0), 1, nT), pd_r(tab, cbind(g), 0, 1, nT))
  expect_identical(pd_r(tab, cbind(g), 0, 5, 4), rep(0, 7))
  # A grid point on a split point goes left, as in prediction.
  expect_identical(pd_r(hand_table(), rbind(c(2, 0), c(NaN, 0)), c(1, 0), 2, 2), c(10, 20))
})

test_that("a node of size 0 shares its weight evenly", {
  tab <- flat_table(list(list(split_node(0, 1.0, 2, 3, size = 0), leaf_node(2, 0),
                              leaf_node(4, 0))))
  expect_identical(pd_r(tab, matrix(0, 1, 0), integer(0), 1, 1), 3)
})

test_that("rejected partial-dependence calls name the argument", {
  tab <- hand_table()
  call <- function(nGrid, nPd)
    .C("partialDependenceR", 0, as.integer(nGrid), as.integer(nPd), 0L, 0L, 1L, 1L,
       tab$nodeInt, tab$nodeReal, tab$treeStart, tab$treeEnd, tab$rowStride, 0,
       PACKAGE = "tork")
  expect_error(call(-1, 0), "partialDependenceR: 'nGrid'", fixed = TRUE)
  expect_error(call(1, -1), "'nPdVars'", fixed = TRUE)
})
