# Counts with an error-prone covariate: the naive fit (W taken as exact),
# regression calibration (W replaced by E[X|W]) and the error-model fit, on
# simulated counts over known exposures. Each fit's tree count is chosen on
# a held-out fifth of the training rows; the test rows, never used for
# tuning, give the Poisson deviance of the fit at the true covariates
# against the test counts, and the RMSE of the fitted log rate against the
# true one.
#
# Usage: Rscript study/study-poisson.R [reps] [n]

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 10L
n <- if (length(args) >= 2L) as.integer(args[2L]) else 1000L
suppressPackageStartupMessages(library(tork))

one <- function(seed, sd.error = 0.6) {
  set.seed(seed)
  truth <- data.frame(z = rnorm(2 * n), b = runif(2 * n))
  x <- truth
  x$z <- truth$z + rnorm(2 * n, sd = sd.error)
  e <- runif(2 * n, 0.5, 2)
  log.rate <- 0.2 + 0.8 * truth$z + 0.5 * truth$b + 0.4 * sin(2 * truth$z)
  y <- rpois(2 * n, e * exp(log.rate))
  tr <- seq_len(n); te <- n + seq_len(n)
  em <- classical.error.model(x[tr, "z", drop = FALSE], error.cov = sd.error^2, n.comp = 2)
  # Rates with the exposures as weights: the steps of counts with an offset.
  fit <- function(...) tork.fit(x[tr, ], y[tr] / e[tr], weights = e[tr],
                                distribution = "poisson", n.trees = 1500,
                                validation.fraction = 0.2, n.try.point = 5, n.threads = 2, ...)
  fits <- list(naive = fit(), calibration = fit(error.model = em, approach = "calibration"),
               error.model = fit(error.model = em, n.mc = 10))
  t(vapply(fits, function(f) {
    link <- predict(f, truth[te, ], type = "link")
    mu <- e[te] * exp(link)
    t <- ifelse(y[te] > 0, y[te] * log(y[te] / mu), 0)
    c(deviance = 2 * mean(t - (y[te] - mu)), rmse.log.rate = sqrt(mean((link - log.rate[te])^2)),
      trees = f$best.n.trees)
  }, numeric(3)))
}

res <- lapply(seq_len(reps), one)
mean.of <- Reduce(`+`, res) / reps
sd.of <- sqrt(Reduce(`+`, lapply(res, function(r) (r - mean.of)^2)) / (reps - 1))
wins <- mean(vapply(res, function(r) r["error.model", "deviance"] < r["naive", "deviance"],
                    logical(1)))
cat("Counts, n =", n, "training and", n, "test rows,", reps, "replicates\n")
print(round(mean.of, 4))
cat("sd over replicates:\n")
print(round(sd.of, 4))
cat("error model below naive deviance in", 100 * wins, "% of replicates\n")
