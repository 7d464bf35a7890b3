# Randomized calls of the package's user functions: valid calls with one
# argument replaced or damaged, and valid models and error models with one
# field damaged, run in child R processes so that a crash or a hang is seen.
#
# Usage: Rscript tools/fuzz.R [cases] [seed] [case timeout in seconds]
# Each outcome is one of: error (a clean error naming the argument or
# field), result (a finite result), interrupted (long work that answered an
# interrupt within 2 seconds), unclear (an error that does not name the
# argument), non-finite (a result holding NaN or infinite values), seed (an
# error after R's generator moved), slow (an interrupted call that must be
# quick), crash, hang. The run fails on the last six.

args <- commandArgs(trailingOnly = TRUE)
n.cases <- if (length(args) >= 1L) as.integer(args[1L]) else 300L
seed <- if (length(args) >= 2L) as.integer(args[2L]) else 1L
case.timeout <- if (length(args) >= 3L) as.numeric(args[3L]) else 10
batch.size <- 60L
if (!requireNamespace("processx", quietly = TRUE)) stop("the fuzz test needs processx")

# Valid calls. X, Y, EM, ND, EMN, FIT, FIT0 and BFIT are made by the child's
# fixture below; each base call names the arguments that may be mutated.
base.calls <- list(
  fit = list(call = "tork.fit(x = X, y = Y, error.model = EM, n.trees = 5, n.mc = 2, n.try.point = 2, validation.fraction = 0.2, n.mc.valid = 2)",
             args = c("x", "y", "error.model", "error.prone", "weights", "distribution",
                      "n.trees", "lambda", "max.depth", "n.try.cov", "n.try.point",
                      "max.tries", "min.split.size", "min.child.size", "n.mc", "fresh.draws",
                      "keep.fitted", "validation.fraction", "n.mc.valid", "early.stop",
                      "n.threads")),
  # children of 30 in 40 rows are never found: every try draws, so huge try
  # counts must be refused, not run for minutes
  fit.slow = list(call = "tork.fit(x = X, y = Y, n.trees = 3, min.child.size = 30, n.try.point = 2, max.tries = 10)",
                  args = c("max.tries", "n.try.point", "min.child.size"), quick = TRUE),
  fit.binary = list(call = "tork.fit(x = X[c('u', 'v')], y = as.numeric(Y > 0), distribution = 'bernoulli', n.trees = 4, weights = rep(1, 40))",
                    args = c("weights", "lambda", "y")),
  formula = list(call = "tork(formula = Y ~ u + e1 + v, data = D, error.model = EM1, n.trees = 4, n.mc = 2)",
                 args = c("formula", "data", "error.model", "weights", "n.trees")),
  predict = list(call = "predict(FIT, newdata = ND, n.trees = 3)",
                 args = c("newdata", "n.trees", "type", "n.threads")),
  predict.mc = list(call = "predict(FIT, newdata = ND, error.model = EMN, n.mc = 3)",
                    args = c("newdata", "n.trees", "type", "error.model", "n.mc", "n.threads")),
  predict.binary = list(call = "predict(BFIT, newdata = ND, type = 'logistic')",
                        args = c("newdata", "n.trees", "type")),
  pd = list(call = "partial.dependence(object = FIT, vars = 'u', grid.size = 4)",
            args = c("object", "vars", "n.trees", "grid.size", "grid", "type", "n.threads")),
  importance = list(call = "relative.importance(object = FIT)", args = c("object", "n.trees")),
  draw = list(call = "draw.covariates(error.model = EMN, x = ND, n.draws = 3)",
              args = c("error.model", "x", "n.draws", "n.threads")),
  error.model = list(call = "error.model(prob = PROB, mean = MU, cov = COV)",
                     args = c("prob", "mean", "cov", "factor")),
  classical = list(call = "classical.error.model(w = W, error.cov = 0.2, n.comp = 2, max.iter = 50)",
                   args = c("w", "error.cov", "n.comp", "max.iter", "tol")),
  calibration = list(call = "calibration.covariates(x = X, error.model = EM)",
                     args = c("x", "error.model", "error.prone")),
  calibrated = list(call = "tork.calibrated(x = X, y = Y, error.model = EM, n.trees = 3, start.n.trees = 3, n.mc = 2, n.mc.start = 2, validation.fraction = 0.25, early.stop = 2)",
                    args = c("x", "y", "error.model", "n.trees", "start.n.trees", "start.lambda",
                             "lambda", "n.mc.start", "validation.fraction", "early.stop",
                             "offset")),
  cv = list(call = "tork.cv(x = X, y = Y, error.model = EM, n.trees = 3, n.mc = 2, n.folds = 2, n.mc.valid = 2)",
            args = c("x", "y", "error.model", "weights", "n.folds", "grid", "truth", "n.mc.valid",
                     "refit", "offset")),
  simex = list(call = "tork.simex(x = X, y = Y, error.model = EMC, n.trees = 3, n.mc = 2, refit = FALSE)",
               args = c("x", "y", "error.model", "error.cov", "n.levels", "n.rep", "holdout",
                        "scheme", "extrapolation", "refit", "offset")),
  replicates = list(call = "replicate.error.cov(w = REPS)", args = c("w", "id"))
)
# What a valid value of a data argument is, to damage one element of it.
data.args <- c(x = "X", y = "Y", weights = "rep(1, 40)", offset = "rep(0.1, 40)", newdata = "ND", grid = "data.frame(u = c(0.2, 0.8))",
               data = "D", prob = "PROB", mean = "MU", cov = "COV", w = "W",
               error.model = "EM", keep.fitted = "c(2, 5)", vars = "'u'", truth = "X")

