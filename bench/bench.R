# Figures (a)-(e) of the training, prediction and partial dependence entries,
# as ratios measured in one run: the plain entries always, the fast ones (at
# one thread and at all threads) when the installed package registers them.
#
#   Rscript bench/bench.R [--runs=N] [--quick] [--threads=N] [--only=a,c,...]
#                         [--out=FILE]
#
# --runs    timings per measurement, the median is reported (default 3)
# --quick   small sizes, for a check that the script works (well under a minute)
# --threads the "all threads" count (default: the machine's cores)
# --only    the figures to measure (default a,b,c,d,e)
# --variants which of plain, fast1 (one thread), fastN (all threads) to time
# --out     where the markdown table goes (default out/bench.md in the tree)
#
# The entries are called through .C directly, with the arguments the R layer
# builds, so the figures are of the native code and not of the R functions.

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
runs <- as.integer(opt("runs", 3))
all.threads <- as.integer(opt("threads", parallel::detectCores()))
only <- strsplit(opt("only", "a,b,c,d,e"), ",", fixed = TRUE)[[1]]
chosen <- strsplit(opt("variants", "plain,fast1,fastN"), ",", fixed = TRUE)[[1]]
child.mem <- opt("child-mem", FALSE)
child.threads <- as.integer(opt("child-threads", 0))

file.arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
script <- if (length(file.arg)) normalizePath(sub("^--file=", "", file.arg[1L])) else
  normalizePath("bench/bench.R")
script.dir <- dirname(script)
out.file <- opt("out", file.path(dirname(script.dir), "out", "bench.md"))

size <- if (quick) {
  list(n = 2000L, trees.a = 20L, trees.b = 20L, n.c = 1000L, trees.c = 100L,
       rows.c = 20000L, grid = 100L)
} else {
  list(n = 20000L, trees.a = 100L, trees.b = 100L, n.c = 5000L, trees.c = 500L,
       rows.c = 200000L, grid = 100L)
}

fast.loaded <- function(entry) is.loaded(paste0(entry, "Fast"), PACKAGE = "tork")
inversion.flag <- function() as.integer(RNGkind()[2L] == "Inversion")

# ---- data ---------------------------------------------------------------
# Friedman-1 response on 10 uniform covariates; the first q are observed
# with error, and each observation's error model is a K-component mixture
# around its observed values (native layout: error-prone covariates first).
make.data <- function(n, p = 10L, q = 3L, K = 2L, seed = 1L) {
  set.seed(seed)
  xt <- matrix(runif(n * p), n, p)
  y <- 10 * sin(pi * xt[, 1] * xt[, 2]) + 20 * (xt[, 3] - 0.5)^2 + 10 * xt[, 4] +
    5 * xt[, 5] + rnorm(n)
  x <- xt
  x[, seq_len(q)] <- xt[, seq_len(q)] + rnorm(n * q, sd = 0.1)
  pr <- runif(n, 0.2, 0.8)
  prob <- if (K == 1L) matrix(1, n, 1L) else cbind(pr, matrix((1 - pr) / (K - 1L), n, K - 1L))
  shift <- seq(-0.05, 0.05, length.out = K)
  mean <- array(0, c(n, q, K))
  for (k in seq_len(K)) mean[, , k] <- x[, seq_len(q)] + shift[k]
  S <- 0.006 * 0.5^abs(outer(seq_len(q), seq_len(q), "-"))
  fac <- array(0, c(q, q, K))
  for (k in seq_len(K)) fac[, , k] <- t(chol(S * (1 + 0.5 * (k - 1))))
  list(n = as.integer(n), p = as.integer(p), q = as.integer(q), K = as.integer(K),
       x = x, y = y, w = rep(1, n),
       prob = as.vector(t(prob)), mean = as.vector(aperm(mean, c(2L, 3L, 1L))),
       factor = as.vector(aperm(fac, c(2L, 1L, 3L))))
}

# The same observations without an error model, as the R layer passes them.
without.error.model <- function(d) {
  d$q <- 0L; d$K <- 1L
  d$prob <- rep(1, d$n); d$mean <- 0; d$factor <- 0
  d
}

