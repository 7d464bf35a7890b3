# Bootstrap: streams on every future backend, the error model rebuilt on each
# resample, clusters and strata, a band that must cover a known curve, the
# intervals, interruption and bad arguments.

# The small fixtures' own recipe (one component: two collapse on resamples
# of 60 or 80 rows, which repeat rows).
boot_recipe <- function(data) tork::classical.error.model(data[c("e2", "e1")],
                                                          error.cov = c(0.09, 0.09),
                                                          n.comp = 1)

test_that("tork.boot is reproduced by set.seed, on sequential and multisession backends", {
  skip_if_not_installed("future.apply")
  skip_on_cran()
  d <- workflow_data(n = 80)
  dat <- cbind(y = d$y, d$x)
  set.seed(5)
  fit <- tork::tork(y ~ ., data = dat, error.model = d$em, n.trees = 12, n.mc = 2,
                    n.try.point = 3, lambda = 80, validation.fraction = 0.25)
  run <- function() {
    set.seed(31)
    b <- tork::tork.boot(fit, B = 3, error.model = boot_recipe)
    list(b = b[names(b) != "call"], after = .Random.seed, kind = RNGkind())
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  a <- run()
  future::plan(future::multisession, workers = 2)
  b <- run()
  future::plan(future::sequential)
  expect_identical(b, a)
  expect_equal(a$kind[1], "Mersenne-Twister")
  bt <- a$b
  expect_length(bt$refits, 3)
  expect_equal(bt$error.model, "refit")
  # resamples of the original's size
  expect_identical(lengths(bt$index), rep(80L, 3))
  # each refit at its own chosen count, on the resample's distinct rows
  for (r in bt$refits) {
    expect_identical(r$var.names, fit$var.names)   # the formula's dot as in the fit
    expect_equal(r$best.n.trees, r$n.trees)
    expect_null(r$fitted)
  }
  expect_equal(vapply(bt$refits, function(r) r$n.obs + length(r$valid.index), 0),
               vapply(bt$index, function(i) length(unique(i)), 0))
  expect_false(identical(bt$index[[1]], bt$index[[2]]))
})

test_that("clusters are resampled whole, within their strata", {
  set.seed(2)
  n <- 60
  x <- matrix(runif(2 * n), n, dimnames = list(NULL, c("a", "b")))
  fit <- tork::tork.fit(x, x[, "a"] + rnorm(n, sd = 0.1), n.trees = 5, n.try.point = 2)
  cl <- rep(1:20, each = 3)
  st <- rep(1:2, c(15, 45))
  bt <- tork::tork.boot(fit, B = 4, cluster = cl, strata = st)
  for (i in bt$index) {
    expect_true(all(table(cl[i]) %% 3 == 0))     # whole clusters
    expect_equal(as.vector(table(st[i])), c(15, 45))
  }
  expect_equal(bt$error.model, "none")
})

test_that("a bootstrap reports one progress step per refit and gives the same result", {
  skip_if_not_installed("progressr")
  set.seed(6)
  x <- matrix(runif(100), 50, dimnames = list(NULL, c("a", "b")))
  fit <- tork::tork.fit(x, x[, "a"] + rnorm(50, sd = 0.1), n.trees = 30, n.try.point = 2,
                        validation.fraction = 0.2)
  run <- function(report) {
    steps <- 0L
    op <- options(progressr.enable = TRUE)
    on.exit(options(op))
    set.seed(7)
    b <- if (report) progressr::with_progress(withCallingHandlers(
      tork::tork.boot(fit, B = 4), progression = function(c)
        if (identical(c$type, "update")) steps <<- steps + 1L),
      handlers = progressr::handler_void()) else tork::tork.boot(fit, B = 4)
    list(b = b[names(b) != "call"], seed = .Random.seed, steps = steps)
  }
  with <- run(TRUE)
  without <- run(FALSE)
  expect_equal(with$steps, 4L)
  expect_identical(with[1:2], without[1:2])
})

test_that("the band covers a strong, smooth, well-determined curve", {
  set.seed(8)
  n <- 400
  x <- matrix(runif(2 * n), n, dimnames = list(NULL, c("a", "b")))
  y <- 3 * x[, "a"] + x[, "b"] + rnorm(n, sd = 0.05)
  fit <- tork::tork.fit(x, y, n.trees = 150, lambda = 40, n.try.point = 5,
                        validation.fraction = 0.2)
  bt <- tork::tork.boot(fit, B = 20)
  grid <- data.frame(a = seq(0.1, 0.9, length.out = 17))
  truth <- 3 * grid$a + 0.5
  pd <- tork::partial.dependence(bt, "a", grid = grid)
  expect_s3_class(pd, "tork.pd")
  expect_equal(pd$yhat, tork::partial.dependence(fit, "a", grid = grid)$yhat)
  expect_gte(mean(pd$lower <= truth & truth <= pd$upper), 0.9)
  # and not by being wide: a curve half a unit off is missed nearly everywhere
  expect_lte(mean(pd$lower <= truth + 0.5 & truth + 0.5 <= pd$upper), 0.2)
  # basic intervals reflect the percentile ones about the estimate
  basic <- confint(pd, interval = "basic")
  expect_equal(basic$lower, 2 * pd$yhat - pd$upper)
  expect_equal(attr(confint(pd, level = 0.5), "level"), 0.5)
  expect_true(all(confint(pd, level = 0.5)$upper <= pd$upper))

  p <- predict(bt, x[1:5, ], level = 0.9)
  expect_named(p, c("fit", "lower", "upper"))
  expect_equal(p$fit, predict(fit, x[1:5, ]))
  expect_true(all(p$lower <= p$upper))
  ri <- tork::relative.importance(bt)
  expect_equal(rownames(ri), c("a", "b"))
  expect_equal(ri$importance, unname(tork::relative.importance(fit)))
  expect_true(all(ri$lower <= ri$importance & ri$importance <= ri$upper))

  png(tmp <- tempfile(fileext = ".png"))
  on.exit(unlink(tmp))
  expect_identical(plot(pd, naive = fit), pd)
  expect_identical(plot(pd, naive = bt), pd)
  dev.off()
  expect_output(print(bt), "20 refits")
})

test_that("an error model held fixed is subset, and one rebuilt sees the resample", {
  d <- workflow_data(n = 60)
  set.seed(3)
  fit <- tork::tork.fit(d$x, d$y, error.model = d$em, n.trees = 4, n.mc = 2, n.try.point = 2)
  fixed <- tork::tork.boot(fit, B = 2, error.model = "fixed")
  expect_equal(fixed$error.model, "fixed")
  seen <- new.env()
  recipe <- function(data, i) {
    seen$ok <- c(seen$ok, identical(unname(as.matrix(data)), unname(as.matrix(d$x[i, ]))))
    boot_recipe(data)
  }
  tork::tork.boot(fit, B = 2, error.model = recipe)
  expect_identical(seen$ok, rep(TRUE, 3))     # the original rows, then two resamples
  other <- function(data) tork::classical.error.model(data[c("e2", "e1")],
                                                      error.cov = c(0.2, 0.2), n.comp = 1)
  expect_warning(tork::tork.boot(fit, B = 2, error.model = other),
                 "another error model of the original rows")
})

test_that("an interrupted bootstrap stops with an interrupt and leaves the generator", {
  skip_on_cran()
  skip_if_not_installed("callr")
  res <- interrupted_child(function() {
    future::plan(future::sequential)
    set.seed(1)
    x <- matrix(runif(4000), 2000)
    y <- x[, 1] + rnorm(2000)
    fit <- tork::tork.fit(x, y, n.trees = 300, n.try.point = 20, lambda = 1e4)
    res <- tryCatch(tork::tork.boot(fit, B = 1000),
                    error = function(e) e, interrupt = function(e) e)
    list(class = class(res)[1L], message = conditionMessage(res),
         call = deparse(conditionCall(res))[1L], kind = RNGkind()[1L],
         usable = identical(tork::tork.fit(x[1:20, ], y[1:20], n.trees = 2)$n.trees, 2L))
  }, wait = 6)
  # in R code or inside a native entry's loop, an interrupt stays one
  expect_equal(res$class, "interrupt")
  expect_equal(res$kind, "Mersenne-Twister")
  expect_true(res$usable)
})

test_that("the call of every fitting function is repeated, the error model rebuilt", {
  d <- workflow_data(n = 60)
  set.seed(9)
  s <- list(x = d$x, y = d$y, error.model = d$em, n.trees = 6, n.try.point = 2)
  fits <- list(
    fit = do.call(tork::tork.fit, c(s, list(validation.fraction = 0.2))),
    calibration = do.call(tork::tork.fit, c(s, list(approach = "calibration"))),
    cv = do.call(tork::tork.cv, c(s, list(n.folds = 2, n.mc.valid = 3))),
    calibrated = do.call(tork::tork.calibrated, s),
    simex = do.call(tork::tork.simex, c(s, list(error.cov = c(0.09, 0.09)))))
  for (nm in names(fits)) {
    b <- tork::tork.boot(fits[[nm]], B = 2, error.model = boot_recipe)
    expect_equal(b$error.model, "refit", info = nm)
    expect_length(b$refits, 2)
  }
})

test_that("the front ends' formula calls are repeated, a fixed error model keeping its prior", {
  # by name, by position and with formula =; tork.simex needs the fixed
  # model's deconvolved prior for its added error
  set.seed(44)
  n <- 120
  d <- data.frame(x1 = rnorm(n), x2 = runif(n))
  d$w1 <- d$x1 + rnorm(n, sd = 0.4)
  d$y <- d$x1 + d$x2 + rnorm(n, sd = 0.3)
  em <- tork::classical.error.model(d["w1"], error.cov = 0.16, n.comp = 1)
  s <- list(error.model = em, n.trees = 6, n.mc = 2, n.try.point = 2, n.threads = 1)
  fits <- list(
    cv = do.call(tork::tork.cv, c(list(y ~ w1 + x2, data = d, n.folds = 2, n.mc.valid = 2), s)),
    simex = do.call(tork::tork.simex, c(list(y ~ w1 + x2, d), s)),
    calibrated = do.call(tork::tork.calibrated, c(list(formula = y ~ w1 + x2, data = d,
                                                        start.n.trees = 3), s)))
  for (nm in names(fits)) {
    b <- tork::tork.boot(fits[[nm]], B = 2, error.model = "fixed")
    expect_length(b$refits, 2)
    expect_true(all(is.finite(unlist(predict(b, d[1:3, ])))), info = nm)
  }
})

test_that("an offset is resampled with its rows", {
  # Exposures over two orders of magnitude: a refit whose offsets were not
  # its rows' would be refused (wrong length) or far off.
  set.seed(41)
  n <- 120
  d <- data.frame(a = runif(n), b = runif(n), e = exp(runif(n, -2, 2)))
  d$y <- rpois(n, d$e * exp(1 + d$a))
  s <- list(distribution = "poisson", n.trees = 30, lambda = 200, n.try.point = 2,
            n.threads = 1)
  fits <- list(
    xy = do.call(tork::tork.cv, c(list(d[c("a", "b")], d$y, offset = log(d$e), n.folds = 2),
                                  s)),
    formula = do.call(tork::tork, c(list(y ~ a + b, data = d, offset = quote(log(e))), s)))
  for (nm in names(fits)) {
    set.seed(42)
    b <- tork::tork.boot(fits[[nm]], B = 3)
    p <- predict(b, data.frame(a = 0.5, b = 0.5, e = 1), type = "link")
    expect_true(all(is.finite(unlist(p))), info = nm)
    # the log rate at a = 0.5 is near 1.5 in every refit
    expect_lt(max(abs(unlist(p) - 1.5)), 0.5, label = nm)
  }
})

test_that("a formula fit's subset and na.action rows are the ones resampled", {
  # missing responses dropped and a subset given as an expression in the data:
  # the refits see the fit's 50 rows and their own cut of the error model
  set.seed(43)
  n <- 80
  d <- data.frame(x1 = rnorm(n), x2 = runif(n))
  d$w1 <- d$x1 + rnorm(n, sd = 0.4)
  d$y <- d$x1 + d$x2 + rnorm(n, sd = 0.3)
  d$y[1:10] <- NA
  em <- tork::classical.error.model(d["w1"], error.cov = 0.16, n.comp = 1)
  s <- list(n.trees = 5, n.mc = 2, n.try.point = 2, n.threads = 1)
  fit <- do.call(tork::tork, c(list(y ~ w1 + x2, data = d, error.model = em,
                                    subset = quote(x2 < 0.8), na.action = na.omit), s))
  expect_equal(nobs(fit), sum(d$x2 < 0.8 & !is.na(d$y)))
  seen <- new.env()
  recipe <- function(data) {
    seen$n <- c(seen$n, nrow(data))
    seen$ok <- c(seen$ok, all(data$x2 < 0.8 & !is.na(data$y)))
    tork::classical.error.model(data["w1"], error.cov = 0.16, n.comp = 1)
  }
  b <- tork::tork.boot(fit, B = 2, error.model = "fixed")
  expect_length(b$refits, 2)
  # the fit's model was built on all 80 rows, the recipe's on the fit's
  expect_warning(b <- tork::tork.boot(fit, B = 2, error.model = recipe),
                 "another error model of the original rows")
  expect_length(b$refits, 2)
  expect_equal(seen$n, rep(nobs(fit), 3))
  expect_true(all(seen$ok))
})

test_that("bad arguments are refused before anything is drawn", {
  d <- workflow_data(n = 40)
  set.seed(4)
  fit <- tork::tork.fit(d$x, d$y, error.model = d$em, n.trees = 3, n.try.point = 2)
  plain <- tork::tork.fit(d$x, d$y, n.trees = 3, n.try.point = 2)
  callless <- fit
  callless$call <- NULL
  dat <- cbind(y = d$y, d$x)
  ffit <- tork::tork(y ~ e1 + u, data = dat, n.trees = 3, n.try.point = 2)
  z <- rnorm(40)
  zfit <- tork::tork(y ~ e1 + z, data = dat, n.trees = 3, n.try.point = 2)
  short <- dat[1:30, ]
  sfit <- tork::tork(y ~ e1 + u, data = short, n.trees = 3, n.try.point = 2)
  short <- dat
  bt <- tork::tork.boot(plain, B = 2)
  wrong.rows <- function(data) d$em
  cases <- list(
    B = list(quote(tork::tork.boot(plain, B = 1)), "'B'"),
    B.text = list(quote(tork::tork.boot(plain, B = "a")), "'B'"),
    missing.em = list(quote(tork::tork.boot(fit, B = 2)), "'error.model' is missing"),
    em.number = list(quote(tork::tork.boot(fit, B = 2, error.model = 3)),
                     "'error.model' must be a function"),
    em.without = list(quote(tork::tork.boot(plain, B = 2, error.model = boot_recipe)),
                      "the fit's call has no error model"),
    em.not.model = list(quote(tork::tork.boot(fit, B = 2, error.model = function(data) 1)),
                        "must return an error model"),
    em.rows = list(quote(tork::tork.boot(fit, B = 2, error.model = function(data) d$em[1:3])),
                   "describes 3 observations"),
    cluster = list(quote(tork::tork.boot(plain, B = 2, cluster = 1:3)), "'cluster'"),
    strata = list(quote(tork::tork.boot(plain, B = 2, cluster = rep(1:20, 2),
                                        strata = rep(1:2, each = 20))),
                  "lies in several strata"),
    level = list(quote(tork::tork.boot(plain, B = 2, level = 1.5)), "'level'"),
    interval = list(quote(tork::tork.boot(plain, B = 2, interval = "bca")), "'interval'"),
    no.call = list(quote(tork::tork.boot(callless, B = 2)), "no call to repeat"),
    changed = list(quote(tork::tork.boot(sfit, B = 2)), "the fit was made on 30"),
    outside = list(quote(tork::tork.boot(zfit, B = 2)), "'z' is not"),
    pd.trees = list(quote(tork::partial.dependence(bt, "e1", n.trees = 2)), "'n.trees'"),
    ri.trees = list(quote(tork::relative.importance(bt, n.trees = 2)), "'n.trees'"),
    predict.trees = list(quote(predict(bt, d$x, n.trees = 2)), "unused argument(s) 'n.trees'"),
    pd.level = list(quote(confint(tork::partial.dependence(bt, "e1"), level = 0)), "'level'"),
    not.boot = list(quote(predict(structure(list(), class = "tork.boot"), d$x)),
                    "made by tork.boot()"))
  workflow_expect_errors(cases)
})
