# A fit grown in blocks of trees (for progress and early stopping) and one
# started from given fitted values: the blocks must give one call's trees,
# fitted values and generator state bit for bit; early stopping must keep a
# prefix of the full fit; the held-out rows must not change what the fit
# draws.

test_that("blocks of trees give one call's outputs and generator state", {
  d <- chunk_data()
  xm <- as.matrix(d$x)
  nt <- 12L
  keep <- c(1L, 5L, 12L)
  cases <- list(
    gaussian.em = list(em = d$em, s = chunk_settings()),
    gaussian.plain = list(em = NULL, s = chunk_settings(n.mc = 1L)),
    bernoulli.em = list(em = d$em, s = chunk_settings("bernoulli", fresh = FALSE),
                        y = as.numeric(d$y > 1)),
    bernoulli.plain = list(em = NULL, s = chunk_settings("bernoulli", n.mc = 1L),
                           y = as.numeric(d$y > 1)))
  chunkings <- list(halves = list(c(0L, 6L), c(6L, 12L)),
                    uneven = list(c(0L, 1L), c(1L, 2L), c(2L, 9L), c(9L, 12L)),
                    every.tree = lapply(0:11, function(t) c(t, t + 1L)))
  for (name in names(cases)) {
    cs <- cases[[name]]
    y <- if (is.null(cs$y)) d$y else cs$y
    q <- if (is.null(cs$em)) 0L else 1L
    set.seed(3)
    one <- tork:::native.train(y, xm, rep(1, nrow(xm)), q, nt, cs$s, cs$em, keep, 1L)
    after <- .Random.seed
    for (ch in names(chunkings)) {
      set.seed(3)
      blocked <- tork:::native.train(y, xm, rep(1, nrow(xm)), q, nt, cs$s, cs$em, keep, 3L,
                                     blocks = chunkings[[ch]])
      expect_identical(blocked, one, info = paste(name, ch))
      expect_identical(.Random.seed, after, info = paste(name, ch))
    }
    # a start of zeros is the start from nothing
    set.seed(3)
    zero <- tork:::native.train(y, xm, rep(1, nrow(xm)), q, nt, cs$s, cs$em, keep, 2L,
                                offset = double(nrow(xm)))
    expect_identical(zero, one, info = name)
    expect_identical(.Random.seed, after, info = name)
  }
})

test_that("a fit from given fitted values starts with the constant tree of what they leave", {
  d <- chunk_data(binary = TRUE)
  xm <- as.matrix(d$x)
  o <- seq(0.05, 0.95, length.out = nrow(xm))
  for (dist in c("gaussian", "bernoulli")) {
    set.seed(4)
    res <- tork:::native.train(d$y, xm, rep(1, nrow(xm)), 1L, 6L, chunk_settings(dist), d$em,
                               c(1L, 6L), 1L, offset = o)
    value <- res$node.real[[res$tree.start[1] + 1L, "value"]]
    expect_equal(value, mean(d$y - o), info = dist)
    first <- o + value
    if (dist == "bernoulli") first <- pmin(pmax(first, 1e-4), 1 - 1e-4)
    expect_equal(res$fitted[, "1"], first, info = dist)
    expect_false(isTRUE(all.equal(res$fitted[, "6"], first)), info = dist)
  }
})

test_that("tork.fit gives the same model with and without held-out monitoring", {
  d <- chunk_data()
  fit <- function(...) tork::tork.fit(d$x, d$y, error.model = d$em, n.trees = 30, n.mc = 3,
                                      n.try.point = 2, lambda = 60, n.threads = 2,
                                      approach = "error.model", ...)
  set.seed(5)
  watched <- fit(validation.fraction = 0.25)
  after <- .Random.seed
  # The same held-out rows, drawn by hand: the fit on the other rows draws
  # exactly what the watched fit drew.
  set.seed(5)
  valid <- sort(sample.int(nrow(d$x), 60))
  train <- setdiff(seq_len(nrow(d$x)), valid)
  plain <- tork::tork.fit(d$x[train, ], d$y[train], error.model = d$em[train], n.trees = 30,
                          n.mc = 3, n.try.point = 2, lambda = 60, approach = "error.model")
  expect_identical(.Random.seed, after)
  expect_identical(watched$valid.index, valid)
  for (f in c("node.int", "node.real", "tree.start", "tree.end", "fitted"))
    expect_identical(watched[[f]], plain[[f]], info = f)
  # Early stopping that never stops watches every block and changes nothing.
  set.seed(5)
  patient <- fit(validation.fraction = 0.25, early.stop = 30)
  expect_identical(.Random.seed, after)
  for (f in c("node.int", "node.real", "fitted", "best.n.trees"))
    expect_identical(patient[[f]], watched[[f]], info = f)
  expect_equal(patient$valid.loss, watched$valid.loss)
  expect_null(patient$settings$max.trees)
  # The curve is the held-out loss of predictions over draws: the constant
  # tree's is the loss about the training mean.
  expect_equal(watched$valid.loss[1], mean((d$y[valid] - mean(d$y[train]))^2))
})