settings.a <- function(trees) list(trees = trees, depth = 5L, ntc = 4L, ntp = 10L, nmc = 20L,
                                   maxtries = 10L, minchild = 10L, minsplit = 10L)
settings.b <- function(trees) list(trees = trees, depth = 4L, ntc = 3L, ntp = 10L, nmc = 1L,
                                   maxtries = 10L, minchild = 10L, minsplit = 10L)

# ---- the entries ----------------------------------------------------------
train <- function(d, s, threads = NULL, noop = FALSE) {
  rs <- as.integer((2^s$depth - 1) * s$trees)
  a <- list(as.double(d$y), as.double(d$x), as.double(d$w), d$n, d$p, d$q, s$trees,
            10 * sum(d$w), s$depth, s$ntc, s$minsplit, s$minchild, s$ntp, 1L, 0L,
            s$nmc, d$K, d$prob, d$mean, d$factor,
            entry.mark = 0L, node.int = integer(5 * rs), node.real = double(4 * rs),
            tree.start = integer(s$trees), tree.end = integer(s$trees),
            row.stride = 0L, 0L, as.integer(c(s$trees - 1L, -1L)),
            saved = double(d$n), s$maxtries, 0L)
  entry <- "torkLWC"
  if (!is.null(threads)) {
    entry <- "torkLWCFast"
    a <- c(a, list(as.integer(threads), inversion.flag()))
  }
  if (noop) return(invisible(do.call(.C, c(list("benchNoop"), a,
                                          list(PACKAGE = "heap_trim")))))
  res <- do.call(.C, c(list(entry), a, list(PACKAGE = "tork")))
  if (res$entry.mark != 87L || res$row.stride != rs)
    stop(entry, " did not run as expected")
  res[c("node.int", "node.real", "tree.start", "tree.end", "saved")]
}

# The flat table trimmed to the rows the trees use, as the R layer keeps it.
table.of <- function(res, s) {
  rs <- as.integer((2^s$depth - 1) * s$trees)
  used <- res$tree.end[s$trees] + 1L
  list(node.int = as.vector(matrix(res$node.int, rs, 5L)[seq_len(used), ]),
       node.real = as.vector(matrix(res$node.real, rs, 4L)[seq_len(used), ]),
       tree.start = res$tree.start, tree.end = res$tree.end, row.stride = used,
       trees = s$trees)
}

predict.rows <- function(tab, xr, n, p, threads = NULL) {
  a <- list(xr, as.integer(n), as.integer(p), 1L, as.integer(tab$trees), 1L,
            tab$node.int, tab$node.real, tab$tree.start, tab$tree.end, tab$row.stride,
            out = double(n))
  entry <- "predictEnsembleR2_mult"
  if (!is.null(threads)) {
    entry <- "predictEnsembleR2_multFast"
    a <- c(a, list(as.integer(threads)))
  }
  do.call(.C, c(list(entry), a, list(NAOK = TRUE, PACKAGE = "tork")))$out
}

partial.dep <- function(tab, grid, to.tree, threads = NULL) {
  a <- list(as.double(grid), length(grid), 1L, 0L, 0L, 1L, as.integer(to.tree),
            tab$node.int, tab$node.real, tab$tree.start, tab$tree.end, tab$row.stride,
            out = double(length(grid)))
  entry <- "partialDependenceR"
  if (!is.null(threads)) {
    entry <- "partialDependenceRFast"
    a <- c(a, list(as.integer(threads)))
  }
  do.call(.C, c(list(entry), a, list(PACKAGE = "tork")))$out
}

# ---- measuring ------------------------------------------------------------
# Median elapsed seconds of `runs` calls of f; the last result is kept.
timed <- function(f, runs) {
  t <- numeric(runs)
  val <- NULL
  for (r in seq_len(runs)) {
    invisible(gc(FALSE))
    t0 <- proc.time()[["elapsed"]]
    val <- f()
    t[r] <- proc.time()[["elapsed"]] - t0
  }
  list(time = stats::median(t), times = t, value = val)
}

# The variants measured: plain, and the fast entry at 1 and at all threads.
variants <- function(entry) {
  v <- list(plain = NULL)
  if (fast.loaded(entry)) {
    v$fast1 <- 1L
    v$fastN <- all.threads
  }
  v[intersect(names(v), chosen)]
}
variant.label <- c(plain = "plain", fast1 = "fast, 1 thread",
                   fastN = sprintf("fast, %d threads", all.threads))

