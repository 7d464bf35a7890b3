# The main job: classical measurement error in two covariates of a nonlinear
# response. Builds the error model from the observed values, fits with it and
# naively (observed values taken as exact), compares both with the
# true-covariate target on test data, and writes a partial dependence plot.
library(tork)

set.seed(2024)
n.train <- 5000
n.test <- 2000
error.sd <- 0.25

# Friedman-style response. The true (x1, x2) come from two clusters, and both
# are observed with classical error.
target <- function(d) 10 * sin(pi * d$x1 * d$x2) + 20 * (d$x3 - 0.5)^2 + 10 * d$x4 + 5 * d$x5
simulate <- function(n) {
  centre <- sample(c(0.3, 0.7), n, replace = TRUE)
  d <- data.frame(x1 = centre + rnorm(n, sd = 0.15), x2 = centre + rnorm(n, sd = 0.15),
                  x3 = runif(n), x4 = runif(n), x5 = runif(n))
  d$y <- target(d) + rnorm(n)
  observed <- d
  observed$x1 <- d$x1 + rnorm(n, sd = error.sd)
  observed$x2 <- d$x2 + rnorm(n, sd = error.sd)
  list(true = d, observed = observed)
}
train <- simulate(n.train)
test <- simulate(n.test)
cat(sprintf("Training data: %d observations; x1 and x2 observed with error sd %.2f\n",
            n.train, error.sd))

# The error model: a two-component mixture for the true (x1, x2), fitted to
# the observed values with the known error covariance, and each observation's
# posterior mixture given its observed values.
error.cov <- diag(error.sd^2, 2)
em <- classical.error.model(train$observed[c("x1", "x2")], error.cov, n.comp = 2)
print(em)

timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- expr
  cat(sprintf("  (%.1f s)\n", proc.time()[["elapsed"]] - t0))
  value
}
cat("Fitting with the error model...")
fit.me <- timed(tork(y ~ x1 + x2 + x3 + x4 + x5, data = train$observed, error.model = em,
                     n.trees = 8000, n.try.point = 5, validation.fraction = 0.2,
                     early.stop = 500))
cat("Fitting naively (observed values as exact)...")
fit.naive <- timed(tork(y ~ x1 + x2 + x3 + x4 + x5, data = train$observed,
                        n.trees = 8000, n.try.point = 5, validation.fraction = 0.2,
                        early.stop = 500))
print(fit.me)

# Both models estimate the regression on the true covariates; on test data the
# target is that regression at the true covariate values.
truth <- target(test$true)
mse <- function(pred) mean((pred - truth)^2)
err.me <- mse(predict(fit.me, test$true))
err.naive <- mse(predict(fit.naive, test$true))
cat("\nTest mean squared error against the true-covariate target f(X):\n")
cat(sprintf("  measurement-error fit: %7.3f   (%d trees, chosen on held-out data)\n",
            err.me, fit.me$best.n.trees))
cat(sprintf("  naive fit:             %7.3f   (%d trees)\n", err.naive, fit.naive$best.n.trees))
cat(sprintf("  improvement:           %6.1f %%\n", 100 * (1 - err.me / err.naive)))

cat("\nRelative importance (measurement-error fit):\n")
print(round(relative.importance(fit.me), 1))

# Partial dependence on each error-prone covariate: both fits and the truth
# (the target averaged over the other covariates of the training data).
curves <- lapply(c("x1", "x2"), function(v) {
  pd.me <- partial.dependence(fit.me, v, grid.size = 40)
  pd.naive <- partial.dependence(fit.naive, v, grid.size = 40)
  grid <- pd.me[[v]]
  others <- train$true[sample.int(n.train, 500), ]
  pd.true <- vapply(grid, function(g) { d <- others; d[[v]] <- g; mean(target(d)) }, 0)
  list(v = v, grid = grid, me = pd.me$yhat, naive = pd.naive$yhat, truth = pd.true)
})
pd.figure <- function(path, width, height, res) {
  png(path, width = width, height = height, res = res)
  op <- par(mfrow = c(1, 2), mar = c(4.2, 4.2, 2.5, 1))
  for (cv in curves) {
    plot(cv$grid, cv$me, type = "l", main = paste("Partial dependence on", cv$v), xlab = cv$v,
         ylab = "partial dependence", ylim = range(cv$me, cv$naive, cv$truth), lwd = 2,
         col = "firebrick")
    lines(cv$grid, cv$naive, lwd = 2, col = "steelblue", lty = 2)
    lines(cv$grid, cv$truth, lwd = 2, col = "black", lty = 3)
    legend("topleft", c("with error model", "naive", "truth"), bty = "n",
           col = c("firebrick", "steelblue", "black"), lty = c(1, 2, 3), lwd = 2)
  }
  par(op)
  invisible(dev.off())
}
out.dir <- Sys.getenv("TORK_DEMO_DIR", "out")
dir.create(out.dir, showWarnings = FALSE, recursive = TRUE)
png.path <- file.path(normalizePath(out.dir), "tork-partial-dependence.png")
pd.figure(png.path, 1000, 460, 96)
cat("\nPartial dependence plot written to", png.path, "\n")
# make readme: the same figure, small, for the README.
readme.figure <- Sys.getenv("TORK_README_FIGURE")
if (nzchar(readme.figure)) {
  pd.figure(readme.figure, 760, 330, 80)
  cat("README figure written to", readme.figure, "\n")
}
