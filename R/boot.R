# The bootstrap of a fit: its call re-evaluated on resamples of the rows
# (of clusters of rows, within strata), the error model rebuilt on each, and
# the pointwise intervals of predictions, partial dependence and importance.
# b is a bootstrap replicate, i a row of the original data.

#' Bootstrap of a tork fit
#'
#' Refits a model \code{B} times on resamples of its observations, drawn with
#' replacement, and keeps the refits so that \code{\link{predict}},
#' \code{\link{partial.dependence}} and \code{\link{relative.importance}}
#' give pointwise intervals that include the uncertainty of the error model's
#' parameters and of the tree count.
#'
#' Every refit repeats the fit's own call (\code{object$call}, from
#' \code{\link{tork}}, \code{\link{tork.fit}}, \code{\link{tork.cv}},
#' \code{\link{tork.calibrated}} or \code{\link{tork.simex}}) with the same
#' settings on a resample, so the tree count is chosen inside each refit as
#' the fit chose it (by \code{validation.fraction} and \code{early.stop}, by
#' cross-validation, or all trees); each refit is then cut to its chosen
#' count. The arguments of the call are evaluated in \code{envir} (where
#' \code{tork.boot} is called, by default), so the objects it names must still
#' hold the data the fit was made from; for \code{tork}, the variables of the
#' formula must be columns of \code{data}.
#'
#' A resample is given to the refit as weights rather than as copies of rows:
#' a row drawn \eqn{c} times enters once, with \eqn{c} times its weight
#' (rows not drawn are left out). Validation rows are then never copies of
#' fitting rows, which would make the held-out loss favour too many trees.
#'
#' @section The error model of a resample:
#' The error model's parameters (the mixture of the true covariates, an
#' error covariance estimated from replicates) are estimated from the data,
#' and their uncertainty belongs in the intervals, so each resample needs its
#' own error model. \code{error.model} is its recipe: a function of the
#' resampled data, \code{function(data)} or \code{function(data, i)}, that
#' returns the error model of the resample's rows in their order. \code{data}
#' holds the resampled rows of the fit's data (the data frame of a formula
#' fit, else the covariates \code{x}), copies included, and \code{i} their
#' row numbers in the original data, to pick rows of anything else the error
#' model is built from (replicate measurements, a validation subsample):
#' \preformatted{
#' tork.boot(fit, error.model = function(data)
#'   classical.error.model(data["w1"], error.cov = 0.25, n.comp = 2))
#' tork.boot(fit, error.model = function(data, i)
#'   classical.error.model(lapply(reps, function(r) r[i, ]), n.comp = 2))
#' }
#' The error model must give a row the same distribution wherever it occurs
#' in the resample (as \code{\link{classical.error.model}} does, without
#' drawing random numbers): each drawn row takes its first copy's.
#' \code{error.model = "fixed"} keeps the fit's error model instead (its rows
#' of the resample), which leaves the error model's uncertainty out.
#'
#' With replicate measurements, the fit's rows are subjects, so resampling
#' rows resamples subjects. Rows that belong together (repeated responses of
#' one subject) are resampled together with \code{cluster}; \code{strata}
#' resamples within groups (error groups of a heteroscedastic error model,
#' so that each keeps its size).
#'
#' @section Random streams and backends:
#' The refits are tasks run through \code{future.apply::future_lapply} when
#' the future.apply package is installed, on the backend set up with
#' \code{future::plan} (sequential, multisession, a cluster, batchtools);
#' otherwise one after the other. Each task draws its resample and its fit
#' from its own stream of R's "L'Ecuyer-CMRG" generator, made in advance from
#' one draw of the caller's generator, so the result is the same on every
#' backend and for any number of workers, and \code{\link{set.seed}}
#' reproduces it. Progress is reported through progressr, one step per
#' refit, when a handler is set. Each refit uses \code{n.threads} threads.
#'
#' @section Intervals:
#' From the estimate \eqn{\hat\theta}{theta} of the fit and the refits'
#' values \eqn{\theta^*_b}{theta*_b}, with \eqn{q_a} their \eqn{a} quantile
#' and \eqn{\alpha = 1 - }{alpha = 1 - }\code{level}: the percentile interval
#' is \eqn{[q_{\alpha/2}, q_{1-\alpha/2}]}{[q(alpha/2), q(1 - alpha/2)]}; the
#' basic interval \eqn{[2\hat\theta - q_{1-\alpha/2}, 2\hat\theta -
#' q_{\alpha/2}]}{[2 theta - q(1 - alpha/2), 2 theta - q(alpha/2)]}, which
#' corrects for a bias of the refits about the fit (boosting with shrinkage
#' flattens peaks, and a refit flattens the fit's curve again). The
#' study (\code{study/study-boot.R}) measures the coverage of both against
#' the true partial dependence of simulated designs; the percentile interval,
#' the default, came closer to its level there. Neither corrects a bias the
#' refits share with the fit (an attenuation the error model leaves), and
#' coverage is lower near the ends of a covariate's range.
#'
#' @param object a \code{"tork"} model whose \code{call} is to be repeated.
#' @param B number of refits, at least 2.
#' @param error.model the recipe of the error model of a resample (see the
#'   section above): a function, or \code{"fixed"}; \code{NULL} for a fit
#'   whose call has no error model.
#' @param data for a fit by formula, the data frame it was fitted on; by
#'   default the call's \code{data} evaluated in \code{envir}.
#' @param cluster optional vector, one value per row of the data: rows with
#'   the same value are resampled together.
#' @param strata optional vector, one value per row: the resample draws
#'   within each stratum as many clusters (or rows) as it holds. A cluster
#'   must lie in one stratum.
#' @param n.threads threads of each refit (and of the intervals' walks);
#'   \code{NULL} keeps the call's setting.
#' @param level default confidence level of the intervals.
#' @param interval default kind of interval: \code{"percentile"} or
#'   \code{"basic"}.
#' @param envir the environment the call's arguments are evaluated in.
#' @return An object of class \code{"tork.boot"}: a list with the original
#'   \code{fit}, the \code{refits} (each a \code{"tork"} model cut to its
#'   chosen tree count, without fitted values), \code{n.trees} (the refits'
#'   chosen counts), \code{index} (each refit's resampled row numbers),
#'   \code{B}, \code{level}, \code{interval}, \code{error.model} (\code{"refit"}
#'   or \code{"fixed"}, or \code{"none"}) and the \code{call}.
#' @seealso \code{\link{predict.tork.boot}}, \code{\link{plot.tork.boot.pd}}
#' @examples
#' set.seed(1)
#' n <- 300
#' x1 <- runif(n)
#' d <- data.frame(y = sin(2 * pi * x1) + rnorm(n, sd = 0.3),
#'                 w1 = x1 + rnorm(n, sd = 0.1), x2 = runif(n))
#' em <- classical.error.model(d["w1"], error.cov = 0.01, n.comp = 2)
#' fit <- tork(y ~ w1 + x2, data = d, error.model = em, n.trees = 100,
#'             lambda = 300, n.mc = 2, n.try.point = 3, validation.fraction = 0.2)
#' bt <- tork.boot(fit, B = 10, error.model = function(data)
#'   classical.error.model(data["w1"], error.cov = 0.01, n.comp = 2))
#' bt
#' pd <- partial.dependence(bt, "w1", grid.size = 20)
#' head(pd)
#' plot(pd)
#' relative.importance(bt)
#' @export
tork.boot <- function(object, B = 200, error.model = NULL, data = NULL, cluster = NULL,
                      strata = NULL, n.threads = 1L, level = 0.95,
                      interval = c("percentile", "basic"), envir = parent.frame()) {
  cl <- match.call()
  if (missing(object)) fail("'object' is missing")
  validate.model(object)
  B <- check.count(B, "B", min = 2)
  level <- check.level(level)
  interval <- check.choice(interval, "interval", c("percentile", "basic"))
  if (!is.null(n.threads)) n.threads <- check.threads(n.threads)
  if (!is.environment(envir)) fail("'envir' must be an environment (got ", show.value(envir), ")")
  recipe <- boot.recipe(object, data, envir)
  n <- recipe$n
  units <- resample.units(cluster, strata, n)
  # Calibration fits have no error-prone covariates but use an error model.
  em.kind <- if (is.null(recipe$args$error.model)) "none" else "refit"
  if (em.kind == "none") {
    if (!is.null(error.model))
      fail("'error.model' is given but the fit's call has no error model")
  } else if (identical(error.model, "fixed")) {
    em.kind <- "fixed"
    check.error.model(recipe$args$error.model, n, "the fit's error model", "the data")
  } else if (is.null(error.model)) {
    fail("'error.model' is missing: the fit has an error model, which is to be rebuilt on ",
         "every resample; give a function of the resampled data that returns it, or ",
         "\"fixed\" to keep the fit's error model")
  } else if (!is.function(error.model)) {
    fail("'error.model' must be a function of the resampled data, or \"fixed\" (got ",
         show.value(error.model), ")")
  } else {
    # The recipe is tried on the original rows before anything is drawn: it
    # should give the fit's own error model.
    seed <- saved.seed()
    em <- tryCatch(resample.error.model(error.model, recipe$rows, seq_len(n)),
                   finally = restore.seed(seed))
    em0 <- recipe$args$error.model
    parts <- function(e) unclass(e)[c("prob", "mean", "factor")]
    if (!is.null(em0) && !isTRUE(all.equal(parts(em), parts(em0), check.attributes = FALSE)))
      warning("tork.boot: 'error.model' gives another error model of the original rows ",
              "than the fit's: the refits rebuild that one", call. = FALSE)
  }
  if (!is.null(n.threads)) recipe$args$n.threads <- n.threads
  res <- run.tasks(as.list(seq_len(B)), boot.task(recipe, units, em.kind, error.model))
  refits <- lapply(res, `[[`, "fit")
  structure(list(fit = object, refits = refits,
                 n.trees = vapply(refits, function(f) f$n.trees, 0L),
                 index = lapply(res, `[[`, "index"), B = B, level = level,
                 interval = interval, error.model = em.kind, n.threads = n.threads,
                 call = cl),
            class = "tork.boot")
}

