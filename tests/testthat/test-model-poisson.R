# Counts: distribution "poisson" through the R layer and the threaded
# entries. The fixture: an error-prone covariate z (observed with sd 0.6)
# and an exact one, counts over known exposures.
count_data <- function(n, seed = 1) {
  set.seed(seed)
  truth <- data.frame(z = rnorm(n), b = runif(n))
  x <- truth
  x$z <- truth$z + rnorm(n, sd = 0.6)
  e <- runif(n, 0.5, 2)
  rate <- exp(0.2 + 0.8 * truth$z + 0.5 * truth$b)
  list(x = x, truth = truth, e = e, rate = rate, y = rpois(n, e * rate))
}

deviance_of <- function(mu, y) tork:::poisson.deviance(mu, y, rep(1, length(y)))

test_that("the error-model fit at the true covariates beats the naive fit on test rows", {
  d <- count_data(1000, seed = 4)
  tr <- 1:500; te <- 501:1000
  em <- classical.error.model(d$x[tr, "z", drop = FALSE], error.cov = 0.36, n.comp = 2)
  counts <- seq(50, 400, 50)
  # Rates with the exposures as weights: the same steps as counts with an
  # offset log(exposure).
  fit_em <- tork.fit(d$x[tr, ], d$y[tr] / d$e[tr], weights = d$e[tr], error.model = em,
                     distribution = "poisson", n.trees = 400, n.mc = 10, n.try.point = 5,
                     n.threads = 2)
  fit_naive <- tork.fit(d$x[tr, ], d$y[tr] / d$e[tr], weights = d$e[tr],
                        distribution = "poisson", n.trees = 400, n.try.point = 5,
                        n.threads = 2)
  test_dev <- function(fit)
    apply(d$e[te] * predict(fit, d$truth[te, ], n.trees = counts), 2L, deviance_of,
          y = d$y[te])
  expect_lt(min(test_dev(fit_em)), min(test_dev(fit_naive)))
  expect_lt(test_dev(fit_em)[length(counts)], test_dev(fit_naive)[length(counts)])
})

test_that("an offset of log exposure recovers the rate, and rates with weights match it", {
  d <- count_data(3000, seed = 2)
  x <- as.matrix(d$truth)
  set.seed(5)
  # Sizes count weights: without size limits the two forms split alike.
  off <- tork:::grow.fit(x, d$y, distribution = "poisson", n.trees = 150, n.try.point = 5,
                         lambda = 300, min.split.size = 0, min.child.size = 0,
                         offset = log(d$e), n.threads = 2)
  # The first tree is the Newton step from the offset: log(sum(y) / sum(e)).
  first <- unname(off$node.real[off$tree.start[1] + 1L, "value"])
  expect_equal(first, log(sum(d$y) / sum(d$e)), tolerance = 1e-12)
  # Fitted values include the offset; the trees alone give the log rate.
  link <- predict(off, x, type = "link")
  expect_equal(unname(off$fitted.values), link + log(d$e), tolerance = 1e-10)
  expect_gt(cor(link, log(d$rate)), 0.97)
  expect_lt(abs(mean(exp(link) / d$rate) - 1), 0.05)
  set.seed(5)
  rates <- tork.fit(x, d$y / d$e, weights = d$e, distribution = "poisson", n.trees = 150,
                    n.try.point = 5, lambda = 300, min.split.size = 0, min.child.size = 0,
                    n.threads = 2)
  expect_equal(predict(rates, x, type = "link"), link, tolerance = 1e-8)
  expect_equal(unname(fitted(rates)), exp(link), tolerance = 1e-8)
  expect_equal(unname(residuals(rates)), d$y / d$e - exp(link), tolerance = 1e-8)
  # At every thread count the same bits.
  set.seed(5)
  one <- tork:::grow.fit(x, d$y, distribution = "poisson", n.trees = 150, n.try.point = 5,
                         lambda = 300, min.split.size = 0, min.child.size = 0,
                         offset = log(d$e), n.threads = 1)
  expect_identical(one$node.real, off$node.real)
})

test_that("predictions: means by default, the log scale as link, over draws the mean of exp", {
  d <- count_data(400, seed = 3)
  em <- classical.error.model(d$x[, "z", drop = FALSE], error.cov = 0.36, n.comp = 2)
  fit <- tork.fit(d$x, d$y, error.model = em, distribution = "poisson", n.trees = 60,
                  n.mc = 5, n.try.point = 3, validation.fraction = 0.25, n.threads = 2)
  nd <- d$x[1:30, ]
  expect_equal(predict(fit, nd, n.trees = c(20, 60)),
               exp(predict(fit, nd, n.trees = c(20, 60), type = "link")))
  expect_equal(predict(fit, n.trees = 60), unname(fitted(fit)))
  # without newdata every row of the data, the training rows as fitted
  link <- predict(fit, n.trees = 60, type = "link")
  expect_equal(link[fit$train.index], unname(fit$fitted.values))
  expect_equal(exp(link), unname(fitted(fit)))
  # The native mean of exp over the draws (one tree count) and the R one
  # over rows drawn once (several counts) make the same draws.
  set.seed(8)
  one <- predict(fit, nd, n.trees = 40, error.model = em[1:30], n.mc = 7)
  set.seed(8)
  both <- predict(fit, nd, n.trees = c(40, 60), error.model = em[1:30], n.mc = 7)
  expect_equal(both[, "40"], one, tolerance = 1e-12)
  set.seed(8)
  link <- predict(fit, nd, n.trees = 40, error.model = em[1:30], n.mc = 7, type = "link")
  expect_true(all(one > exp(link)))  # Jensen: the mean of exp exceeds exp of the mean
  # The held-out deviance curve is that of the held-out means.
  expect_true(all(is.finite(fit$valid.loss)))
  expect_lt(min(fit$valid.loss), fit$valid.loss[1])
  pd <- partial.dependence(fit, "z", grid.size = 4)
  expect_equal(pd$yhat, exp(partial.dependence(fit, "z", grid.size = 4, type = "link")$yhat))
  expect_output(print(summary(fit)), "Validation deviance")
})

