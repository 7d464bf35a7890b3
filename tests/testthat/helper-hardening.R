# Fixtures of the hardening tests: one small model of each kind, and a check
# that a table of calls fails without moving the generator.

# A fit by formula with two error-prone covariates among exact ones and a
# validation curve, its data and error model.
hard_fit <- function() {
  d <- model_mixed_data(n = 60)
  em <- tork::error.model(mean = as.matrix(d[c("e1", "e2")]), cov = diag(c(0.05, 0.1)))
  set.seed(41)
  fit <- tork::tork(y ~ u + e1 + v + e2, data = d, error.model = em, n.trees = 12,
                    n.mc = 2, n.try.point = 2, lambda = 100, validation.fraction = 0.25,
                    n.mc.valid = 3, keep.fitted = c(4, 8), approach = "error.model")
  list(d = d, em = em, fit = fit)
}

# Each case is list(call, text) as for model_expect_errors; every call must
# also leave .Random.seed exactly as it was.
hard_expect_errors_no_draw <- function(cases, env = parent.frame()) {
  set.seed(99)
  for (name in names(cases)) {
    before <- .Random.seed
    testthat::expect_error(eval(cases[[name]][[1]], env), cases[[name]][[2]], fixed = TRUE,
                           info = name)
    testthat::expect_identical(.Random.seed, before, info = name)
  }
}

# The small fits of the tests gain nothing from many threads, and R CMD
# check allows two.
options(tork.threads = 2L)
