# Exploring a model: partial dependence (values, grid, plot), relative
# importance, and the print, summary and plot methods.

explore_fit <- function() {
  d <- model_mixed_data(n = 200)
  # the means differ from the observed values, which the default grid must not use
  em <- tork::error.model(mean = 0.5 * as.matrix(d[c("e1", "e2")]), cov = diag(c(0.05, 0.1)))
  set.seed(31)
  fit <- tork::tork.fit(d[c("u", "v", "e1", "e2")], d$y, error.model = em, n.trees = 30,
                        n.mc = 3, n.try.point = 3, lambda = 400, validation.fraction = 0.2,
                        n.mc.valid = 5, approach = "error.model")
  list(d = d, fit = fit)
}

test_that("partial dependence on every split covariate equals prediction", {
  # with two covariates every split is on a chosen one
  set.seed(32)
  x <- data.frame(b = runif(150), a = rnorm(150))
  em <- tork::error.model(mean = cbind(a = x$a), cov = 0.1)
  two <- tork::tork.fit(x, sin(3 * x$b) + x$a, error.model = em, n.trees = 20, n.mc = 2,
                        n.try.point = 3, lambda = 300)
  pd <- tork::partial.dependence(two, c("a", "b"), grid.size = 6)
  expect_s3_class(pd, "tork.pd")
  expect_equal(nrow(pd), 36)
  expect_equal(pd$yhat, predict(two, pd[c("a", "b")]))
  # the order of the named covariates does not matter
  pd2 <- tork::partial.dependence(two, c("b", "a"), grid = pd[c("b", "a")])
  expect_equal(pd2$yhat, pd$yhat)
})

test_that("partial dependence averages the other covariates by node sizes", {
  s <- explore_fit()
  fit <- s$fit
  pd <- tork::partial.dependence(fit, "u", grid.size = 7)
  expect_named(pd, c("u", "yhat"))
  expect_equal(attr(pd, "n.trees"), fit$best.n.trees)
  # the default grid spans the 1st to 99th percentiles of the training values
  u <- s$d$u[fit$train.index]
  expect_equal(range(pd$u), unname(quantile(u, c(0.01, 0.99))))
  # an error-prone covariate's grid comes from the error model's means, not
  # from its observed values
  pe <- tork::partial.dependence(fit, "e2", grid.size = 3)
  expect_equal(range(pe$e2), unname(quantile(0.5 * s$d$e2[fit$train.index], c(0.01, 0.99))))
})

test_that("partial dependence plots with base graphics", {
  s <- explore_fit()
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  expect_invisible(plot(tork::partial.dependence(s$fit, "e1", grid.size = 5)))
  expect_invisible(plot(tork::partial.dependence(s$fit, c("u", "e2"), grid.size = 4)))
  expect_invisible(plot(s$fit))
  grDevices::dev.off()
  expect_gt(file.size(path), 0)
  unlink(path)
})

test_that("relative importance maps gains back to the user's covariates", {
  set.seed(34)
  x <- data.frame(n1 = runif(200), n2 = runif(200), key = rnorm(200))
  em <- tork::error.model(mean = cbind(key = x$key), cov = 0.05)
  fit <- tork::tork.fit(x, 5 * x$key + 0.2 * x$n1, error.model = em, n.trees = 20,
                        n.mc = 2, n.try.point = 3, lambda = 300)
  imp <- tork::relative.importance(fit)
  expect_equal(sum(imp), 100)
  expect_setequal(names(imp), c("n1", "n2", "key"))
  expect_equal(names(imp)[1], "key")
  expect_gt(imp[["key"]], 80)
  expect_true(all(diff(imp) <= 0))
  # the gains of the splits of the first five trees, by covariate
  rows <- seq_len(fit$tree.end[5] + 1)
  v <- fit$node.int[rows, "split.var"]
  g <- fit$node.real[rows, "gain"]
  key.gain <- sum(g[v == 0L])      # the error-prone covariate is native column 0
  expect_equal(tork::relative.importance(fit, n.trees = 5)[["key"]],
               100 * key.gain / sum(g[v >= 0L]))
  expect_equal(unname(tork::relative.importance(fit, n.trees = 1)), c(0, 0, 0))
})

test_that("print, summary and plot describe the model", {
  s <- explore_fit()
  expect_output(print(s$fit), "Error-prone: e1, e2 \\(3 draws per observation\\)")
  expect_output(print(s$fit), "best tree count on 40 held-out")
  sm <- summary(s$fit)
  expect_s3_class(sm, "summary.tork")
  expect_equal(sm$validation[["best.n.trees"]], s$fit$best.n.trees)
  expect_output(print(sm), "Relative importance")
  expect_output(print(sm), "Validation squared error")
  em <- tork::error.model(mean = cbind(a = 1:3), cov = 1)
  expect_output(print(em), "1 error-prone covariate \\(a\\) for 3 observations, 1 component$")
  plain <- tork::tork.fit(data.frame(a = 1:20), (1:20)^2, n.trees = 3)
  expect_error(plot(plain), "has no validation curve")
})

