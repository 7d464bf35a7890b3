# Fixtures of the workflow tests: a small problem with two error-prone
# covariates among exact ones, its classical error model, and a check that a
# call fails before drawing anything.

# e1, e2 observed with error (sd 0.3), u and v exact; the truth in `truth`.
workflow_data <- function(n = 150, seed = 11) {
  set.seed(seed)
  truth <- data.frame(u = runif(n), e1 = rnorm(n), v = runif(n), e2 = rnorm(n))
  x <- truth
  x$e1 <- truth$e1 + rnorm(n, sd = 0.3)
  x$e2 <- truth$e2 + rnorm(n, sd = 0.3)
  y <- 2 * truth$e1 + sin(3 * truth$u) + truth$e2 * truth$v + rnorm(n, sd = 0.3)
  # The model's covariates in another order than the columns of x. Two
  # normal components on fewer than 100 rows of normal covariates collapse
  # (and resamples of them more so): the small fixtures take one.
  em <- tork::classical.error.model(x[c("e2", "e1")], error.cov = c(0.09, 0.09),
                                    n.comp = if (n < 100) 1 else 2)
  list(x = x, truth = truth, y = y, em = em)
}


# Each case is list(call, text): the call must stop with a message containing
# the text and leave R's generator as it was.
workflow_expect_errors <- function(cases, env = parent.frame()) {
  for (name in names(cases)) {
    set.seed(99)
    before <- .Random.seed
    testthat::expect_error(eval(cases[[name]][[1]], env), cases[[name]][[2]], fixed = TRUE,
                           info = name)
    testthat::expect_identical(.Random.seed, before, info = name)
  }
}

# Runs fun in a child R process, sends it SIGINT after `wait` seconds (it
# must still be running) and returns what fun returned after the interrupt.
interrupted_child <- function(fun, wait = 3) {
  p <- callr::r_bg(fun, libpath = .libPaths())
  Sys.sleep(wait)
  testthat::expect_true(p$is_alive())
  p$interrupt()
  p$wait(20000)
  alive <- p$is_alive()
  if (alive) p$kill()
  testthat::expect_false(alive)
  p$get_result()
}
