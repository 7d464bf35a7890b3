# The study behind the workflow: how well each approach recovers the
# regression on the true covariates, on simulated designs and a real table
# with simulated classical error. Run by `make study` (STUDY_MODE=quick,
# medium, large or full); writes out/study.md.
#
# Every fit uses the same boosting settings. Tuning uses the training rows
# only; the test rows, never used for tuning, give the metric: the RMSE of the
# fitted function at the true test covariates against the true function
# (simulated designs; the true probability under the binary response) or
# against the test response (the real table, whose true function is
# unknown, so its figures include the response noise).
#
# Usage: Rscript tools/study.R [quick|medium|large|full] [workers] [out file]

args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args) >= 1L) args[1L] else "quick"
workers <- if (length(args) >= 2L) as.integer(args[2L]) else
  max(1L, min(8L, parallel::detectCores() - 1L))
out.file <- if (length(args) >= 3L) args[3L] else file.path("out", "study.md")
stopifnot(mode %in% c("quick", "medium", "large", "full"))
suppressPackageStartupMessages(library(tork))

cfg <- if (mode == "quick") {
  list(reps = 2L, n.test = 2000L, n.trees = 800L, penalty = 3, max.depth = 4L,
       n.mc = 10L, designs = list(
         list(name = "friedman", n = 1000L, rel = 0.8),
         list(name = "friedman", n = 1000L, rel = 0.5),
         list(name = "friedman-binary", n = 1000L, rel = 0.8),
         list(name = "boston", n = NA, rel = 0.8)))
} else if (mode == "medium") {
  # Larger samples at the quick settings, with the default penalty.
  list(reps = 2L, n.test = 5000L, n.trees = 1200L, penalty = 10, max.depth = 4L,
       n.mc = 10L, designs = list(
         list(name = "friedman", n = 5000L, rel = 0.8),
         list(name = "friedman", n = 5000L, rel = 0.5),
         list(name = "friedman-binary", n = 5000L, rel = 0.8)))
} else if (mode == "large") {
  # The simulated design at the size the targets are set for.
  list(reps = 2L, n.test = 5000L, n.trees = 2000L, penalty = 10, max.depth = 4L,
       n.mc = 10L, designs = list(
         list(name = "friedman", n = 20000L, rel = 0.8),
         list(name = "friedman", n = 20000L, rel = 0.5)))
} else {
  d <- list()
  for (n in c(1000L, 5000L, 20000L)) for (rel in c(0.8, 0.5))
    d[[length(d) + 1L]] <- list(name = "friedman", n = n, rel = rel)
  for (n in c(1000L, 5000L))
    d[[length(d) + 1L]] <- list(name = "friedman-binary", n = n, rel = 0.8)
  for (rel in c(0.8, 0.5)) d[[length(d) + 1L]] <- list(name = "boston", n = NA, rel = rel)
  list(reps = 5L, n.test = 5000L, n.trees = 2000L, penalty = 10, max.depth = 5L,
       n.mc = 20L, designs = d)
}
# STUDY_PENALTY and STUDY_TREES override the mode's penalty and tree cap.
if (nzchar(Sys.getenv("STUDY_PENALTY"))) cfg$penalty <- as.numeric(Sys.getenv("STUDY_PENALTY"))
if (nzchar(Sys.getenv("STUDY_TREES"))) cfg$n.trees <- as.integer(Sys.getenv("STUDY_TREES"))
# Settings shared by every fit.
boost <- list(max.depth = cfg$max.depth, n.try.cov = 4L, n.try.point = 10L,
              min.child.size = 10L, fresh.draws = FALSE)
n.threads.known <- "n.threads" %in% names(formals(tork::tork.fit))
# STUDY_THREADS: threads per fit (the cells already run side by side).
fit.threads <- if (nzchar(Sys.getenv("STUDY_THREADS"))) as.integer(Sys.getenv("STUDY_THREADS")) else 1L

