# Progress is reported through progressr by blocks of rows, grid points and
# cross-validation tasks; reporting it, and the blocks themselves, must not
# change a single bit of the results or of the generator state.

skip_if_not_installed("progressr")

# A model with one error-prone covariate and a prediction set large enough
# to be split into several blocks.
progress_case <- function() {
  set.seed(21)
  n <- 200
  d <- data.frame(a = rnorm(n), b = runif(n))
  y <- sin(2 * d$a) + d$b + rnorm(n, sd = 0.2)
  em <- tork::error.model(mean = as.matrix(d["a"]), cov = 0.1)
  fit <- tork::tork.fit(d, y, error.model = em, n.trees = 200, n.mc = 2, n.try.point = 2,
                        max.depth = 4, lambda = 500)
  m <- 2000
  new <- data.frame(a = rnorm(m), b = runif(m))
  list(fit = fit, new = new, em.new = tork::error.model(mean = as.matrix(new["a"]), cov = 0.1))
}

# Runs expr from seed 7 and returns its value, the generator state after it
# and the number of progress steps signalled.
progress_run <- function(expr, report) {
  steps <- 0L
  # progressr reports only in interactive sessions unless told otherwise.
  op <- options(progressr.enable = TRUE)
  on.exit(options(op))
  set.seed(7)
  value <- if (report) {
    progressr::with_progress(withCallingHandlers(expr, progression = function(c)
      if (identical(c$type, "update")) steps <<- steps + 1L),
      handlers = progressr::handler_void())
  } else expr
  list(value = value, seed = .Random.seed, steps = steps)
}

test_that("blocked prediction and partial dependence equal one native call, with or without a handler", {
  pc <- progress_case()
  fit <- pc$fit; new <- pc$new; em <- pc$em.new
  big <- new[rep(seq_len(nrow(new)), 25), ]   # plain walks are cheap: many rows
  x <- tork:::model.covariates(fit, big)
  xe <- tork:::model.covariates(fit, new[c("b")], fill.error.prone = TRUE)
  emm <- tork:::model.error.model(fit, em)
  cases <- list(
    plain = list(quote(predict(fit, big, n.trees = c(50, 200), n.threads = 2)),
                 function() tork:::native.predict(fit, x, c(50L, 200L), 2L)),
    mc = list(quote(predict(fit, new["b"], error.model = em, n.mc = 20,
                            n.trees = c(200, 50), n.threads = 2)),
              function() tork:::native.predict.mc(fit, xe, emm, 20L, c(50L, 200L), code = 1L,
                                                  n.threads = 2L)[, 2:1]),
    pd = list(quote(partial.dependence(fit, c("a", "b"), grid.size = 100, n.threads = 2)$yhat),
              NULL))
  for (name in names(cases)) {
    quiet <- progress_run(eval(cases[[name]][[1]]), report = FALSE)
    shown <- progress_run(eval(cases[[name]][[1]]), report = TRUE)
    expect_gt(shown$steps, 1L, label = name)
    expect_identical(shown$value, quiet$value, info = name)
    expect_identical(shown$seed, quiet$seed, info = name)
    if (!is.null(cases[[name]][[2]])) {
      set.seed(7)
      one <- unname(cases[[name]][[2]]())
      expect_identical(unname(quiet$value), one, info = name)
      expect_identical(.Random.seed, quiet$seed, info = name)
    }
  }
})