# NA unless both the plain and a fast variant ran.
same.as.plain <- function(results) {
  if (is.null(results$plain) || length(results) < 2L) return(NA)
  all(vapply(results[names(results) != "plain"], identical, NA, results$plain))
}

status.kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(paste0("^", field, ":"), "", line)), " +")[[1L]][1L])
}

load.avg <- function() {
  if (!file.exists("/proc/loadavg")) return(NA_character_)
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = " ")
}

note <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)

# A routine of bench/ compiled into the session's temporary directory.
load.routine <- function(name) {
  so <- file.path(tempdir(), paste0(name, .Platform$dynlib.ext))
  if (!file.exists(so)) {
    src <- file.path(tempdir(), paste0(name, ".c"))
    file.copy(file.path(script.dir, paste0(name, ".c")), src, overwrite = TRUE)
    rc <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                  stdout = FALSE, stderr = FALSE)
    if (rc != 0L) stop("could not compile bench/", name, ".c")
  }
  dyn.load(so)
  so
}

# ---- (e) in a child process -----------------------------------------------
# The child fits (a) once and reports the high-water mark of its resident
# memory before and after; the mark is reset first where Linux allows, so the
# data building does not hide the fit's peak.
if (!isFALSE(child.mem)) {
  d <- make.data(size$n)
  s <- settings.a(size$trees.a)
  invisible(gc(FALSE))
  load.routine("heap_trim")
  trimmed <- .C("heapTrim", done = 0L, PACKAGE = "heap_trim")$done
  reset <- tryCatch({
    cat("5\n", file = "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  rss <- status.kb("VmRSS")
  before <- status.kb("VmHWM")
  set.seed(2)
  invisible(train(d, s, if (child.threads > 0L) child.threads else NULL,
                  noop = child.threads < 0L))
  after <- status.kb("VmHWM")
  cat("MEM", rss, before, after, as.integer(reset), trimmed, "\n")
  quit(save = "no")
}

memory.peak <- function(threads) {
  rscript <- file.path(R.home("bin"), "Rscript")
  a <- c(shQuote(script), "--child-mem", sprintf("--child-threads=%d",
         if (is.null(threads)) 0L else as.integer(threads)), if (quick) "--quick")
  env <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":")))
  out <- system2(rscript, a, stdout = TRUE, env = env)
  line <- grep("^MEM ", out, value = TRUE)
  if (!length(line)) stop("the memory child printed no figure")
  v <- as.numeric(strsplit(trimws(line), " +")[[1L]][-1L])
  # Without a reset, a peak below the earlier mark cannot be seen.
  if (v[4L] == 0 && v[3L] <= v[2L]) return(NA_real_)
  (v[3L] - v[1L]) * 1024
}

# ---- the figures ------------------------------------------------------------
fig <- list()      # figure -> named numeric vector over variants
detail <- list()   # lines explaining what was measured
same <- list()     # figure -> fast results identical to plain
loads <- c(start = load.avg())
started <- Sys.time()
add.detail <- function(...) detail[[length(detail) + 1L]] <<- paste0(...)

if ("a" %in% only || "e" %in% only) {
  d.a <- make.data(size$n)
  s.a <- settings.a(size$trees.a)
}

