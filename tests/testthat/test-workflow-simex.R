# The tree count by added error: the pseudo-problems it builds, the
# extrapolation, a sane choice on a small case with a clear optimum, and bad
# arguments.

test_that("the log count is extrapolated to the real problem's level", {
  ext <- tork:::extrapolate.count
  cases <- list(
    # nested: truth levels 0 and 1, the real one at -1: b1^2 / b2
    list(best = c(100, 50), lev = c(0, 1), target = -1, how = "linear", want = 200),
    list(best = c(80, 80), lev = c(0, 1), target = -1, how = "linear", want = 80),
    # matched: levels 1 and 2, the real one between them
    list(best = c(100, 400), lev = c(1, 2), target = 1.5, how = "linear", want = 200),
    # a quadratic through three points is recovered exactly
    list(best = exp(c(0, 1, 4)), lev = c(0, 1, 2), target = -1, how = "quadratic",
         want = exp(1)))
  for (cs in cases)
    expect_equal(ext(cs$best, cs$lev, cs$target, cs$how), cs$want, info = cs$how)
})

test_that("the pseudo-problems add error of the known size, nested or matched", {
  set.seed(12)
  n <- 1500
  x <- cbind(a = rnorm(n), b = runif(n))
  y <- x[, "a"] + rnorm(n)
  Se <- matrix(0.25, 1, 1)
  em <- tork::classical.error.model(x[, "a", drop = FALSE], error.cov = Se, n.comp = 1)
  for (scheme in c("nested", "matched")) {
    dir <- tempfile()
    dir.create(dir)
    # a task may run in another process: it leaves what it saw in a file
    build <- function(x, error.cov) {
      saveRDS(list(a = x[, "a"], cov = error.cov), tempfile(tmpdir = dir, fileext = ".rds"))
      tork::classical.error.model(x[, "a", drop = FALSE], error.cov = error.cov, n.comp = 1)
    }
    s <- tork::tork.simex(x, y, error.model = em, n.trees = 3, n.mc = 1, n.try.point = 1,
                          scheme = scheme, build.error.model = build, refit = FALSE)
    seen <- lapply(list.files(dir, full.names = TRUE), readRDS)
    covs <- sort(vapply(seen, function(z) z$cov[1, 1], 0))
    added <- sort(vapply(seen, function(z) var(z$a - x[, "a"]), 0))
    if (scheme == "nested") {
      expect_equal(covs, c(0.25, 0.25))
      # W + U1, then W + U1 + U2
      expect_equal(added, c(0.25, 0.5), tolerance = 0.1)
      expect_equal(s$target, -1)
    } else {
      expect_equal(covs, c(0.25, 0.5))
      expect_equal(added, c(0.25, 0.5), tolerance = 0.1)
      # one covariate: the level is 1 / reliability of the real problem
      expect_equal(s$target, var(x[, "a"]) / (var(x[, "a"]) - 0.25))
    }
    unlink(dir, recursive = TRUE)
  }
})

test_that("with an error variance per group each row gets its group's added error", {
  set.seed(13)
  n <- 1200
  g <- rep(c("p", "q"), length.out = n)
  x <- cbind(a = rnorm(n), b = runif(n))
  w <- x
  w[, "a"] <- x[, "a"] + rnorm(n, sd = ifelse(g == "p", 0.3, 0.6))
  y <- x[, "a"] + rnorm(n)
  Se <- list(p = 0.09, q = 0.36)
  em <- tork::classical.error.model(w[, "a", drop = FALSE], error.cov = Se, group = g, n.comp = 1)
  expect_identical(em$mixture$group, factor(g))
  for (scheme in c("nested", "matched")) {
    dir <- tempfile()
    dir.create(dir)
    build <- function(x, error.cov) {
      saveRDS(list(a = x[, "a"], cov = error.cov), tempfile(tmpdir = dir, fileext = ".rds"))
      tork::classical.error.model(x[, "a", drop = FALSE], error.cov = error.cov, group = g,
                                  n.comp = 1)
    }
    s <- tork::tork.simex(w, y, error.model = em, n.trees = 3, n.mc = 1, n.try.point = 1,
                          scheme = scheme, build.error.model = build, refit = FALSE)
    seen <- lapply(list.files(dir, full.names = TRUE), readRDS)
    # the first level's added error, by group, and the covariances given
    first <- seen[[which.min(vapply(seen, function(z) var(z$a - w[, "a"]), 0))]]
    by.group <- tapply(first$a - w[, "a"], g, var)
    expect_equal(as.vector(by.group), c(0.09, 0.36), tolerance = 0.15)
    expect_equal(lapply(first$cov, drop), list(p = 0.09, q = 0.36), tolerance = 1e-12)
    if (scheme == "matched")
      expect_equal(s$target, var(w[, "a"]) / (var(w[, "a"]) - mean(c(0.09, 0.36))))
    unlink(dir, recursive = TRUE)
  }
  # the default builder keeps the groups; a fit subset by a formula keeps its rows' groups
  fit <- tork::tork.simex(w, y, error.model = em, n.trees = 3, n.mc = 1, n.try.point = 1)
  expect_s3_class(fit, "tork")
  d <- data.frame(w, y = y)
  sub <- tork::tork.simex(y ~ a + b, data = d, error.model = em, subset = b < 0.7, n.trees = 3,
                          n.mc = 1, n.try.point = 1, refit = FALSE)
  expect_s3_class(sub, "tork.simex")
  # a covariance per group needs the rows' groups
  plain <- tork::classical.error.model(w[, "a", drop = FALSE], error.cov = 0.2, n.comp = 1)
  workflow_expect_errors(list(
    "no groups" = list(quote(tork::tork.simex(w, y, error.model = plain, error.cov = Se,
                                              n.trees = 3)),
                       "'error.cov' is one covariance per group, but the error model does not record")))
})