#' @rdname tork.boot
#' @param x a \code{"tork.boot"} object.
#' @param ... ignored.
#' @export
print.tork.boot <- function(x, ...) {
  check.boot(x, "'x'")
  cat("Bootstrap of a tork fit: ", x$B, " refits on resamples, error model ",
      switch(x$error.model, none = "absent", fixed = "held fixed", refit = "refitted on each"),
      "\nTree counts chosen: fit ", check.tree.counts(x$fit, NULL), ", refits ",
      paste(stats::quantile(x$n.trees, c(0, 0.5, 1), names = FALSE, type = 1),
            collapse = " / "), " (min / median / max)",
      "\nDefault intervals: ", x$interval, ", level ", x$level, "\n", sep = "")
  invisible(x)
}

#' Predictions, partial dependence and importance with bootstrap intervals
#'
#' From a \code{\link{tork.boot}} object: the original fit's estimate and
#' pointwise intervals from the refits (see the section on intervals of
#' \code{\link{tork.boot}}). Each refit is used at its own chosen tree count.
#' \code{partial.dependence} and \code{relative.importance} take a bootstrap
#' object as they take a model (with \code{n.trees} left out) and give their
#' intervals at the object's \code{level} and \code{interval};
#' \code{confint} of a bootstrap partial dependence gives them at others.
#'
#' @param object a \code{"tork.boot"} object (for \code{confint}, a
#'   bootstrap partial dependence).
#' @param newdata,type,error.model,n.mc as in \code{\link{predict.tork}}
#'   (with \code{error.model}, each refit makes its own draws of the new
#'   observations, from their error model as given).
#' @param level confidence level.
#' @param interval \code{"percentile"} or \code{"basic"}.
#' @param n.threads threads of the walks; by default the object's.
#' @param parm ignored (the intervals are for every grid point).
#' @param ... not used by \code{predict} (an argument given there is
#'   refused); ignored by \code{confint}.
#' @return \code{predict}: a data frame with one row per row of
#'   \code{newdata}: \code{fit} (the fit's prediction), \code{lower},
#'   \code{upper}. \code{partial.dependence}: a \code{"tork.pd"} data frame
#'   (class \code{"tork.boot.pd"} too) with the columns \code{lower} and
#'   \code{upper} after \code{yhat}, the fit's partial dependence, and the
#'   refits' curves in the attribute \code{"replicates"} (one column per
#'   refit). \code{relative.importance}: a data frame with one row per
#'   covariate (in decreasing order of the fit's importance):
#'   \code{importance}, \code{lower}, \code{upper}.
#' @examples
#' set.seed(2)
#' x <- matrix(runif(600), 300, dimnames = list(NULL, c("a", "b")))
#' y <- sin(4 * x[, "a"]) + x[, "b"] + rnorm(300, sd = 0.2)
#' fit <- tork.fit(x, y, n.trees = 60, lambda = 300, n.try.point = 3)
#' bt <- tork.boot(fit, B = 10)
#' predict(bt, x[1:3, ], level = 0.9)
#' pd <- partial.dependence(bt, "a", grid.size = 15)
#' confint(pd, level = 0.8, interval = "basic")[1:3, ]
#' @name predict.tork.boot
#' @export
predict.tork.boot <- function(object, newdata, type = c("response", "link", "logistic"),
                              error.model = NULL, n.mc = 100, level = object$level,
                              interval = object$interval, n.threads = NULL, ...) {
  check.boot(object)
  if (...length())
    fail("unused argument(s) ", paste0("'", names(list(...)), "'", collapse = ", "),
         ": the fit and each refit predict at their own chosen tree count")
  level <- check.level(level)
  interval <- check.choice(interval, "interval", c("percentile", "basic"))
  if (missing(newdata)) fail("'newdata' is missing")
  n.threads <- boot.threads(object, n.threads)
  one <- function(f) predict(f, newdata, type = type, error.model = error.model, n.mc = n.mc,
                             n.threads = n.threads)
  est <- one(object$fit)
  reps <- matrix(unlist(lapply(object$refits, one), use.names = FALSE), length(est))
  band <- boot.interval(est, reps, level, interval)
  data.frame(fit = est, lower = band[, 1L], upper = band[, 2L])
}

