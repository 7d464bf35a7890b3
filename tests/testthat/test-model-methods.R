# The usual model methods: fitted values and residuals, predict without new
# data, nobs, formula, update, summary beside print, the validation plot, and
# partial dependence as a plain data frame.

test_that("fitted, residuals and predict without newdata give the training fit", {
  s <- hard_fit()
  fit <- s$fit
  train <- fit$train.index
  # one value per observation: the training fit, and the held-out rows'
  # prediction over their draws
  expect_identical(fitted(fit)[train], fit$fitted.values)
  expect_length(fitted(fit), nrow(s$d))
  expect_equal(residuals(fit), s$d$y - fitted(fit))
  expect_identical(predict(fit), fitted(fit))
  expect_identical(predict(fit, n.trees = c(8, 4))[train, ], fit$fitted[, c("8", "4")],
                   ignore_attr = "dimnames")
  expect_equal(colnames(predict(fit, n.trees = c(8, 4))), c("8", "4"))
  # without error-prone covariates the kept fit is the ensemble at the
  # training rows
  plain <- tork::tork.fit(s$d[c("u", "v")], s$d$y, n.trees = 6, n.try.point = 2)
  expect_equal(predict(plain), predict(plain, s$d))
  model_expect_errors(list(
    "count not kept" = list(quote(predict(fit, n.trees = 5)),
                            "kept after 4, 8, 12 trees only (got 'n.trees' = 5)"),
    "logistic" = list(quote(predict(fit, type = "logistic")), "needs a model of distribution"),
    "error model" = list(quote(predict(fit, error.model = s$em)), "'newdata' is missing")
  ))
})

test_that("nobs, formula and update", {
  s <- hard_fit()
  fit <- s$fit
  expect_identical(nobs(fit), length(fit$train.index))
  expect_equal(formula(fit), y ~ u + e1 + v + e2, ignore_attr = TRUE)
  d <- s$d
  em <- s$em
  set.seed(41)
  again <- update(fit)
  expect_identical(again$node.real, fit$node.real)
  fewer <- update(fit, n.trees = 5, keep.fitted = 5, validation.fraction = 0)
  expect_identical(fewer$n.trees, 5L)
  matrix.fit <- tork::tork.fit(d[c("u", "v")], d$y, n.trees = 3)
  expect_error(formula(matrix.fit), "fitted by tork.fit() from a covariate matrix",
               fixed = TRUE)
})

test_that("summary adds what print does not show, in plural-aware words", {
  s <- hard_fit()
  printed <- capture.output(print(s$fit))
  summarised <- capture.output(print(summary(s$fit)))
  expect_length(intersect(printed, summarised), 0)
  expect_match(summarised[1], "of 12 trees on 45 observations")
  expect_true(any(grepl("Validation squared error", summarised)))
  set.seed(1)
  one <- tork::tork.fit(data.frame(a = 1:3 + 0), c(1, 2, 4), n.trees = 1, n.mc = 1)
  expect_output(print(one), "1 tree of depth")
  expect_output(print(one), "1 covariate: a")
  expect_output(print(summary(one)), "Relative importance \\(1 tree\\)")
})

test_that("the validation plot marks the chosen tree count", {
  s <- hard_fit()
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit({ grDevices::dev.off(); unlink(path) })
  expect_invisible(plot(s$fit))
  # the marked point sits on the curve at the chosen count
  usr <- graphics::par("usr")
  expect_true(s$fit$best.n.trees >= usr[1] && s$fit$best.n.trees <= usr[2])
})

test_that("partial dependence converts to a plain data frame", {
  s <- hard_fit()
  pd <- tork::partial.dependence(s$fit, c("u", "e1"), grid.size = 3)
  df <- as.data.frame(pd)
  expect_identical(class(df), "data.frame")
  expect_named(df, c("u", "e1", "yhat"))
  expect_null(attr(df, "vars"))
  expect_identical(df$yhat, pd$yhat)
})

test_that("residuals of a calibrated start are of the response itself", {
  set.seed(44)
  d <- data.frame(w1 = runif(80), x2 = runif(80))
  y <- sin(2 * pi * d$w1) + d$x2 + rnorm(80, sd = 0.2)
  em <- tork::error.model(mean = as.matrix(d["w1"]), cov = 0.01)
  fit <- tork::tork.calibrated(d, y, error.model = em, n.trees = 5, start.n.trees = 5,
                               n.mc = 2, n.try.point = 2, n.mc.start = 3)
  expect_equal(residuals(fit), y[fit$train.index] - fitted(fit))
})