test_that("held-out deviance without an error model is that of predict, also from an offset", {
  d <- count_data(300, seed = 6)
  x <- as.matrix(d$truth)
  fit <- tork:::grow.fit(x, d$y, distribution = "poisson", n.trees = 40, n.try.point = 3,
                         validation.fraction = 0.3, offset = log(d$e), n.threads = 2)
  v <- fit$valid.index
  link <- predict(fit, x[v, ], n.trees = 1:40, type = "link")
  expect_equal(fit$valid.loss,
               unname(apply(exp(link + log(d$e[v])), 2L, deviance_of, y = d$y[v])))
  stopped <- tork.fit(x, d$y, distribution = "poisson", n.trees = 3000, n.try.point = 3,
                      lambda = 10, validation.fraction = 0.3, early.stop = 20, n.threads = 2)
  expect_lt(stopped$n.trees, 3000)
})

test_that("tork.cv and tork.simex run on counts", {
  d <- count_data(200, seed = 7)
  # one component: tork.simex rebuilds the pseudo-problems' models with the
  # real one's count, and two collapse on these rows with added error
  em <- classical.error.model(d$x[, "z", drop = FALSE], error.cov = 0.36, n.comp = 1)
  cv <- tork.cv(d$x, d$y, error.model = em, distribution = "poisson", n.trees = 30,
                n.try.point = 2, n.folds = 3, n.mc.valid = 5, refit = FALSE, n.threads = 1)
  expect_true(all(is.finite(cv$loss)))
  sx <- tork.simex(d$x, d$y, error.model = em, distribution = "poisson", n.trees = 20,
                   n.try.point = 2, n.threads = 1)
  expect_s3_class(sx, "tork")
  expect_true(all(is.finite(predict(sx, d$truth))))
})

test_that("bad counts are refused before any draw", {
  d <- count_data(50, seed = 9)
  x <- as.matrix(d$truth)
  fit <- tork.fit(x, d$y, distribution = "poisson", n.trees = 5, n.try.point = 2)
  em <- classical.error.model(x[, "z", drop = FALSE], error.cov = 0.36)
  neg <- d$y; neg[3] <- -1
  inf <- d$y; inf[2] <- Inf
  na <- d$y; na[4] <- NA
  workflow_expect_errors(list(
    negative = list(quote(tork.fit(x, neg, distribution = "poisson")),
                    "'y' must hold non-negative finite counts"),
    infinite = list(quote(tork.fit(x, inf, distribution = "poisson")),
                    "'y' must hold non-negative finite counts"),
    missing = list(quote(tork.fit(x, na, distribution = "poisson")), "'y' must not contain NA"),
    factor = list(quote(tork.fit(x, factor(d$y), distribution = "poisson")),
                  "'y' must be numeric counts"),
    zeros = list(quote(tork.fit(x, 0 * d$y, distribution = "poisson")),
                 "'y' must have a positive weighted sum"),
    zero_weight = list(quote(tork.fit(x, d$y, weights = as.numeric(d$y == 0),
                                      distribution = "poisson")),
                       "'y' must have a positive weighted sum"),
    logistic = list(quote(predict(fit, x, type = "logistic")),
                    "'type' \"logistic\" needs a model of distribution \"bernoulli\""),
    cv_offset = list(quote(tork.cv(x, d$y, distribution = "poisson", offset = 1:3)),
                     "'offset' must be 50 finite numbers, one per row of 'x'"),
    simex_offset = list(quote(tork.simex(x, d$y, error.model = em, distribution = "poisson",
                                         offset = c(NA, rep(0, 49)))),
                        "'offset' must be 50 finite numbers"),
    calibrated_offset = list(quote(tork.calibrated(x, d$y > 0, error.model = em,
                                                   distribution = "bernoulli",
                                                   offset = rep(0, 50))),
                             "'offset' is not supported with distribution = \"bernoulli\"")
  ))
})

