# Calls of the user functions: every rejected call fails before the first
# random number, sizes are checked in doubles up front, extreme values end
# in a clear error instead of a silent not-a-number model, messages say
# what the rejected value was, and errors inside native code name the
# user's call.

test_that("rejected calls leave the generator exactly as it was", {
  s <- hard_fit()
  x <- s$d[c("u", "e1", "v", "e2")]
  y <- s$d$y
  em <- s$em
  cem <- tork::classical.error.model(x["e1"], error.cov = 0.05, n.comp = 1)
  n <- nrow(x)
  hard_expect_errors_no_draw(list(
    "training weights drawn away" = list(
      quote(tork::tork.fit(x, y, weights = c(1, rep(0, n - 1)), validation.fraction = 0.9)),
      "'weights' of the training observations must have a positive sum"),
    "held-out weights all zero" = list(
      quote(tork::tork.fit(x, y, weights = c(rep(1, n - 1), 0) * (seq_len(n) < 2),
                           validation.fraction = 0.9)),
      "'weights' of the"),
    "fit n.mc" = list(quote(tork::tork.fit(x, y, error.model = em, n.mc = 1e9)),
                      "'n.mc' = 1000000000 makes more draws"),
    "fit n.mc.valid" = list(quote(tork::tork.fit(x, y, error.model = em, n.mc.valid = 1e9,
                                                 validation.fraction = 0.5)),
                            "'n.mc.valid' = 1000000000"),
    "fit n.mc.valid, error-model fit" = list(
      quote(tork::tork.fit(x, y, error.model = em, n.mc.valid = 1e9, validation.fraction = 0.5,
                           approach = "error.model")), "'n.mc.valid' = 1000000000"),
    "predict n.mc" = list(quote(predict(s$fit, x, error.model = em, n.mc = 1e9)),
                          "'n.mc' = 1000000000 makes more completed rows"),
    "draw n.draws" = list(quote(tork::draw.covariates(em, n.draws = 1e9)),
                          "'n.draws' = 1000000000 makes more values"),
    "weights overflow the default penalty" = list(
      quote(tork::tork.fit(x, y, weights = rep(1e307, n))), "'weights' are too large"),
    "response squares overflow" = list(quote(tork::tork.fit(x, y * 1e200)),
                                       "'y' is too large"),
    "lambda infinite" = list(quote(tork::tork.fit(x, y, lambda = Inf)),
                             "'lambda' must be a single positive finite number (got Inf)"),
    "n.threads" = list(quote(tork::tork.fit(x, y, error.model = em, n.threads = 0)),
                       "'n.threads' must be a single whole number at least 1 (got 0)"),
    "predict n.threads" = list(quote(predict(s$fit, x, error.model = em, n.threads = NA)),
                               "'n.threads' must be a single whole number"),
    "draw n.threads" = list(quote(tork::draw.covariates(em, n.threads = "2")),
                            "'n.threads' must be a single whole number"),
    "pd n.threads" = list(quote(tork::partial.dependence(s$fit, "u", n.threads = 1.5)),
                          "'n.threads' must be a single whole number"),
    "cv n.mc.valid" = list(quote(tork::tork.cv(x, y, error.model = em, n.mc.valid = 1e9)),
                           "'n.mc.valid' = 1000000000 makes more completed rows"),
    "simex levels" = list(quote(tork::tork.simex(x, y, error.model = cem, n.levels = 1e9)),
                          "'n.levels' must be a single whole number between 2 and 1000"),
    "calibrated start, shared setting" = list(
      quote(tork::tork.calibrated(x, y, error.model = em, n.trees = 3, max.depth = 1,
                                  validation.fraction = 0.2)),
      "the calibration start (its 'start.n.trees' and 'start.lambda'): 'max.depth'"),
    "cv, shared setting" = list(quote(tork::tork.cv(x, y, n.trees = 3, max.depth = 1)),
                                "'max.depth' must be a single whole number"),
    "simex, shared setting" = list(quote(tork::tork.simex(x, y, error.model = cem, n.trees = 3,
                                                          max.depth = 1)),
                                   "'max.depth' must be a single whole number"),
    "replicates with id" = list(quote(tork::replicate.error.cov(list(x, x), id = 1:n)),
                                "'w' must be one matrix or data frame of measurements when 'id'")
  ))
})