test_that("on a small case the count is the levels' minima extrapolated, reproduced by set.seed", {
  set.seed(2)
  n <- 300
  x1 <- runif(n); x2 <- runif(n)
  y <- sin(2 * pi * x1) + x2 + rnorm(n, sd = 0.3)
  w <- cbind(w1 = x1 + rnorm(n, sd = 0.12), x2 = x2)
  em <- tork::classical.error.model(w[, "w1", drop = FALSE], error.cov = 0.12^2)
  run <- function() {
    set.seed(3)
    tork::tork.simex(w, y, error.model = em, n.trees = 60, n.mc = 3, n.try.point = 3,
                     lambda = 0.1 * n, n.rep = 2)
  }
  fit <- run()
  s <- fit$simex
  expect_s3_class(s, "tork.simex")
  expect_equal(dim(s$loss), c(60, 2))
  expect_true(all(is.finite(s$loss)))
  expect_equal(s$level.n.trees, apply(s$loss, 2, which.min))
  expect_equal(s$raw.n.trees, s$level.n.trees[1]^2 / s$level.n.trees[2])
  expect_equal(s$best.n.trees, as.integer(min(max(round(s$raw.n.trees), 1), 60)))
  expect_equal(fit$best.n.trees, s$best.n.trees)
  expect_equal(fit$n.obs, n)
  # predict uses the chosen count by default
  expect_identical(predict(fit, w[1:5, ]), predict(fit, w[1:5, ], n.trees = s$best.n.trees))
  again <- run()
  expect_identical(again$simex, s)
  expect_identical(again$node.real, fit$node.real)
})

test_that("bad arguments of tork.simex are refused before anything is drawn", {
  d <- workflow_data(n = 30)
  plain <- tork::error.model(mean = as.matrix(d$x[c("e1", "e2")]), cov = diag(2))
  workflow_expect_errors(list(
    no.model = list(quote(tork::tork.simex(d$x, d$y)), "'error.model' is missing"),
    no.cov = list(quote(tork::tork.simex(d$x, d$y, error.model = plain)),
                  "'error.cov' is missing"),
    bad.cov = list(quote(tork::tork.simex(d$x, d$y, error.model = d$em, error.cov = 1)),
                   "'error.cov' as a vector must hold one variance per covariate"),
    big.cov = list(quote(tork::tork.simex(d$x, d$y, error.model = d$em, scheme = "matched",
                                          error.cov = c(100, 100))),
                   "'error.cov' is as large as the observed spread"),
    levels = list(quote(tork::tork.simex(d$x, d$y, error.model = d$em, n.levels = 1)),
                  "'n.levels' must be a single whole number between 2 and 1000"),
    quad = list(quote(tork::tork.simex(d$x, d$y, error.model = d$em,
                                       extrapolation = "quadratic")),
                "'extrapolation' \"quadratic\" needs 'n.levels' of at least 3"),
    holdout = list(quote(tork::tork.simex(d$x, d$y, error.model = d$em, holdout = 1)),
                   "'holdout' must be a single number in (0, 1)"),
    scheme = list(quote(tork::tork.simex(d$x, d$y, error.model = d$em, scheme = "x")),
                  "'scheme' must be one of"),
    approach = list(quote(tork::tork.simex(d$x, d$y, error.model = d$em,
                                           approach = "calibration")),
                    "'approach' must not be given to tork.simex"),
    builder = list(quote(tork::tork.simex(d$x, d$y, error.model = d$em,
                                          build.error.model = 3)),
                   "'build.error.model' must be a function"),
    setting = list(quote(tork::tork.simex(d$x, d$y, error.model = d$em, depth = 3)),
                   "unknown setting(s) in ...: 'depth'")
  ))
})

