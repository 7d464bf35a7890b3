# Stand-alone sampling and Monte Carlo prediction through .C with R's own
# generator: the rows drawn, the generator's use, method codes and their
# messages, endpoints, and rejected calls.

# n observations of p covariates, q error-prone; K components whose means
# shift with the component and whose factors are full matrices.
mc_setup <- function(n = 6, p = 4, q = 2, K = 3) {
  x <- matrix(seq_len(n * p) / 10, n, p, byrow = TRUE)
  prob <- matrix(rep(c(0.2, 0.5, 0.3)[seq_len(K)], n), n, K, byrow = TRUE)
  means <- array(0, c(n, K, q))
  for (i in seq_len(n)) for (k in seq_len(K)) means[i, k, ] <- x[i, seq_len(q)] + (k - 1)
  factors <- array(0, c(K, q, q))
  for (k in seq_len(K)) factors[k, , ] <- diag(0.2 * k, q) + 0.05
  list(x = x, em = error_model(prob, means, factors))
}

mc_table <- function() {
  flat_table(list(
    list(leaf_node(0.25)),
    list(split_node(0, 0.5, 2, 3), leaf_node(-1), leaf_node(1)),
    list(split_node(3, 1.0, 2, 3), split_node(1, 0.9, 4, 5), leaf_node(0.7),
         leaf_node(2), leaf_node(-3))
  ))
}

test_that("identity factors turn the normal stream into the draws", {
  n <- 3; M <- 4; q <- 2
  x <- matrix(c(NA, NA, 5, NA, NA, 6, NA, NA, 7), 3, 3, byrow = TRUE)
  em <- error_model(matrix(1, n, 1), array(0, c(n, 1, q)), array(diag(q), c(1, q, q)))
  set.seed(17)
  rows <- sample_data(x, em, M)
  after <- .Random.seed
  set.seed(17)
  z <- unlist(lapply(seq_len(n), function(i) {
    runif(M)
    rnorm(M * q)
  }))
  expect_identical(after, .Random.seed)
  expect_identical(rows[, 1:2], matrix(z, ncol = q, byrow = TRUE))
  expect_identical(rows[, 3], rep(c(5, 6, 7), each = M))
})

test_that("the three entries draw the same rows and advance the generator alike", {
  s <- mc_setup()
  tab <- mc_table()
  M <- 5
  set.seed(3)
  plain <- sample_pred(tab, s$x, s$em, M, 1, 1, c(2, 3))
  seed_plain <- .Random.seed
  set.seed(3)
  test <- sample_pred(tab, s$x, s$em, M, 1, 1, c(2, 3), test = TRUE)
  seed_test <- .Random.seed
  set.seed(3)
  rows <- sample_data(s$x, s$em, M)
  seed_rows <- .Random.seed
  set.seed(3)
  draw_stream(s$em$n, M, s$em$q)
  expect_identical(seed_plain, .Random.seed)
  expect_identical(seed_test, .Random.seed)
  expect_identical(seed_rows, .Random.seed)
  expect_identical(plain$result, test$result)
  expect_identical(test$rows, rows)
  expect_identical(rows[, 3:4], s$x[rep(seq_len(s$em$n), each = M), 3:4])

  # The result averages the predictions of exactly those rows; the second
  # endpoint's column continues the first.
  F1 <- matrix(pred_r2(tab, rows, 1, 2), nrow = M)
  F2 <- matrix(pred_r2(tab, rows, 3, 3), nrow = M)
  res <- matrix(plain$result, ncol = 2)
  expect_equal(res[, 1], colMeans(F1), tolerance = 1e-14)
  expect_equal(res[, 2], colMeans(F1) + colMeans(F2), tolerance = 1e-14)
})

test_that("method codes 1, 3 and 4 and their console messages", {
  s <- mc_setup()
  tab <- mc_table()
  M <- 4
  multi <- " C-Function 'samplePredData', does not work with multiple endpoints for methods other than L2-boost "
  notimpl <- " C-function 'samplePred' has not been implemented for this method. "
  run <- function(method, segEnd, test = FALSE) {
    set.seed(9)
    out <- NULL
    console <- capture.output(out <- sample_pred(tab, s$x, s$em, M, method, 1, segEnd, test = test))
    list(result = out$result, console = console)
  }
  set.seed(9)
  rows <- sample_data(s$x, s$em, M)
  F <- matrix(pred_r2(tab, rows, 1, 3), nrow = M)
  F1 <- matrix(pred_r2(tab, rows, 1, 1), nrow = M)
  F23 <- matrix(pred_r2(tab, rows, 2, 3), nrow = M)

  r1 <- run(1, 3)
  expect_equal(r1$result, colMeans(F), tolerance = 1e-14)
  expect_identical(r1$console, character(0))

  r3 <- run(3, 3)
  expect_equal(r3$result, colMeans(plogis(F)), tolerance = 1e-14)
  expect_identical(r3$console, character(0))
  r3m <- run(3, c(1, 3), test = TRUE)
  expect_equal(matrix(r3m$result, ncol = 2),
               cbind(colMeans(plogis(F1)), colMeans(plogis(F1)) + colMeans(plogis(F23))),
               tolerance = 1e-14)
  expect_identical(r3m$console, multi)

  r4 <- run(4, c(1, 3))
  expect_identical(r4$result, rep(0, 2 * s$em$n))
  expect_identical(r4$console, c(multi, rep(notimpl, s$em$n * M * 2)))
  r4t <- run(7, 3, test = TRUE)
  expect_identical(r4t$console, rep(notimpl, s$em$n * M))
})

