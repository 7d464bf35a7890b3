# The package inside R's usual ways of running work: forked children after a
# threaded fit, future workers, and Ctrl-C in a user's loop.

test_that("forked children fit, predict and take partial dependence after a threaded fit", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("callr")
  skip_if_not_installed("future.apply")
  # In a child with a timeout: a regression hangs the children forever.
  res <- callr::r(function() {
    set.seed(3)
    n <- 200
    x <- data.frame(u = runif(n), e = rnorm(n))
    y <- x$e + sin(3 * x$u) + rnorm(n, sd = 0.3)
    em <- tork::classical.error.model(x["e"], error.cov = 0.1, n.comp = 2)
    run <- function(seed) {
      set.seed(seed)
      fit <- tork::tork.fit(x, y, error.model = em, n.trees = 30, n.mc = 2, n.threads = 2)
      list(fit = fit[names(fit) != "call"],
           pred = predict(fit, x, error.model = em, n.mc = 3, n.threads = 2),
           pd = tork::partial.dependence(fit, c("u", "e"), grid.size = 3, n.threads = 2))
    }
    cv <- function() {
      set.seed(5)
      r <- tork::tork.cv(x, y, error.model = em, n.folds = 2, n.trees = 10, n.mc = 2,
                         n.mc.valid = 3, refit = FALSE, n.threads = 2)
      r[names(r) != "call"]
    }
    parent <- lapply(1:3, run)
    cv.seq <- cv()
    children <- parallel::mclapply(1:3, run, mc.cores = 3)
    future::plan(future::multicore, workers = 2)
    cv.multicore <- cv()
    list(children = identical(children, parent), cv = identical(cv.multicore, cv.seq))
  }, libpath = .libPaths(), timeout = 120)
  expect_true(res$children)
  expect_true(res$cv)
})

test_that("tork.cv's tasks carry the thread count decided in the caller to multisession workers", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  d <- workflow_data(n = 60)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  old <- future::plan(future::cluster, workers = cl)
  on.exit(future::plan(old), add = TRUE)
  # Each worker notes the counts its fits are given (in a file: a worker's
  # global variables and options do not outlive a future).
  log <- tempfile()
  parallel::clusterCall(cl, function(lib, log) {
    .libPaths(lib)
    trace("check.threads", print = FALSE, where = asNamespace("tork"),
          bquote(cat(n.threads, "\n", file = .(log), append = TRUE)))
  }, .libPaths(), log)
  seen <- function() {
    s <- sort(unique(scan(log, quiet = TRUE)))
    unlink(log)
    as.integer(s)
  }
  cv <- function() {
    set.seed(7)
    tork::tork.cv(d$x, d$y, error.model = d$em, n.folds = 2, n.trees = 5, n.mc.valid = 2,
                  refit = FALSE)
  }
  old.opt <- options(tork.threads = 2)
  a <- cv()
  expect_identical(seen(), 2L)
  options(tork.threads = NULL)
  # Without a count asked for, one thread per task on two workers.
  b <- cv()
  expect_identical(seen(), 1L)
  options(old.opt)
  expect_identical(a$loss, b$loss)
})

test_that("Ctrl-C during a fit is an interrupt a loop's tryCatch(error =) does not swallow", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("callr")
  res <- interrupted_child(function() {
    set.seed(1)
    x <- matrix(runif(4000), 2000)
    y <- x[, 1] + rnorm(2000)
    before <- .Random.seed
    fits <- 0L
    caught <- tryCatch({
      for (i in 1:3) {
        tryCatch(tork::tork.fit(x, y, n.trees = 1e5, n.try.point = 50, lambda = 1e4,
                                n.threads = 2),
                 error = function(e) NULL)
        fits <- fits + 1L
      }
      "the loop ran on"
    }, interrupt = function(i) class(i))
    list(caught = caught, fits = fits, handed.back = !identical(.Random.seed, before),
         usable = identical(tork::tork.fit(x[1:20, ], y[1:20], n.trees = 2)$n.trees, 2L))
  })
  expect_identical(res$caught, c("interrupt", "condition"))
  expect_identical(res$fits, 0L)
  # the draws made before the interrupt are in R's generator
  expect_true(res$handed.back)
  expect_true(res$usable)
})

test_that("runaway searches, overflowing error models and extreme weights are refused, the generator untouched", {
  d <- workflow_data(n = 40)
  x <- d$x
  y <- d$y
  binary <- as.numeric(y > 0)
  workflow_expect_errors(list(
    max.tries = list(quote(tork::tork.fit(x, y, n.trees = 3, min.child.size = 30,
                                          max.tries = 1e9)), "'max.tries' must be"),
    n.try.point = list(quote(tork::tork.fit(x, y, n.trees = 3, n.try.point = 1e9)),
                       "'n.try.point' must be"),
    factor = list(quote(tork::error.model(mean = matrix(0, 2, 1), factor = 1e308)),
                  "'factor' is too large"),
    tiny.weights = list(quote(tork::tork.fit(x[c("u", "v")], binary, distribution = "bernoulli",
                                             n.trees = 4, weights = rep(1e-200, 40))),
                        "too extreme for double precision")))
})

test_that("edited models and partial dependences print, or plot, or say what is wrong", {
  d <- workflow_data(n = 60)
  fit <- tork::tork.fit(d$x, d$y, n.trees = 5, validation.fraction = 0.25)
  fit$valid.loss <- NULL
  expect_output(print(summary(fit)), "Relative importance")
  pd <- tork::partial.dependence(fit, c("u", "e1"), grid.size = 3)
  edits <- list(vars = function(p) { attr(p, "vars") <- 1; p },
                column = function(p) { p$u <- NULL; p },
                yhat = function(p) { p$yhat[2] <- NA; p },
                rows = function(p) p[0, ])
  for (e in names(edits))
    expect_error(plot(edits[[e]](pd)), "'x' is not a partial dependence", info = e)
})
