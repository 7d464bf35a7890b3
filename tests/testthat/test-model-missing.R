# Missing values of error-free covariates: kept by the formula interface and
# tork.fit, sent at every split to the side the fit learned, the same way by
# predict (with and without an error model), fitted values and partial
# dependence; older tables keep predicting as before.

# x on 0..1 with y = x, except that rows missing x have the response `miss`;
# z is noise.
informative_missing <- function(miss, n = 400, seed = 21) {
  set.seed(seed)
  d <- data.frame(x = runif(n), z = runif(n))
  d$y <- d$x + rnorm(n, sd = 0.05)
  gone <- seq(3, n, by = 5)
  d$x[gone] <- NA
  d$y[gone] <- miss + rnorm(length(gone), sd = 0.05)
  d
}

test_that("rows missing an error-free covariate are kept and go where their response says", {
  for (miss in c(0.05, 0.95)) {
    d <- informative_missing(miss)
    gone <- is.na(d$x)
    set.seed(1)
    fit <- tork::tork(y ~ x + z, data = d, n.trees = 150, lambda = 40, n.threads = 2)
    expect_equal(nobs(fit), nrow(d))
    # The first grown tree's root splits on x and sends the missing rows to
    # the side of their response.
    root <- fit$tree.start[2] + 1L
    expect_identical(unname(fit$node.int[root, "split.var"]), 0L)
    point <- fit$node.real[root, "split.point"]
    expect_identical(unname(fit$node.int[root, "missing.left"]), as.integer(miss < point))
    f <- fitted(fit)
    expect_lt(abs(mean(f[gone]) - miss), 0.1)
    nd <- data.frame(x = c(NA, 0.05, 0.95), z = 0.5)
    p <- predict(fit, nd)
    expect_true(all(is.finite(p)))
    expect_lt(abs(p[1] - miss), 0.1)
    # the tree table is the one of tork.fit on the matrix with NA
    set.seed(1)
    m <- tork::tork.fit(as.matrix(d[c("x", "z")]), d$y, n.trees = 150, lambda = 40)
    expect_identical(m$node.int, fit$node.int)
    expect_identical(predict(m, as.matrix(nd)), p)
  }
  # the same bits at every thread count
  d <- informative_missing(0.95)
  fits <- lapply(c(1, 3), function(k) {
    set.seed(2)
    tork::tork(y ~ x + z, data = d, n.trees = 30, n.mc = 2, n.threads = k)
  })
  expect_identical(fits[[1]]$node.int, fits[[2]]$node.int)
  expect_identical(fits[[1]]$node.real, fits[[2]]$node.real)
})

test_that("the NA level of a factor is routed, and na.action still drops missing responses", {
  set.seed(3)
  n <- 300
  g <- factor(sample(c("a", "b", "c"), n, TRUE))
  y <- c(a = 0, b = 1, c = 0)[as.character(g)] + rnorm(n, sd = 0.05)
  g[seq(2, n, by = 6)] <- NA
  y[is.na(g)] <- 1 + rnorm(sum(is.na(g)), sd = 0.05)
  y[c(1, 7)] <- NA
  d <- data.frame(y = y, g = g, u = runif(n))
  set.seed(4)
  fit <- tork::tork(y ~ g + u, data = d, n.trees = 100, lambda = 30, na.action = na.exclude)
  expect_equal(nobs(fit), n - 2)
  expect_true(all(is.na(fitted(fit)[c(1, 7)])))
  p <- predict(fit, data.frame(g = factor(c(NA, "a", "b"), levels = levels(g)), u = 0.5))
  expect_lt(abs(p[1] - 1), 0.15)
  expect_lt(p[2], 0.3)
  expect_length(relative.importance(fit), 2L)
  pd <- partial.dependence(fit, "g")
  expect_identical(as.character(pd$g), c("a", "b", "c"))
  expect_true(all(is.finite(pd$yhat)))
  expect_error(tork::tork(y ~ g + u, data = d, n.trees = 5, na.action = na.fail),
               "'na.action' refused the missing values .* of 'y'")
})