# partial.dependence of a bootstrap object.
boot.partial.dependence <- function(object, vars, n.trees, grid.size, grid, type, n.threads) {
  check.boot(object)
  if (!is.null(n.trees))
    fail("'n.trees' must not be given for a bootstrap: the fit and each refit are used at ",
         "their own chosen tree count")
  n.threads <- boot.threads(object, n.threads)
  pd <- partial.dependence(object$fit, vars, grid.size = grid.size, grid = grid, type = type,
                           n.threads = n.threads)
  vars <- attr(pd, "vars")
  at <- as.data.frame(pd)[vars]
  reps <- vapply(object$refits, function(f)
    partial.dependence(f, vars, grid = at, type = type, n.threads = n.threads)$yhat,
    numeric(nrow(pd)))
  reps <- matrix(reps, nrow(pd))
  attr(pd, "replicates") <- reps
  class(pd) <- c("tork.boot.pd", class(pd))
  confint.tork.boot.pd(pd, level = object$level, interval = object$interval)
}

#' @rdname predict.tork.boot
#' @importFrom stats confint
#' @export
confint.tork.boot.pd <- function(object, parm, level = 0.95,
                                 interval = c("percentile", "basic"), ...) {
  level <- check.level(level)
  interval <- check.choice(interval, "interval", c("percentile", "basic"))
  reps <- attr(object, "replicates")
  if (!is.matrix(reps) || nrow(reps) != nrow(object) || ncol(reps) < 2L)
    fail("'object' has no refits' curves (its attribute \"replicates\"): make it with ",
         "partial.dependence() of a tork.boot() object")
  band <- boot.interval(object$yhat, reps, level, interval)
  object$lower <- band[, 1L]
  object$upper <- band[, 2L]
  attr(object, "level") <- level
  attr(object, "interval") <- interval
  object
}

