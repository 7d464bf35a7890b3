# The grid behind tork.fit's defaults: one setting at a time moved away from
# a base point, on a few designs of study/study-designs.R, every fit with up
# to `cap` trees and its tree count chosen on 20% held-out rows (also
# reported when the fit stops at smaller caps). Metric: RMSE of the fitted
# function at the true covariates of test rows never used for tuning.
# Writes out/study-defaults.md (and .rds, one file per cell in
# out/study-defaults-cells/ as they finish).
#
# Usage: Rscript study/study-defaults.R [workers] [out file]
# STUDY_BASE: "today" (default) or "chosen", the base point of the grid.

args <- commandArgs(trailingOnly = TRUE)
workers <- if (length(args) >= 1L) as.integer(args[1L]) else 4L
out.file <- if (length(args) >= 2L) args[2L] else file.path("out", "study-defaults.md")
suppressPackageStartupMessages(library(tork))
here <- if (file.exists("study/study-designs.R")) "study" else dirname(sub("^--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "study-designs.R"))

cap <- as.integer(Sys.getenv("STUDY_CAP", "2000"))
caps <- c(250L, 500L, 1000L, 2000L, 4000L)
caps <- sort(unique(c(caps[caps < cap], cap)))
reps <- as.integer(Sys.getenv("STUDY_REPS", "2"))
n.test <- 5000L
base <- list(max.depth = 3L, penalty = 10, n.try.cov = "all", n.try.point = 10L,
             n.mc = 20L, fresh.draws = TRUE, min.child.size = 5L)
if (identical(Sys.getenv("STUDY_BASE"), "chosen")) base <- utils::modifyList(base,
  eval(parse(text = Sys.getenv("STUDY_CHOSEN"))))
# One setting at a time; `shared` settings change every approach, the others
# only the error-model fit.
moves <- list(
  list(max.depth = 4L), list(max.depth = 5L),
  list(penalty = 3), list(penalty = 30),
  list(n.try.cov = "third"), list(n.try.cov = "half"),
  list(n.try.point = 5L), list(n.try.point = 20L),
  list(n.mc = 10L), list(n.mc = 40L),
  list(fresh.draws = !base$fresh.draws))
shared <- c("max.depth", "penalty", "n.try.cov", "n.try.point", "min.child.size")
designs <- list(
  list(name = "friedman", n = 5000L, rel = 0.8),
  list(name = "additive", n = 2000L, rel = 0.8),
  list(name = "friedman", n = 2000L, rel = 0.5),
  list(name = "friedman-binary", n = 2000L, rel = 0.8),
  list(name = "boston", n = NA, rel = 0.8))

point.label <- function(s) {
  if (!length(s)) return("base")
  paste(names(s), vapply(s, as.character, ""), sep = " = ", collapse = ", ")
}

run.cell <- function(cell) {
  # The generator future's parallel-safe streams use, also when the cells run
  # in this process: a cell's data and fits do not depend on the backend.
  RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
  set.seed(cell$seed)
  dd <- design.data(cell$design, n.test)
  p <- ncol(dd$W)
  n <- nrow(dd$W)
  em <- classical.error.model(dd$W[, dd$err], error.cov = dd$err.var, n.comp = 2)
  out <- list()
  for (m in seq_along(cell$points)) {
    s <- utils::modifyList(base, cell$points[[m]])
    ntc <- switch(as.character(s$n.try.cov), all = p, third = ceiling(p / 3),
                  half = ceiling(p / 2))
    set <- list(distribution = if (dd$binary) "bernoulli" else "gaussian", n.trees = cap,
                lambda = s$penalty * 0.8 * n, max.depth = s$max.depth, n.try.cov = ntc,
                n.try.point = s$n.try.point, min.child.size = s$min.child.size,
                validation.fraction = 0.2, n.threads = 1L)
    approaches <- if (any(names(cell$points[[m]]) %in% shared) || !length(cell$points[[m]]))
      c("naive", "calibration", "error.model") else "error.model"
    for (a in approaches) {
      # The same held-out rows for every approach and point.
      set.seed(cell$seed + 1L)
      t0 <- proc.time()[[3]]
      fit <- switch(a,
        naive = do.call(tork.fit, c(list(x = dd$W, y = dd$y), set)),
        calibration = do.call(tork.fit, c(list(x = dd$W, y = dd$y, error.model = em,
                                               approach = "calibration"), set)),
        error.model = do.call(tork.fit, c(list(x = dd$W, y = dd$y, error.model = em,
                                               n.mc = s$n.mc, fresh.draws = s$fresh.draws),
                                          set)))
      secs <- proc.time()[[3]] - t0
      curve <- rmse.curve(fit, dd$Xt, dd$ft)
      chosen <- vapply(caps, function(k) chosen.at.cap(fit, k), 0L)
      out[[length(out) + 1L]] <- data.frame(
        design = design.label(cell$design), rep = cell$rep,
        point = point.label(cell$points[[m]]), approach = a, cap = caps,
        chosen = chosen, rmse = curve[chosen], best = min(curve), best.n = which.min(curve),
        seconds = secs, row.names = NULL, stringsAsFactors = FALSE)
    }
  }
  res <- do.call(rbind, out)
  dir.create(cell$dir, showWarnings = FALSE, recursive = TRUE)
  saveRDS(res, file.path(cell$dir, paste0(cell$id, ".rds")))
  res
}

# STUDY_POINTS (an R list of setting lists) replaces the one-at-a-time moves,
# STUDY_DESIGNS (indices into the designs) takes a subset: a second round
# of combined settings (STUDY_ROUND names its cell files; STUDY_FIRST_ROUND,
# the first round's .rds, is tabulated with it).
if (nzchar(Sys.getenv("STUDY_POINTS"))) moves <- eval(parse(text = Sys.getenv("STUDY_POINTS")))
for (i in seq_along(designs)) designs[[i]]$index <- i
if (nzchar(Sys.getenv("STUDY_DESIGNS")))
  designs <- designs[eval(parse(text = Sys.getenv("STUDY_DESIGNS")))]
points <- if (nzchar(Sys.getenv("STUDY_POINTS"))) moves else c(list(list()), moves)
cell.dir <- sub("\\.md$", "-cells", out.file)
cells <- list()
for (i in seq_along(designs)) for (r in seq_len(reps)) for (m in seq_along(points))
  cells[[length(cells) + 1L]] <- list(design = designs[[i]], rep = r,
                                      seed = 1000L * designs[[i]]$index + r,
                                      points = points[m], dir = cell.dir,
                                      id = sprintf("d%d-r%d-%s%02d", designs[[i]]$index, r,
                                                   Sys.getenv("STUDY_ROUND", "p"), m))
# The slowest first, so that the workers finish together.
cost <- vapply(cells, function(cl) {
  d <- cl$design; pt <- cl$points[[1L]]
  n <- if (is.na(d$n)) 400 else d$n
  k <- n * (if (!is.null(pt$n.mc)) pt$n.mc else 20) *
    (if (!is.null(pt$max.depth)) 2^(pt$max.depth - 3) else 1)
  k
}, 0)
cells <- cells[order(-cost)]
cat("defaults grid: ", length(cells), " cells on ", workers, " worker(s), cap ", cap, "\n",
    sep = "")
started <- Sys.time()
results <- run.cells(cells, run.cell, workers)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))
res <- do.call(rbind, results)
# A second round is tabulated with the first: its cells sit beside them.
first <- Sys.getenv("STUDY_FIRST_ROUND")
if (nzchar(first)) res <- rbind(readRDS(first), res)
saveRDS(res, sub("\\.md$", ".rds", out.file))
source(file.path(here, "study-defaults-table.R"))
writeLines(defaults.table(res, base, elapsed, workers, cap), out.file)
cat(readLines(out.file), sep = "\n")