# Friedman-1 on 10 covariates from a two-component normal mixture (x1 and x3
# bimodal) with AR(1) correlation 0.5 inside each component; classical error
# on x1..x3 with the given reliability.
friedman.design <- function(n, rel, binary) {
  s <- 0.12
  Sig <- s^2 * 0.5^abs(outer(1:10, 1:10, "-"))
  shift <- c(0.2, 0, 0.2, rep(0, 7))
  z <- stats::rbinom(n, 1, 0.5)
  X <- 0.5 + outer(2 * z - 1, shift) + matrix(stats::rnorm(n * 10), n) %*% chol(Sig)
  colnames(X) <- paste0("x", 1:10)
  f <- 10 * sin(pi * X[, 1] * X[, 2]) + 20 * (X[, 3] - 0.5)^2 + 10 * X[, 4] + 5 * X[, 5]
  if (binary) {
    p <- stats::plogis(0.5 * (f - 10))
    y <- stats::rbinom(n, 1, p)
    f <- p
  } else {
    y <- f + stats::rnorm(n)
  }
  var.x <- s^2 + shift[1:3]^2
  err.var <- var.x * (1 - rel) / rel
  W <- X
  W[, 1:3] <- X[, 1:3] + matrix(stats::rnorm(n * 3), n) %*% diag(sqrt(err.var))
  list(X = X, W = W, y = y, f = f, err = paste0("x", 1:3), err.var = err.var)
}

# Boston housing values with classical error on lstat, rm and dis (error
# variance from the column's variance and the reliability).
boston.design <- function(rel) {
  B <- MASS::Boston
  X <- as.matrix(B[setdiff(names(B), "medv")])
  err <- c("lstat", "rm", "dis")
  err.var <- apply(X[, err], 2L, stats::var) * (1 - rel) / rel
  W <- X
  W[, err] <- X[, err] + matrix(stats::rnorm(nrow(X) * 3), nrow(X)) %*% diag(sqrt(err.var))
  list(X = X, W = W, y = B$medv, f = B$medv, err = err, err.var = err.var)
}

rmse.curve <- function(fit, X, target, type = "response") {
  pred <- predict(fit, X, n.trees = seq_len(fit$n.trees), type = type)
  sqrt(colMeans((pred - target)^2))
}