pool <- c("NULL", "NA", "NA_real_", "NaN", "Inf", "-Inf", "-1", "0", "0.5", "1", "2", "3",
          "1e9", "1e300", "-1e300", "2^31", "'a'", "'8'", "TRUE", "FALSE", "1i", "c(1, 2)",
          "list(1)", "quote(x)", "quote(f(x))", "function() 1", "character(0)", "numeric(0)",
          "matrix(1, 2, 2)", "data.frame(a = 1)", "factor('a')", ".Machine$double.xmax",
          "1e-320", "new.env()", "y ~ x", "c(a = 1)", "array(1, c(1, 1, 1))",
          "rep(1e-200, 40)", "array(1e308, c(2, 2, 2))")
scalars <- c("NA", "NaN", "Inf", "-Inf", "-1", "0", "1e300", "-1e300", "1e-320", "'a'", "TRUE")

# Calls on damaged objects: the field, how, and the call reading it.
model.calls <- c("predict(M, ND)", "predict(M, ND, error.model = EMN, n.mc = 3)",
                 "partial.dependence(M, 'u', grid.size = 3)", "relative.importance(M)",
                 "summary(M)", "print(summary(M))", "print(M)", "fitted(M)", "residuals(M)", "predict(M)",
                 "plot(M)")
em.calls <- c("draw.covariates(E, n.draws = 2)", "predict(FIT, ND, error.model = E, n.mc = 2)",
              "tork.fit(X, Y, error.model = E, n.trees = 3, n.mc = 2)", "E[1:3]", "print(E)")
damages <- c("replace", "element", "drop", "type", "remove")
# Partial dependences edited by hand, then plotted.
pd.parts <- c("u", "e1", "yhat", "attr:vars", "attr:n.trees")

substitute.arg <- function(call, arg) {
  e <- str2lang(call)
  e[[arg]] <- as.name("VAL")
  paste(deparse(e, width.cutoff = 500L), collapse = " ")
}