test_that("bad exploring inputs are rejected", {
  s <- explore_fit()
  fit <- s$fit
  model_expect_errors(list(
    "vars missing" = list(quote(tork::partial.dependence(fit)), "'vars' is missing"),
    "vars unknown" = list(quote(tork::partial.dependence(fit, "zz")),
                          "not in the model: 'zz'"),
    "three vars" = list(quote(tork::partial.dependence(fit, c("u", "v", "e1"))),
                        "'vars' must name one or two covariates"),
    "vars twice" = list(quote(tork::partial.dependence(fit, c("u", "u"))), "twice"),
    "vars position" = list(quote(tork::partial.dependence(fit, 5)),
                           "positions between 1 and 4"),
    "grid.size" = list(quote(tork::partial.dependence(fit, "u", grid.size = 1)),
                       "'grid.size' must be a single whole number between 2 and 1000"),
    "grid columns" = list(quote(tork::partial.dependence(fit, "u", grid = data.frame(v = 1))),
                          "'grid' must be a data frame with one column per covariate"),
    "grid NA" = list(quote(tork::partial.dependence(fit, "u", grid = data.frame(u = NA_real_))),
                     "'grid' column 'u' must be numeric with no NA"),
    "n.trees" = list(quote(tork::partial.dependence(fit, "u", n.trees = 31)),
                     "between 1 and 30"),
    "n.trees several" = list(quote(tork::partial.dependence(fit, "u", n.trees = 1:2)),
                             "a single tree count"),
    "not a model" = list(quote(tork::partial.dependence(list(), "u")),
                         "'object' must be a model fitted by tork()"),
    "importance n.trees" = list(quote(tork::relative.importance(fit, n.trees = 0)),
                                "between 1 and 30")
  ))
})

test_that("the covariate percentiles of the grids are quantile()'s, at any thread count", {
  by.quantile <- function(x)
    apply(x, 2L, stats::quantile, probs = seq(0, 1, by = 0.01), names = FALSE, na.rm = TRUE)
  set.seed(4)
  holes <- function(x, share) { x[sample(length(x), share * length(x))] <- c(NA, NaN); x }
  cases <- list(
    ties = matrix(round(rnorm(3000), 1), 300, dimnames = list(NULL, paste0("v", 1:10))),
    one.row = matrix(5, 1, 3),
    two.rows = matrix(c(2, 1), 2, 1),
    infinite = matrix(sample(c(-0, 0, 1, 1e300, -Inf, Inf), 700, TRUE), 70),
    levels = matrix(sample(1:5, 1000, TRUE) + 0, 100),
    long = matrix(rexp(3e4), ncol = 3),
    # missing values, each column its own count: quantile(na.rm = TRUE)'s,
    # NA where a column has none
    missing = cbind(holes(matrix(round(rnorm(3000), 1), 300), 0.3), NA, c(7, rep(NA, 299))),
    missing.infinite = holes(matrix(sample(c(-Inf, 0, 1, Inf), 400, TRUE), 40), 0.5))
  for (name in names(cases)) {
    x <- cases[[name]]
    for (threads in c(1L, 3L))
      expect_identical(tork:::covariate.quantiles(x, NULL, NULL, threads), by.quantile(x),
                       info = paste(name, threads))
  }
  # A missing value of an error-free covariate is left out of its grid.
  expect_identical(tork:::covariate.quantiles(matrix(c(1, NA, 3), 3), NULL, NULL),
                   by.quantile(matrix(c(1, 3), 2)))
  expect_identical(tork:::covariate.quantiles(matrix(NA_real_, 4, 2), NULL, NULL),
                   matrix(NA_real_, 101, 2))
})

test_that("posterior means are rowSums' to the bit at every thread count", {
  set.seed(6)
  n <- 20000
  for (K in 1:3) for (q in 1:2) {
    prob <- matrix(rexp(n * K), n)
    prob <- prob / rowSums(prob)
    # magnitudes far apart, so that the long double sums round
    mean <- array(rnorm(n * q * K) * 10^runif(n * q * K, -8, 8), c(n, q, K))
    em <- tork::error.model(mean = mean, prob = prob, cov = diag(q))
    by.rowsums <- vapply(seq_len(q), function(l)
      rowSums(em$prob * matrix(em$mean[, l, ], n, K)), double(n))
    for (threads in c(1L, 4L))
      expect_identical(tork:::posterior.means(em, threads), by.rowsums,
                       info = paste(K, q, threads))
  }
})
