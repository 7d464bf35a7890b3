# Fixtures of the R-layer tests: small simulated data sets and quick fits.

# One error-prone covariate `a` (true values `truth$a`, observed with error
# sd `se`) and one exact covariate `b`; the response is linear in the truth,
# so a naive fit is attenuated.
model_me_data <- function(n = 300, se = 1, seed = 1) {
  set.seed(seed)
  truth <- data.frame(a = rnorm(n), b = runif(n))
  observed <- truth
  observed$a <- truth$a + rnorm(n, sd = se)
  y <- 4 * truth$a + 2 * truth$b + rnorm(n, sd = 0.5)
  list(truth = truth, observed = observed, y = y, se = se,
       f = function(d) 4 * d$a + 2 * d$b)
}

# Two error-prone covariates placed among exact ones, for the column mapping.
model_mixed_data <- function(n = 120, seed = 2) {
  set.seed(seed)
  d <- data.frame(u = runif(n), e1 = rnorm(n), v = runif(n), e2 = rnorm(n))
  d$y <- d$e1 + sin(3 * d$u) + d$e2 * d$v + rnorm(n, sd = 0.2)
  d
}

model_quick_fit <- function(x, y, ...) {
  tork::tork.fit(x, y, n.trees = 20, n.try.point = 3, ...)
}

# Each case is list(call, text): the call must stop with a message that
# contains the text. The calls are evaluated in the caller's frame.
model_expect_errors <- function(cases, env = parent.frame()) {
  for (name in names(cases)) {
    testthat::expect_error(eval(cases[[name]][[1]], env), cases[[name]][[2]], fixed = TRUE,
                           info = name)
  }
}
