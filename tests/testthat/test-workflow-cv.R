# Cross-validation: its tasks' random streams, reproducibility on every
# future backend, the truth criterion, and bad arguments.

test_that("tasks draw from their own streams: the same with or without future, any worker count", {
  skip_if_not_installed("future.apply")
  draw <- function(i) c(i, runif(2), rnorm(1))
  run <- function(use.future) {
    set.seed(21)
    out <- tork:::run.tasks(as.list(1:5), draw, use.future = use.future)
    list(out = out, after = .Random.seed, kind = RNGkind())
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  seq.run <- run(TRUE)
  plain <- run(FALSE)
  expect_identical(plain, seq.run)
  expect_equal(seq.run$kind[1], "Mersenne-Twister")
  # distinct streams
  expect_false(any(duplicated(vapply(seq.run$out, `[`, 0, 2))))
  # one draw of the caller's generator makes the streams
  set.seed(21)
  invisible(sample.int(.Machine$integer.max, 1L))
  expect_identical(seq.run$after, .Random.seed)
})

test_that("tork.cv is reproduced by set.seed, on sequential and multisession backends", {
  skip_if_not_installed("future.apply")
  skip_on_cran()
  d <- workflow_data(n = 90)
  cv <- function() {
    set.seed(31)
    fit <- tork::tork.cv(d$x, d$y, error.model = d$em, n.folds = 3, n.trees = 10, n.mc = 2,
                         n.try.point = 3, grid = data.frame(max.depth = c(2, 3)),
                         n.mc.valid = 5, approach = "error.model")
    list(fit = fit[names(fit) != "call"], after = .Random.seed)
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  a <- cv()
  future::plan(future::multisession, workers = 2)
  b <- cv()
  future::plan(future::sequential)
  expect_identical(b, a)
  res <- a$fit
  expect_equal(dim(res$cv$loss), c(10, 2))
  best <- which(res$cv$loss == min(res$cv$loss), arr.ind = TRUE)
  expect_equal(c(res$cv$best.n.trees, res$cv$best.grid), unname(best[1, ]))
  expect_equal(res$settings$max.depth, res$cv$grid$max.depth[res$cv$best.grid])
  expect_equal(res$best.n.trees, res$cv$best.n.trees)
  expect_equal(sort(unique(res$cv$folds)), 1:3)
  expect_equal(res$cv$criterion, "observed")
  expect_equal(res$n.obs, 90)
})

test_that("with known true values only those rows are held out, at their true covariates", {
  d <- workflow_data(n = 80)
  truth <- d$truth[c("e1", "e2")]
  truth[31:80, ] <- NA
  set.seed(41)
  cv <- tork::tork.cv(d$x, d$y, error.model = d$em, truth = truth, n.folds = 3, n.trees = 8,
                      n.mc = 2, n.try.point = 3, refit = FALSE, grid = data.frame(penalty = 5),
                      approach = "error.model")
  expect_s3_class(cv, "tork.cv")
  expect_equal(cv$criterion, "truth")
  expect_true(all(cv$folds[31:80] == 0L))
  expect_equal(sort(unique(cv$folds[1:30])), 1:3)
  # the folds by hand: each fitted on the other rows, its rows predicted at
  # their true covariates; 10 rows each, so the pooled curve is the mean
  set.seed(41)
  invisible(sample(rep_len(1:3, 30)))
  seeds <- tork:::task.seeds(3)
  curves <- sapply(1:3, function(f) {
    out <- cv$folds == f
    assign(".Random.seed", seeds[[f]], envir = globalenv())
    fit <- tork::tork.fit(d$x[!out, ], d$y[!out], error.model = d$em[which(!out)],
                          n.trees = 8, n.mc = 2, n.try.point = 3, lambda = 5 * sum(!out),
                          approach = "error.model")
    colMeans((d$y[out] - predict(fit, d$truth[out, ], n.trees = 1:8))^2)
  })
  RNGkind("Mersenne-Twister")
  expect_equal(cv$loss[, 1], rowMeans(curves), ignore_attr = TRUE)
})

test_that("bad arguments of tork.cv are refused before anything is drawn", {
  d <- workflow_data(n = 30)
  tr <- d$truth[c("e1", "e2")]
  few <- tr
  few[3:30, ] <- NA
  workflow_expect_errors(list(
    folds = list(quote(tork::tork.cv(d$x, d$y, error.model = d$em, n.folds = 1)),
                 "'n.folds' must be a single whole number at least 2"),
    too.many = list(quote(tork::tork.cv(d$x, d$y, error.model = d$em, n.folds = 31)),
                    "'n.folds' = 31 is more than the 30 observations"),
    valid = list(quote(tork::tork.cv(d$x, d$y, error.model = d$em, validation.fraction = 0.2)),
                 "'validation.fraction' must not be given"),
    unknown = list(quote(tork::tork.cv(d$x, d$y, error.model = d$em, n.tree = 5)),
                   "unknown setting(s) in ...: 'n.tree'"),
    grid.col = list(quote(tork::tork.cv(d$x, d$y, error.model = d$em,
                                        grid = data.frame(depth = 2))),
                    "'grid' has column(s) that cannot be tried: 'depth'"),
    grid.val = list(quote(tork::tork.cv(d$x, d$y, error.model = d$em,
                                        grid = data.frame(penalty = c(1, NA)))),
                    "'grid' column 'penalty' must hold positive numbers"),
    grid.both = list(quote(tork::tork.cv(d$x, d$y, error.model = d$em,
                                         grid = data.frame(penalty = 1, lambda = 2))),
                     "must not have both 'lambda' and 'penalty'"),
    truth.cols = list(quote(tork::tork.cv(d$x, d$y, error.model = d$em, truth = tr["e1"])),
                      "'truth' lacks the error-prone covariate(s) 'e2'"),
    truth.rows = list(quote(tork::tork.cv(d$x, d$y, error.model = d$em, truth = tr[1:5, ])),
                      "'truth' must have one row per observation"),
    truth.few = list(quote(tork::tork.cv(d$x, d$y, error.model = d$em,
                                         truth = few)),
                     "'truth' gives all true values in 2 row(s)"),
    no.model = list(quote(tork::tork.cv(d$x, d$y, approach = "calibration")),
                    "'error.model' is missing: approach \"calibration\" needs one"),
    response = list(quote(tork::tork.cv(d$x, d$y[-1], error.model = d$em)),
                    "'y' must have one value per row of 'x'"),
    refit = list(quote(tork::tork.cv(d$x, d$y, error.model = d$em, refit = NA)),
                 "'refit' must be TRUE or FALSE")
  ))
})