if ("a" %in% only) {
  note("(a) fit with the error model, ", size$n, " observations, ", s.a$trees, " trees")
  ref.so <- load.routine("draw_reference")
  reference <- function(extra) {
    .C("drawReference", s.a$trees + 1L, d.a$n, s.a$nmc, d.a$q, as.double(extra),
       sum = 0, PACKAGE = "draw_reference")$sum
  }

  times <- c()
  results <- list()
  for (v in names(variants("torkLWC"))) {
    th <- variants("torkLWC")[[v]]
    r <- timed(function() {
      set.seed(2)
      res <- train(d.a, s.a, th)
      res$seed <- .Random.seed
      res
    }, runs)
    times[v] <- r$time
    results[[v]] <- r$value
    note("  ", variant.label[[v]], ": ", format(r$time, digits = 4), " s")
  }
  # The split search's uniforms: step the generator on from the state the
  # draws leave until it reaches the state the fit left.
  set.seed(2)
  reference(0)
  extra <- 0
  cap <- 5e6
  while (!identical(.Random.seed, results[[1L]]$seed) && extra < cap) {
    runif(1L)
    extra <- extra + 1
  }
  if (extra >= cap) {
    extra <- 0
    add.detail("(a) the split-search uniforms could not be counted; the reference ",
               "makes the draw sets only")
  }
  set.seed(2)
  r <- timed(function() reference(extra), runs)
  set.seed(2); reference(extra)
  matched <- identical(.Random.seed, results[[1L]]$seed)
  fig$a <- times / r$time
  sets <- s.a$trees + 1L
  add.detail(sprintf(paste0(
    "(a) reference: %d draw sets (initial + one per tree) x %d observations x ",
    "(%d unif_rand + %d norm_rand) + %.0f split-search uniforms (covariate choice ",
    "and split points) = %.0f unif_rand and %.0f norm_rand calls in compiled code, ",
    "%.3f s; generator state after it %s the fit's"),
    sets, d.a$n, s.a$nmc, s.a$nmc * d.a$q, extra,
    as.double(sets) * d.a$n * s.a$nmc + extra, as.double(sets) * d.a$n * s.a$nmc * d.a$q,
    r$time, if (matched) "equals" else "DIFFERS FROM"))
  add.detail("(a) fit times: ", paste(sprintf("%s %.3f s", variant.label[names(times)],
                                              times), collapse = ", "))
  same$a <- same.as.plain(results)
  dyn.unload(ref.so)
}

if ("b" %in% only) {
  d.b <- without.error.model(make.data(size$n))
  s.b <- settings.b(size$trees.b)
  note("(b) fit without error model, ", size$n, " observations, ", s.b$trees, " trees")
  times <- c()
  results <- list()
  for (v in names(variants("torkLWC"))) {
    th <- variants("torkLWC")[[v]]
    r <- timed(function() {
      set.seed(3)
      train(d.b, s.b, th)
    }, runs)
    times[v] <- r$time
    results[[v]] <- r$value
    note("  ", variant.label[[v]], ": ", format(r$time, digits = 4), " s")
  }
  if (requireNamespace("gbm", quietly = TRUE)) {
    xdf <- as.data.frame(d.b$x)
    names(xdf) <- paste0("x", seq_len(d.b$p))
    g <- timed(function() {
      set.seed(3)
      gbm::gbm.fit(xdf, d.b$y, distribution = "gaussian", n.trees = s.b$trees,
                   interaction.depth = 3, n.minobsinnode = 10, shrinkage = 0.1,
                   bag.fraction = 1, keep.data = FALSE, verbose = FALSE)
    }, runs)
    note("  gbm: ", format(g$time, digits = 4), " s")
    fig$b <- times / g$time
    add.detail(sprintf("(b) gbm.fit %s, interaction.depth 3, %d trees, bag.fraction 1, %.3f s",
                       as.character(utils::packageVersion("gbm")), s.b$trees, g$time))
  } else {
    fig$b <- times * NA
    add.detail("(b) gbm is not installed: no ratio")
  }
  add.detail("(b) fit times: ", paste(sprintf("%s %.3f s", variant.label[names(times)],
                                              times), collapse = ", "))
  same$b <- same.as.plain(results)
}

if ("c" %in% only || "d" %in% only) {
  d.c <- without.error.model(make.data(size$n.c, seed = 4L))
  s.c <- settings.a(size$trees.c)
  s.c$nmc <- 1L
  note("(c, d) model: ", s.c$trees, " trees of depth ", s.c$depth, " on ", d.c$n,
       " observations")
  set.seed(5)
  # One thread: a busy machine slows many threads far more than one, and
  # every variant grows the same trees.
  tab <- table.of(train(d.c, s.c, if (fast.loaded("torkLWC")) 1L else NULL), s.c)
  walk <- c()
}

