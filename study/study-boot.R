# Coverage of tork.boot's pointwise bands of the partial dependence of the
# error-prone covariates, against the true partial dependence, for the
# error-model fit and the naive fit, on the simulated designs of
# study/study-designs.R. Writes out/study-boot.md (and .rds).
#
# Rscript study/study-boot.R [B] [reps] [workers]; STUDY_ONLY selects
# designs by label, as in study/study.R. Rscript study/study-boot.R time
# [B] [workers] times instead B refits of a 5,000-row fit at tork.fit's
# defaults (held-out fifth, error model refitted) on multisession workers.
suppressPackageStartupMessages(library(tork))
source("study/study-designs.R")
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && args[1L] == "time") {
  B <- if (length(args) >= 2L) as.integer(args[2L]) else 200L
  workers <- if (length(args) >= 3L) as.integer(args[3L]) else 4L
  RNGkind("L'Ecuyer-CMRG")
  set.seed(1)
  sim <- simulated.design(5000L, 0.8)
  W <- sim$W
  recipe <- function(x) classical.error.model(x[, sim$err], error.cov = sim$err.var,
                                              n.comp = 2)
  t.fit <- system.time(fit <- tork.fit(W, sim$y, error.model = recipe(W),
                                       validation.fraction = 0.2, n.threads = 1))[["elapsed"]]
  t.em <- system.time(recipe(W))[["elapsed"]]
  future::plan(future::multisession, workers = workers)
  load <- utils::read.table("/proc/loadavg")[[1L]]
  t.boot <- system.time(bt <- tork.boot(fit, B = B, error.model = recipe))[["elapsed"]]
  future::plan(future::sequential)
  cat(sprintf(paste0("B = %d refits of a %d-row fit (tork.fit defaults, %d trees, chose %d; ",
                     "refits chose %d to %d): %.1f minutes on %d workers of one thread ",
                     "(load average %.1f at the start, %d cores); one fit %.1f s and one ",
                     "error model %.1f s in this process.\n"),
              B, nrow(W), fit$n.trees, fit$best.n.trees, min(bt$n.trees), max(bt$n.trees),
              t.boot / 60, workers, load, parallel::detectCores(), t.fit, t.em))
  quit(save = "no")
}
B <- if (length(args) >= 1L) as.integer(args[1L]) else 100L
reps <- if (length(args) >= 2L) as.integer(args[2L]) else 3L
workers <- if (length(args) >= 3L) as.integer(args[3L]) else 4L

designs <- list(list(name = "friedman", n = 2000L, rel = 0.8),
                list(name = "friedman", n = 2000L, rel = 0.5),
                list(name = "friedman", n = 5000L, rel = 0.8),
                list(name = "friedman", n = 5000L, rel = 0.5),
                list(name = "additive", n = 2000L, rel = 0.8))
if (nzchar(Sys.getenv("STUDY_ONLY"))) designs <- Filter(function(d)
  grepl(Sys.getenv("STUDY_ONLY"), design.label(d)), designs)
# A larger step than tork.fit's default (lambda = 10 n) with early stopping,
# so that a refit takes about a second; the tree count is chosen by the
# held-out fifth, in every refit as in the fit.
# STUDY_PENALTY (lambda as a multiple of n) and STUDY_EARLY (the patience,
# 0 for none) change them.
penalty <- as.numeric(Sys.getenv("STUDY_PENALTY", "1"))
early <- as.integer(Sys.getenv("STUDY_EARLY", "100"))
settings <- list(n.trees = 2000L, validation.fraction = 0.2,
                 early.stop = if (early > 0L) early)
grid.size <- 41L
n.truth <- 20000L

# The true partial dependence of f on covariate j at the grid values: the
# mean of f over a large sample of the true covariates with x_j set.
true.pd <- function(name, j, grid) {
  X <- mixture.covariates(n.truth)$X
  f <- function(X) simulated.f(X, name)
  vapply(grid, function(v) { X[, j] <- v; mean(f(X)) }, 0)
}
simulated.f <- function(X, name) {
  if (name == "friedman")
    10 * sin(pi * X[, 1] * X[, 2]) + 20 * (X[, 3] - 0.5)^2 + 10 * X[, 4] + 5 * X[, 5]
  else
    4 * sin(2 * pi * X[, 1]) + 40 * (X[, 2] - 0.5)^2 + 3 * tanh(10 * (X[, 3] - 0.5)) +
      5 * X[, 4] + 2 * X[, 5]
}