damage.code <- function(base, how) {
  switch(how,
         replace = sample(pool, 1L),
         element = sprintf(paste0("local({v <- %s; if (is.null(dim(v))) v[[sample.int(length(v), 1L)]] <- %s",
                                  " else v[sample.int(length(v), 1L)] <- %s; v})"),
                           base, s <- sample(scalars, 1L), s),
         drop = sprintf(paste0("local({v <- %s; d <- dim(v); if (is.null(d)) v[-1] else ",
                               "do.call('[', c(list(v, -1), rep(list(TRUE), length(d) - 1L), ",
                               "list(drop = FALSE)))})"), base),
         type = sprintf("local({v <- %s; if (is.numeric(v)) { storage.mode(v) <- if (is.integer(v)) 'double' else 'integer' } else v <- as.character(unlist(v)); v})", base),
         remove = "NULL")
}

make.cases <- function(n) {
  set.seed(seed)
  lapply(seq_len(n), function(i) {
    kind <- sample(c("call", "call", "call", "model", "error.model", "pd"), 1L)
    if (kind == "call") {
      b <- base.calls[[sample(names(base.calls), 1L)]]
      arg <- sample(b$args, 1L)
      value <- if (arg %in% names(data.args) && runif(1) < 0.5)
                 damage.code(data.args[[arg]], sample(c("element", "drop", "type"), 1L))
               else sample(pool, 1L)
      list(setup = paste("VAL <-", value), code = substitute.arg(b$call, arg), names = arg,
           quick = isTRUE(b$quick))
    } else if (kind == "model") {
      field <- sample(c("n.trees", "best.n.trees", "var.names", "error.prone", "order",
                        "settings", "n.obs", "node.int", "node.real", "tree.start",
                        "tree.end", "row.stride", "fitted", "fitted.values", "x.quantiles",
                        "valid.loss", "distribution", "terms", "y", "tork.version",
                        "train.index", "call"), 1L)
      how <- sample(damages, 1L)
      setup <- sprintf("M <- FIT; M[['%s']] <- %s", field,
                       damage.code(sprintf("FIT[['%s']]", field), how))
      list(setup = setup, code = sample(model.calls, 1L), names = c("object", "'x'", field))
    } else if (kind == "pd") {
      part <- sample(pd.parts, 1L)
      obj <- sample(c("PD", "PD2"), 1L)
      how <- sample(damages, 1L)
      setup <- if (startsWith(part, "attr:")) {
        a <- sub("attr:", "", part)
        sprintf("P <- %s; attr(P, '%s') <- %s", obj, a,
                damage.code(sprintf("attr(%s, '%s')", obj, a), how))
      } else {
        sprintf("P <- %s; P[['%s']] <- %s", obj, part,
                damage.code(sprintf("%s[['%s']]", obj, part), how))
      }
      list(setup = setup, code = "plot(P)", names = c("'x'", part))
    } else {
      field <- sample(c("prob", "mean", "factor", "n", "q", "K", "names", "tork.version"), 1L)
      how <- sample(damages, 1L)
      setup <- sprintf("E <- EMN; E[['%s']] <- %s", field,
                       damage.code(sprintf("EMN[['%s']]", field), how))
      list(setup = setup, code = sample(em.calls, 1L),
           names = c("error.model", "error model", "'x'", field))
    }
  })
}

child <- '
suppressMessages(library(tork))
options(tork.threads = 2L, warn = 1)
set.seed(7)
D <- data.frame(u = runif(40), e1 = rnorm(40), v = runif(40), e2 = rnorm(40))
Y <- D$e1 + sin(3 * D$u) + rnorm(40, sd = 0.2)
X <- D
EM <- error.model(mean = as.matrix(D[c("e1", "e2")]), cov = diag(c(0.05, 0.1)))
EM1 <- error.model(mean = as.matrix(D["e1"]), cov = 0.05)
FIT <- tork.fit(X, Y, error.model = EM, n.trees = 6, n.mc = 2, n.try.point = 2,
                validation.fraction = 0.25, n.mc.valid = 2, keep.fitted = 3)