if ("c" %in% only || "d" %in% only) {
  set.seed(6)
  n.rows <- size$rows.c
  xr <- as.double(t(matrix(runif(n.rows * d.c$p), n.rows, d.c$p)))
  note("(c) prediction, ", n.rows, " rows x ", tab$trees, " trees")
  results <- list()
  for (v in names(variants("predictEnsembleR2_mult"))) {
    th <- variants("predictEnsembleR2_mult")[[v]]
    r <- timed(function() predict.rows(tab, xr, n.rows, d.c$p, th), runs)
    walk[v] <- r$time / (as.double(n.rows) * tab$trees) * 1e9
    results[[v]] <- r$value
    note("  ", variant.label[[v]], ": ", format(r$time, digits = 4), " s")
  }
  if ("c" %in% only) {
    fig$c <- walk
    add.detail(sprintf("(c) predictEnsembleR2_mult, %d rows x %d trees (%d table rows): ",
                       n.rows, tab$trees, tab$row.stride),
               paste(sprintf("%s %.3f s", variant.label[names(walk)],
                             walk * n.rows * tab$trees / 1e9), collapse = ", "))
    same$c <- same.as.plain(results)
  }
}

if ("d" %in% only) {
  grid <- seq(0.01, 0.99, length.out = size$grid)
  note("(d) partial dependence, ", size$grid, " grid points x ", tab$trees, " trees")
  # One call is short: repeat it, and take off the cost of a one-tree call,
  # which copies the same arguments, so the figure is the walk alone.
  pd <- c()
  results <- list()
  for (v in names(variants("partialDependenceR"))) {
    th <- variants("partialDependenceR")[[v]]
    reps <- 1L
    repeat {
      t0 <- proc.time()[["elapsed"]]
      for (i in seq_len(reps)) partial.dep(tab, grid, tab$trees, th)
      if (proc.time()[["elapsed"]] - t0 >= 0.2 || reps >= 1e5) break
      reps <- reps * 4L
    }
    full <- timed(function() {
      for (i in seq_len(reps)) val <- partial.dep(tab, grid, tab$trees, th)
      val
    }, runs)
    one <- timed(function() for (i in seq_len(reps)) partial.dep(tab, grid, 1L, th), runs)
    # A difference lost in the noise of the fixed cost is no figure.
    per <- if (full$time - one$time < 0.05 * full$time) NA_real_ else
      (full$time - one$time) / reps / (length(grid) * (tab$trees - 1)) * 1e9
    pd[v] <- per
    results[[v]] <- full$value
    note("  ", variant.label[[v]], ": ", format(full$time / reps * 1e3, digits = 4),
         " ms per call")
  }
  fig$d <- pd / walk[names(pd)]
  add.detail("(d) partialDependenceR on one covariate, ns per grid point x tree, net of ",
             "a one-tree call (the divisor is the same variant's walk of (c)): ",
             paste(sprintf("%s %s", variant.label[names(pd)],
                           ifelse(is.na(pd), "lost in the fixed cost of a call",
                                  sprintf("%.1f", pd))), collapse = ", "))
  same$d <- same.as.plain(results)
}

if ("e" %in% only) {
  note("(e) peak memory of fit (a), each in a fresh R process")
  prescribed <- with(list(n = d.a$n, M = s.a$nmc, q = d.a$q, p = d.a$p, D = s.a$depth),
    n * M * (q * 8 + 8) + (2^(D + 1) - 1) * (n + 2 * p) * 8 + n * M * 4)
  # R's copies of the .C arguments are the same for every variant and are
  # not the fit's storage: a call of a routine that does nothing, with the
  # same arguments, measures them.
  copies <- memory.peak(-1L)
  gross <- c()
  for (v in names(variants("torkLWC"))) {
    gross[v] <- memory.peak(variants("torkLWC")[[v]])
    note("  ", variant.label[[v]], ": ", format(gross[v] / 2^20, digits = 4), " MiB")
  }
  peaks <- gross - copies
  fig$e <- peaks / prescribed
  second <- with(list(n = d.a$n, M = s.a$nmc, q = d.a$q), n * M * (q * 8 + 8))
  add.detail(sprintf(paste0(
    "(e) prescribed storage %.2f MiB = n*nMC draw vectors (q doubles + a pointer), ",
    "node pool (2^(maxDepth+1)-1 nodes of n + 2p doubles), n*nMC int labels; ",
    "peak resident growth during the .C call, less %.2f MiB of R's argument copies: "),
    prescribed / 2^20, copies / 2^20),
    paste(sprintf("%s %.2f MiB (%.2f with the copies)", variant.label[names(peaks)],
                  peaks / 2^20, gross / 2^20), collapse = ", "))
  add.detail(sprintf("(e) counting a second draw set as well (%.2f MiB): ",
                     (prescribed + second) / 2^20),
             paste(sprintf("%s %.2fx", variant.label[names(peaks)],
                           peaks / (prescribed + second)), collapse = ", "))
}