test_that("the formula takes offset(log(exposure)) for counts, and predict adds the new rows'", {
  d <- count_data(600, seed = 4)
  df <- data.frame(y = d$y, e = d$e, d$truth)
  set.seed(3)
  f <- tork(y ~ z + b + offset(log(e)), data = df, distribution = "poisson", n.trees = 30,
            n.try.point = 3, validation.fraction = 0.2)
  set.seed(3)
  g <- tork.fit(df[c("z", "b")], df$y, distribution = "poisson", n.trees = 30, n.try.point = 3,
                validation.fraction = 0.2, offset = log(df$e))
  expect_identical(f$node.real, g$node.real)
  expect_identical(f$valid.loss, g$valid.loss)
  nd <- df[1:5, ]
  trees <- predict(g, as.matrix(nd[c("z", "b")]), type = "link")
  expect_equal(predict(f, nd, type = "link"), trees + log(nd$e))
  expect_equal(predict(f, nd), exp(trees) * nd$e)
  expect_equal(unname(fitted(f)), unname(fitted(g)))
  expect_error(tork(y ~ z + offset(log(e)), data = transform(df, y = y > 0),
                    distribution = "bernoulli", n.trees = 5), "'offset'")
})

test_that("tork.cv, tork.simex and tork.calibrated take exposures: the losses use each row's", {
  # Counts with offset log(e) and rates y / e with weights e take the same
  # steps; the held-out deviances then differ only by their divisors (rows
  # against exposure), so any row predicted without its own offset breaks
  # the ratio.
  d <- count_data(400, seed = 11)
  df <- data.frame(y = d$y, e = d$e, d$x)
  em <- classical.error.model(d$x[, "z", drop = FALSE], error.cov = 0.36, n.comp = 2)
  s <- list(distribution = "poisson", n.try.point = 3, lambda = 2000, min.split.size = 0,
            min.child.size = 0, n.threads = 2)
  run <- function(f, ...) { set.seed(12); do.call(f, c(list(...), s)) }
  rates <- list(df[c("z", "b")], df$y / df$e, error.model = em, weights = df$e)
  tv <- data.frame(z = ifelse(seq_len(400) %% 2 == 0, d$truth$z, NA))
  for (truth in list(NULL, tv)) {
    cf <- run(tork.cv, y ~ z + b + offset(log(e)), data = df, error.model = em, n.trees = 25,
              n.folds = 3, n.mc.valid = 4, truth = truth)
    cr <- do.call(run, c(list(tork.cv), rates, list(n.trees = 25, n.folds = 3, n.mc.valid = 4,
                                                     truth = truth)))
    folds <- cf$cv$folds
    held <- folds > 0
    expect_equal(cf$cv$loss * sum(held), cr$cv$loss * sum(df$e[held]), tolerance = 1e-7)
    expect_identical(cf$cv$best.n.trees, cr$cv$best.n.trees)
  }
  # the refitted model predicts new rows at their exposure
  nd <- df[1:6, ]
  expect_equal(predict(cf, nd), predict(cr, nd) * nd$e, tolerance = 1e-7)
  expect_equal(predict(cf, nd, type = "link"), log(predict(cr, nd)) + log(nd$e),
               tolerance = 1e-7)
  # the matrix interface's offset is the formula's
  cm <- run(tork.cv, df[c("z", "b")], df$y, error.model = em, offset = log(df$e),
            n.trees = 25, n.folds = 3, n.mc.valid = 4, truth = tv)
  expect_identical(cm$cv$loss, cf$cv$loss)
  expect_identical(cm$node.real, cf$node.real)

  sf <- run(tork.simex, y ~ z + b, offset = log(df$e), data = df, error.model = em, n.trees = 25,
            n.mc = 2, refit = FALSE)
  sr <- do.call(run, c(list(tork.simex), rates, list(n.trees = 25, n.mc = 2, refit = FALSE)))
  ratio <- sf$loss / sr$loss
  expect_lt(diff(range(ratio)), 1e-7 * mean(ratio))
  expect_identical(sf$level.n.trees, sr$level.n.trees)

  kf <- run(tork.calibrated, y ~ z + b + offset(log(e)), data = df, error.model = em,
            n.trees = 15, start.n.trees = 15, start.lambda = 2000, n.mc = 2, n.mc.start = 3,
            validation.fraction = 0.25)
  kr <- do.call(run, c(list(tork.calibrated), rates,
                       list(n.trees = 15, start.n.trees = 15, start.lambda = 2000, n.mc = 2,
                            n.mc.start = 3, validation.fraction = 0.25)))
  v <- kf$valid.index
  expect_equal(kf$node.real[, 1:2], kr$node.real[, 1:2], tolerance = 1e-7)  # sizes are weighted
  expect_equal(kf$valid.loss * length(v), kr$valid.loss * sum(df$e[v]), tolerance = 1e-7)
  expect_equal(predict(kf, nd), predict(kr, nd) * nd$e, tolerance = 1e-7)
  expect_equal(unname(fitted(kf))[kf$train.index],
               unname(fitted(kr))[kr$train.index] * df$e[kf$train.index], tolerance = 1e-7)
  # the correction starts from the start's mean log rate plus the offset
  expect_equal(kf$start$offset, kr$start$offset + log(df$e[kf$train.index]), tolerance = 1e-9)
})
