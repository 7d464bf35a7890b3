# The study behind the workflow: how well each approach recovers the
# regression on the true covariates, on simulated designs and real tables
# with simulated classical error. Run by `make study` (STUDY_MODE=quick,
# medium, large or full); writes out/study.md, and each cell's results to
# out/study-cells/ as it finishes (so a long run can be tabulated part way:
# Rscript study/study.R table out/study-cells).
#
# Every fit of a cell uses the same boosting settings (in the full mode the
# package's defaults). Tuning uses the training rows only; the test rows,
# never used for tuning, give the metric: the RMSE of the fitted function at
# the true test covariates against the true function (simulated designs; the
# true probability under the binary response) or against the test response
# (real tables, whose true function is unknown, so their figures include
# the response noise). On real tables a peer booster (gbm, its depth,
# shrinkage and tree count tuned by 5-fold cross-validation on the training
# rows) is fitted on the calibrated covariates E[X|W] and on W.
#
# Usage: Rscript study/study.R [quick|medium|large|full] [workers] [out file]

args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args) >= 1L) args[1L] else "quick"
stopifnot(mode %in% c("quick", "medium", "large", "full", "target", "table", "help"))
suppressPackageStartupMessages(library(tork))
here <- if (file.exists("study/study-designs.R")) "study" else dirname(sub("^--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "study-designs.R"))

design <- function(name, n, rel, reps, simex = TRUE) list(name = name, n = n, rel = rel,
                                                          reps = reps, simex = simex)
# The older modes fix their settings; the full mode uses tork.fit's defaults.
fixed <- list(n.try.cov = 4L, n.try.point = 10L, min.child.size = 10L, fresh.draws = FALSE)
cfg <- if (mode == "quick") {
  list(n.test = 2000L, n.trees = 800L, penalty = 3, boost = c(fixed, list(max.depth = 4L)),
       n.mc = 10L, designs = list(
         design("friedman", 1000L, 0.8, 2L), design("friedman", 1000L, 0.5, 2L),
         design("friedman-binary", 1000L, 0.8, 2L), design("boston", NA, 0.8, 2L)))
} else if (mode == "medium") {
  list(n.test = 5000L, n.trees = 1200L, penalty = 10, boost = c(fixed, list(max.depth = 4L)),
       n.mc = 10L, designs = list(
         design("friedman", 5000L, 0.8, 2L), design("friedman", 5000L, 0.5, 2L),
         design("friedman-binary", 5000L, 0.8, 2L)))
} else if (mode == "large") {
  list(n.test = 5000L, n.trees = 2000L, penalty = 10, boost = c(fixed, list(max.depth = 4L)),
       n.mc = 10L, designs = list(
         design("friedman", 20000L, 0.8, 2L), design("friedman", 20000L, 0.5, 2L)))
} else {
  # n = 100,000: one replicate, which takes a worker for about half the run.
  d <- list(design("friedman", 100000L, 0.8, 1L, FALSE),
            design("friedman", 20000L, 0.8, 2L, FALSE), design("friedman", 20000L, 0.5, 2L, FALSE),
            design("additive", 20000L, 0.8, 2L, FALSE))
  for (n in c(500L, 2000L, 5000L)) for (rel in c(0.9, 0.8, 0.5))
    d[[length(d) + 1L]] <- design("friedman", n, rel, 3L, n == 5000L && rel != 0.9)
  for (x in list(c(2000, 0.8), c(5000, 0.8), c(5000, 0.5)))
    d[[length(d) + 1L]] <- design("additive", as.integer(x[1]), x[2], 3L, FALSE)
  for (x in list(c(2000, 0.8), c(5000, 0.8), c(5000, 0.5)))
    d[[length(d) + 1L]] <- design("friedman-binary", as.integer(x[1]), x[2], 3L, FALSE)
  for (tab in real.tables) for (rel in c(0.8, 0.5))
    d[[length(d) + 1L]] <- design(tab, NA, rel, 5L, FALSE)
  list(n.test = 5000L, n.trees = NULL, penalty = NULL, boost = list(), n.mc = NULL,
       n.comp = NULL, designs = d)
}
# The older modes' error models have 2 components; the full mode's are
# chosen by BIC, as classical.error.model does by default.
if (mode %in% c("quick", "medium", "large") && is.null(cfg$n.comp)) cfg$n.comp <- 2
# Seeds follow a design's place in its mode's list, also in a subset.
for (i in seq_along(cfg$designs)) cfg$designs[[i]]$index <- i
# The designs the targets are set for, on their own (with STUDY_SETTINGS).
if (mode == "target") cfg$designs <- Filter(function(d) identical(d$n, 20000L) &&
                                              d$name == "friedman", cfg$designs)
# STUDY_ONLY: a pattern the labels of the designs to run must match.
if (nzchar(Sys.getenv("STUDY_ONLY"))) cfg$designs <- Filter(function(d)
  grepl(Sys.getenv("STUDY_ONLY"), design.label(d)), cfg$designs)
# STUDY_SETTINGS (an R list) changes settings from the mode's (in the full
# and target modes, from tork.fit's defaults), e.g. "list(max.depth = 4)".
cfg$changed <- if (nzchar(Sys.getenv("STUDY_SETTINGS")))
  eval(parse(text = Sys.getenv("STUDY_SETTINGS"))) else list()
cfg$boost <- utils::modifyList(cfg$boost, cfg$changed)
# STUDY_NMC: the draws per observation of the error-model fits.
if (nzchar(Sys.getenv("STUDY_NMC"))) cfg$n.mc <- as.integer(Sys.getenv("STUDY_NMC"))
# STUDY_CONDITION: "row" (the default) conditions the error model on the
# whole observed row, "columns" fits it on the error-prone columns alone.
cfg$condition <- if (nzchar(Sys.getenv("STUDY_CONDITION"))) Sys.getenv("STUDY_CONDITION") else
  "row"
stopifnot(cfg$condition %in% c("row", "columns"))
# STUDY_PENALTY and STUDY_TREES override the mode's penalty and tree cap.
if (nzchar(Sys.getenv("STUDY_PENALTY"))) cfg$penalty <- as.numeric(Sys.getenv("STUDY_PENALTY"))
if (nzchar(Sys.getenv("STUDY_TREES"))) cfg$n.trees <- as.integer(Sys.getenv("STUDY_TREES"))
# The tree cap and draws a fit without them gets.
cap <- if (is.null(cfg$n.trees)) eval(formals(tork::tork.fit)$n.trees) else cfg$n.trees
n.mc <- cfg$n.mc
# STUDY_THREADS: threads per fit (the cells already run side by side).
fit.threads <- if (nzchar(Sys.getenv("STUDY_THREADS"))) as.integer(Sys.getenv("STUDY_THREADS")) else 1L

# The peer booster, tuned by cross-validation on the training rows only.
peer.fit <- function(x, y, binary, xt) {
  d <- data.frame(y = y, x)
  grid <- expand.grid(depth = c(2L, 3L, 5L), shrinkage = c(0.1, 0.02))
  best <- list(err = Inf)
  for (g in seq_len(nrow(grid))) {
    n.trees <- if (grid$shrinkage[g] >= 0.1) 1000L else 4000L
    m <- gbm::gbm(y ~ ., data = d, distribution = if (binary) "bernoulli" else "gaussian",
                  n.trees = n.trees, interaction.depth = grid$depth[g],
                  shrinkage = grid$shrinkage[g], n.minobsinnode = 10, cv.folds = 5,
                  n.cores = 1, keep.data = FALSE, verbose = FALSE)
    k <- which.min(m$cv.error)
    if (m$cv.error[k] < best$err) best <- list(err = m$cv.error[k], model = m, n = k, g = g)
  }
  pred <- suppressWarnings(predict(best$model, data.frame(xt), n.trees = best$n,
                                   type = "response"))
  list(pred = pred, setting = paste0("depth ", grid$depth[best$g], ", shrinkage ",
                                     grid$shrinkage[best$g], ", ", best$n, " trees"))
}

# One design and replicate: every approach, its test curve, the count each
# criterion chooses and the best count at the true covariates.
run.cell <- function(cell) {
  # The generator future's parallel-safe streams use, also when the cells run
  # in this process: a cell's data and fits do not depend on the backend.
  RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
  set.seed(cell$seed)
  d <- cell$design
  dd <- design.data(d, cfg$n.test)
  W <- dd$W; X <- dd$X; y <- dd$y; Xt <- dd$Xt; ft <- dd$ft
  binary <- dd$binary
  n <- nrow(W)
  # The error model conditions on the error-free covariates too (exact):
  # they carry information on the true values.
  exact <- if (cfg$condition == "row") W[, setdiff(colnames(W), dd$err), drop = FALSE]
  em <- classical.error.model(W[, dd$err], error.cov = dd$err.var, n.comp = cfg$n.comp,
                              exact = exact)
  set <- c(cfg$boost, list(distribution = if (binary) "bernoulli" else "gaussian",
                           validation.fraction = 0.2, n.threads = fit.threads))
  if (!is.null(cfg$n.trees)) set$n.trees <- cfg$n.trees
  if (!is.null(cfg$penalty)) set$lambda <- cfg$penalty * 0.8 * n
  # The same held-out rows for every fit: their true covariates play a
  # validation subsample with known truth.
  fit <- function(x, ...) {
    set.seed(cell$seed + 1L)
    do.call(tork.fit, c(list(x = x, y = y), set, list(...)))
  }
  res <- list()
  add <- function(name, model, truth.valid = FALSE) {
    curve <- rmse.curve(model, Xt, ft)
    r <- list(approach = name, best = min(curve), best.n = which.min(curve),
              valid = curve[model$best.n.trees], valid.n = model$best.n.trees,
              n.trees = model$n.trees, curve = curve, valid.loss = model$valid.loss)
    if (truth.valid) {
      v <- model$valid.index
      pv <- predict(model, X[v, ], n.trees = seq_len(model$n.trees))
      pv <- if (binary) pmin(pmax(pv, 1e-4), 1 - 1e-4) else pv
      tl <- if (binary) colMeans(-2 * (y[v] * log(pv) + (1 - y[v]) * log(1 - pv)))
            else colMeans((y[v] - pv)^2)
      r$truth.n <- which.min(tl)
      r$truth <- curve[r$truth.n]
    }
    res[[name]] <<- r
  }
  t0 <- proc.time()[[3]]
  secs <- c()
  timed <- function(name, expr) {
    s <- proc.time()[[3]]
    force(expr)
    secs[[name]] <<- proc.time()[[3]] - s
  }
  timed("naive", add("naive", fit(W)))
  timed("calibration", add("calibration", fit(W, error.model = em, approach = "calibration")))
  m.em <- NULL
  timed("error.model", {
    m.em <- if (is.null(cfg$n.mc)) fit(W, error.model = em) else fit(W, error.model = em,
                                                                      n.mc = cfg$n.mc)
    add("error.model", m.em, truth.valid = TRUE)
  })
  if (!binary) timed("calibrated.start", {
    cs <- set
    cs$n.trees <- cap %/% 2L
    cs$start.n.trees <- cap
    if (!is.null(set$lambda)) cs$start.lambda <- set$lambda
    set.seed(cell$seed + 1L)
    if (!is.null(n.mc)) cs$n.mc <- n.mc
    m.cs <- do.call(tork.calibrated, c(list(x = W, y = y, error.model = em), cs))
    add("calibrated.start", m.cs, truth.valid = TRUE)
  })
  timed("true.x", add("true.x", fit(X)))
  if (dd$real) {
    xc <- calibration.covariates(W, em)
    timed("peer.calibration", {
      pc <- peer.fit(xc, y, binary, Xt)
      res$peer.calibration <- list(approach = "peer.calibration",
                                   valid = sqrt(mean((pc$pred - ft)^2)), setting = pc$setting)
    })
    timed("peer.naive", {
      pn <- peer.fit(W, y, binary, Xt)
      res$peer.naive <- list(approach = "peer.naive", valid = sqrt(mean((pn$pred - ft)^2)),
                             setting = pn$setting)
    })
  }
  if (isTRUE(d$simex)) timed("simex", {
    # The added-error choice for the error-model fit, from the training rows.
    ss <- set
    ss$validation.fraction <- NULL
    if (!is.null(cfg$penalty)) ss$lambda <- cfg$penalty * 0.75 * n
    if (!is.null(cfg$n.mc)) ss$n.mc <- cfg$n.mc
    for (scheme in c("nested", "matched")) {
      sx <- do.call(tork.simex, c(list(x = W, y = y, error.model = em, scheme = scheme,
                                       refit = FALSE), ss))
      k <- min(sx$best.n.trees, m.em$n.trees)
      curve <- rmse.curve(m.em, Xt, ft)
      res$error.model[[scheme]] <- curve[k]
      res$error.model[[paste0(scheme, ".n")]] <- k
      res$error.model[[paste0(scheme, ".levels")]] <- paste(sx$level.n.trees, collapse = "/")
    }
  })
  out <- list(design = d, rep = cell$rep, seconds = proc.time()[[3]] - t0, fit.seconds = secs,
              res = res)
  if (!is.null(cell$dir)) {
    dir.create(cell$dir, showWarnings = FALSE, recursive = TRUE)
    saveRDS(out, file.path(cell$dir, paste0(cell$id, ".rds")))
  }
  out
}

source(file.path(here, "study-table.R"))
if (mode == "help") {
  # Rscript study/study.R help <results .rds> <template file>: the help
  # section of tork from a full run.
  results <- readRDS(args[2L])
  writeLines(study.help(results, list(cfg = cfg, cap = cap)), args[3L])
  quit(save = "no")
}
if (mode == "table") {
  # Rscript study/study.R table <cell folder> [out file]
  results <- lapply(list.files(args[2L], pattern = "\\.rds$", full.names = TRUE), readRDS)
  n.cells <- sum(vapply(cfg$designs, function(d) d$reps, 0L))
  lines <- study.table(results, list(mode = if (length(results) == n.cells) "full" else
                                       "full (part)",
                                     # The run's own time and workers, when known.
                                     elapsed = as.numeric(Sys.getenv("STUDY_ELAPSED", NA)),
                                     workers = as.integer(Sys.getenv("STUDY_WORKERS", NA)),
                                     cap = cap, n.mc = n.mc, cfg = cfg, threads = fit.threads))
  if (length(args) >= 3L) writeLines(lines, args[3L])
  cat(lines, sep = "\n")
  quit(save = "no")
}

workers <- if (length(args) >= 2L) as.integer(args[2L]) else
  max(1L, min(4L, parallel::detectCores() - 1L))
out.file <- if (length(args) >= 3L) args[3L] else file.path("out", "study.md")
cell.dir <- file.path(dirname(out.file), sub("\\.md$", "-cells", basename(out.file)))
cells <- list()
for (i in seq_along(cfg$designs)) for (r in seq_len(cfg$designs[[i]]$reps))
  cells[[length(cells) + 1L]] <- list(design = cfg$designs[[i]], rep = r,
                                      seed = 1000L * cfg$designs[[i]]$index + r,
                                      dir = cell.dir,
                                      id = sprintf("d%02d-r%d", cfg$designs[[i]]$index, r))
# The largest first, so that the workers finish together.
size <- vapply(cells, function(cl) if (is.na(cl$design$n)) 3000 else cl$design$n, 0) *
  vapply(cells, function(cl) if (isTRUE(cl$design$simex)) 3 else 1, 0)
cells <- cells[order(-size)]
cat("study (", mode, "): ", length(cells), " cells on ", workers, " worker(s)\n", sep = "")
started <- Sys.time()
results <- run.cells(cells, run.cell, workers)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))
lines <- study.table(results, list(mode = mode, elapsed = elapsed, workers = workers, cap = cap,
                                   n.mc = n.mc, cfg = cfg, threads = fit.threads))
dir.create(dirname(out.file), showWarnings = FALSE, recursive = TRUE)
writeLines(lines, out.file)
saveRDS(results, sub("\\.md$", ".rds", out.file))
cat(lines, sep = "\n")