test_that("no endpoint still draws; q = 0 and p = q", {
  s <- mc_setup()
  tab <- mc_table()
  set.seed(4)
  res <- sample_pred(tab, s$x, s$em, 3, 1, 1, integer(0))
  after <- .Random.seed
  set.seed(4)
  draw_stream(s$em$n, 3, s$em$q)
  expect_identical(res$result, -777)
  expect_identical(after, .Random.seed)

  # q = 0: only the uniforms, and every row is its observation's row.
  em0 <- error_model(matrix(1, 6, 1), array(0, c(6, 1, 0)), array(0, c(1, 0, 0)))
  set.seed(4)
  r0 <- sample_pred(tab, s$x, em0, 3, 1, 1, 3, test = TRUE)
  after <- .Random.seed
  set.seed(4)
  runif(6 * 3)
  expect_identical(after, .Random.seed)
  expect_identical(r0$rows, s$x[rep(1:6, each = 3), ])
  expect_equal(r0$result, pred_r2(tab, s$x, 1, 3), tolerance = 1e-14)

  # p = q: the observed rows are not even passed.
  em2 <- error_model(matrix(1, 2, 1), array(0, c(2, 1, 2)), array(diag(2), c(1, 2, 2)))
  set.seed(4)
  rows <- sample_data(matrix(0, 2, 0), em2, 3, p = 2)
  set.seed(4)
  z <- unlist(lapply(1:2, function(i) { runif(3); rnorm(6) }))
  expect_identical(rows, matrix(z, ncol = 2, byrow = TRUE))
})

test_that("a fitted model is Monte Carlo predicted at several endpoints", {
  set.seed(12)
  n <- 60
  truth <- runif(n)
  x <- cbind(truth + rnorm(n, sd = 0.05), runif(n))
  y <- sin(2 * pi * truth) + rnorm(n, sd = 0.1)
  fit <- train_fit(y, x, nErrCov = 1L, nMC = 4L, nTrees = 15L, lambda = 0.5, sd = 0.05)
  tab <- fitted_table(fit)
  em <- error_model(matrix(1, n, 1), array(x[, 1], c(n, 1, 1)), array(0.05, c(1, 1, 1)))
  M <- 20
  set.seed(13)
  res <- sample_pred(tab, x, em, M, 1, 1, c(5, 15), test = TRUE)
  F5 <- matrix(pred_r2(tab, res$rows, 1, 5), nrow = M)
  F15 <- matrix(pred_r2(tab, res$rows, 6, 15), nrow = M)
  out <- matrix(res$result, ncol = 2)
  expect_equal(out[, 1], colMeans(F5), tolerance = 1e-12)
  expect_equal(out[, 2], colMeans(F5) + colMeans(F15), tolerance = 1e-12)
  # The averaged prediction tracks the response about as well as the fit.
  expect_lt(mean((out[, 2] - y)^2), 2 * mean((saved_fits(fit)[, 15] - y)^2) + 0.01)
})

test_that("rejected calls name the argument and leave generator and outputs alone", {
  s <- mc_setup(n = 2)
  tab <- mc_table()
  bad_prob <- s$em
  bad_prob$compProb[2] <- NaN
  cases <- list(
    list(entry = "sampleData", arg = "'n'", n = -1L),
    list(entry = "sampleData", arg = "'M'", M = -1L),
    list(entry = "samplePredData", arg = "'M'", M = 0L),
    list(entry = "samplePredDataTest", arg = "'M'", M = 0L),
    list(entry = "samplePredData", arg = "'p' must be at least q", p = 1L),
    list(entry = "sampleData", arg = "'p' must be at least q", p = 1L),
    list(entry = "samplePredData", arg = "'K' must be at least 1", K = 0L),
    list(entry = "sampleData", arg = "'q'", q = -1L),
    list(entry = "samplePredData", arg = "'compProb'", em = bad_prob),
    list(entry = "sampleData", arg = "'compProb'", em = bad_prob),
    list(entry = "samplePredData", arg = "'n*M*p'", M = 600000000L)
  )
  for (cs in cases) {
    em <- if (is.null(cs$em)) s$em else cs$em
    M <- if (is.null(cs$M)) 2L else cs$M
    over <- cs[intersect(names(cs), c("n", "p", "q", "K"))]
    set.seed(8)
    before <- .Random.seed
    info <- paste(cs$entry, cs$arg)
    args <- modifyList(list(n = 2L, p = 4L, q = 2L, K = 3L), over)
    call <- function() {
      if (cs$entry == "sampleData")
        sample_data(s$x, em, M, p = args$p, n = args$n, q = args$q, K = args$K)
      else
        sample_pred(tab, s$x, em, M, 1, 1, 3, test = cs$entry == "samplePredDataTest",
                    p = args$p, n = args$n, q = args$q, K = args$K)
    }
    expect_error(call(), paste0(cs$entry, ": ", cs$arg), fixed = TRUE, info = info)
    expect_identical(.Random.seed, before, info = info)
  }
})
