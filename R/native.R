# The calls into the native entries: the thread count, the normal-draw flag,
# the choice between the plain and the threaded entries, errors raised
# inside them reported against the user's call, and the argument list of
# every entry.

# The thread count of a call, decided here only: n.threads when given (the
# functions' default is the option tork.threads), else the cores this
# process may use (future's availableCores() when future is installed: it
# honours mc.cores, R CMD check's limit, cgroups and schedulers, and answers
# 1 inside future workers), never more than the machine's cores. The native
# getter further answers 1 in a forked child, whose OpenMP pool is gone.
check.threads <- function(n.threads) {
  if (is.null(n.threads)) n.threads <- getOption("tork.threads")
  if (is.null(n.threads)) return(available.cores())
  min(check.count(n.threads, "n.threads", min = 1), machine.cores())
}

# The count of each fit inside tork.cv's and tork.simex's tasks, decided
# once in the caller and carried by the tasks (so that it reaches
# multisession workers): n.threads when given in '...', else the option
# tork.threads, else one thread where the tasks run in parallel (threads
# times workers would oversubscribe the machine), else the call's count.
task.threads <- function(n.threads) {
  if (is.null(n.threads)) n.threads <- getOption("tork.threads")
  if (!is.null(n.threads)) return(check.threads(n.threads))
  if (tasks.in.parallel()) 1L else check.threads(NULL)
}

tasks.in.parallel <- function()
  requireNamespace("future.apply", quietly = TRUE) && future::nbrOfWorkers() > 1

# availableCores() takes milliseconds, as long as a small prediction: it is
# asked again only in another process or when a setting it reads changed.
available.cores <- local({
  key <- NULL
  cores <- NULL
  function() {
    now <- list(Sys.getpid(), getOption("mc.cores"),
                options()[grep("^future\\.availableCores", names(options()))],
                Sys.getenv("_R_CHECK_LIMIT_CORES_"))
    if (!identical(now, key)) {
      cores <<- if (requireNamespace("future", quietly = TRUE)) {
        as.integer(future::availableCores())
      } else if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) {
        min(machine.cores(), 2L)
      } else {
        machine.cores()
      }
      cores <<- max(1L, min(cores, machine.cores()))
      key <<- now
    }
    cores
  }
})

# detectCores() asks the system each time, at the cost of a process.
machine.cores <- local({
  cores <- NULL
  function() {
    if (is.null(cores)) {
      cores <<- parallel::detectCores()
      if (is.na(cores) || cores < 1L) cores <<- 1L
    }
    cores
  }
})

# 1 when R's normals come from inversion of two uniforms, which the threaded
# entries may then form from uniforms drawn in order.
inversion.normals <- function() as.integer(RNGkind()[2L] == "Inversion")

# The registered .C entries, looked up once: the lookup costs about as much
# as a small prediction.
registered.entries <- local({
  entries <- NULL
  function() {
    if (is.null(entries)) entries <<- names(getDLLRegisteredRoutines("tork")$.C)
    entries
  }
})

# The threaded entry of a plain one once it is registered, else NULL.
fast.entry <- function(name) {
  fast <- paste0(name, "Fast")
  if (fast %in% registered.entries()) fast else NULL
}

# .C of a plain entry, or of its threaded twin with the thread count (and,
# for the entries that draw, the normal-draw flag) appended. An error raised
# inside (an interrupt, a failed allocation) names the user's call.
native.C <- function(name, args, n.threads = 1L, draws = FALSE, NAOK = FALSE) {
  fast <- fast.entry(name)
  if (!is.null(fast)) {
    name <- fast
    args <- c(args, list(n.threads = as.integer(n.threads)))
    if (draws) args <- c(args, list(inversion = inversion.normals()))
  }
  call.entry(name, args, NAOK)
}

# An entry the user interrupted has released its memory and handed the
# generator back; the interrupt then goes on as R's own, not as an error.
call.entry <- function(name, args, NAOK = FALSE)
  tryCatch(do.call(.C, c(list(name), args, list(NAOK = NAOK, PACKAGE = "tork"))),
           error = function(e) {
             msg <- without.entry(conditionMessage(e))
             if (identical(msg, "interrupted by the user")) resignal.interrupt()
             stop(simpleError(msg, user.call()))
           })

# What R does on Ctrl-C: the interrupt condition to the handlers, then the
# option "interrupt" when set, then back to the top level.
resignal.interrupt <- function() {
  signalCondition(structure(list(), class = c("interrupt", "condition")))
  h <- getOption("interrupt")
  if (is.function(h)) h() else cat("\n", file = stderr())
  invokeRestart("abort")
}

