# Regression calibration and the calibrated start: what they fit, how their
# models predict, and their bad arguments.

# E[X | W] per error-prone column, written out per component.
expected_calibration <- function(x, em) {
  for (l in seq_len(em$q)) {
    m <- 0
    for (k in seq_len(em$K)) m <- m + em$prob[, k] * em$mean[, l, k]
    x[[em$names[l]]] <- m
  }
  as.matrix(x)
}

test_that("calibration is the plain boosting on the covariates' expected true values", {
  d <- workflow_data()
  xc <- expected_calibration(d$x, d$em)
  expect_equal(tork::calibration.covariates(d$x, d$em), xc)
  # the error-prone columns may be absent: they are filled
  expect_equal(tork::calibration.covariates(d$x[c("u", "v")], d$em)[, colnames(xc)], xc)
  # n.mc is dropped: without an error model there is nothing to draw
  set.seed(5)
  cal <- tork::tork.fit(d$x, d$y, error.model = d$em, approach = "calibration", n.trees = 12,
                        n.try.point = 3, n.mc = 3)
  set.seed(5)
  plain <- tork::tork.fit(xc, d$y, n.trees = 12, n.try.point = 3)
  expect_equal(cal$node.real, plain$node.real)
  expect_identical(cal$node.int, plain$node.int)
  expect_equal(predict(cal, d$truth, n.trees = c(4, 12)),
               predict(plain, d$truth, n.trees = c(4, 12)))
  expect_equal(cal$approach, "calibration")
  expect_equal(cal$settings$n.mc, 1L)
  expect_equal(cal$call[[1]], quote(tork::tork.fit))
  # through the formula interface too
  set.seed(5)
  f <- tork::tork(y ~ u + e1 + v + e2, data = cbind(d$x, y = d$y), error.model = d$em,
                  approach = "calibration", n.trees = 12, n.try.point = 3)
  expect_equal(f$node.real, plain$node.real)
})

test_that("the calibrated start predicts the start plus the correction fitted to what it leaves", {
  d <- workflow_data()
  xc <- expected_calibration(d$x, d$em)
  set.seed(8)
  m <- tork::tork.calibrated(d$x, d$y, error.model = d$em, n.trees = 6, start.n.trees = 9,
                             start.lambda = 300, n.mc = 3, n.try.point = 3,
                             n.mc.start = 4, keep.fitted = c(2, 6))
  set.seed(8)
  g <- tork::tork.fit(xc, d$y, n.trees = 9, lambda = 300, n.try.point = 3)
  draws <- tork::draw.covariates(d$em, d$x, n.draws = 4)
  o <- rowMeans(matrix(predict(g, draws[names(d$x)]), nrow(d$x), 4, byrow = TRUE))
  h <- tork::tork.fit(d$x, d$y - o, error.model = d$em, n.trees = 6, n.mc = 3,
                      n.try.point = 3, keep.fitted = c(2, 6), approach = "error.model")
  expect_equal(m$n.trees, 15L)
  expect_equal(m$start$n.trees, 9L)
  expect_identical(m$start$offset, o)
  expect_equal(predict(m, d$truth, n.trees = c(9, 11, 15)),
               cbind(predict(g, d$truth), predict(g, d$truth) + predict(h, d$truth, n.trees = 2),
                     predict(g, d$truth) + predict(h, d$truth)), ignore_attr = TRUE)
  expect_equal(unname(m$fitted), unname(h$fitted + o))
  expect_equal(colnames(m$fitted), c("11", "15"))
  # the joined table serves the other tools: importance counts both parts
  imp <- tork::relative.importance(m)
  expect_equal(sum(imp), 100)
  pd <- tork::partial.dependence(m, "e1", grid.size = 3)
  expect_equal(nrow(pd), 3)
  # with held-out rows, both parts leave them out and the start is cut at its best
  set.seed(8)
  v <- tork::tork.fit(d$x, d$y, error.model = d$em, approach = "calibrated.start",
                      n.trees = 5, n.mc = 2, n.try.point = 3, validation.fraction = 0.3)
  expect_length(v$valid.index, 45)
  expect_lte(v$start$n.trees, 5)
  expect_equal(v$n.trees, v$start$n.trees + 5L)
  expect_length(v$valid.loss, v$n.trees)
  expect_equal(v$best.n.trees, which.min(v$valid.loss))
})

test_that("the start values are rowMeans of the start's predictions of draw.covariates's draws", {
  # Two chunks of rows natively, a missing observed value sent the learned
  # way, both kinds of normals: the same values and the same stream after.
  d <- workflow_data(n = 700)
  d$x$v[c(3, 650)] <- NA
  set.seed(8)
  g <- tork::tork.fit(tork::calibration.covariates(d$x, d$em), d$y, n.trees = 8,
                      n.try.point = 3)
  x <- as.matrix(d$x)
  kind <- RNGkind()[2L]
  for (normals in c("Inversion", "Box-Muller")) {
    suppressWarnings(RNGkind(normal.kind = normals))
    set.seed(3)
    draws <- tork::draw.covariates(d$em, x, n.draws = 60)
    ref <- rowMeans(matrix(predict(g, draws[colnames(x)]), nrow(x), 60, byrow = TRUE))
    after <- .Random.seed
    for (threads in c(1L, 3L)) {
      set.seed(3)
      o <- tork:::draw.mean(g, x, d$em, d$em$names, 60L, threads)
      expect_identical(o, ref, info = paste(normals, threads))
      expect_identical(.Random.seed, after, info = paste(normals, threads))
    }
  }
  RNGkind(normal.kind = kind)
})