# One design and replicate: every approach, its test curve, the count each
# criterion chooses and the best count at the true covariates.
run.cell <- function(cell) {
  set.seed(cell$seed)
  d <- cell$design
  binary <- d$name == "friedman-binary"
  if (d$name == "boston") {
    all <- boston.design(d$rel)
    test <- sort(sample.int(nrow(all$X), round(nrow(all$X) / 4)))
  } else {
    all <- friedman.design(d$n + cfg$n.test, d$rel, binary)
    test <- d$n + seq_len(cfg$n.test)
  }
  train <- setdiff(seq_len(nrow(all$X)), test)
  W <- all$W[train, ]; X <- all$X[train, ]; y <- all$y[train]
  Xt <- all$X[test, ]; ft <- all$f[test]
  n <- length(train)
  dist <- if (binary) "bernoulli" else "gaussian"
  em <- classical.error.model(W[, all$err], error.cov = all$err.var, n.comp = 2)
  set <- c(boost, list(distribution = dist, n.trees = cfg$n.trees,
                       validation.fraction = 0.2))
  if (n.threads.known) set$n.threads <- fit.threads
  set$lambda <- cfg$penalty * 0.8 * n
  fit <- function(x, ...) do.call(tork.fit, c(list(x = x, y = y), set, list(...)))
  # Held-out rows of the fit (the same draw for every fit below): their true
  # covariates play a validation subsample with known truth.
  res <- list()
  add <- function(name, model, truth.valid = FALSE) {
    curve <- rmse.curve(model, Xt, ft)
    r <- list(approach = name, best = min(curve), best.n = which.min(curve),
              valid = curve[model$best.n.trees], valid.n = model$best.n.trees)
    if (truth.valid) {
      v <- model$valid.index
      pv <- predict(model, X[v, ], n.trees = seq_len(model$n.trees))
      pv <- if (binary) pmin(pmax(pv, 1e-4), 1 - 1e-4) else pv
      tl <- if (binary) colMeans(-2 * (y[v] * log(pv) + (1 - y[v]) * log(1 - pv)))
            else colMeans((y[v] - pv)^2)
      r$truth.n <- which.min(tl)
      r$truth <- curve[r$truth.n]
    }
    res[[name]] <<- c(r, list(curve = curve))
  }
  t0 <- proc.time()[[3]]
  add("naive", fit(W))
  add("calibration", fit(W, error.model = em, approach = "calibration"))
  m.em <- fit(W, error.model = em, n.mc = cfg$n.mc)
  add("error.model", m.em, truth.valid = TRUE)
  if (!binary) {
    cs <- set
    cs$n.trees <- cfg$n.trees %/% 2L
    cs$start.n.trees <- cfg$n.trees
    cs$start.lambda <- set$lambda
    m.cs <- do.call(tork.calibrated, c(list(x = W, y = y, error.model = em, n.mc = cfg$n.mc),
                                       cs))
    add("calibrated.start", m.cs, truth.valid = TRUE)
  }
  add("true.x", fit(X))
  # The added-error choice for the error-model fit, from the training rows.
  ss <- set
  ss$validation.fraction <- NULL
  ss$lambda <- cfg$penalty * 0.75 * n
  for (scheme in c("nested", "matched")) {
    sx <- do.call(tork.simex, c(list(x = W, y = y, error.model = em, n.mc = cfg$n.mc,
                                     scheme = scheme, refit = FALSE), ss))
    k <- min(sx$best.n.trees, m.em$n.trees)
    res$error.model[[paste0(scheme, "")]] <- res$error.model$curve[k]
    res$error.model[[paste0(scheme, ".n")]] <- k
    res$error.model[[paste0(scheme, ".levels")]] <- paste(sx$level.n.trees, collapse = "/")
  }
  list(design = d, rep = cell$rep, seconds = proc.time()[[3]] - t0,
       res = lapply(res, function(r) { r$curve <- NULL; r }))
}

cells <- list()
for (i in seq_along(cfg$designs)) for (r in seq_len(cfg$reps))
  cells[[length(cells) + 1L]] <- list(design = cfg$designs[[i]], rep = r,
                                      seed = 1000L * i + r)
cat("study (", mode, "): ", length(cells), " cells on ", workers, " worker(s)\n", sep = "")
started <- Sys.time()
if (workers > 1L && requireNamespace("future.apply", quietly = TRUE)) {
  future::plan(future::multisession, workers = workers)
  results <- future.apply::future_lapply(cells, run.cell, future.seed = TRUE)
  future::plan(future::sequential)
} else {
  results <- lapply(cells, run.cell)
}
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))

# One row per design: means over replicates.
label <- function(d) {
  n <- if (is.na(d$n)) "380" else format(d$n, big.mark = ",")
  paste0(d$name, ", n = ", n, ", reliability ", d$rel)
}
keys <- vapply(results, function(r) label(r$design), "")
fmt <- function(x) if (length(x) == 0L || all(is.na(x))) "-" else format(round(mean(x), 3), nsmall = 3)
fmt.n <- function(x) if (length(x) == 0L || all(is.na(x))) "-" else format(round(mean(x)))
get <- function(rs, a, what) unlist(lapply(rs, function(r) r$res[[a]][[what]]))
approaches <- c("naive", "calibration", "error.model", "calibrated.start", "true.x")
lines <- c(
  "# Study: the fitted function at the true covariates",
  "",
  paste0("Mode ", mode, ", ", cfg$reps, " replicate(s) per design, ", length(cells),
         " cells, ", round(elapsed, 1), " minutes on ", workers, " worker(s). ",
         "Settings shared by every fit: depth ", cfg$max.depth, ", n.try.cov 4, ",
         "n.try.point 10, min.child.size 10, fresh.draws FALSE, penalty ", cfg$penalty,
         " x the fitting rows, up to ", cfg$n.trees, " trees (the calibrated start: ",
         cfg$n.trees, " for the start, ", cfg$n.trees %/% 2L, " for the correction), ",
         cfg$n.mc, " draws per observation; error model from classical.error.model ",
         "(2 components, the error-prone columns only). Every fit holds out 20% of the ",
         "training rows."),
  "",
  paste0("RMSE on test rows never used for tuning, at the true covariates. ",
         "'chosen': tree count chosen by the fit's held-out prediction of y from what ",
         "was observed; 'best': the best tree count at the true test covariates (not ",
         "available in practice; a reference). Simulated designs: against the true ",
         "function (binary: the true probability); boston: against the test response."),
  "",
  "| design | naive chosen (best) | calibration chosen (best) | error model chosen (best) | calibrated start chosen (best) | true X chosen (best) |",
  "|---|---|---|---|---|---|")