loads["end"] <- load.avg()

# ---- report -----------------------------------------------------------------
targets <- list(a = c("", "<= 3x", "<= 1x (stretch 0.5x)"),
                b = c("", "<= 1x", "<= 0.3x"),
                c = c("", "<= 9", "<= 2"),
                d = c("", "<= 1x", "-"),
                e = c("", "<= 1.0x", "<= 1.0x"))
what <- c(a = "(a) fit / generator making its draws",
          b = "(b) fit without error model / gbm",
          c = "(c) prediction, ns per row x tree",
          d = "(d) partial dependence / prediction walk",
          e = "(e) peak memory / prescribed storage")
shown <- function(f, v) {
  x <- fig[[f]][v]
  if (is.null(x) || is.na(x)) return("-")
  if (f == "c") sprintf("%.1f", x) else sprintf("%.2fx", x)
}
cols <- c("plain", "fast1", "fastN")
rows <- lapply(names(fig), function(f) {
  c(what[[f]], vapply(cols, function(v) shown(f, v), ""),
    paste0("1 thread ", targets[[f]][2L], "; all ", targets[[f]][3L]),
    if (is.null(same[[f]]) || is.na(same[[f]])) "-" else if (same[[f]]) "yes" else "NO")
})
header <- c("figure", "plain", "fast, 1 thread", sprintf("fast, %d threads", all.threads),
            "target", "fast = plain")
tab.m <- do.call(rbind, c(list(header), rows))
widths <- apply(nchar(tab.m), 2L, max)
lines <- apply(tab.m, 1L, function(r) paste(sprintf("%-*s", widths, r), collapse = "  "))

head.lines <- c(
  sprintf("tork %s, R %s, %s; %d cores, %s sizes, median of %d run(s)",
          as.character(utils::packageVersion("tork")), getRversion(),
          format(started, "%Y-%m-%d %H:%M UTC", tz = "UTC"), parallel::detectCores(),
          if (quick) "quick" else "full", runs),
  sprintf("load average at start %s, at end %s", loads[["start"]], loads[["end"]]),
  if (nzchar(Sys.getenv("OMP_WAIT_POLICY")))
    paste0("OMP_WAIT_POLICY=", Sys.getenv("OMP_WAIT_POLICY")),
  local({
    l <- suppressWarnings(as.numeric(strsplit(loads[["start"]], " ")[[1L]][1L]))
    if (!is.na(l) && l > 0.5 * parallel::detectCores())
      sprintf(paste0("the machine was busy (load %.1f on %d cores): the figures at ",
                     "several threads are not representative"), l, parallel::detectCores())
  }),
  local({
    e <- c("torkLWC", "predictEnsembleR2_mult", "partialDependenceR")
    miss <- e[!vapply(e, fast.loaded, NA)]
    if (length(miss)) paste0("not registered in this build (plain only): ",
                             paste0(miss, "Fast", collapse = ", "))
  }))
cat("\n", paste(head.lines, collapse = "\n"), "\n\n", sep = "")
cat(lines, sep = "\n")
cat("\n", paste(unlist(detail), collapse = "\n"), "\n", sep = "")

dir.create(dirname(out.file), showWarnings = FALSE, recursive = TRUE)
md <- c(paste0("<!-- ", head.lines, " -->"), "",
        paste0("| ", paste(header, collapse = " | "), " |"),
        paste0("|", paste(rep("---", length(header)), collapse = "|"), "|"),
        vapply(rows, function(r) paste0("| ", paste(r, collapse = " | "), " |"), ""),
        "", paste0("- ", unlist(detail)))
writeLines(md, out.file)
cat("written to ", out.file, "\n", sep = "")