test_that("a fit that leaves the double range ends with an error that says why", {
  set.seed(42)
  x <- data.frame(a = runif(40), b = runif(40))
  y <- rbinom(40, 1, 0.5)
  cases <- list(
    "tiny weights" = quote(tork::tork.fit(x, y, distribution = "bernoulli", n.trees = 5,
                                          weights = rep(1e-160, 40))),
    "huge lambda" = quote(tork::tork.fit(x, y, n.trees = 5, lambda = .Machine$double.xmax))
  )
  for (name in names(cases)) {
    res <- tryCatch(eval(cases[[name]]), error = function(e) e)
    if (inherits(res, "error")) {
      expect_match(conditionMessage(res), "non-finite.*too extreme", info = name)
    } else {
      # where the arithmetic stays finite the model must be too
      expect_true(all(is.finite(res$fitted)) && all(is.finite(res$node.real[, "value"])),
                  info = name)
    }
  }
})

test_that("relative importance leaves out gains that are not finite, with a warning", {
  s <- hard_fit()
  m <- s$fit
  rows <- which(m$node.int[, "split.var"] >= 0L)
  m$node.real[rows[1], "gain"] <- NaN
  expect_warning(imp <- tork::relative.importance(m), "1 split has a gain")
  expect_true(all(is.finite(imp)))
  expect_equal(sum(imp), 100)
  m$node.real[rows, "gain"] <- .Machine$double.xmax
  imp <- tork::relative.importance(m)
  expect_equal(sum(imp), 100)
})

test_that("messages say the type of a rejected value", {
  s <- hard_fit()
  x <- s$d[c("u", "v")]
  y <- s$d$y
  model_expect_errors(list(
    "string" = list(quote(tork::tork.fit(x, y, n.trees = "8")),
                    "'n.trees' must be a single whole number at least 1 (got a character string \"8\")"),
    "symbol" = list(quote(tork::tork.fit(x, y, n.trees = quote(k))), "(got the symbol `k`)"),
    "symbol, calibrated start" = list(quote(tork::tork.fit(s$d[c("u", "e1", "v", "e2")], y,
                                                           error.model = s$em,
                                                           min.split.size = quote(k))),
                                      "(got the symbol `k`)"),
    "symbol, calibration" = list(quote(tork::tork.fit(s$d[c("u", "e1", "v", "e2")], y,
                                                      error.model = s$em, approach = "calibration",
                                                      min.split.size = quote(k))),
                                 "(got the symbol `k`)"),
    "call" = list(quote(tork::tork.fit(x, y, max.depth = quote(f(1)))), "(got a call `f(1)`)"),
    "function" = list(quote(tork::tork.fit(x, y, n.mc = mean)), "(got a function)"),
    "logical" = list(quote(tork::tork.fit(x, y, n.try.point = TRUE)), "(got TRUE)"),
    "vector" = list(quote(tork::tork.fit(x, y, max.tries = 1:3)),
                    "(got an integer vector of length 3)"),
    "factor" = list(quote(tork::tork.fit(x, y, min.child.size = factor(3))), "(got a factor)"),
    "list" = list(quote(tork::tork.fit(x, y, lambda = list(1))), "(got a list of length 1)"),
    "keep.fitted" = list(quote(tork::tork.fit(x, y, n.trees = 5, keep.fitted = "2")),
                         "(got a character string \"2\")"),
    "predict n.trees" = list(quote(predict(s$fit, s$d, n.trees = "3")),
                             "got a character string \"3\""),
    "model" = list(quote(tork::partial.dependence(quote(fit), "u")), "(got the symbol `fit`)"),
    "grid" = list(quote(tork::partial.dependence(s$fit, "u", grid = data.frame(u = "a"))),
                  "'grid' column 'u' must be numeric with no NA (got a character string")
  ))
})