for (key in unique(keys)) {
  rs <- results[keys == key]
  cellv <- vapply(approaches, function(a) {
    v <- get(rs, a, "valid")
    if (is.null(v)) return("-")
    paste0(fmt(v), " (", fmt(get(rs, a, "best")), ")")
  }, "")
  lines <- c(lines, paste0("| ", key, " | ", paste(cellv, collapse = " | "), " |"))
}
lines <- c(lines, "",
  "## Tree count choices (error-model fit and calibrated start)",
  "",
  paste0("Mean tree counts and the test RMSE at them. 'truth subsample': the count ",
         "minimising the error of y at the true covariates of the held-out 20% ",
         "(a validation subsample with known true values); 'added error': tork.simex ",
         "with its two schemes (2 levels, linear extrapolation of the log count), the ",
         "levels' best counts per replicate in brackets."),
  "",
  "| design | fit | best at truth | held-out y from W | truth subsample | added error, nested | added error, matched |",
  "|---|---|---|---|---|---|---|")
for (key in unique(keys)) {
  rs <- results[keys == key]
  for (a in c("error.model", "calibrated.start")) {
    if (is.null(get(rs, a, "valid"))) next
    cnt <- function(what, n) paste0(fmt(get(rs, a, what)), " at ", fmt.n(get(rs, a, n)))
    sim <- function(sc) if (a == "error.model")
      paste0(cnt(sc, paste0(sc, ".n")), " [",
             paste(get(rs, a, paste0(sc, ".levels")), collapse = ", "), "]") else "-"
    lines <- c(lines, paste0("| ", key, " | ", a, " | ", cnt("best", "best.n"), " | ",
                             cnt("valid", "valid.n"), " | ", cnt("truth", "truth.n"), " | ",
                             sim("nested"), " | ", sim("matched"), " |"))
  }
}
ratio <- lapply(unique(keys), function(key) {
  rs <- results[keys == key]
  em <- mean(get(rs, "error.model", "valid")); cal <- mean(get(rs, "calibration", "valid"))
  nv <- mean(get(rs, "naive", "valid")); tx <- mean(get(rs, "true.x", "valid"))
  cs <- get(rs, "calibrated.start", "valid")
  paste0("| ", key, " | ", format(round(em / cal, 3), nsmall = 3), " | ",
         if (length(cs)) format(round(mean(cs) / cal, 3), nsmall = 3) else "-", " | ",
         format(round(100 * (nv - em) / (nv - tx)), nsmall = 0), "% | ",
         if (length(cs)) paste0(round(100 * (nv - mean(cs)) / (nv - tx)), "%") else "-", " |")
})
lines <- c(lines, "", "## Against regression calibration (chosen counts)", "",
           "| design | error model / calibration | calibrated start / calibration | naive to true-X gap closed: error model | calibrated start |",
           "|---|---|---|---|---|", unlist(ratio), "")
dir.create(dirname(out.file), showWarnings = FALSE, recursive = TRUE)
writeLines(lines, out.file)
saveRDS(results, sub("\\.md$", ".rds", out.file))
cat(lines, sep = "\n")