# The training entry over iterations t0..t1-1: torkLWC's arguments, the
# thread count and normal-draw flag, the range, and the fitted values before
# it (returned as `state`, those after it).
native.range.C <- function(args, t0, t1, state, n.threads)
  call.entry("torkLWCFastRangeNA",
             c(args[names(args) != "missing.left"],
               list(n.threads = as.integer(n.threads), inversion = inversion.normals(),
                    as.integer(t0), as.integer(t1), state = as.double(state),
                    missing.left = args$missing.left)), NAOK = TRUE)

# A native message starts with its entry's name, which the user never called.
without.entry <- function(msg) {
  entries <- registered.entries()
  for (e in entries[order(-nchar(entries))]) {
    prefix <- paste0(e, ": ")
    if (startsWith(msg, prefix)) return(substring(msg, nchar(prefix) + 1L))
  }
  msg
}

# The outermost call of one of the package's user functions on the stack.
user.call <- function() {
  ns <- asNamespace("tork")
  users <- mget(c(getNamespaceExports("tork"),
                  grep("\\.tork(\\.pd|\\.error\\.model)?$", ls(ns), value = TRUE)),
                envir = ns, inherits = FALSE, ifnotfound = list(NULL))
  users <- Filter(is.function, users)
  n <- sys.nframe()
  for (i in seq_len(n)) {
    f <- sys.function(i)
    if (any(vapply(users, identical, logical(1), f))) return(sys.call(i))
  }
  NULL
}

# The argument lists of the entries, built here only. A table is a model or
# a training result: its node.int, node.real, tree.start, tree.end and
# row.stride.
table.args <- function(table)
  list(as.vector(table$node.int), as.vector(table$node.real), table$tree.start,
       table$tree.end, table$row.stride)

# torkLWC's arguments for a fit of n.trees trees into a table of row.stride
# rows; the results the caller reads come back under the names given here.
train.args <- function(y, x, w, q, n.trees, s, em, keep.fitted, row.stride) {
  n <- nrow(x); p <- ncol(x)
  if (q > 0L) {
    flat <- flat.error.model(em)
    K <- em$K
  } else {
    # One component and no covariates: the draws are empty.
    flat <- list(prob = rep(1, n), mean = 0, factor = 0)
    K <- 1L
  }
  method <- switch(s$distribution, bernoulli = 2L, poisson = poisson.method, 1L)
  list(
    # A double matrix goes as it is: .C copies it anyway.
    as.double(y), if (is.double(x)) x else as.double(x), as.double(w), n, p, as.integer(q),
    n.trees, s$lambda, s$max.depth, s$n.try.cov, s$min.split.size,
    s$min.child.size, s$n.try.point, method, as.integer(s$fresh.draws), s$n.mc,
    as.integer(K), flat$prob, flat$mean, flat$factor,
    entry.mark = 0L, node.int = integer(length(node.int.col) * row.stride),
    node.real = double(length(node.real.col) * row.stride),
    tree.start = integer(n.trees), tree.end = integer(n.trees), row.stride = 0L, 0L,
    # The entry reads the list without a length: end it with -1.
    as.integer(c(keep.fitted - 1L, -1L)),
    saved = double(n * length(keep.fitted)), s$max.tries, 0L,
    missing.left = integer(row.stride))
}

# Sums of trees first .. segs[s] (1-based) for covariate rows in native
# order, one column per tree count.
native.predict <- function(object, x, segs, n.threads = 1L, first = 1L) {
  n <- nrow(x)
  res <- call.entry("predictEnsembleR2_multFastNA",
                    c(list(as.double(t(x)), n, ncol(x), as.integer(first), as.integer(segs),
                           length(segs)), table.args(object),
                      list(out = double(as.double(n) * length(segs)),
                           as.integer(n.threads), missing.left.of(object))), NAOK = TRUE)
  matrix(res$out, n, length(segs))
}

# Monte Carlo prediction, n x length(segs), of trees first .. segs[s]; code
# 1 averages the ensemble sums, code 3 their logistic transforms. The
# error-prone columns of x are drawn, their values unused.
native.predict.mc <- function(object, x, em, n.mc, segs, code, n.threads = 1L, first = 1L) {
  n <- nrow(x); p <- ncol(x)
  if (as.double(n) * n.mc * p > .Machine$integer.max)
    fail("'n.mc' = ", n.mc, " makes more completed rows than the native code can hold")
  flat <- flat.error.model(em)
  x[, seq_len(em$q)] <- 0
  res <- call.entry("samplePredDataFastNA",
                    c(list(as.integer(code), as.double(t(x)), n, as.integer(n.mc), p,
                           as.integer(em$q), as.integer(em$K), flat$prob, flat$mean,
                           flat$factor, as.integer(first), as.integer(segs), length(segs)),
                      table.args(object), list(out = double(as.double(n) * length(segs)),
                                               as.integer(n.threads), inversion.normals(),
                                               missing.left.of(object))), NAOK = TRUE)
  matrix(res$out, n, length(segs))
}