run.cell <- function(cell) {
  suppressPackageStartupMessages(library(tork))
  RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
  set.seed(cell$seed)
  d <- cell$design
  sim <- simulated.design(d$n, d$rel, fun = d$name)
  W <- sim$W; y <- sim$y; err <- sim$err; err.var <- sim$err.var
  recipe <- function(x) classical.error.model(x[, err], error.cov = err.var, n.comp = 2)
  em <- recipe(W)
  s <- c(settings, list(lambda = penalty * d$n, n.threads = 1L))
  time <- numeric()
  boot <- function(name, ...) {
    t0 <- proc.time()[[3]]
    fit <- do.call(tork.fit, c(list(x = W, y = y), s, list(...)))
    bt <- tork.boot(fit, B = B, error.model = if (length(list(...))) recipe, n.threads = 1L)
    time[[name]] <<- proc.time()[[3]] - t0
    bt
  }
  future::plan(future::sequential)
  fits <- list(error.model = boot("error.model", error.model = em), naive = boot("naive"))
  # One grid per covariate, over its true 1st to 99th percentiles; the
  # interior runs from the 5th to the 95th.
  out <- list()
  for (j in seq_along(err)) {
    v <- err[j]
    q <- stats::quantile(sim$X[, j], c(0.01, 0.05, 0.95, 0.99), names = FALSE)
    grid <- seq(q[1L], q[4L], length.out = grid.size)
    inner <- grid >= q[2L] & grid <= q[3L]
    truth <- true.pd(d$name, j, grid)
    for (a in names(fits)) {
      pd <- partial.dependence(fits[[a]], v, grid = stats::setNames(data.frame(grid), v))
      reps <- attr(pd, "replicates")
      for (iv in c("percentile", "basic")) {
        band <- confint(pd, level = 0.95, interval = iv)
        cover <- band$lower <= truth & truth <= band$upper
        out[[length(out) + 1L]] <- data.frame(
          design = design.label(d), seed = cell$seed, covariate = v, approach = a,
          interval = iv, inner = mean(cover[inner]), edge = mean(cover[!inner]),
          width = mean((band$upper - band$lower)[inner]),
          rmse = sqrt(mean((pd$yhat - truth)[inner]^2)),
          bias = mean(abs(rowMeans(reps) - truth)[inner]))
      }
    }
  }
  list(rows = do.call(rbind, out), time = time,
       trees = vapply(fits, function(b) stats::median(b$n.trees), 0))
}

cells <- list()
for (di in seq_along(designs)) for (r in seq_len(reps))
  cells[[length(cells) + 1L]] <- list(design = designs[[di]], seed = 1000L * di + r)
# The largest first, so that the workers finish together.
cells <- cells[order(-vapply(cells, function(cl) cl$design$n, 0))]
t0 <- Sys.time()
res <- run.cells(cells, run.cell, workers)
elapsed <- as.numeric(difftime(Sys.time(), t0, units = "mins"))

rows <- do.call(rbind, lapply(res, `[[`, "rows"))
dir.create("out", showWarnings = FALSE)
out.file <- Sys.getenv("STUDY_OUT", "out/study-boot.md")
saveRDS(list(res = res, B = B, reps = reps), sub("[.]md$", ".rds", out.file))
agg <- stats::aggregate(cbind(inner, edge, width, rmse, bias) ~ design + approach + interval,
                        data = rows, FUN = mean)
agg <- agg[order(agg$design, agg$approach, agg$interval), ]
fmt <- function(x, d = 3) formatC(x, format = "f", digits = d)
times <- do.call(rbind, lapply(res, function(r) r$time))
lines <- c(
  paste0("Coverage of the pointwise 95% bands of tork.boot (B = ", B, ", ", reps,
         " data set(s) per design, ", length(designs), " design(s)): the share of grid ",
         "points of the partial dependence of each error-prone covariate (x1, x2, x3) where ",
         "the band covers the true partial dependence, between the true 5th and 95th ",
         "percentiles (inner) and beyond them up to the 1st and 99th (edge); the mean band ",
         "width and RMSE of the fit's curve (inner); the mean absolute bias of the refits' ",
         "mean about the truth. Settings: lambda = ", penalty, " n, early.stop = ",
         if (early > 0L) early else "none", ", ",
         "validation.fraction = 0.2, error models with 2 components refitted on each ",
         "resample. tork ", as.character(utils::packageVersion("tork")), ", ",
         format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), ", ", workers,
         " worker(s), ", fmt(elapsed, 1), " minutes."),
  "",
  "| design | fit | interval | inner | edge | width | rmse | refits' bias |",
  "|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |", agg$design, agg$approach, agg$interval,
          fmt(agg$inner), fmt(agg$edge), fmt(agg$width), fmt(agg$rmse), fmt(agg$bias)),
  "",
  paste0("Seconds per fit and bootstrap of B refits (mean over the data sets): ",
         paste(names(colMeans(times)), fmt(colMeans(times), 0), sep = " ", collapse = ", ")))
by.cov <- stats::aggregate(inner ~ design + covariate + approach + interval, data = rows,
                           FUN = mean)
lines <- c(lines, "", "Inner coverage by covariate:", "",
           "| design | covariate | fit | interval | inner |", "|---|---|---|---|---|",
           sprintf("| %s | %s | %s | %s | %s |", by.cov$design, by.cov$covariate,
                   by.cov$approach, by.cov$interval, fmt(by.cov$inner)))
writeLines(lines, out.file)
cat(lines, sep = "\n")
