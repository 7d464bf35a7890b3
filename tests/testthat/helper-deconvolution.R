# Fixtures of the deconvolution tests: true covariates from two clusters that
# two exact covariates inform, observed with known classical error.

# x (a, b) depends on the exact covariates v (u1, u2); w = x + error with
# covariance Se. `reps` replicate measurements per subject (a list of
# matrices) when reps > 1.
decon_data <- function(n = 2000, seed = 3, Se = diag(c(0.5, 0.3)), reps = 1) {
  set.seed(seed)
  v <- cbind(u1 = rnorm(n), u2 = rnorm(n))
  cl <- ifelse(runif(n) < 0.4, -1.5, 1.5)
  x <- cbind(a = cl + 0.8 * v[, "u1"] + rnorm(n, sd = 0.4),
             b = 0.5 * cl + 0.7 * v[, "u2"] + rnorm(n, sd = 0.4))
  err <- function() {
    e <- matrix(rnorm(2 * n), n) %*% chol(Se)
    colnames(e) <- colnames(x)
    x + e
  }
  w <- if (reps > 1) lapply(seq_len(reps), function(r) err()) else err()
  list(x = x, v = v, w = w, Se = Se, n = n)
}

# Each observation's posterior mean of its error-prone covariates.
decon_post_mean <- function(em) {
  out <- matrix(0, em$n, em$q)
  for (k in seq_len(em$K)) out <- out + em$prob[, k] * em$mean[, , k]
  out
}

decon_rmse <- function(em, x) sqrt(mean((decon_post_mean(em) - x)^2))

# Ten covariates from two normal components with AR(1) correlation 0.5,
# x1 and x3 bimodal; x1..x3 observed with error sd 0.5 sd(x) (reliability
# 0.8), the others exact.
decon_ar_data <- function(n = 1000, seed = 2) {
  set.seed(seed)
  p <- 10
  R <- 0.5^abs(outer(1:p, 1:p, "-"))
  second <- runif(n) < 0.5
  centre <- matrix(0.5, n, p)
  centre[, c(1, 3)] <- ifelse(second, 0.75, 0.25)
  x <- centre + matrix(rnorm(n * p), n) %*% chol(0.15^2 * R)
  colnames(x) <- paste0("x", 1:p)
  sd.u <- 0.5 * apply(x[, 1:3], 2, sd)
  w <- x
  w[, 1:3] <- x[, 1:3] + matrix(rnorm(n * 3), n) * rep(sd.u, each = n)
  list(x = x, w = w, Se = sd.u^2)
}

# The error-prone covariates of tools/demo.R: two overlapping clusters
# observed with error sd 0.25, a long EM.
decon_demo_data <- function(n = 2000, seed = 2024) {
  set.seed(seed)
  centre <- sample(c(0.3, 0.7), n, replace = TRUE)
  x <- cbind(x1 = centre + rnorm(n, sd = 0.15), x2 = centre + rnorm(n, sd = 0.15))
  list(x = x, w = x + matrix(rnorm(2 * n, sd = 0.25), n), Se = diag(0.25^2, 2))
}

# classical.error.model with the EM's passes in R (the reference of the
# compiled ones).
decon_reference <- function(...) {
  old <- options(tork.em.engine = "R")
  on.exit(options(old))
  tork::classical.error.model(...)
}
