# Fitting from R: column order and names, reproducibility, the model object,
# kept fitted values, validation, the binary response, bad settings, and the
# measurement-error fit beating a naive one.

mixed_fit <- function(d, cols, seed = 3, ...) {
  em <- tork::error.model(mean = as.matrix(d[c("e2", "e1")]),
                          cov = matrix(c(0.1, 0.02, 0.02, 0.2), 2))
  set.seed(seed)
  tork::tork.fit(d[cols], d$y, error.model = em, n.trees = 15, n.mc = 3, n.try.point = 3,
                 approach = "error.model", ...)
}

test_that("error-prone covariates may sit in any columns: the fit does not change", {
  d <- model_mixed_data()
  first <- mixed_fit(d, c("e2", "e1", "u", "v"))
  last <- mixed_fit(d, c("u", "v", "e2", "e1"))
  mixed <- mixed_fit(d, c("u", "e1", "v", "e2"))
  expect_identical(last$node.int, first$node.int)
  expect_identical(last$node.real, first$node.real)
  expect_identical(mixed$node.real, first$node.real)
  expect_identical(last$fitted.values, first$fitted.values)
  expect_equal(last$error.prone, c("e2", "e1"))
  expect_equal(last$var.names, c("u", "v", "e2", "e1"))
  nd <- data.frame(v = c(0.1, 0.9), e1 = c(-1, 1), u = c(0.5, 0.2), e2 = c(0, 2))
  expect_identical(predict(last, nd, n.trees = c(5, 15)), predict(first, nd, n.trees = c(5, 15)))
  expect_identical(relative.importance(last), relative.importance(first))
  # named like the error model or by 'error.prone', in another order: the same fit
  by.name <- mixed_fit(d, c("u", "v", "e2", "e1"), error.prone = c("e1", "e2"))
  expect_identical(by.name$node.real, first$node.real)
})

test_that("the formula and matrix interfaces fit the same model", {
  d <- model_mixed_data()
  em <- tork::error.model(mean = as.matrix(d["e1"]), cov = 0.1)
  set.seed(4)
  a <- tork::tork(y ~ u + e1 + v, data = d, error.model = em, n.trees = 12, n.mc = 2,
                  n.try.point = 2, weights = rep(2, nrow(d)))
  set.seed(4)
  b <- tork::tork.fit(d[c("u", "e1", "v")], d$y, error.model = em, n.trees = 12, n.mc = 2,
                      n.try.point = 2, weights = rep(2, nrow(d)))
  expect_identical(a$node.real, b$node.real)
  expect_identical(predict(a, d), predict(b, d))
  expect_equal(a$settings$lambda, 10 * 2 * nrow(d))
  expect_s3_class(a$terms, "terms")
  expect_equal(a$call[[1]], quote(tork::tork))
})

test_that("set.seed reproduces a fit, and a model survives saveRDS", {
  d <- model_me_data(n = 80)
  em <- tork::classical.error.model(d$observed["a"], d$se^2, n.comp = 1)
  fits <- lapply(1:2, function(i) {
    set.seed(7)
    tork::tork.fit(d$observed, d$y, error.model = em, n.trees = 10, n.mc = 3,
                   n.try.point = 2, validation.fraction = 0.25)
  })
  expect_identical(fits[[1]][names(fits[[1]]) != "call"], fits[[2]][names(fits[[2]]) != "call"])
  path <- tempfile(fileext = ".rds")
  saveRDS(fits[[1]], path)
  back <- readRDS(path)
  unlink(path)
  expect_identical(predict(back, d$truth, n.trees = c(3, 10)),
                   predict(fits[[1]], d$truth, n.trees = c(3, 10)))
  set.seed(8); mc1 <- predict(back, d$observed, error.model = em, n.mc = 5)
  set.seed(8); mc2 <- predict(fits[[1]], d$observed, error.model = em, n.mc = 5)
  expect_identical(mc1, mc2)
})

