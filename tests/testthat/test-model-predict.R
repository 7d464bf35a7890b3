# Prediction from R: several tree counts, NA covariates, the prediction
# scales, Monte Carlo prediction over an error model, and bad inputs.

step_fit <- function(...) {
  set.seed(21)
  x <- data.frame(a = runif(200), b = runif(200))
  y <- ifelse(x$a > 0.5, 2, 0) + x$b + rnorm(200, sd = 0.05)
  list(x = x, fit = tork::tork.fit(x, y, n.trees = 40, n.try.point = 3, lambda = 200, ...))
}

test_that("several tree counts, in any order, match single calls", {
  s <- step_fit()
  counts <- c(40, 3, 17, 3, 1)
  many <- predict(s$fit, s$x, n.trees = counts)
  expect_equal(colnames(many), as.character(counts))
  for (j in seq_along(counts))
    expect_equal(many[, j], predict(s$fit, s$x, n.trees = counts[j]), info = counts[j])
  expect_identical(many[, 2], many[, 4])
  # all trees by default; one tree is the constant mean
  expect_identical(predict(s$fit, s$x), predict(s$fit, s$x, n.trees = 40))
  expect_equal(predict(s$fit, s$x[1:3, ], n.trees = 1), rep(s$fit$node.real[1, "value"], 3),
               ignore_attr = TRUE)
})

test_that("new data are matched by name; a row with an NA covariate goes the learned way", {
  s <- step_fit()
  nd <- data.frame(b = c(0.5, 0.5, 0.5), extra = 1, a = c(NA, Inf, 0.2))
  p <- predict(s$fit, nd)
  expect_true(is.finite(p[1]))               # no missing value in training: the larger side
  expect_gt(p[2], p[3] + 1)                  # +Inf is a number: the step is found
  expect_identical(predict(s$fit, as.matrix(nd[c("a", "b")])), p)
  expect_identical(predict(s$fit, unname(as.matrix(nd[c("a", "b")]))), p)
  expect_length(predict(s$fit, nd[0, ]), 0)
})

test_that("the binary response predicts on three scales", {
  set.seed(22)
  x <- data.frame(a = runif(300))
  y <- rbinom(300, 1, ifelse(x$a > 0.5, 0.95, 0.05))
  fit <- tork::tork.fit(x, y, distribution = "bernoulli", n.trees = 40, n.try.point = 3,
                        lambda = 50)
  nd <- data.frame(a = seq(0, 1, by = 0.1))
  sum <- tork:::ensemble.predict(fit, nd)
  # the response is the clamped sum, the link its log-odds
  expect_equal(predict(fit, nd), pmin(pmax(sum, 1e-4), 1 - 1e-4))
  expect_equal(predict(fit, nd, type = "link"), stats::qlogis(predict(fit, nd)))
  expect_equal(predict(fit, type = "link"), stats::qlogis(fitted(fit)))
  expect_warning(lg <- predict(fit, nd, type = "logistic"), "not probabilities")
  expect_equal(lg, 1 / (1 + exp(-sum)))
  expect_error(predict(step_fit()$fit, nd, type = "logistic"), "needs a model of distribution")
})

me_fit <- function() {
  d <- model_mixed_data(n = 150)
  em <- tork::error.model(mean = as.matrix(d[c("e1", "e2")]), cov = diag(c(0.05, 0.1)))
  set.seed(23)
  fit <- tork::tork.fit(d[c("u", "e2", "v", "e1")], d$y, error.model = em, n.trees = 25,
                        n.mc = 4, n.try.point = 3, lambda = 300, approach = "error.model")
  list(d = d, em = em, fit = fit)
}

test_that("Monte Carlo prediction averages the ensemble over draws from the error model", {
  s <- me_fit()
  nd <- s$d[1:6, ]
  # an error model without spread reproduces prediction at its means,
  # whatever the order of its covariates
  exact <- tork::error.model(mean = as.matrix(nd[c("e2", "e1")]), factor = matrix(0, 2, 2))
  mc <- predict(s$fit, nd[c("u", "v")], error.model = exact, n.mc = 3, n.trees = c(10, 25))
  expect_equal(mc, predict(s$fit, nd, n.trees = c(10, 25)))

  # the same draws serve every tree count of a call
  em <- s$em[1:6]
  set.seed(5); both <- predict(s$fit, nd, error.model = em, n.mc = 50, n.trees = c(25, 10))
  set.seed(5); ten <- predict(s$fit, nd, error.model = em, n.mc = 50, n.trees = 10)
  set.seed(5); all <- predict(s$fit, nd, error.model = em, n.mc = 50, n.trees = 25)
  expect_identical(both[, "10"], ten)
  expect_equal(both[, "25"], all)
  # and they are the draws that draw.covariates returns from the same seed
  set.seed(5)
  rows <- tork::draw.covariates(em, x = nd[c("u", "e2", "v", "e1")], n.draws = 50)
  by.row <- predict(s$fit, rows, n.trees = 10)
  expect_equal(ten, as.vector(tapply(by.row, rows$obs, mean)))
})

