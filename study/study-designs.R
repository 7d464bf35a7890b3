# Designs shared by study/study.R and study/study-defaults.R: simulated
# data with classical error on some covariates, and real tables with
# simulated classical error. Each returns the true covariates X, the observed
# W, the response y, the target f (the true function, or the response of a
# real table, whose true function is unknown), the error-prone columns and
# their error variances.

# Ten covariates from a two-component normal mixture (x1 and x3 bimodal)
# with AR(1) correlation 0.5 inside each component.
mixture.covariates <- function(n) {
  s <- 0.12
  Sig <- s^2 * 0.5^abs(outer(1:10, 1:10, "-"))
  shift <- c(0.2, 0, 0.2, rep(0, 7))
  z <- stats::rbinom(n, 1, 0.5)
  X <- 0.5 + outer(2 * z - 1, shift) + matrix(stats::rnorm(n * 10), n) %*% chol(Sig)
  colnames(X) <- paste0("x", 1:10)
  list(X = X, var = s^2 + shift^2)
}

# Classical error on x1..x3 (or the first `n.err`) with the given reliability.
simulated.design <- function(n, rel, fun = c("friedman", "additive"), binary = FALSE,
                             n.err = 3L) {
  fun <- match.arg(fun)
  cv <- mixture.covariates(n)
  X <- cv$X
  f <- if (fun == "friedman") {
    10 * sin(pi * X[, 1] * X[, 2]) + 20 * (X[, 3] - 0.5)^2 + 10 * X[, 4] + 5 * X[, 5]
  } else {
    # Smooth and additive: a sine, a parabola and a soft step in the
    # error-prone covariates, linear terms in two exact ones.
    4 * sin(2 * pi * X[, 1]) + 40 * (X[, 2] - 0.5)^2 + 3 * tanh(10 * (X[, 3] - 0.5)) +
      5 * X[, 4] + 2 * X[, 5]
  }
  if (binary) {
    p <- stats::plogis(0.5 * (f - mean(f)))
    y <- stats::rbinom(n, 1, p)
    f <- p
  } else {
    y <- f + stats::rnorm(n)
  }
  e <- seq_len(n.err)
  err.var <- cv$var[e] * (1 - rel) / rel
  W <- X
  W[, e] <- X[, e] + matrix(stats::rnorm(n * n.err), n) %*% diag(sqrt(err.var), n.err)
  list(X = X, W = W, y = y, f = f, err = paste0("x", e), err.var = err.var)
}

# A real table with classical error added to the named columns (error
# variance from the column's variance and the reliability).
with.error <- function(X, y, err, rel) {
  err.var <- apply(X[, err, drop = FALSE], 2L, stats::var) * (1 - rel) / rel
  W <- X
  W[, err] <- X[, err] + matrix(stats::rnorm(nrow(X) * length(err)), nrow(X)) %*%
    diag(sqrt(err.var), length(err))
  list(X = X, W = W, y = y, f = y, err = err, err.var = err.var)
}

# Boston housing values (MASS), error on lstat, rm and dis.
boston.design <- function(rel) {
  B <- MASS::Boston
  X <- as.matrix(B[setdiff(names(B), "medv")])
  with.error(X, B$medv, c("lstat", "rm", "dis"), rel)
}

# Log hourly wages in the Survey of Labour and Income Dynamics (carData,
# complete rows), error on education and age.
slid.design <- function(rel) {
  S <- stats::na.omit(carData::SLID)
  X <- cbind(education = S$education, age = as.numeric(S$age),
             male = as.numeric(S$sex == "Male"),
             french = as.numeric(S$language == "French"),
             other = as.numeric(S$language == "Other"))
  with.error(X, log(S$wages), c("education", "age"), rel)
}

real.tables <- c("boston", "slid")

# One design's data, split into training and test rows.
design.data <- function(d, n.test) {
  if (d$name %in% real.tables) {
    all <- switch(d$name, boston = boston.design(d$rel), slid = slid.design(d$rel))
    test <- sort(sample.int(nrow(all$X), round(nrow(all$X) / 4)))
  } else {
    all <- simulated.design(d$n + n.test, d$rel, fun = sub("-binary$", "", d$name),
                            binary = grepl("-binary$", d$name))
    test <- d$n + seq_len(n.test)
  }
  train <- setdiff(seq_len(nrow(all$X)), test)
  list(W = all$W[train, , drop = FALSE], X = all$X[train, , drop = FALSE],
       y = all$y[train], Xt = all$X[test, , drop = FALSE], Wt = all$W[test, , drop = FALSE],
       ft = all$f[test], err = all$err, err.var = all$err.var,
       binary = grepl("-binary$", d$name), real = d$name %in% real.tables)
}

design.label <- function(d) {
  n <- if (d$name %in% real.tables) c(boston = "380", slid = "2,990")[[d$name]]
       else format(d$n, big.mark = ",")
  paste0(d$name, ", n = ", n, ", reliability ", d$rel)
}

# Test RMSE after every tree count of a fit.
rmse.curve <- function(fit, X, target) {
  pred <- predict(fit, X, n.trees = seq_len(fit$n.trees), type = "response")
  sqrt(colMeans((pred - target)^2))
}

# The tree count the held-out curve chooses when the fit stops at `cap`.
chosen.at.cap <- function(fit, cap) which.min(fit$valid.loss[seq_len(min(cap, fit$n.trees))])

# The cells on `workers` future workers (one at a time each, so that the
# largest, listed first, finish together), or in this process.
run.cells <- function(cells, run.cell, workers) {
  if (workers <= 1L || !requireNamespace("future.apply", quietly = TRUE))
    return(lapply(cells, run.cell))
  future::plan(future::multisession, workers = workers)
  on.exit(future::plan(future::sequential))
  future.apply::future_lapply(cells, run.cell, future.seed = TRUE, future.scheduling = Inf)
}

# Tables of the approaches study (study/study-approaches.R): at most two
# error-prone columns each, as the nonparametric prior takes.
# Diamond prices (ggplot2), a random 10,000 of the rows: the log price, error
# on carat, which is skewed and heaped; the grades as their level codes.
diamonds.design <- function(rel, rows = 10000L) {
  D <- ggplot2::diamonds
  D <- D[sort(sample.int(nrow(D), rows)), ]
  X <- cbind(carat = D$carat, cut = as.numeric(D$cut), color = as.numeric(D$color),
             clarity = as.numeric(D$clarity), depth = D$depth, table = D$table)
  with.error(X, log(D$price), "carat", rel)
}

# Diabetes among Pima women (mlbench), the rows with a glucose, blood
# pressure and body mass recorded (a 0 codes a missing one): a binary
# response, error on glucose and body mass.
pima.design <- function(rel) {
  P <- mlbench.pima()
  P <- P[P$glucose > 0 & P$pressure > 0 & P$mass > 0, ]
  X <- as.matrix(P[c("pregnant", "glucose", "pressure", "mass", "pedigree", "age")])
  with.error(X, as.numeric(P$diabetes == "pos"), c("glucose", "mass"), rel)
}

mlbench.pima <- function() {
  e <- new.env()
  utils::data("PimaIndiansDiabetes", package = "mlbench", envir = e)
  e$PimaIndiansDiabetes
}