test_that("the model holds a compact tree table consistent with its trees", {
  set.seed(5)
  x <- matrix(runif(200), 100, dimnames = list(NULL, c("a", "b")))
  y <- x[, 1] + rnorm(100, sd = 0.1)
  fit <- model_quick_fit(x, y, max.depth = 3)
  expect_equal(fit$tree.start[1], 0L)
  expect_equal(fit$tree.start[-1], fit$tree.end[-fit$n.trees] + 1L)
  expect_equal(fit$row.stride, fit$tree.end[fit$n.trees] + 1L)
  expect_equal(dim(fit$node.int), c(fit$row.stride, 6L))
  expect_equal(dim(fit$node.real), c(fit$row.stride, 4L))
  expect_true(all(fit$tree.end - fit$tree.start + 1L <= 7L))
  # the first tree is the constant mean
  expect_equal(fit$node.real[1, "value"], mean(y), ignore_attr = TRUE)
})

test_that("kept fitted values match predictions at those tree counts", {
  set.seed(6)
  x <- matrix(runif(300), 100, dimnames = list(NULL, c("a", "b", "c")))
  y <- sin(4 * x[, 1]) + x[, 2] + rnorm(100, sd = 0.1)
  fit <- model_quick_fit(x, y, keep.fitted = c(12, 1, 5, 5))
  expect_equal(colnames(fit$fitted), c("1", "5", "12", "20"))
  # without error-prone covariates one draw per observation: the kept fit is
  # the ensemble at that tree count
  expect_equal(unname(fit$fitted), unname(predict(fit, x, n.trees = c(1, 5, 12, 20))))
  expect_equal(fit$fitted[, "1"], rep(mean(y), 100))
  expect_identical(fit$fitted.values, fit$fitted[, "20"])
})

test_that("a validation fraction keeps a loss curve and predict uses its best tree count", {
  d <- model_me_data(n = 200)
  em <- tork::classical.error.model(d$observed["a"], d$se^2, n.comp = 1)
  set.seed(9)
  fit <- tork::tork.fit(d$observed, d$y, error.model = em, n.trees = 40, n.mc = 4,
                        n.try.point = 2, lambda = 200, validation.fraction = 0.3,
                        n.mc.valid = 20, approach = "error.model")
  expect_length(fit$valid.index, 60)
  expect_length(fit$train.index, 140)
  expect_length(fit$fitted.values, 140)
  expect_length(fit$valid.loss, 40)
  expect_equal(fit$best.n.trees, which.min(fit$valid.loss))
  expect_lt(min(fit$valid.loss), fit$valid.loss[1])
  expect_identical(predict(fit, d$truth), predict(fit, d$truth, n.trees = fit$best.n.trees))
  # the constant tree's validation loss is the weighted squared error about the training mean
  m <- mean(d$y[fit$train.index])
  expect_equal(fit$valid.loss[1], mean((d$y[fit$valid.index] - m)^2))

  # without error-prone covariates the curve comes from exact predictions
  set.seed(9)
  plain <- tork::tork.fit(d$truth, d$y, n.trees = 30, n.try.point = 2,
                          validation.fraction = 0.3)
  p <- predict(plain, d$truth[plain$valid.index, ], n.trees = 1:30)
  expect_equal(plain$valid.loss, colMeans((d$y[plain$valid.index] - p)^2), ignore_attr = TRUE)
})

test_that("the binary response fits probabilities", {
  set.seed(12)
  x <- matrix(runif(400), 200, dimnames = list(NULL, c("a", "b")))
  y <- rbinom(200, 1, ifelse(x[, "a"] > 0.5, 0.9, 0.1))
  fit <- tork::tork.fit(x, y, distribution = "bernoulli", n.trees = 60, n.try.point = 3,
                        lambda = 100)
  expect_true(all(fit$fitted.values >= 1e-4 & fit$fitted.values <= 1 - 1e-4))
  p <- predict(fit, cbind(a = c(0.2, 0.8), b = 0.5))
  expect_lt(p[1], 0.3)
  expect_gt(p[2], 0.7)
  # logical and factor responses are the same 0/1 response
  set.seed(1); a <- tork::tork.fit(x, y == 1, distribution = "bernoulli", n.trees = 5)
  set.seed(1); b <- tork::tork.fit(x, factor(y, labels = c("no", "yes")),
                                   distribution = "bernoulli", n.trees = 5)
  set.seed(1); c <- tork::tork.fit(x, y, distribution = "bernoulli", n.trees = 5)
  expect_identical(a$node.real, c$node.real)
  expect_identical(b$node.real, c$node.real)
})