test_that("blocked logistic Monte Carlo prediction keeps each tree count's draws in order", {
  set.seed(22)
  n <- 150
  d <- data.frame(a = rnorm(n), b = runif(n))
  y <- as.numeric(d$a + rnorm(n, sd = 0.5) > 0)
  em <- tork::error.model(mean = as.matrix(d["a"]), cov = 0.1)
  fit <- tork::tork.fit(d, y, error.model = em, distribution = "bernoulli", n.trees = 100,
                        n.mc = 2, n.try.point = 2, lambda = 300)
  m <- 5000
  new <- data.frame(b = runif(m))
  emn <- tork::error.model(mean = matrix(rnorm(m), m, dimnames = list(NULL, "a")), cov = 0.1)
  xe <- tork:::model.covariates(fit, new, fill.error.prone = TRUE)
  quiet <- progress_run(tork:::ensemble.predict(fit, new, c(40, 100), emn, 40, 2,
                                                logistic = TRUE), report = FALSE)
  shown <- progress_run(tork:::ensemble.predict(fit, new, c(40, 100), emn, 40, 2,
                                                logistic = TRUE), report = TRUE)
  expect_gt(shown$steps, 2L)
  expect_identical(shown[c("value", "seed")], quiet[c("value", "seed")])
  set.seed(7)
  one <- vapply(c(40L, 100L), function(t)
    drop(tork:::native.predict.mc(fit, xe, emn, 40L, t, code = 3L, n.threads = 2L)), numeric(m))
  expect_identical(unname(quiet$value), one)
  expect_identical(.Random.seed, quiet$seed)
})

test_that("cross-validation reports every fold, from future workers too, with the same result", {
  wd <- workflow_data()
  cv <- quote(tork::tork.cv(wd$x, wd$y, error.model = wd$em, n.folds = 3, n.trees = 15,
                            n.mc = 2, n.try.point = 2, lambda = 200, n.mc.valid = 3,
                            refit = FALSE))
  quiet <- progress_run(eval(cv), report = FALSE)
  shown <- progress_run(eval(cv), report = TRUE)
  expect_identical(shown$steps, 3L)
  expect_identical(shown[c("value", "seed")], quiet[c("value", "seed")])
  skip_if_not_installed("future.apply")
  skip_on_cran()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  workers <- progress_run(eval(cv), report = TRUE)
  expect_identical(workers$steps, 3L)
  expect_identical(workers[c("value", "seed")], quiet[c("value", "seed")])
})

test_that("a fit reports its blocks of trees and gives the model of one call", {
  d <- chunk_data()
  cases <- list(
    gaussian = quote(tork::tork.fit(d$x, d$y, error.model = d$em, n.trees = 40, n.mc = 2,
                                    n.try.point = 2, lambda = 60, validation.fraction = 0.2,
                                    keep.fitted = c(7, 40), n.threads = 2)),
    bernoulli = quote(tork::tork.fit(d$x, as.numeric(d$y > 1), distribution = "bernoulli",
                                     n.trees = 30, n.try.point = 2, lambda = 60,
                                     fresh.draws = FALSE)),
    early.stop = quote(tork::tork.fit(d$x, d$y, error.model = d$em, n.trees = 300, n.mc = 2,
                                      n.try.point = 2, lambda = 5, validation.fraction = 0.2,
                                      early.stop = 24)))
  for (name in names(cases)) {
    quiet <- progress_run(eval(cases[[name]]), report = FALSE)
    shown <- progress_run(eval(cases[[name]]), report = TRUE)
    expect_gt(shown$steps, 5L, label = name)
    expect_identical(shown[c("value", "seed")], quiet[c("value", "seed")], info = name)
  }
  # inside a cross-validation task the fits stay quiet: one step per task
  cv <- progress_run(tork::tork.cv(d$x, d$y, error.model = d$em, n.folds = 2, n.trees = 40,
                                   n.mc = 2, n.try.point = 2, refit = FALSE), report = TRUE)
  expect_identical(cv$steps, 2L)
})

test_that("the deconvolution EM reports a step per candidate and the same fit with a handler", {
  set.seed(3)
  n <- 50000
  w <- cbind(a = c(rnorm(n / 2, -1), rnorm(n / 2, 1)) + rnorm(n, sd = 0.5),
             b = rnorm(n) + rnorm(n, sd = 0.5))
  quiet <- progress_run(tork::classical.error.model(w, c(0.25, 0.25), n.comp = 1:3), FALSE)
  shown <- progress_run(tork::classical.error.model(w, c(0.25, 0.25), n.comp = 1:3), TRUE)
  expect_identical(shown$value, quiet$value)
  expect_identical(shown$seed, quiet$seed)
  expect_equal(shown$steps, 3L)
})