test_that("Monte Carlo prediction and partial dependence route missing values as the fit", {
  set.seed(5)
  n <- 300
  x1 <- rnorm(n)
  d <- data.frame(w1 = x1 + rnorm(n, sd = 0.3), x2 = runif(n))
  d$y <- sin(x1) + 2 * (d$x2 > 0.5) + rnorm(n, sd = 0.1)
  gone <- seq(4, n, by = 4)
  d$x2[gone] <- NA
  d$y[gone] <- 3 + rnorm(length(gone), sd = 0.1)
  em <- tork::classical.error.model(d["w1"], error.cov = 0.09, n.comp = 2)
  set.seed(6)
  fit <- tork::tork(y ~ w1 + x2, data = d, error.model = em, n.trees = 80, lambda = 40,
                    n.mc = 3)
  expect_equal(nobs(fit), n)
  nd <- d[c(gone[1:3], 1:3), ]
  set.seed(7)
  mc <- predict(fit, nd, error.model = em[c(gone[1:3], 1:3)], n.mc = 20)
  expect_true(all(is.finite(mc)))
  expect_true(all(mc[1:3] > 2.3))
  # one draw of an error model with no spread is the prediction at its mean
  flat <- tork::error.model(mean = cbind(w1 = nd$w1), cov = 1e-300)
  expect_equal(predict(fit, nd, error.model = flat, n.mc = 1), predict(fit, nd),
               tolerance = 1e-12)
  pd <- partial.dependence(fit, "x2")
  expect_false(anyNA(pd))
  expect_gt(pd$yhat[nrow(pd)] - pd$yhat[1], 1)
  expect_length(relative.importance(fit), 2L)
})

test_that("a table without missing-value sides predicts as before", {
  d <- informative_missing(0.5, n = 200)
  set.seed(8)
  fit <- tork::tork(y ~ x + z, data = d, n.trees = 20)
  old <- fit
  old$node.int <- old$node.int[, 1:5]
  nd <- data.frame(x = c(0.2, NA, 0.7), z = c(0.1, 0.4, NA))
  full <- data.frame(x = c(0.2, 0.6), z = c(0.1, 0.4))
  expect_identical(predict(old, full), predict(fit, full))
  expect_identical(is.na(predict(old, nd)), c(FALSE, TRUE, TRUE))
  expect_true(all(is.finite(predict(fit, nd))))
  bad <- fit
  bad$node.int[1L, "missing.left"] <- 2L
  expect_error(predict(bad, full), "column 'missing.left' must hold 0 or 1")
})

test_that("cross-validation, added error and the calibrated start keep the rows missing a covariate", {
  set.seed(9)
  n <- 160
  x1 <- rnorm(n)
  d <- data.frame(w1 = x1 + rnorm(n, sd = 0.3), x2 = runif(n))
  d$y <- x1 + d$x2 + rnorm(n, sd = 0.2)
  d$x2[seq(5, n, by = 7)] <- NA
  em <- tork::classical.error.model(d["w1"], error.cov = 0.09, n.comp = 1)
  set.seed(10)
  cv <- tork::tork.cv(y ~ w1 + x2, data = d, error.model = em, n.trees = 8, n.folds = 2,
                      n.mc = 2, n.mc.valid = 2)
  expect_equal(nobs(cv), n)
  expect_true(all(is.finite(cv$cv$loss)))
  set.seed(11)
  sx <- tork::tork.simex(y ~ w1 + x2, data = d, error.model = em, n.trees = 6, n.mc = 2)
  expect_equal(nobs(sx), n)
  set.seed(12)
  cs <- tork::tork.calibrated(y ~ w1 + x2, data = d, error.model = em, n.trees = 6,
                              start.n.trees = 6)
  expect_equal(nobs(cs), n)
  expect_true(all(is.finite(fitted(cs))))
})

test_that("the held-out check's predictions from kept draws route missing values as the fit learned", {
  # The rows missing x2 have a response of their own, so some split learns
  # to send them left; predictions from draws kept for the held-out check
  # must be those of the entry that draws them.
  set.seed(13)
  n <- 300
  x1 <- rnorm(n)
  x <- cbind(w1 = x1 + rnorm(n, sd = 0.3), x2 = runif(n))
  y <- x1 + x[, "x2"] + rnorm(n, sd = 0.2)
  gone <- seq(2, n, by = 4)
  x[gone, "x2"] <- NA
  y[gone] <- -3 + rnorm(length(gone), sd = 0.2)
  em <- tork::classical.error.model(x[, "w1", drop = FALSE], error.cov = 0.09, n.comp = 1)
  fit <- tork::tork.fit(x, y, error.model = em, approach = "error.model", n.trees = 20,
                        lambda = 50, n.mc = 2, n.threads = 1)
  expect_true(any(fit$node.int[, "missing.left"] == 1L))
  rows <- 1:40
  set.seed(5)
  mc <- tork:::native.predict.mc(fit, x[rows, ], em[rows], 3L, 20L, code = 1L)
  set.seed(5)
  drawn <- tork:::native.draws(matrix(0, length(rows), 1), em[rows], 3L)
  for (k in c(1L, 3L))
    expect_identical(tork:::native.predict.drawn(fit, x[rows, ], drawn, 3L, 1L, 20L, code = 1L,
                                                 n.threads = k), mc)
  right <- fit
  right$node.int[, "missing.left"] <- 0L
  expect_false(identical(tork:::native.predict.drawn(right, x[rows, ], drawn, 3L, 1L, 20L,
                                                     code = 1L), mc))
})