# relative.importance of a bootstrap object.
boot.relative.importance <- function(object, n.trees) {
  check.boot(object)
  if (!is.null(n.trees))
    fail("'n.trees' must not be given for a bootstrap: the fit and each refit are used at ",
         "their own chosen tree count")
  est <- relative.importance(object$fit)
  reps <- vapply(object$refits, function(f) relative.importance(f)[names(est)],
                 numeric(length(est)))
  band <- boot.interval(unname(est), matrix(reps, length(est)), object$level, object$interval)
  data.frame(importance = unname(est), lower = band[, 1L], upper = band[, 2L],
             row.names = names(est))
}

#' Plot a bootstrap partial dependence
#'
#' Draws the band of a one-covariate bootstrap partial dependence as a
#' ribbon behind the fit's curve, optionally with another fit's curve (the
#' naive fit's, say) beside it; two covariates are drawn as by
#' \code{\link{plot.tork.pd}}, without the band.
#'
#' @param x a bootstrap partial dependence, from
#'   \code{\link{partial.dependence}} of a \code{\link{tork.boot}} object.
#' @param naive optional curve to draw beside it: a \code{"tork"} model, a
#'   \code{"tork.boot"} object (its band is drawn too) or a partial
#'   dependence on the same covariate.
#' @param col colour of the curve; the ribbon is a transparent version.
#' @param naive.col colour of the other curve.
#' @param legend where to put the legend (with \code{naive}), as in
#'   \code{\link[graphics]{legend}}; \code{NULL} for none.
#' @param xlab,ylab,main,ylim as in \code{\link[graphics]{plot}}.
#' @param ... further arguments to \code{\link[graphics]{plot}}.
#' @return \code{x}, invisibly.
#' @examples
#' set.seed(5)
#' x <- matrix(runif(600), 300, dimnames = list(NULL, c("a", "b")))
#' y <- sin(4 * x[, "a"]) + x[, "b"] + rnorm(300, sd = 0.2)
#' fit <- tork.fit(x, y, n.trees = 60, lambda = 300, n.try.point = 3)
#' plot(partial.dependence(tork.boot(fit, B = 10), "a", grid.size = 20))
#' @export
plot.tork.boot.pd <- function(x, naive = NULL, col = "black", naive.col = "firebrick",
                              legend = "topright", xlab = NULL, ylab = NULL, main = NULL,
                              ylim = NULL, ...) {
  vars <- attr(x, "vars")
  if (length(vars) != 1L) return(NextMethod())
  if (is.null(x$lower) || is.null(x$upper))
    fail("'x' has no band (columns 'lower' and 'upper'): make it with partial.dependence() ",
         "of a tork.boot() object")
  other <- NULL
  if (!is.null(naive)) {
    other <- if (inherits(naive, "tork.pd")) naive
             else if (inherits(naive, c("tork", "tork.boot")))
               partial.dependence(naive, vars, grid = as.data.frame(x)[vars])
             else fail("'naive' must be a tork model, a tork.boot object or a partial ",
                       "dependence (got ", show.value(naive), ")")
    if (!identical(attr(other, "vars"), vars))
      fail("'naive' must be the partial dependence on '", vars, "' too")
  }
  o <- order(x[[vars]])
  g <- x[[vars]][o]
  if (is.null(ylim))
    ylim <- range(x$lower, x$upper, x$yhat, other$yhat, other$lower, other$upper, finite = TRUE)
  if (is.null(main))
    main <- paste0("Partial dependence, ", format(100 * attr(x, "level")), "% ",
                   attr(x, "interval"), " band")
  graphics::plot(g, x$yhat[o], type = "n", ylim = ylim,
                 xlab = if (is.null(xlab)) vars else xlab,
                 ylab = if (is.null(ylab)) "partial dependence" else ylab, main = main, ...)
  ribbon <- function(d, colour) {
    k <- order(d[[vars]])
    graphics::polygon(c(d[[vars]][k], rev(d[[vars]][k])), c(d$lower[k], rev(d$upper[k])),
                      col = grDevices::adjustcolor(colour, alpha.f = 0.25), border = NA)
  }
  ribbon(x, col)
  if (!is.null(other$lower)) ribbon(other, naive.col)
  graphics::lines(g, x$yhat[o], col = col, lwd = 2)
  if (!is.null(other)) {
    k <- order(other[[vars]])
    graphics::lines(other[[vars]][k], other$yhat[k], col = naive.col, lwd = 2, lty = 2)
    if (!is.null(legend))
      graphics::legend(legend, legend = c("fit", "naive"), col = c(col, naive.col),
                       lty = 1:2, lwd = 2, bty = "n")
  }
  invisible(x)
}

