# The study behind the defaults of the error-aware fits: every approach of
# tork.fit, with the error model's two priors and with or without
# conditioning on the error-free covariates, beside the naive fit, the fit
# on the true covariates and regression calibration with gbm tuned by
# cross-validation, on simulated designs and real tables with simulated
# classical error. Every fit uses the package's defaults and chooses its
# tree count on 20% held-out training rows (the same rows for every fit of a
# cell); gbm is tuned by 5-fold cross-validation on the training rows. The
# metric is the RMSE of the fitted function at the true covariates of test
# rows never used for tuning: against the true function on simulated
# designs (the true probability under a binary response), against the test
# response on real tables (a probability against 0/1 for pima).
#
# Usage: Rscript study/study-approaches.R [workers] [out prefix]
# Writes <prefix>.rds and .csv (one row per fit) and <prefix>.md (the table,
# by study/study-approaches-table.R); each cell to <prefix>-cells/ as it ends.
# STUDY_QUICK=1: a smoke run (few trees, one cell per design).

args <- commandArgs(trailingOnly = TRUE)
workers <- if (length(args) >= 1L) as.integer(args[1L]) else 4L
prefix <- if (length(args) >= 2L) args[2L] else file.path("out", "study-approaches")
suppressPackageStartupMessages(library(tork))
here <- if (file.exists("study/study-designs.R")) "study" else dirname(sub("^--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "study-designs.R"))
quick <- nzchar(Sys.getenv("STUDY_QUICK"))

n.test <- 5000L
splits <- if (quick) 1L else as.integer(Sys.getenv("STUDY_SPLITS", "5"))
sim.reps <- if (quick) 1L else as.integer(Sys.getenv("STUDY_REPS", "3"))
designs <- list()
add.design <- function(name, n, rel, reps) for (r in seq_len(reps))
  designs[[length(designs) + 1L]] <<- list(name = name, n = n, rel = rel, rep = r)
# Simulated: error on x1 and x2 only, since the nonparametric prior takes
# at most two error-prone covariates.
for (x in list(list("friedman", 0.8), list("friedman", 0.5), list("additive", 0.8),
               list("friedman-binary", 0.8)))
  add.design(x[[1]], 2000L, x[[2]], sim.reps)
for (tab in c("boston", "slid", "diamonds", "pima")) for (rel in c(0.7, 0.5))
  add.design(tab, NA, rel, splits)

# Boston with error on its two strongest covariates.
boston2.design <- function(rel) {
  B <- MASS::Boston
  X <- as.matrix(B[setdiff(names(B), "medv")])
  with.error(X, B$medv, c("lstat", "rm"), rel)
}

cell.data <- function(d) {
  if (is.na(d$n)) {
    all <- switch(d$name, boston = boston2.design(d$rel), slid = slid.design(d$rel),
                  diamonds = diamonds.design(d$rel), pima = pima.design(d$rel))
    test <- sort(sample.int(nrow(all$X), round(nrow(all$X) / 4)))
  } else {
    all <- simulated.design(d$n + n.test, d$rel, fun = sub("-binary$", "", d$name),
                            binary = grepl("-binary$", d$name), n.err = 2L)
    test <- d$n + seq_len(n.test)
  }
  train <- setdiff(seq_len(nrow(all$X)), test)
  list(W = all$W[train, , drop = FALSE], X = all$X[train, , drop = FALSE], y = all$y[train],
       Xt = all$X[test, , drop = FALSE], ft = all$f[test], err = all$err,
       err.var = all$err.var, binary = d$name %in% c("pima", "friedman-binary"))
}

# gbm on the given covariates, its depth, shrinkage and tree count chosen by
# 5-fold cross-validation on the training rows; predictions at xt.
peer.fit <- function(x, y, binary, xt) {
  d <- data.frame(y = y, x)
  grid <- expand.grid(depth = c(2L, 3L, 5L), shrinkage = c(0.1, 0.03))
  best <- list(err = Inf)
  for (g in seq_len(nrow(grid))) {
    m <- gbm::gbm(y ~ ., data = d, distribution = if (binary) "bernoulli" else "gaussian",
                  n.trees = if (quick) 100L else if (grid$shrinkage[g] >= 0.1) 1000L else 2500L,
                  interaction.depth = grid$depth[g], shrinkage = grid$shrinkage[g],
                  n.minobsinnode = 10, cv.folds = 5, n.cores = 1, keep.data = FALSE,
                  verbose = FALSE)
    k <- which.min(m$cv.error)
    if (m$cv.error[k] < best$err) best <- list(err = m$cv.error[k], model = m, n = k)
  }
  list(pred = suppressWarnings(predict(best$model, data.frame(xt), n.trees = best$n,
                                       type = "response")), n = best$n)
}

run.cell <- function(cell) {
  RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
  set.seed(cell$seed)
  options(tork.threads = 1L)
  d <- cell$design
  dd <- cell.data(d)
  W <- dd$W; y <- dd$y
  rmse <- function(p) sqrt(mean((p - dd$ft)^2))
  out <- list()
  row <- function(fit, model, approach, value, n, secs, note = "")
    out[[length(out) + 1L]] <<- data.frame(
      design = d$name, n = nrow(W), rel = d$rel, rep = d$rep, fit = fit, model = model,
      approach = approach, rmse = value, n.trees = n, seconds = secs, note = note,
      stringsAsFactors = FALSE)
  set <- list(distribution = if (dd$binary) "bernoulli" else "gaussian",
              validation.fraction = 0.2, n.threads = 1L)
  if (quick) set$n.trees <- 100L
  tork.at.truth <- function(.label, .model, .what, .x, ...) {
    set.seed(cell$seed + 1L)
    s <- proc.time()[[3]]
    f <- do.call(tork.fit, c(list(x = .x, y = y), set, list(...)))
    row(.label, .model, .what, rmse(predict(f, dd$Xt, type = "response")), f$best.n.trees,
        proc.time()[[3]] - s)
  }
  tork.at.truth("naive", "-", "naive", W)
  tork.at.truth("true X", "-", "true X", dd$X)
  exact <- W[, setdiff(colnames(W), dd$err), drop = FALSE]
  models <- list(
    mixture = function() classical.error.model(W[, dd$err, drop = FALSE], dd$err.var,
                                               n.threads = 1L),
    npmle = function() classical.error.model(W[, dd$err, drop = FALSE], dd$err.var,
                                             prior = "npmle", n.threads = 1L),
    exact = function() classical.error.model(W[, dd$err, drop = FALSE], dd$err.var,
                                             exact = exact, n.threads = 1L))
  for (m in names(models)) {
    warned <- character()
    s <- proc.time()[[3]]
    em <- tryCatch(withCallingHandlers(models[[m]](), warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) { warned <<- c(warned, conditionMessage(e)); NULL })
    note <- paste(unique(warned), collapse = "; ")
    row(paste("error model", m), m, "error model", NA, if (is.null(em)) NA else em$K,
        proc.time()[[3]] - s, note)
    if (is.null(em)) next
    for (a in c("error.model", "calibration", "calibrated.start"))
      tork.at.truth(paste(a, m), m, a, W, error.model = em, approach = a)
    s <- proc.time()[[3]]
    pc <- peer.fit(calibration.covariates(W, em), y, dd$binary, dd$Xt)
    row(paste("RC + gbm", m), m, "RC + gbm", rmse(pc$pred), pc$n, proc.time()[[3]] - s)
  }
  res <- do.call(rbind, out)
  dir.create(cell$dir, showWarnings = FALSE, recursive = TRUE)
  saveRDS(res, file.path(cell$dir, paste0(cell$id, ".rds")))
  res
}

cell.dir <- paste0(prefix, "-cells")
cells <- lapply(seq_along(designs), function(i) {
  d <- designs[[i]]
  list(design = d, seed = 7000L + i, dir = cell.dir,
       id = sprintf("%s-%s-r%d", d$name, d$rel, d$rep))
})
if (quick) cells <- cells[!duplicated(vapply(cells, function(cl)
  paste(cl$design$name, cl$design$rel), ""))]
# The largest first, so that the workers finish together.
size <- vapply(cells, function(cl) switch(cl$design$name, diamonds = 7500, slid = 3000,
                                           pima = 540, boston = 380, cl$design$n), 0)
cells <- cells[order(-size)]
cat("approaches study: ", length(cells), " cells on ", workers, " worker(s)\n", sep = "")
started <- Sys.time()
res <- do.call(rbind, run.cells(cells, run.cell, workers))
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))
dir.create(dirname(prefix), showWarnings = FALSE, recursive = TRUE)
saveRDS(res, paste0(prefix, ".rds"))
utils::write.csv(res, paste0(prefix, ".csv"), row.names = FALSE)
source(file.path(here, "study-approaches-table.R"))
writeLines(approaches.table(res, elapsed, workers), paste0(prefix, ".md"))
cat(readLines(paste0(prefix, ".md")), sep = "\n")