# Each row's mean over n.mc draws of the sum of all trees of `object`,
# averaged as rowMeans averages the predictions of native.draws's rows (the
# same draws). The error-prone columns of x are drawn, their values unused.
native.draw.mean <- function(object, x, em, n.mc, n.threads = 1L) {
  flat <- flat.error.model(em)
  x[, seq_len(em$q)] <- 0
  call.entry("torkDrawMean",
             c(list(as.double(t(x)), nrow(x), as.integer(n.mc), ncol(x), as.integer(em$q),
                    as.integer(em$K), flat$prob, flat$mean, flat$factor,
                    as.integer(object$n.trees)), table.args(object),
               list(out = double(nrow(x)), as.integer(n.threads), inversion.normals(),
                    missing.left.of(object))), NAOK = TRUE)$out
}

# native.predict.mc's result from its draws made before (by native.draws of
# the rows' first q columns from the same state of the generator): nothing
# is drawn.
native.predict.drawn <- function(object, x, drawn, n.mc, q, segs, code, n.threads = 1L,
                                 first = 1L) {
  n <- nrow(x)
  res <- call.entry("torkPredictDrawn",
                    c(list(as.integer(code), as.double(t(x)), drawn, n, as.integer(n.mc),
                           ncol(x), as.integer(q), as.integer(first), as.integer(segs),
                           length(segs)), table.args(object),
                      list(out = double(as.double(n) * length(segs)),
                           as.integer(check.threads(n.threads)), missing.left.of(object))),
                    NAOK = TRUE)
  matrix(res$out, n, length(segs))
}

# Partial dependence of trees 1 .. n.trees at the grid's rows, one column
# per covariate of vars (0-based, in the native order).
native.pd <- function(object, grid, vars, n.trees, n.threads = 1L)
  native.C("partialDependenceR",
           c(list(as.double(t(grid)), nrow(grid), ncol(grid), 0L, as.integer(vars), 1L,
                  n.trees), table.args(object), list(out = double(nrow(grid)))),
           n.threads = n.threads, NAOK = TRUE)$out

# n.draws rows per row of `rows`, its first q columns drawn from the error
# model (their values unused) and the others copied; the rows one after the
# other, as a vector.
native.draws <- function(rows, em, n.draws, n.threads = 1L) {
  n <- nrow(rows); p <- ncol(rows)
  flat <- flat.error.model(em)
  native.C("sampleData",
           list(as.double(t(rows)), n, as.integer(n.draws), p, as.integer(em$q),
                as.integer(em$K), flat$prob, flat$mean, flat$factor,
                out = double(as.double(n) * n.draws * p)),
           n.threads = n.threads, draws = TRUE, NAOK = TRUE)$out
}

# The posterior means of em's covariates, n x q, as
# rowSums(em$prob * em$mean[, l, ]) gives each: the entry adds in a long
# double as rowSums does, so it serves only where R has one. n.threads: a
# count already decided.
posterior.means <- function(em, n.threads) {
  if (!capabilities("long.double"))
    return(vapply(seq_len(em$q), function(l) rowSums(em$prob * matrix(em$mean[, l, ], em$n, em$K)),
                  double(em$n)))
  out <- call.entry("torkMixtureMeans",
                    list(as.double(em$prob), as.double(em$mean), em$n, em$q, em$K,
                         out = double(as.double(em$n) * em$q), as.integer(n.threads)))$out
  matrix(out, em$n, em$q)
}

# The percentiles probs of every column of the double matrix x (rows), as
# quantile(na.rm = TRUE) gives them, one column each.
native.quantiles <- function(x, probs, n.threads = 1L) {
  out <- call.entry("torkQuantiles",
                    list(x, nrow(x), ncol(x), as.double(probs), length(probs),
                         out = double(length(probs) * ncol(x)),
                         as.integer(check.threads(n.threads))), NAOK = TRUE)$out
  out <- matrix(out, length(probs), ncol(x))
  # a column with no value present: the entry's NaN is quantile()'s NA
  for (j in which(colSums(!is.nan(out)) == 0L))
    if (all(is.na(x[, j]))) out[, j] <- NA_real_
  if (!is.null(colnames(x))) colnames(out) <- colnames(x)
  out
}