test_that("bad fitting inputs are rejected before anything is drawn", {
  d <- model_mixed_data(n = 30)
  x <- d[c("u", "e1", "v", "e2")]
  em <- tork::error.model(mean = as.matrix(d[c("e1", "e2")]), cov = diag(2))
  em.unnamed <- tork::error.model(mean = unname(as.matrix(d[c("e1", "e2")])), cov = diag(2))
  cases <- list(
    "x type" = list(quote(tork::tork.fit("a", 1)), "'x' must be a numeric matrix"),
    "x date" = list(quote(tork::tork.fit(data.frame(f = Sys.Date() + 1:30), d$y)),
                    "column 'f' is Date"),
    "x Inf" = list(quote(tork::tork.fit(data.frame(a = c(Inf, 1:29)), d$y)),
                   "'x' must hold finite values"),
    "x Inf beside a missing column" = list(quote(tork::tork.fit(cbind(a = NA, b = c(1:29, -Inf)), d$y)),
                                           "'x' must hold finite values: column 'b' has an infinite value"),
    "y Inf" = list(quote(tork::tork.fit(x, c(d$y[-1], Inf))), "'y' must hold finite values"),
    "weights Inf" = list(quote(tork::tork.fit(x, d$y, weights = c(rep(1, 29), Inf))),
                         "'weights' must be finite numbers, with no NA"),
    "weights NaN" = list(quote(tork::tork.fit(x, d$y, weights = c(NaN, rep(1, 29)))),
                         "'weights' must be finite numbers, with no NA"),
    "y length" = list(quote(tork::tork.fit(x, d$y[-1])), "'y' must have one value per row of 'x'"),
    "y NA" = list(quote(tork::tork.fit(x, c(NA, d$y[-1]))), "'y' must not contain NA"),
    "y not binary" = list(quote(tork::tork.fit(x, d$y, distribution = "bernoulli")),
                          "'y' must be 0 or 1"),
    "distribution" = list(quote(tork::tork.fit(x, d$y, distribution = "gamma")),
                          "'distribution' must be one of"),
    "weights negative" = list(quote(tork::tork.fit(x, d$y, weights = c(-1, rep(1, 29)))),
                              "'weights' must not be negative"),
    "weights length" = list(quote(tork::tork.fit(x, d$y, weights = 1:3)),
                            "'weights' must be a numeric vector of length 30"),
    "weights zero" = list(quote(tork::tork.fit(x, d$y, weights = rep(0, 30))),
                          "'weights' must have a positive sum"),
    "lambda zero" = list(quote(tork::tork.fit(x, d$y, lambda = 0)),
                         "'lambda' must be a single positive finite number (got 0): with a penalty of 0 or less, a split with an empty child writes not-a-number values"),
    "lambda negative" = list(quote(tork::tork.fit(x, d$y, lambda = -5)),
                             "'lambda' must be a single positive"),
    "lambda NA" = list(quote(tork::tork.fit(x, d$y, lambda = NA_real_)),
                       "'lambda' must be a single positive"),
    "n.trees zero" = list(quote(tork::tork.fit(x, d$y, n.trees = 0)),
                          "'n.trees' must be a single whole number at least 1 (got 0)"),
    "n.trees fraction" = list(quote(tork::tork.fit(x, d$y, n.trees = 2.5)),
                              "'n.trees' must be a single whole number"),
    "max.depth 1" = list(quote(tork::tork.fit(x, d$y, max.depth = 1)),
                         "'max.depth' must be a single whole number between 2 and 16"),
    "n.try.cov" = list(quote(tork::tork.fit(x, d$y, n.try.cov = 5)),
                       "'n.try.cov' must be a single whole number between 1 and 4"),
    "n.try.point" = list(quote(tork::tork.fit(x, d$y, n.try.point = 0)), "'n.try.point'"),
    "max.tries" = list(quote(tork::tork.fit(x, d$y, max.tries = 0)), "'max.tries'"),
    "min.child.size" = list(quote(tork::tork.fit(x, d$y, min.child.size = -1)),
                            "'min.child.size'"),
    "min.split.size" = list(quote(tork::tork.fit(x, d$y, min.split.size = NA)),
                            "'min.split.size'"),
    "n.mc" = list(quote(tork::tork.fit(x, d$y, error.model = em, n.mc = 0)), "'n.mc'"),
    "fresh.draws" = list(quote(tork::tork.fit(x, d$y, fresh.draws = "yes")),
                         "'fresh.draws' must be TRUE or FALSE"),
    "keep.fitted" = list(quote(tork::tork.fit(x, d$y, n.trees = 10, keep.fitted = 11)),
                         "'keep.fitted' must be whole tree counts between 1 and n.trees = 10"),
    "validation.fraction" = list(quote(tork::tork.fit(x, d$y, validation.fraction = 1)),
                                 "'validation.fraction' must be a single number in [0, 1)"),
    "validation leaves too few" = list(quote(tork::tork.fit(x, d$y, validation.fraction = 0.99)),
                                       "leaves fewer than 2"),
    "error model missing" = list(quote(tork::tork.fit(x, d$y, error.prone = "e1")),
                                 "'error.model' is missing"),
    "error-prone not in data" = list(quote(tork::tork.fit(x, d$y, error.model = em.unnamed,
                                                          error.prone = c("e1", "zz"))),
                                     "'error.prone' names covariate(s) not in the data: 'zz'"),
    "error model names not in data" = list(quote(tork::tork.fit(x[c("u", "v", "e1")], d$y,
                                                                error.model = em)),
                                           "not in the data: 'e2'"),
    "error model names not in data, error-model fit" = list(
      quote(tork::tork.fit(x[c("u", "v", "e1")], d$y, error.model = em,
                           approach = "error.model")), "not in the data: 'e2'"),
    "error model unnamed" = list(quote(tork::tork.fit(x, d$y, error.model = em.unnamed)),
                                 "'error.prone' is missing"),
    "error model rows" = list(quote(tork::tork.fit(x, d$y, error.model = em[1:10])),
                              "describes 10 observations but 'x' has 30 rows"),
    "error model size" = list(quote(tork::tork.fit(x, d$y, error.model = em.unnamed,
                                                   error.prone = "e1")),
                              "describes 2 covariates but 'error.prone' names 1"),
    "error model type" = list(quote(tork::tork.fit(x, d$y, error.model = list(1))),
                              "'error.model' must be built with error.model()"),
    "error.prone vs names" = list(quote(tork::tork.fit(x, d$y, error.model = em,
                                                       error.prone = c("e1", "u"))),
                                  "must be the same"),
    "formula one-sided" = list(quote(tork::tork(~ u, data = d)), "two-sided formula"),
    "formula variable" = list(quote(tork::tork(y ~ nothere, data = d)),
                              "could not be found in 'data'"),
    "data type" = list(quote(tork::tork(y ~ u, data = list(1))), "'data' must be a data frame")
  )
  set.seed(1)
  before <- .Random.seed
  model_expect_errors(cases)
  expect_identical(.Random.seed, before)
})

test_that("the measurement-error fit beats the naive fit on the true-covariate target", {
  # reliability 0.5: a naive fit finds half the slope of the true covariate
  d <- model_me_data(n = 600, se = 1)
  em <- tork::classical.error.model(d$observed["a"], d$se^2, n.comp = 2)
  set.seed(13)
  me <- tork::tork.fit(d$observed, d$y, error.model = em, n.trees = 200, n.mc = 8,
                       n.try.point = 3, lambda = 600)
  naive <- tork::tork.fit(d$observed, d$y, n.trees = 200, n.try.point = 3, lambda = 600)
  set.seed(14)
  test <- data.frame(a = rnorm(1000), b = runif(1000))
  err <- function(fit) mean((predict(fit, test) - d$f(test))^2)
  # over seeds 1 to 6 the ratio stayed below 0.53
  expect_lt(err(me), 0.7 * err(naive))
})
