# Fixtures of the tests of fits in blocks of trees, early stopping and the
# binary calibrated start: a small problem with one error-prone covariate
# among exact ones, Gaussian or binary.
chunk_data <- function(n = 240, binary = FALSE, seed = 31) {
  set.seed(seed)
  x <- data.frame(a = rnorm(n), b = runif(n), c = runif(n))
  f <- sin(2 * x$a) + 2 * x$b
  y <- if (binary) rbinom(n, 1, plogis(2 * f - 2)) else f + rnorm(n, sd = 0.3)
  w <- x
  w$a <- x$a + rnorm(n, sd = 0.4)
  em <- tork::classical.error.model(w["a"], error.cov = 0.16, n.comp = 2)
  list(x = w, truth = x, y = y, em = em)
}

# native.train's settings for the fixture's fits.
chunk_settings <- function(distribution = "gaussian", fresh = TRUE, n.mc = 3L) {
  list(distribution = distribution, lambda = 60, max.depth = 3L, n.try.cov = 3L,
       n.try.point = 2L, max.tries = 10L, min.split.size = 5L, min.child.size = 2L,
       n.mc = n.mc, fresh.draws = fresh)
}
