# Does conditioning the error model on the exact covariates help? The
# simulated design of the statistics issue: Friedman-1 with 10 covariates
# from a two-component normal mixture (AR(1) correlation 0.5 within each
# component; x1 and x3 bimodal), classical error on x1..x3 with error sd
# 0.5 sd(X) (reliability 0.8). For the error model on x1..x3 alone and on
# the whole observed row, it reports the RMSE of the posterior means
# against the true x1..x3 and, with --fit, the RMSE at the true test
# covariates of a fit with each error model (400 trees, penalty 10 n).
# With --missing=SHARE it instead asks what to do with values missing from
# w: SHARE of x1 and of x2, missing at random (more often where the exact x4
# is large), against the same rows with nothing missing. The error model
# given the NA (their posterior is the prior given the row's other columns)
# is compared with dropping the incomplete rows and with imputing the
# column mean of w, each fitted as above with 20% of the training rows
# choosing the tree count, by the RMSE of the fitted function at the true
# covariates of test rows used for nothing else.
# Usage: Rscript study/deconvolution-study.R [--n=5000] [--seeds=1,2,3] [--fit]
#          [--missing=0.3]
library(tork)

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}
n <- as.numeric(opt("n", "5000"))
seeds <- as.integer(strsplit(opt("seeds", "1,2,3"), ",")[[1L]])
do.fit <- "--fit" %in% args
missing.share <- as.numeric(opt("missing", "0"))

friedman <- function(x) 10 * sin(pi * x[, 1] * x[, 2]) + 20 * (x[, 3] - 0.5)^2 + 10 * x[, 4] +
  5 * x[, 5]

simulate <- function(n) {
  p <- 10
  R <- 0.5^abs(outer(1:p, 1:p, "-"))
  second <- runif(n) < 0.5
  centre <- matrix(0.5, n, p)
  centre[, c(1, 3)] <- ifelse(second, 0.75, 0.25)
  x <- centre + matrix(rnorm(n * p), n) %*% chol(0.15^2 * R)
  colnames(x) <- paste0("x", 1:p)
  x
}

rmse <- function(a, b) sqrt(mean((a - b)^2))
post.mean <- function(em) {
  out <- matrix(0, em$n, em$q)
  for (k in seq_len(em$K)) out <- out + em$prob[, k] * em$mean[, , k]
  out
}

# Fills the NA of the fit's covariate matrix: the fit draws the error-prone
# columns from the error model, and only their range comes from x.
placeholder <- function(w, em) {
  pm <- post.mean(em)
  for (j in seq_len(ncol(pm))) {
    miss <- is.na(w[, j])
    w[miss, j] <- pm[miss, j]
  }
  w
}

missing.study <- function(seed, share) {
  set.seed(seed)
  x <- simulate(2 * n)
  y <- friedman(x) + rnorm(2 * n)
  err <- 1:3
  sd.u <- 0.5 * apply(x[, err], 2, sd)
  w <- x
  w[, err] <- x[, err] + matrix(rnorm(2 * n * 3), 2 * n) * rep(sd.u, each = 2 * n)
  Se <- sd.u^2
  train <- seq_len(n)
  test <- n + seq_len(n)
  # missing at random: the chance rises with the observed x4
  p.miss <- share * 2 * stats::plogis(4 * (x[, 4] - 0.5))
  wm <- w
  for (j in 1:2) wm[runif(2 * n) < p.miss, j] <- NA
  fit <- function(wf, yf, em) {
    set.seed(seed + 1000)
    f <- tork.fit(wf, yf, error.model = em, error.prone = colnames(w)[err], n.trees = 600,
                  lambda = 10 * nrow(wf), max.depth = 5, n.try.cov = 4, n.try.point = 10,
                  n.mc = 20, fresh.draws = FALSE, min.child.size = 10,
                  validation.fraction = 0.2)
    rmse(predict(f, x[test, ]), friedman(x[test, ]))
  }
  wt <- wm[train, ]
  complete <- stats::complete.cases(wt)
  em.full <- classical.error.model(w[train, err], Se, n.comp = 2, exact = w[train, -err])
  em.na <- classical.error.model(wt[, err], Se, n.comp = 2, exact = wt[, -err])
  em.drop <- classical.error.model(wt[complete, err], Se, n.comp = 2, exact = wt[complete, -err])
  wmean <- wt
  for (j in 1:2) wmean[is.na(wmean[, j]), j] <- mean(wt[, j], na.rm = TRUE)
  em.mean <- classical.error.model(wmean[, err], Se, n.comp = 2, exact = wmean[, -err])
  data.frame(seed = seed, missing = mean(!complete),
             nothing.missing = fit(w[train, ], y[train], em.full),
             error.model.na = fit(placeholder(wt, em.na), y[train], em.na),
             drop.rows = fit(wt[complete, ], y[train][complete], em.drop),
             mean.imputed = fit(wmean, y[train], em.mean))
}

if (missing.share > 0) {
  res <- do.call(rbind, lapply(seeds, function(seed) {
    row <- missing.study(seed, missing.share)
    print(row, digits = 4, row.names = FALSE)
    row
  }))
  cat("\nMean over seeds (RMSE at the true test covariates):\n")
  print(colMeans(res[-1L]), digits = 4)
  quit(save = "no")
}

rows <- list()
for (seed in seeds) {
  set.seed(seed)
  x <- simulate(2 * n)
  y <- friedman(x) + rnorm(2 * n)
  err <- 1:3
  sd.u <- 0.5 * apply(x[, err], 2, sd)
  w <- x
  w[, err] <- x[, err] + matrix(rnorm(2 * n * 3), 2 * n) * rep(sd.u, each = 2 * n)
  train <- seq_len(n)
  Se <- sd.u^2
  t0 <- proc.time()[["elapsed"]]
  em.err <- classical.error.model(w[train, err], Se, n.comp = 2)
  t1 <- proc.time()[["elapsed"]]
  em.row <- classical.error.model(w[train, err], Se, n.comp = 2, exact = w[train, -err])
  t2 <- proc.time()[["elapsed"]]
  row <- data.frame(seed = seed,
                    post.err = rmse(post.mean(em.err), x[train, err]),
                    post.row = rmse(post.mean(em.row), x[train, err]),
                    em.s.err = t1 - t0, em.s.row = t2 - t1)
  if (do.fit) {
    test <- n + seq_len(n)
    fit <- function(em) {
      set.seed(seed + 1000)
      f <- tork.fit(w[train, ], y[train], error.model = em, n.trees = 400, lambda = 10 * n,
                    max.depth = 5, n.try.cov = 4, n.try.point = 10, n.mc = 20,
                    fresh.draws = FALSE, min.child.size = 10)
      rmse(predict(f, x[test, ]), friedman(x[test, ]))
    }
    row$fit.err <- fit(em.err)
    row$fit.row <- fit(em.row)
  }
  rows[[length(rows) + 1L]] <- row
  print(row, digits = 4, row.names = FALSE)
}
res <- do.call(rbind, rows)
cat("\nMean over seeds:\n")
print(colMeans(res[-1L]), digits = 4)