test_that("the pseudo-problems' error models follow the real model's recipe", {
  # A by-level model (a 0/1 exact covariate with two strata), an npmle one
  # and a plain mixture conditioned on a continuous exact covariate; each
  # rebuilt on the observed values must come out of the same recipe, and
  # each goes through tork.simex.
  set.seed(21)
  n <- 500
  v <- rbinom(n, 1, 0.5); u <- runif(n)
  x1 <- ifelse(v == 1, 1, -1) + rnorm(n, sd = 0.5)
  d <- data.frame(w1 = x1 + rnorm(n, sd = 0.4), v = v, u = u)
  y <- sin(2 * x1) + u + rnorm(n, sd = 0.2)
  models <- list(
    levels = tork::classical.error.model(d["w1"], 0.16, n.comp = 1:2, exact = d["v"]),
    npmle = tork::classical.error.model(d["w1"], 0.16, prior = "npmle"),
    joint = tork::classical.error.model(d["w1"], 0.16, n.comp = 2, exact = d["u"]))
  expect_false(is.null(models$levels$mixture$strata))
  for (name in names(models)) {
    em <- models[[name]]
    build <- tork:::simex.builder(em, d, "w1", n)
    again <- build(d, 0.16)$mixture
    mix <- em$mixture
    expect_identical(again$prior, mix$prior, info = name)
    expect_identical(again$exact, mix$exact, info = name)
    expect_identical(again$discrete, mix$discrete, info = name)
    expect_identical(again$levels, mix$levels, info = name)
    # the same data and recipe: the same mixture
    expect_equal(again$pro, mix$pro, info = name)
    set.seed(22)
    s <- tork::tork.simex(d, y, error.model = em, n.trees = 15, n.mc = 2, n.try.point = 2,
                          refit = FALSE, n.threads = 1)
    expect_true(all(is.finite(s$loss)), info = name)
  }
  # the exact covariates are read from x: absent or coded as a factor there,
  # the recipe cannot be followed
  workflow_expect_errors(list(
    absent = list(quote(tork::tork.simex(d[c("w1", "u")], y, error.model = models$levels)),
                  "the error model conditions on 'v', not a covariate of 'x'"),
    factor = list(quote(tork::tork.simex(transform(d, v = factor(v)), y,
                                         error.model = models$levels)),
                  "which 'x' holds as a factor")
  ))
})

test_that("rows without an observed error-prone value are fitted but never held out", {
  # Their pseudo-truth is unknown: held out, they would make every loss NA.
  set.seed(23)
  n <- 300
  x1 <- rnorm(n)
  d <- data.frame(w1 = x1 + rnorm(n, sd = 0.4), u = runif(n))
  y <- sin(2 * x1) + d$u + rnorm(n, sd = 0.2)
  d$w1[1:100] <- NA
  em <- tork::classical.error.model(d["w1"], 0.16, n.comp = 1)
  s <- tork::tork.simex(d, y, error.model = em, n.trees = 10, n.mc = 2, n.try.point = 2,
                        holdout = 0.6, scheme = "matched", refit = FALSE, n.threads = 1)
  expect_true(all(is.finite(s$loss)))
  expect_equal(s$target, var(d$w1, na.rm = TRUE) / (var(d$w1, na.rm = TRUE) - 0.16))
  expect_error(tork::tork.simex(d, y, error.model = em, holdout = 0.002, n.trees = 5),
               "(200 with every error-prone value observed", fixed = TRUE)
  expect_error(tork::tork.simex(transform(d, w1 = NA_real_), y, error.model = em, n.trees = 5),
               "'x' has 0 row(s) with every error-prone covariate ('w1') observed", fixed = TRUE)
})