PD <- partial.dependence(FIT, "u", grid.size = 4)
PD2 <- partial.dependence(FIT, c("u", "e1"), grid.size = 3)
BFIT <- tork.fit(X[c("u", "v")], as.numeric(Y > 0), distribution = "bernoulli", n.trees = 4)
ND <- D[1:5, ]
EMN <- EM[1:5]
PROB <- rbind(c(0.5, 0.5), c(1, 0))
MU <- array(c(0, 1, 2, 3, 4, 5, 6, 7), c(2, 2, 2), dimnames = list(NULL, c("a", "b"), NULL))
COV <- array(c(diag(2), 0.5 * diag(2)), c(2, 2, 2))
W <- cbind(a = c(rnorm(20, -2), rnorm(20, 2)))
EMC <- classical.error.model(D["e1"], error.cov = 0.05, n.comp = 1)
REPS <- lapply(1:2, function(r) as.matrix(D[c("e1", "e2")]) + rnorm(80, sd = 0.3))
finite.parts <- function(r, code) {
  if (inherits(r, "tork")) return(c(r$fitted, r$node.real[, "value"]))
  # predict answers NA for a row with a missing covariate only from a table
  # without missing-value sides (made by an older version); NaN and infinities count
  if (is.numeric(r) && startsWith(code, "predict(")) return(r[!is.na(r) | is.nan(r)])
  # an error model whose draws overflow is no model
  if (inherits(r, "tork.error.model"))
    return(c(r$prob, r$mean, r$factor, unlist(draw.covariates(r, n.draws = 2)[-(1:2)])))
  if (inherits(r, "tork.pd")) return(r$yhat)
  if (is.data.frame(r) && all(c("obs", "draw") %in% names(r)))
    return(unlist(r[intersect(names(r), c("e1", "e2", "a", "b"))]))
  # NA in an exact column is the user\'s and passes through
  if (is.matrix(r) && any(colnames(r) %in% c("e1", "e2")))
    return(r[, intersect(colnames(r), c("e1", "e2"))])
  if (is.numeric(r)) return(r)
  numeric(0)
}
cases <- readRDS(commandArgs(TRUE)[1L])
out <- file(commandArgs(TRUE)[2L], "a")
grDevices::pdf(NULL)
for (i in seq_along(cases)) {
  writeLines(paste0("START\t", cases[[i]]$id), out); flush(out)
  env <- new.env()
  ok <- tryCatch({ eval(str2expression(cases[[i]]$setup), env); TRUE },
                 error = function(e) FALSE)
  seed <- get0(".Random.seed", globalenv())
  r <- if (!ok) list("skipped", "") else tryCatch({
    v <- NULL
    capture.output(v <- eval(str2lang(cases[[i]]$code), env))
    if (all(is.finite(finite.parts(v, cases[[i]]$code)))) list("result", "") else list("non-finite", "")
  }, error = function(e) {
    msg <- conditionMessage(e)
    named <- any(vapply(cases[[i]]$names, function(a)
      grepl(if (nchar(a) <= 2L) paste0("\'", a) else a, msg, fixed = TRUE), logical(1)))
    # a refusal leaves the generator as it was
    moved <- !identical(get0(".Random.seed", globalenv()), seed)
    list(if (moved) "seed" else if (named) "error" else "unclear", msg)
  }, interrupt = function(e) list("interrupted", ""))
  writeLines(paste0("DONE\t", cases[[i]]$id, "\t", r[[1L]], "\t",
                    gsub("[\t\n]", " ", r[[2L]])), out)
  flush(out)
}
'

last.started <- function(lines) {
  st <- sub("START\t", "", grep("^START", lines, value = TRUE))
  as.integer(st[length(st)])
}