test_that("an early-stopped calibrated start cuts both parts on the held-out rows", {
  d <- workflow_data()
  xc <- expected_calibration(d$x, d$em)
  fit <- function(...) {
    set.seed(4)
    tork::tork.calibrated(d$x, d$y, error.model = d$em, n.trees = 400, start.n.trees = 400,
                          lambda = 2, start.lambda = 2, n.mc = 2, n.try.point = 3,
                          validation.fraction = 0.3, ...)
  }
  m <- fit(early.stop = 8)
  expect_identical(fit(early.stop = 8), m)
  G <- m$start$n.trees
  expect_lt(G, 400)
  expect_lt(m$n.trees, G + 400)
  expect_identical(m$settings$max.trees, G + 400L)
  expect_identical(m$settings$early.stop, 8L)
  expect_length(m$valid.loss, m$n.trees)
  expect_identical(m$best.n.trees, which.min(m$valid.loss))
  # the correction ran out of patience on the whole model's held-out loss
  expect_gte(m$n.trees - m$best.n.trees, 8)
  expect_gt(m$best.n.trees, G)
  # the start is the first trees of its fit without early stopping
  set.seed(4)
  valid <- sort(sample.int(150, 45))
  expect_identical(m$valid.index, valid)
  g <- tork::tork.fit(xc[-valid, ], d$y[-valid], n.trees = 400, lambda = 2, n.try.point = 3)
  expect_equal(predict(m, d$truth, n.trees = G), predict(g, d$truth, n.trees = G))
  expect_output(print(m), paste0("Stopped early at ", m$n.trees, " of ",
                                 format(G + 400L, big.mark = ","), " trees"))
  # through tork.fit's approach too
  set.seed(4)
  v <- tork::tork.fit(d$x, d$y, error.model = d$em, approach = "calibrated.start",
                      n.trees = 400, lambda = 2, n.mc = 2, n.try.point = 3,
                      validation.fraction = 0.3, early.stop = 8)
  expect_identical(v$node.real, m$node.real)
})

test_that("bad arguments of the approaches are refused before anything is drawn", {
  d <- workflow_data(n = 40)
  workflow_expect_errors(list(
    approach = list(quote(tork::tork.fit(d$x, d$y, error.model = d$em, approach = "simex")),
                    "'approach' must be one of"),
    cal.no.model = list(quote(tork::tork.fit(d$x, d$y, approach = "calibration")),
                        "'error.model' is missing: approach \"calibration\""),
    cal.bad.setting = list(quote(tork::tork.fit(d$x, d$y, error.model = d$em,
                                                approach = "calibration", max.depth = 1)),
                           "'max.depth'"),
    start.early = list(quote(tork::tork.fit(d$x, d$y, error.model = d$em,
                                            approach = "calibrated.start", early.stop = 5)),
                       "'early.stop' needs held-out observations"),
    start.patience = list(quote(tork::tork.calibrated(d$x, d$y, error.model = d$em,
                                                      validation.fraction = 0.2,
                                                      early.stop = 0)), "'early.stop'"),
    start.threads = list(quote(tork::tork.calibrated(d$x, d$y, error.model = d$em,
                                                     validation.fraction = 0.2,
                                                     n.threads = 0)), "'n.threads'"),
    start.no.model = list(quote(tork::tork.calibrated(d$x, d$y)), "'error.model' is missing"),
    start.n.mc = list(quote(tork::tork.calibrated(d$x, d$y, error.model = d$em, n.mc = 0)),
                      "'n.mc'"),
    start.draws = list(quote(tork::tork.calibrated(d$x, d$y, error.model = d$em,
                                                   n.mc.start = 0.5)), "'n.mc.start'"),
    start.lambda = list(quote(tork::tork.calibrated(d$x, d$y, error.model = d$em,
                                                    start.lambda = -1)), "'start.lambda'"),
    start.keep = list(quote(tork::tork.calibrated(d$x, d$y, error.model = d$em, n.trees = 5,
                                                  keep.fitted = 7)), "'keep.fitted'"),
    start.shared = list(quote(tork::tork.calibrated(d$x, d$y, error.model = d$em,
                                                    min.child.size = -1)),
                        "'min.child.size'"),
    cov.rows = list(quote(tork::calibration.covariates(d$x[1:5, ], d$em)),
                    "describes 40 observations but 'x' has 5 rows")
  ))
})

test_that("a calibrated start refused after its draws puts the generator back", {
  d <- workflow_data(n = 40)
  # The held-out rows are the first draw after set.seed(99): give them no weight.
  set.seed(99)
  w <- rep(1, 40)
  w[sample.int(40, 8)] <- 0
  workflow_expect_errors(list(
    valid.weight = list(quote(tork::tork.calibrated(d$x, d$y, error.model = d$em, weights = w,
                                                    n.trees = 5, validation.fraction = 0.2)),
                        "'weights' of the held-out observations must have a positive sum"),
    # Only the correction draws the error-prone covariates: its check comes
    # after the start's fit.
    correction = list(quote(tork::tork.calibrated(d$x, d$y, error.model = d$em, n.trees = 5,
                                                  n.mc = 1e8)),
                      "makes more draws than the native code can hold")
  ))
})