# The task of one refit: a resample from the task's stream, its error model
# and the fit. Made here, so that workers get what it uses and not the
# caller's frames.
boot.task <- function(recipe, units, em.kind, error.model) {
  function(b) {
    i <- draw.resample(units)
    count <- tabulate(i, recipe$n)
    keep <- which(count > 0L)
    a <- recipe$args
    a$error.model <- switch(em.kind, none = NULL,
                            fixed = rows.of.error.model(a$error.model, keep),
                            refit = resample.error.model(error.model, recipe$rows, i)[
                              match(keep, i)])
    list(fit = trimmed.refit(recipe$fit(a, keep, count[keep])), index = i)
  }
}

# What a refit needs: the call's arguments evaluated once, here (workers do
# not see the caller's objects), the rows the error-model recipe sees, and
# a function that refits on rows `keep` with weight multiples `count`.
boot.recipe <- function(object, data, envir) {
  call <- object$call
  if (!is.call(call))
    fail("'object' has no call to repeat: fit it with tork(), tork.fit(), tork.cv(), ",
         "tork.calibrated() or tork.simex()")
  known <- c("tork", "tork.fit", "tork.cv", "tork.calibrated", "tork.simex")
  head <- call[[1L]]
  # A call made by do.call holds the function itself.
  name <- if (is.function(head)) {
    hit <- known[vapply(known, function(k) identical(head, get(k, asNamespace("tork"))), NA)]
    if (length(hit)) hit else "a function"
  } else sub("^tork::+", "", paste(deparse(head), collapse = ""))
  if (!name %in% known)
    fail("'object' was fitted by ", name, ", whose call tork.boot cannot repeat (it ",
         "repeats ", paste0(known, "()", collapse = ", "), ")")
  fun <- get(name, envir = asNamespace("tork"), mode = "function")
  call <- match.call(fun, call)
  exprs <- as.list(call)[-1L]
  # The response and covariates are found by the fit's own checks.
  # tork(), and the other front ends called with a formula, take a data
  # frame; those keep the formula as their 'x' and the data as 'y' when
  # they were given by position.
  by.formula <- name == "tork" || "formula" %in% names(exprs) ||
    inherits(tryCatch(eval(exprs$x, envir), error = function(e) NULL), "formula")
  if (by.formula && name != "tork" && is.null(exprs$formula)) {
    exprs$formula <- exprs$x
    exprs$x <- NULL
    if (is.null(exprs$data)) exprs$data <- exprs$y
    exprs$y <- NULL
  }
  later <- if (by.formula) c("formula", "data", "weights", "offset", "subset") else character(0)
  args <- lapply(exprs[setdiff(names(exprs), later)], function(e)
    tryCatch(eval(e, envir), error = function(err)
      fail("the fit's call could not be repeated: its argument ", deparse(e)[1L],
           " could not be evaluated (", conditionMessage(err), ")")))
  n.fit <- object$n.obs + length(object$valid.index)
  if (by.formula) {
    if (is.null(data)) {
      if (is.null(exprs$data)) fail("'data' is missing and the fit's call has none")
      data <- tryCatch(eval(exprs$data, envir), error = function(err)
        fail("'data' is missing and the fit's data, ", deparse(exprs$data)[1L],
             ", could not be found (", conditionMessage(err), "): give 'data'"))
    }
    if (!is.data.frame(data)) fail("'data' must be a data frame (got ", show.value(data), ")")
    # The rows the fit kept are resampled: its subset and na.action are not
    # repeated on the resamples.
    if (!is.null(object$data.rows) && nrow(data) >= max(object$data.rows)) {
      data <- data[object$data.rows, , drop = FALSE]
      if (!is.null(args$error.model)) args$error.model <- rows.of.error.model(
        args$error.model, object$data.rows)
    }
    formula <- eval(exprs$formula, envir)
    absent <- setdiff(all.vars(formula), c(names(data), "."))
    if (length(absent))
      fail("the variables of the fit's formula must be columns of 'data' to be resampled: ",
           paste0("'", absent, "'", collapse = ", "), " is not")
    # The dot is expanded now, before the weights join the data's columns.
    formula <- stats::formula(stats::terms(formula, data = data))
    # Functions in the formula are found from the global environment, also
    # on workers, which do not have the caller's frames.
    environment(formula) <- globalenv()
    w0 <- if (!is.null(exprs$weights)) eval(exprs$weights, data, envir)
    rows <- data
    n <- nrow(data)
    check.boot.rows(n, n.fit, w0)
    weight.col <- "(tork.boot weights)"
    fit <- function(a, keep, count) {
      d <- data[keep, , drop = FALSE]
      d[[weight.col]] <- if (is.null(w0)) as.double(count) else count * w0[keep]
      # an offset argument is evaluated in the resampled data, as the fit's was
      a <- c(list(formula = formula, data = d, weights = as.name(weight.col)),
             if (!is.null(offset)) list(offset = offset), a)
      eval(as.call(c(list(fun), a)), globalenv())
    }
  } else {
    x <- args$x
    if (is.null(x) || is.null(args$y)) fail("the fit's call has no 'x' or 'y' to resample")
    n <- NROW(x)
    if (NROW(args$y) != n) fail("the fit's 'x' and 'y' must have the same number of rows")
    w0 <- args$weights
    check.boot.rows(n, n.fit, w0)
    rows <- x
    fit <- function(a, keep, count) {
      a$x <- x[keep, , drop = FALSE]
      a$y <- if (is.null(dim(a$y))) a$y[keep] else a$y[keep, , drop = FALSE]
      a$weights <- if (is.null(w0)) as.double(count) else count * w0[keep]
      if (!is.null(a$truth)) a$truth <- a$truth[keep, , drop = FALSE]
      if (!is.null(a$offset)) a$offset <- a$offset[keep]
      do.call(fun, a, quote = TRUE)
    }
  }
  # The refit closes over this frame: not over the caller's.
  offset <- exprs$offset
  rm(envir, object, exprs, call)
  list(args = args, rows = rows, n = n, fit = fit)
}