run.batch <- function(batch, results) {
  cf <- tempfile(fileext = ".rds"); rf <- tempfile(); sf <- tempfile(fileext = ".R")
  saveRDS(batch, cf); writeLines(child, sf); file.create(rf)
  p <- processx::process$new(file.path(R.home("bin"), "Rscript"), c("--vanilla", sf, cf, rf),
                             stdout = "|", stderr = "|",
                             env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")))
  last <- Sys.time(); seen <- 0L; sent <- NULL; hits <- integer(0); killed <- FALSE
  repeat {
    p$poll_io(200L)
    p$read_output(); p$read_error()
    lines <- readLines(rf, warn = FALSE)
    if (length(lines) > seen) { seen <- length(lines); last <- Sys.time(); sent <- NULL }
    if (!p$is_alive()) break
    if (is.null(sent) && as.numeric(difftime(Sys.time(), last, units = "secs")) > case.timeout) {
      p$interrupt()
      sent <- Sys.time()
      hits <- c(hits, last.started(lines))
    }
    if (!is.null(sent) && as.numeric(difftime(Sys.time(), sent, units = "secs")) > 2) {
      p$kill(); killed <- TRUE; break
    }
  }
  lines <- readLines(rf, warn = FALSE)
  done <- do.call(rbind, lapply(strsplit(grep("^DONE", lines, value = TRUE), "\t"),
                                function(f) data.frame(id = as.integer(f[2L]), class = f[3L],
                                                       message = if (length(f) > 3L) f[4L] else "")))
  if (!is.null(done)) {
    # a case that answered the interrupt sent while it ran
    done$class[done$id %in% hits & done$class != "result"] <- "interrupted"
    quick <- vapply(done$id, function(i) isTRUE(cases[[i]]$quick), logical(1))
    done$class[quick & done$class == "interrupted"] <- "slow"
    results <- rbind(results, done)
  }
  open <- setdiff(as.integer(sub("START\t", "", grep("^START", lines, value = TRUE))),
                  if (is.null(done)) integer(0) else done$id)
  if (length(open))
    results <- rbind(results, data.frame(
      id = open, class = if (killed) "hang" else "crash",
      message = if (killed) "no answer 2 s after an interrupt" else
        paste("exit status", p$get_exit_status(), substr(p$read_all_error(), 1, 300))))
  unlink(c(cf, rf, sf))
  results
}

cases <- make.cases(n.cases)
for (i in seq_along(cases)) cases[[i]]$id <- i
t0 <- Sys.time()
results <- data.frame(id = integer(0), class = character(0), message = character(0))
todo <- seq_along(cases)
while (length(todo)) {
  batch <- cases[todo[seq_len(min(batch.size, length(todo)))]]
  results <- run.batch(batch, results)
  todo <- setdiff(todo, results$id)
  # a batch that made no progress at all would loop for ever
  if (length(todo) && !any(vapply(batch, `[[`, 1L, "id") %in% results$id)) {
    results <- rbind(results, data.frame(id = batch[[1L]]$id, class = "crash",
                                         message = "the child did not start"))
    todo <- setdiff(todo, results$id)
  }
}
results <- results[order(results$id), ]
classes <- c("error", "result", "interrupted", "skipped", "unclear", "non-finite", "seed",
             "slow", "crash", "hang")
counts <- table(factor(results$class, levels = classes))
cat(sprintf("fuzz: %d cases (seed %d) in %.0f s\n", nrow(results), seed,
            as.numeric(difftime(Sys.time(), t0, units = "secs"))))
print(counts)
bad <- results[results$class %in% c("unclear", "non-finite", "seed", "slow", "crash", "hang"), ]
for (r in seq_len(nrow(bad)))
  cat(sprintf("[%s] case %d: %s; %s\n    %s\n", bad$class[r], bad$id[r],
              cases[[bad$id[r]]]$setup, cases[[bad$id[r]]]$code, bad$message[r]))
if (nrow(bad)) quit(status = 1)
