# The whole analysis of a large table, end to end through the R functions:
# error model, fit with early stopping, partial dependence and prediction,
# with wall time and peak memory per step, at the package defaults (the
# calibrated start) and with approach = "error.model"; beside them, in the
# same run, the error-model fit at one thread (the speed-up), and the fit
# without error model at one thread against gbm and xgboost's hist method,
# all on E[X|W] (the
# one-thread ratio).
#
#   Rscript bench/large.R [--n=N] [--trees=N] [--threads=N] [--quick]
#                         [--no-one-thread] [--out=FILE]
#
# --n              rows (default 1e6; --quick 1e5)
# --trees          tree cap of the early-stopped fits, and the trees of the
#                  reference fits (default 100; --quick 60)
# --speedup-trees  trees of the error-model fits at all threads and at one
#                  (default: --trees); the fixed cost of a call weighs less
#                  in more trees
# --threads        the "all threads" count (default: the machine's cores)
# --no-one-thread  leave out the one-thread references (at a million rows
#                  and 60 trees, about two of the run's minutes)
# --reps           rounds of the paired references (default 3; --quick 1): each round
#                  times both sides of a ratio one after the other, and the
#                  table gives the median of the rounds' ratios, since the
#                  host's other load moves single-thread times between
#                  rounds by up to a third
# --out            where the markdown table goes (default out/bench-large.md)

suppressPackageStartupMessages(library(tork))

argv <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "(=|$)"), argv, value = TRUE)
  if (!length(hit)) return(default)
  v <- sub(paste0("^--", name, "=?"), "", hit[length(hit)])
  if (is.logical(default)) return(TRUE)
  if (is.numeric(default)) return(as.numeric(v))
  v
}
quick <- opt("quick", FALSE)
n <- as.integer(opt("n", if (quick) 1e5 else 1e6))
cap <- as.integer(opt("trees", if (quick) 60 else 100))
speedup.trees <- as.integer(opt("speedup-trees", cap))
all.threads <- as.integer(opt("threads", parallel::detectCores()))
one.thread <- !opt("no-one-thread", FALSE)
reps <- max(1L, as.integer(opt("reps", if (quick) 1 else 3)))
file.arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
root <- if (length(file.arg)) dirname(dirname(normalizePath(sub("^--file=", "", file.arg[1L])))) else "."
out.file <- opt("out", file.path(root, "out", "bench-large.md"))

note <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)
load.avg <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = " ")
status.kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(paste0("^", field, ":"), "", line)), " +")[[1L]][1L])
}
# Resets the resident high-water mark where Linux allows it.
reset.peak <- function() tryCatch({
  cat("5\n", file = "/proc/self/clear_refs")
  TRUE
}, error = function(e) FALSE, warning = function(w) FALSE)

# Wall seconds of expr and the rise of the resident peak above the memory
# held before it (MB; NA where the peak cannot be reset).
steps <- list()
step <- function(name, expr) {
  invisible(gc(FALSE))
  ok <- reset.peak()
  before <- status.kb("VmRSS")
  t0 <- proc.time()[["elapsed"]]
  val <- force(expr)
  secs <- proc.time()[["elapsed"]] - t0
  peak <- if (ok) (status.kb("VmHWM") - before) / 1024 else NA_real_
  steps[[name]] <<- c(secs = secs, peak = peak)
  note(sprintf("%-40s %8.2f s  %8.0f MB", name, secs, peak))
  val
}