check.boot.rows <- function(n, n.fit, w0) {
  if (n != n.fit)
    fail("the fit's data has ", plural(n, "row"), " now but the fit was made on ", n.fit,
         ": the objects its call names must still hold its data")
  if (!is.null(w0) && (!is.numeric(w0) || length(w0) != n))
    fail("the fit's weights must be ", plural(n, "number"))
}

# The resampling units (clusters, or rows) of each stratum, as lists of rows.
resample.units <- function(cluster, strata, n) {
  key <- function(v, name) {
    if (is.null(v)) return(NULL)
    if (!is.atomic(v) || !is.null(dim(v)) || length(v) != n || anyNA(v))
      fail("'", name, "' must be a vector with one value per row of the data (", n,
           "), with no NA (got ", show.value(v), ")")
    match(v, unique(v))
  }
  cl <- key(cluster, "cluster")
  st <- key(strata, "strata")
  if (is.null(cl)) cl <- seq_len(n)
  rows <- split(seq_len(n), cl)
  if (is.null(st)) return(list(rows))
  unit.stratum <- vapply(rows, function(r) {
    s <- unique(st[r])
    if (length(s) > 1L)
      fail("'cluster' ", cluster[r[1L]], " lies in several strata: a cluster must lie in one")
    s
  }, 0L)
  unname(split(rows, unit.stratum))
}