test_that("the logistic Monte Carlo scale averages the transform over draws", {
  set.seed(24)
  d <- data.frame(a = rnorm(200), b = runif(200))
  y <- rbinom(200, 1, 0.2 + 0.6 * (d$a > 0))
  em <- tork::error.model(mean = cbind(a = d$a), cov = 0.2)
  fit <- tork::tork.fit(d, y, error.model = em, distribution = "bernoulli", n.trees = 20,
                        n.mc = 3, n.try.point = 2, lambda = 100)
  set.seed(6)
  p <- suppressWarnings(predict(fit, d[1:5, ], error.model = em[1:5], n.mc = 40,
                                type = "logistic"))
  set.seed(6)
  rows <- tork::draw.covariates(em[1:5], x = d[1:5, ], n.draws = 40)
  f <- tork:::ensemble.predict(fit, rows)
  expect_equal(p, as.vector(tapply(1 / (exp(-f) + 1), rows$obs, mean)))
  set.seed(6)
  resp <- predict(fit, d[1:5, ], error.model = em[1:5], n.mc = 40)
  expect_equal(resp, pmin(pmax(as.vector(tapply(f, rows$obs, mean)), 1e-4), 1 - 1e-4))
})

test_that("bad prediction inputs are rejected", {
  s <- me_fit()
  plain <- step_fit()$fit
  nd <- s$d[1:4, ]
  one <- tork::error.model(mean = cbind(e1 = 1:4), cov = 1)
  other <- tork::error.model(mean = cbind(e1 = 1:4, zz = 1:4), cov = diag(2))
  model_expect_errors(list(
    "newdata missing, error model" = list(quote(predict(s$fit, error.model = s$em)),
                                          "'newdata' is missing"),
    "newdata type" = list(quote(predict(s$fit, 1:4)), "'newdata' must be a data frame"),
    "covariate absent" = list(quote(predict(s$fit, nd[c("u", "e1", "e2")])),
                              "lacks the model's covariate(s) 'v'"),
    "unnamed width" = list(quote(predict(s$fit, matrix(0, 2, 3))),
                           "must have the model's 4 covariates"),
    "factor covariate" = list(quote(predict(plain, data.frame(a = factor("x"), b = 1))),
                              "column 'a' is a factor"),
    "n.trees too many" = list(quote(predict(s$fit, nd, n.trees = 26)),
                              "'n.trees' must be whole numbers between 1 and 25 (the model's tree count)"),
    "n.trees zero" = list(quote(predict(s$fit, nd, n.trees = c(5, 0))), "between 1 and 25"),
    "n.trees NA" = list(quote(predict(s$fit, nd, n.trees = NA)), "between 1 and 25"),
    "type" = list(quote(predict(s$fit, nd, type = "class")), "'type' must be one of"),
    "error model rows" = list(quote(predict(s$fit, nd, error.model = s$em)),
                              "describes 150 observations but 'newdata' has 4 rows"),
    "error model size" = list(quote(predict(s$fit, nd, error.model = one)),
                              "describes 1 covariate but the model has 2"),
    "error model names" = list(quote(predict(s$fit, nd, error.model = other)),
                               "must be the model's error-prone covariates (e1, e2)"),
    "no error-prone" = list(quote(predict(plain, data.frame(a = 1:4, b = 1), error.model = one)),
                            "the model has no error-prone covariates"),
    "n.mc" = list(quote(predict(s$fit, nd, error.model = s$em[1:4], n.mc = 0)), "'n.mc'")
  ))
})

test_that("a damaged tree table is refused before any native walk", {
  s <- step_fit()
  split.row <- which(s$fit$node.int[, "split.var"] >= 0L)[1L]
  damage <- list(
    "child row pointing back" = function(m) { m$node.int[split.row, "left.row"] <- split.row - 1L; m },
    "child row past the table" = function(m) { m$node.int[split.row, "right.row"] <- 10000L; m },
    "split on a missing covariate" = function(m) { m$node.int[split.row, "split.var"] <- 7L; m },
    "negative split marker" = function(m) { m$node.int[split.row, "split.var"] <- -3L; m },
    "tree ranges out of order" = function(m) { m$tree.end[2] <- m$tree.end[2] + 1L; m },
    "table as doubles" = function(m) { m$node.int[] <- as.double(m$node.int); m },
    "rows missing" = function(m) { m$node.real <- m$node.real[-1L, ]; m }
  )
  for (what in names(damage)) {
    m <- damage[[what]](s$fit)
    expect_error(predict(m, s$x), "damaged tree table", info = what)
    expect_error(tork::partial.dependence(m, "a"), "damaged tree table", info = what)
  }
  expect_silent(predict(s$fit, s$x))
})
