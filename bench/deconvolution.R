# EM time and steps of classical.error.model() on demo-like data (two
# error-prone covariates from two clusters, three exact ones), at several
# sizes, for a given number of components and for the choice by BIC, with
# and without conditioning on the exact covariates. With --before=FILE[,FILE]
# the same calls (and the nonparametric cases) also run R files of an
# earlier version (e.g. from `git show <rev>:R/deconvolution.R` and
# `git show <rev>:R/em.R`) sourced over the installed namespace.
# Then the R EM (the reference, option tork.em.engine = "R") against the
# compiled one on one and on --threads threads, at the sizes of
# --engine-sizes (the R EM up to --r-max rows).
# Usage: Rscript bench/deconvolution.R [--sizes=5000,100000] [--before=FILE]
#          [--engine-sizes=100000,1000000] [--threads=4] [--r-max=1000000]
library(tork)

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}
sizes <- as.numeric(strsplit(opt("sizes", "5000,100000"), ",")[[1L]])
before <- opt("before", "")
engine.sizes <- as.numeric(strsplit(opt("engine-sizes", "100000,1000000"), ",")[[1L]])
threads <- as.integer(opt("threads", "4"))

# The training data of tools/demo.R, at size n.
demo.like <- function(n, seed = 2024, error.sd = 0.25) {
  set.seed(seed)
  centre <- sample(c(0.3, 0.7), n, replace = TRUE)
  d <- data.frame(x1 = centre + rnorm(n, sd = 0.15), x2 = centre + rnorm(n, sd = 0.15),
                  x3 = runif(n), x4 = runif(n), x5 = runif(n))
  d$y <- 10 * sin(pi * d$x1 * d$x2) + 20 * (d$x3 - 0.5)^2 + 10 * d$x4 + 5 * d$x5 + rnorm(n)
  w <- cbind(x1 = d$x1 + rnorm(n, sd = error.sd), x2 = d$x2 + rnorm(n, sd = error.sd))
  list(w = w, v = d[c("x3", "x4", "x5")], Se = diag(error.sd^2, 2))
}

old <- NULL
if (nzchar(before)) {
  old <- new.env(parent = asNamespace("tork"))
  for (f in strsplit(before, ",")[[1L]]) sys.source(f, envir = old)
}

run <- function(label, f) {
  t0 <- proc.time()[["elapsed"]]
  em <- f()
  dt <- proc.time()[["elapsed"]] - t0
  m <- em$mixture
  cat(sprintf("%-44s %7.2f s  %5d EM steps  K = %d  log-lik %.3f  %s\n", label, dt,
              m$iterations, length(m$pro), m$loglik,
              if (isTRUE(m$converged)) "converged" else "NOT converged"))
}

for (n in sizes) {
  d <- demo.like(n)
  cat(sprintf("n = %d\n", n))
  if (!is.null(old))
    run("  before: error-prone only, n.comp = 2",
        function() old$classical.error.model(d$w, d$Se, n.comp = 2))
  run("  now:    error-prone only, n.comp = 2",
      function() classical.error.model(d$w, d$Se, n.comp = 2))
  run("  now:    error-prone only, BIC over 1:4",
      function() classical.error.model(d$w, d$Se))
  run("  now:    with exact x3..x5, n.comp = 2",
      function() classical.error.model(d$w, d$Se, n.comp = 2, exact = d$v))
  run("  now:    with exact x3..x5, BIC over 1:4",
      function() classical.error.model(d$w, d$Se, exact = d$v))
}

# The EM: the R reference (option tork.em.engine = "R") against the
# compiled one on one and on --threads threads, BIC over the default 1:4
# components on the two error-prone covariates alone, as ratios in one run.
# The R EM runs at every size of --engine-sizes up to --r-max rows.
r.max <- as.numeric(opt("r-max", "1000000"))
timed <- function(f) {
  t0 <- proc.time()[["elapsed"]]
  em <- f()
  list(time = proc.time()[["elapsed"]] - t0, em = em)
}
cat("\nEM, two error-prone covariates, BIC over 1:4\n")
for (n in engine.sizes) {
  d <- demo.like(n)
  fit <- function(engine, n.threads) {
    old <- options(tork.em.engine = engine)
    on.exit(options(old))
    timed(function() classical.error.model(d$w, d$Se, n.threads = n.threads))
  }
  ref <- if (n <= r.max) fit("R", 1L)
  one <- fit(NULL, 1L)
  many <- fit(NULL, threads)
  same <- identical(one$em, many$em)
  line <- sprintf("n = %7d  compiled: 1 thread %6.2f s, %d threads %6.2f s (identical: %s; %.2f s per 1e5 rows and covariate)",
                  n, one$time, threads, many$time, same, one$time / (n / 1e5) / 2)
  if (!is.null(ref))
    line <- paste0(line, sprintf("\n           R EM %6.2f s: %.1fx on 1 thread, %.1fx on %d; log-lik %.3f (R EM %.3f), K = %d (R EM %d)",
                                 ref$time, ref$time / one$time, ref$time / many$time, threads,
                                 one$em$mixture$loglik, ref$em$mixture$loglik,
                                 length(one$em$mixture$pro), length(ref$em$mixture$pro)))
  cat(line, "\n")
}

# The nonparametric prior at 10^5 rows: a discrete and a smooth truth, one
# and two error-prone covariates; its time per 1e5 rows and covariate.
cat("\nNonparametric prior (prior = \"npmle\"), 100,000 rows\n")
set.seed(7)
n <- 1e5
atoms <- sample(c(-2, 0, 2), n, replace = TRUE, prob = c(0.3, 0.5, 0.2))
smooth <- rnorm(n)
cases <- list(
  "discrete, 1 covariate" = list(w = cbind(a = atoms + rnorm(n, sd = 0.6)), Se = 0.36),
  "smooth, 1 covariate" = list(w = cbind(a = smooth + rnorm(n, sd = 0.5)), Se = 0.25),
  "discrete, 2 covariates" = list(w = cbind(a = atoms, b = sign(atoms) * sample(c(0.5, 1.5), n, TRUE)) +
                                    matrix(rnorm(2 * n, sd = 0.5), n), Se = c(0.25, 0.25)),
  "smooth, 2 covariates" = list(w = cbind(a = smooth, b = smooth + rnorm(n)) +
                                  matrix(rnorm(2 * n, sd = 0.5), n), Se = c(0.25, 0.25)))
for (name in names(cases)) {
  cs <- cases[[name]]
  for (version in c(if (!is.null(old)) "before", "now")) {
    cem <- if (version == "before") old$classical.error.model else classical.error.model
    r <- timed(function() cem(cs$w, cs$Se, prior = "npmle", n.threads = 1L))
    m <- r$em$mixture
    cat(sprintf("  %-6s %-24s %6.2f s (%.2f s per 1e5 rows and covariate)  %3d Newton steps  %4d points of %4d  log-lik %.2f\n",
                version, name, r$time, r$time / ncol(cs$w), m$iterations, length(m$pro), m$grid.points, m$loglik))
  }
}