# Friedman-1 on 10 uniform covariates, the first two observed with
# classical error of reliability 0.8.
set.seed(1)
p <- 10L
xt <- matrix(runif(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
y <- 10 * sin(pi * xt[, 1] * xt[, 2]) + 20 * (xt[, 3] - 0.5)^2 + 10 * xt[, 4] +
  5 * xt[, 5] + rnorm(n)
err.var <- (1 / 12) * (1 / 0.8 - 1)
x <- xt
x[, 1:2] <- xt[, 1:2] + matrix(rnorm(2 * n, sd = sqrt(err.var)), n, 2)
started <- Sys.time()
loads <- c(start = load.avg())

em <- step("error model (2 covariates, 2 components)",
           classical.error.model(x[, 1:2], error.cov = diag(err.var, 2), n.comp = 2))
# The analysis after the error model, at the defaults (approach NULL) or
# with the approach given.
analysis <- function(label, approach = NULL) {
  args <- list(x, y, error.model = em, n.trees = cap, validation.fraction = 0.2,
               early.stop = 20, n.threads = all.threads)
  if (!is.null(approach)) args$approach <- approach
  set.seed(3)
  fit <- step(sprintf("%s: fit, early stopping (cap %d trees)", label, cap),
              do.call(tork.fit, args))
  step(sprintf("%s: partial dependence (x1, 50 points)", label),
       partial.dependence(fit, "x1", grid.size = 50, n.threads = all.threads))
  step(sprintf("%s: prediction (%d rows)", label, n), predict(fit, x, n.threads = all.threads))
  fit
}
fit <- analysis("defaults")
total <- sum(vapply(steps, `[[`, 0, "secs"))
fit.em <- analysis("approach error.model", "error.model")
total.em <- steps[[1L]][["secs"]] +
  sum(vapply(steps[grep("^approach error.model:", names(steps))], `[[`, 0, "secs"))

# References without early stopping: the error-model fit of speedup.trees
# at all threads and at one; the fit without error model at one thread,
# gbm and xgboost, `cap` trees each, on the same calibrated covariates E[X|W].
ref <- list()
timed <- function(f) {
  invisible(gc(FALSE))
  t0 <- proc.time()[["elapsed"]]
  v <- f()
  list(secs = proc.time()[["elapsed"]] - t0, value = v)
}
em.fit <- function(threads) {
  set.seed(5)
  tork.fit(x, y, error.model = em, n.trees = speedup.trees, n.threads = threads,
           approach = "error.model")
}
note("references: fits of ", speedup.trees, " and ", cap, " trees, ", reps, " round(s)")
xc <- calibration.covariates(x, em)
# xgboost's hist method through Debian's Python (TORK_BENCH_PYTHON), timed
# inside the script on the rows written here; same tree size as depth 3.
python <- Sys.getenv("TORK_BENCH_PYTHON", "/usr/bin/python3")
have.xgb <- one.thread && file.exists(python) &&
  system2(python, c("-c", shQuote("import xgboost")), stdout = FALSE, stderr = FALSE) == 0L
if (have.xgb) {
  bin <- tempfile(fileext = ".bin")
  writeBin(c(as.vector(xc), y), bin)
}
xgb.secs <- function() {
  secs <- system2(python, c(shQuote(file.path(root, "bench", "xgb_hist.py")), shQuote(bin), n,
                            ncol(xc), cap, 2L), stdout = TRUE)
  as.numeric(secs[length(secs)])
}
rounds <- list()
same <- TRUE
for (k in seq_len(reps)) {
  round <- list(fitN = timed(function() em.fit(all.threads)))
  if (one.thread) {
    round$fit1 <- timed(function() em.fit(1L))
    rows.check <- seq_len(min(n, 10000L))
    same <- same && identical(predict(round$fitN$value, x[rows.check, ]),
                              predict(round$fit1$value, x[rows.check, ]))
    round$plain1 <- timed(function() {
      set.seed(5)
      tork.fit(xc, y, n.trees = cap, n.threads = 1L)
    })
    if (have.xgb) round$xgb <- list(secs = xgb.secs())
  }
  for (r in names(round)) round[[r]]$value <- NULL
  rounds[[k]] <- round
  note(sprintf("round %d: %s", k, paste(sprintf("%s %.2f s", names(round),
                                                 vapply(round, `[[`, 0, "secs")),
                                         collapse = ", ")))
}
if (have.xgb) unlink(bin)
secs.of <- function(r) vapply(rounds, function(round) round[[r]]$secs, 0)
for (r in names(rounds[[1L]])) ref[[r]] <- list(secs = stats::median(secs.of(r)))
# The median of the rounds' ratios, each of two times taken back to back.
ratio <- function(a, b) stats::median(secs.of(a) / secs.of(b))
have.gbm <- one.thread && requireNamespace("gbm", quietly = TRUE)
if (have.gbm) {
  xdf <- as.data.frame(xc)
  ref$gbm <- timed(function() {
    set.seed(5)
    gbm::gbm.fit(xdf, y, distribution = "gaussian", n.trees = cap, interaction.depth = 3,
                 n.minobsinnode = 5, shrinkage = 0.1, bag.fraction = 1, keep.data = FALSE,
                 verbose = FALSE)
  })
}
loads[["end"]] <- load.avg()
for (r in names(ref)) note(sprintf("%-8s %8.2f s", r, ref[[r]]$secs))

head.lines <- c(
  sprintf("tork %s, R %s, %s; %d cores, %d threads; %d rows, %d covariates (2 error-prone)",
          as.character(utils::packageVersion("tork")), getRversion(),
          format(started, "%Y-%m-%d %H:%M UTC", tz = "UTC"), parallel::detectCores(),
          all.threads, n, p),
  sprintf("load average at start %s, at end %s", loads[["start"]], loads[["end"]]))
grown <- function(f) {
  if (is.null(f$start)) sprintf("%d trees (best %d)", f$n.trees, f$best.n.trees)
  else sprintf("%d trees, %d of them the start's (best %d)", f$n.trees, f$start$n.trees,
               f$best.n.trees)
}
rows <- c(
  "| step | wall s | peak MB above the data |", "|---|---|---|",
  vapply(names(steps), function(s) sprintf("| %s | %.2f | %.0f |", s, steps[[s]][["secs"]],
                                           steps[[s]][["peak"]]), ""),
  sprintf("| the whole analysis at the defaults (approach \"%s\") | %.2f | |", fit$approach,
          total),
  sprintf("| the whole analysis with approach \"error.model\" | %.2f | |", total.em), "",
  sprintf("The early-stopped fits grew: at the defaults %s; with the error model %s.",
          grown(fit), grown(fit.em)), "",
  "| ratio, same run | value |", "|---|---|",
  sprintf("| whole analysis: defaults / approach \"error.model\" | %.2f |", total / total.em),
  if (one.thread) c(
    sprintf("| error-model fit of %d trees: 1 thread / %d threads (speed-up) | %.2fx |",
            speedup.trees, all.threads, ratio("fit1", "fitN")),
    sprintf("| error-model fits at 1 and %d threads identical | %s |", all.threads,
            if (same) "yes" else "NO")),
  if (have.gbm)
    sprintf(paste("| fit without error model on E[X|W], 1 thread / gbm on E[X|W]",
                  "(depth 3, %d trees, one thread) | %.2fx |"),
            cap, ref$plain1$secs / ref$gbm$secs),
  if (have.xgb)
    sprintf(paste("| fit without error model on E[X|W], 1 thread / xgboost hist on E[X|W]",
                  "(max_depth 2, %d trees, one thread) | %.2fx |"),
            cap, ratio("plain1", "xgb")),
  "",
  if (reps > 1)
    c(sprintf(paste("Ratios: the median of %d rounds, each timing both sides back to back;",
                    "the rounds' ratios: speed-up %s%s."), reps,
              paste(sprintf("%.2f", secs.of("fit1") / secs.of("fitN")), collapse = ", "),
              if (have.xgb) paste0("; against xgboost ",
                                   paste(sprintf("%.2f", secs.of("plain1") / secs.of("xgb")),
                                         collapse = ", ")) else ""),
      "Seconds below: medians of the rounds.", ""),
  paste0(sprintf("Seconds: error-model fit of %d trees at %d threads %.2f", speedup.trees,
                 all.threads, ref$fitN$secs),
         if (one.thread) sprintf(", at 1 thread %.2f; without error model 1 thread %.2f",
                                 ref$fit1$secs, ref$plain1$secs),
         if (have.gbm) sprintf(", gbm %.2f", ref$gbm$secs),
         if (have.xgb) sprintf(", xgboost hist %.2f", ref$xgb$secs), "."))
cat("\n", paste(head.lines, collapse = "\n"), "\n\n", paste(rows, collapse = "\n"), "\n", sep = "")
dir.create(dirname(out.file), showWarnings = FALSE, recursive = TRUE)
writeLines(c(paste0("<!-- ", head.lines, " -->"), "", rows), out.file)
cat("written to ", out.file, "\n", sep = "")