# A resample: in each stratum as many units as it has, drawn with
# replacement; their rows in the order drawn.
draw.resample <- function(units) {
  unlist(lapply(units, function(u) u[sample.int(length(u), length(u), replace = TRUE)]),
         use.names = FALSE)
}

# The recipe's error model of the rows i (copies included), checked.
resample.error.model <- function(recipe, rows, i) {
  d <- if (is.data.frame(rows) || is.matrix(rows)) rows[i, , drop = FALSE] else rows[i]
  f <- formals(recipe)
  em <- if (length(f) >= 2L || "..." %in% names(f)) recipe(d, i) else recipe(d)
  if (!inherits(em, "tork.error.model"))
    fail("'error.model' must return an error model (from error.model() or ",
         "classical.error.model()), got ", show.value(em))
  check.error.model(em, length(i), "the error model that 'error.model' returned",
                    "the resample")
}

# A refit at its chosen tree count, without what the intervals do not use.
trimmed.refit <- function(fit) {
  chosen <- check.tree.counts(fit, NULL)
  fit <- truncate.trees(fit, chosen)
  if (!is.null(fit$valid.loss)) fit$valid.loss <- fit$valid.loss[seq_len(chosen)]
  if (!is.null(fit$best.n.trees)) fit$best.n.trees <- chosen
  fit$fitted <- NULL
  fit$fitted.values <- NULL
  fit$y <- NULL
  fit$call <- NULL
  fit$cv <- NULL
  fit
}

# Rows of intervals for estimates est (a vector) from replicates reps (one
# row per estimate, one column per refit).
boot.interval <- function(est, reps, level, interval) {
  a <- (1 - level) / 2
  q <- t(apply(reps, 1L, stats::quantile, probs = c(a, 1 - a), names = FALSE, type = 6))
  if (interval == "basic") q <- cbind(2 * est - q[, 2L], 2 * est - q[, 1L])
  q
}

boot.threads <- function(object, n.threads) {
  if (!is.null(n.threads)) return(check.threads(n.threads))
  check.threads(if (!is.null(object$n.threads)) object$n.threads else getOption("tork.threads"))
}

check.level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1)
    fail("'level' must be a single number between 0 and 1 (got ", show.value(level), ")")
  level
}

check.boot <- function(object, what = "'object'") {
  if (!inherits(object, "tork.boot") || !is.list(object) || !is.list(object$refits) ||
      length(object$refits) < 2L)
    fail(what, " must be made by tork.boot() (got ", show.value(object), ")")
  # The refits are checked by the walks that read them.
  validate.model(object$fit, paste0(what, "$fit"))
  invisible(object)
}