test_that("partial dependence takes infinite grid values, beyond every split", {
  s <- hard_fit()
  far <- tork::partial.dependence(s$fit, "u", grid = data.frame(u = c(-Inf, -1e300, Inf, 1e300)))
  expect_identical(far$yhat[1], far$yhat[2])
  expect_identical(far$yhat[3], far$yhat[4])
})

test_that("draw.covariates copies the other columns whatever names x has", {
  em <- tork::error.model(mean = cbind(x1 = c(0, 10)), cov = 0.01)
  d <- data.frame(x1 = c(5, 5), x2 = c(1, 2))
  set.seed(5)
  only <- tork::draw.covariates(em, x = d["x1"], n.draws = 2)
  set.seed(5)
  alone <- tork::draw.covariates(em, n.draws = 2)
  expect_identical(only, alone)
  set.seed(5)
  both <- tork::draw.covariates(em, x = d, n.draws = 2)
  expect_identical(both$x1, alone$x1)
  expect_equal(both$x2, c(1, 1, 2, 2))
  # unnamed columns are all copied; a made-up name that would hide the drawn
  # covariate is refused
  un <- tork::error.model(mean = cbind(a = c(0, 10)), cov = 0.01)
  set.seed(5)
  copied <- tork::draw.covariates(un, x = unname(as.matrix(d)), n.draws = 2)
  expect_named(copied, c("obs", "draw", "a", "x1", "x2"))
  expect_equal(copied$x1, c(5, 5, 5, 5))
  expect_error(tork::draw.covariates(em, x = unname(as.matrix(d))), "'x' has no column names")
  expect_error(tork::draw.covariates(em, x = data.frame(a = 1:2, a = 1:2, check.names = FALSE)),
               "distinct, non-empty column names")
})

test_that("the thread count: an option, the cores, at most 2 under check limits", {
  withr_option <- function(value, code) {
    old <- options(tork.threads = value)
    on.exit(options(old))
    code
  }
  expect_identical(withr_option(3, tork:::check.threads(getOption("tork.threads"))), 3L)
  old <- Sys.getenv("_R_CHECK_LIMIT_CORES_", unset = NA)
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")
  on.exit(if (is.na(old)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_") else
            Sys.setenv("_R_CHECK_LIMIT_CORES_" = old))
  expect_lte(tork:::check.threads(NULL), 2L)
  expect_gte(tork:::check.threads(NULL), 1L)
})

test_that("results do not depend on the thread count", {
  s <- hard_fit()
  x <- s$d[c("u", "e1", "v", "e2")]
  run <- function(k) {
    set.seed(43)
    fit <- tork::tork.fit(x, s$d$y, error.model = s$em, n.trees = 8, n.mc = 3,
                          n.try.point = 2, lambda = 100, validation.fraction = 0.2,
                          n.threads = k)
    list(fit = fit[names(fit) != "call"],
         mc = predict(fit, x, error.model = s$em, n.mc = 4, n.trees = c(3, 8), n.threads = k),
         pd = tork::partial.dependence(fit, c("u", "e1"), grid.size = 4, n.threads = k),
         draws = tork::draw.covariates(s$em, x, n.draws = 3, n.threads = k))
  }
  one <- run(1)
  expect_identical(run(3), one)
})

test_that("an interrupted fit stops with an interrupt and leaves the package usable", {
  skip_on_cran()
  skip_if_not_installed("callr")
  res <- interrupted_child(function() {
    set.seed(1)
    x <- matrix(runif(4000), 2000)
    y <- x[, 1] + rnorm(2000)
    res <- tryCatch(tork::tork.fit(x, y, n.trees = 100000, n.try.point = 50, lambda = 1e4),
                    error = function(e) e, interrupt = function(e) e)
    list(class = class(res)[1L], call = deparse(conditionCall(res))[1L],
         message = conditionMessage(res),
         usable = identical(tork::tork.fit(x[1:20, ], y[1:20], n.trees = 2)$n.trees, 2L))
  })
  # inside R code or the native loop alike, an interrupt stays one
  expect_identical(res$class, "interrupt")
  expect_true(res$usable)
})