test_that("early stopping keeps a prefix of the full fit and says so", {
  d <- chunk_data()
  fit <- function(...) {
    set.seed(6)
    tork::tork.fit(d$x, d$y, error.model = d$em, n.trees = 300, n.mc = 2, n.try.point = 2,
                   lambda = 5, validation.fraction = 0.25, approach = "error.model", ...)
  }
  full <- fit(keep.fitted = 1:300)
  stopped <- fit(early.stop = 12, keep.fitted = c(3, 250))
  g <- stopped$n.trees
  best <- stopped$best.n.trees
  expect_lt(g, 300)
  expect_gte(g - best, 12)
  expect_lt(g - best, 12 + 3)   # within a block of the patience running out
  expect_identical(best, which.min(stopped$valid.loss))
  expect_equal(stopped$valid.loss, full$valid.loss[seq_len(g)])
  rows <- seq_len(stopped$row.stride)
  expect_identical(stopped$node.int, full$node.int[rows, ])
  expect_identical(stopped$node.real, full$node.real[rows, ])
  expect_identical(stopped$tree.end, full$tree.end[seq_len(g)])
  expect_identical(colnames(stopped$fitted), c("3", as.character(g)))
  expect_identical(unname(stopped$fitted), unname(full$fitted[, c(3, g)]))
  expect_identical(stopped$fitted.values, full$fitted[, g])
  expect_identical(stopped$settings$max.trees, 300L)
  # the stopped model serves every reader
  expect_identical(predict(stopped, d$truth), predict(full, d$truth, n.trees = best))
  expect_output(print(stopped), paste0("Stopped early at ", g, " of 300 trees \\(early.stop = 12\\)"))
  expect_output(print(summary(stopped)), "(stopped early: 300 allowed)", fixed = TRUE)
  expect_silent(plot(stopped))
  # one tree's patience ends at the first tree without improvement
  one <- fit(early.stop = 1)
  expect_identical(one$n.trees, one$best.n.trees + 1L)
  broken <- stopped
  broken$settings$max.trees <- g - 1L
  expect_error(print(broken), "'settings$max.trees'", fixed = TRUE)
})

test_that("the binary calibrated start boosts the correction from the start's fit", {
  d <- chunk_data(n = 300, binary = TRUE)
  fit <- function() {
    set.seed(7)
    tork::tork.calibrated(d$x, d$y, error.model = d$em, distribution = "bernoulli",
                          n.trees = 15, start.n.trees = 10, lambda = 100, start.lambda = 100,
                          n.mc = 3, n.try.point = 2, n.mc.start = 5, keep.fitted = c(1, 15),
                          validation.fraction = 0.2)
  }
  m <- fit()
  after <- .Random.seed
  again <- fit()
  expect_identical(again, m)
  expect_identical(.Random.seed, after)
  expect_identical(m$distribution, "bernoulli")
  expect_identical(m$n.trees, m$start$n.trees + 15L)
  # the correction's first tree is the mean of what the start leaves, and
  # the fit after it is the clamped start plus that mean
  tr <- m$train.index
  o <- m$start$offset
  first <- m$node.real[[m$tree.start[m$start$n.trees + 1L] + 1L, "value"]]
  expect_equal(first, mean(d$y[tr] - o))
  expect_equal(m$fitted[, 1], pmin(pmax(o + first, 1e-4), 1 - 1e-4), ignore_attr = TRUE)
  expect_true(all(m$fitted >= 1e-4 & m$fitted <= 1 - 1e-4))
  link <- predict(m, d$truth, n.trees = m$n.trees, type = "link")
  p <- predict(m, d$truth, n.trees = m$n.trees)
  expect_equal(p, stats::plogis(link))
  expect_true(all(p >= 1e-4 & p <= 1 - 1e-4))
  expect_length(m$valid.loss, m$n.trees)
  expect_identical(m$best.n.trees, which.min(m$valid.loss))
})

test_that("bad early stopping is refused by name before anything is drawn", {
  d <- workflow_data(n = 40)
  fit <- function(...) tork::tork.fit(d$x, d$y, error.model = d$em, n.trees = 10, ...)
  workflow_expect_errors(list(
    no.valid = list(quote(fit(early.stop = 5)), "'early.stop' needs held-out observations"),
    zero = list(quote(fit(validation.fraction = 0.2, early.stop = 0)),
                "'early.stop' must be a single whole number at least 1 (got 0)"),
    fraction = list(quote(fit(validation.fraction = 0.2, early.stop = 2.5)), "'early.stop'"),
    text = list(quote(fit(validation.fraction = 0.2, early.stop = "5")), "'early.stop'"),
    two = list(quote(fit(validation.fraction = 0.2, early.stop = c(3, 4))), "'early.stop'"),
    na = list(quote(fit(validation.fraction = 0.2, early.stop = NA)), "'early.stop'"),
    cv = list(quote(tork::tork.cv(d$x, d$y, error.model = d$em, n.folds = 2, n.trees = 5,
                                  early.stop = 3)), "unknown setting(s) in ...: 'early.stop'")
  ))
})
