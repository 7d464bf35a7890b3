# Cross-validation of the tree count (and of a small grid of settings), and
# the task runner shared with the added-error choice: every task gets its
# own random stream, made in advance from the caller's generator, so results
# depend neither on the future backend nor on the number of workers.

#' Cross-validated tree count and settings
#'
#' Chooses the tree count (and, with \code{grid}, the settings) of
#' \code{\link{tork.fit}} by cross-validation, then refits on all
#' observations with the choice.
#'
#' The observations are split at random into \code{n.folds} folds; for every
#' fold and every grid point the model is fitted on the other folds and the
#' held-out loss (weighted mean squared error, or under \code{"bernoulli"}
#' and \code{"poisson"} mean deviance) is computed after every tree. The fold losses are pooled
#' (weighted by the folds' weight sums) into one curve per grid point; the
#' grid point and tree count with the smallest pooled loss are chosen.
#'
#' What the held-out loss measures matters. Without \code{truth} the
#' held-out observations are predicted from what was observed (by
#' \code{n.mc.valid} draws from their error model, or at their calibrated
#' covariates for \code{approach = "calibration"}): this is the prediction of
#' \eqn{y} from \eqn{W}, which is nearly flat in the tree count where the fit
#' at the true covariates has a clear minimum, so it tends to choose too
#' many trees for the target. With \code{truth}, the rows whose true values
#' are known (a validation subsample) are the only ones held out, fold by
#' fold, and they are predicted at their true covariates: the criterion then
#' measures the error at the true covariates, which is the target; the other
#' rows are always in the fitting set. See \code{\link{tork.simex}} for a
#' choice aimed at the target without known true values.
#'
#' Folds and grid points are tasks run through
#' \code{future.apply::future_lapply} when the future.apply package is
#' installed, so the backend the user has set up with \code{future::plan}
#' (sequential, multisession, a cluster) runs them; otherwise they run one
#' after the other. Each task draws from its own stream of R's
#' "L'Ecuyer-CMRG" generator, made in advance from the caller's generator:
#' the result is the same on every backend and for any number of workers, and
#' \code{\link{set.seed}} reproduces it. The caller's generator kind is left
#' as it was. The tasks' fits and predictions use the \code{n.threads} given
#' in \code{...} or the option \code{tork.threads} of the calling session,
#' else one thread each when the backend has more than one worker (see the
#' section on threads of \code{\link{tork}}).
#'
#' @param x,y,error.model,error.prone,weights as in \code{\link{tork.fit}}.
#'   Or, as for \code{\link{tork}}, a formula as \code{x} (or named
#'   \code{formula}) and the data
#'   frame as \code{y} (or named \code{data}), with \code{subset},
#'   \code{na.action}, \code{offset} and \code{weights} among the further
#'   arguments, evaluated as \code{\link[stats]{lm}} evaluates them; the
#'   error model (and \code{truth}) then describe the rows of the data.
#' @param ... settings of \code{\link{tork.fit}} (including \code{approach});
#'   \code{n.trees} is the largest tree count tried. \code{validation.fraction}
#'   must not be given. Ignored by \code{print}; passed to
#'   \code{\link[graphics]{matplot}} by \code{plot}, which draws the pooled
#'   loss curve of every grid point with the chosen tree count marked.
#' @param offset optional start of the fits on their fitted scale, one value
#'   per row of \code{x} (as in \code{\link{tork.fit}}: the log scale under
#'   \code{"poisson"}, such as \code{log(exposure)}; not under
#'   \code{"bernoulli"}); the held-out rows are predicted from their own
#'   offset, and the refitted model's fitted values include it. With a
#'   formula, \code{offset()} terms and the \code{offset} argument are
#'   evaluated in the data, and \code{predict} of the refitted model takes
#'   them from new data.
#' @param n.folds number of folds, at least 2.
#' @param grid optional data frame of settings to try, one grid point per
#'   row, with columns among \code{max.depth}, \code{lambda}, \code{penalty}
#'   (the penalty as a multiple of the fitting observations' weight sum, so a
#'   point means the same step size on a fold and on all rows), \code{n.mc},
#'   \code{n.try.cov}, \code{n.try.point}, \code{min.child.size},
#'   \code{min.split.size}; a column given in \code{...} too overrides it.
#' @param truth optional true values of the error-prone covariates: a matrix
#'   or data frame with those columns (by name), one row per observation,
#'   \code{NA} in the rows where they are unknown. The rows where all are
#'   known are the validation subsample (at least \code{n.folds} rows).
#' @param n.mc.valid draws per held-out observation (without \code{truth}).
#' @param refit if \code{TRUE}, the model is refitted on all observations
#'   with the chosen settings (and all \code{n.trees} trees); its
#'   \code{best.n.trees}, which \code{predict} uses by default, is the chosen
#'   tree count.
#' @return With \code{refit}, the refitted \code{"tork"} model with an element
#'   \code{cv}; otherwise that element alone, a list of class
#'   \code{"tork.cv"}: the \code{grid} (one row per point, an empty data frame
#'   without a grid), \code{loss} (a matrix, one row per tree count and one
#'   column per grid point), the chosen \code{best.grid} (row number) and
#'   \code{best.n.trees}, the \code{folds} (the fold of each observation, 0
#'   for rows never held out) and the \code{criterion} (\code{"truth"} or
#'   \code{"observed"}).
#' @seealso \code{\link{tork.simex}}, \code{\link{tork}}
#' @examples
#' set.seed(4)
#' n <- 200
#' x <- matrix(runif(2 * n), n, dimnames = list(NULL, c("a", "b")))
#' y <- sin(4 * x[, "a"]) + x[, "b"] + rnorm(n, sd = 0.2)
#' fit <- tork.cv(x, y, n.folds = 3, n.trees = 40, n.try.point = 3,
#'                grid = data.frame(max.depth = c(2, 3)))
#' fit$cv$best.n.trees
#' fit$cv$grid[fit$cv$best.grid, , drop = FALSE]
#' # the formula interface, and the curves of every grid point
#' cv <- tork.cv(y ~ a + b, data = data.frame(y, x), n.folds = 3, n.trees = 40,
#'               n.try.point = 3, grid = data.frame(max.depth = c(2, 3)), refit = FALSE)
#' plot(cv)
#' @export
tork.cv <- function(x, y, error.model = NULL, error.prone = NULL, weights = NULL, ...,
                    offset = NULL, n.folds = 5, grid = NULL, truth = NULL, n.mc.valid = 50,
                    refit = TRUE) {
  if (formula.call(missing(x), if (!missing(x)) x, ...))
    return(formula.dispatch(tork.cv, "tork.cv", match.call(), parent.frame(), environment(),
                            ...))
  cl <- match.call()
  if (missing(x)) fail("'x' is missing")
  if (missing(y)) fail("'y' is missing")
  x <- covariate.table(x, "x", allow.na = TRUE)
  n <- nrow(x)
  settings <- list(...)
  check.settings.names(settings, "...")
  if (!is.null(settings$validation.fraction))
    fail("'validation.fraction' must not be given: the folds hold the observations out")
  distribution <- settings.distribution(settings)
  y <- check.response(y, n, distribution)
  w <- check.weights(weights, n)
  offset <- check.offset(offset, n, distribution)
  if (!is.null(error.model)) check.error.model(error.model, n)
  err <- resolve.error.prone(error.prone, error.model, colnames(x))
  check.unobserved(x, err)
  n.folds <- check.count(n.folds, "n.folds", min = 2)
  n.mc.valid <- check.count(n.mc.valid, "n.mc.valid", min = 1)
  # A fold's held-out rows are predicted over n.mc.valid draws each.
  if (length(err) && as.double(ceiling(n / n.folds)) * n.mc.valid * ncol(x) >
      .Machine$integer.max)
    fail("'n.mc.valid' = ", n.mc.valid, " makes more completed rows than the native ",
         "code can hold for folds of ", ceiling(n / n.folds), " observations")
  refit <- check.flag(refit, "refit")
  grid <- check.grid(grid, settings)
  approach <- if (is.null(settings$approach)) "error.model" else
    check.choice(settings$approach, "approach", c("error.model", "calibration",
                                                  "calibrated.start"))
  if (approach != "error.model" && is.null(error.model))
    fail("'error.model' is missing: approach \"", approach, "\" needs one")

  held <- seq_len(n)
  xt <- NULL
  if (!is.null(truth)) {
    if (length(err) == 0L)
      fail("'truth' is given but there are no error-prone covariates")
    xt <- true.covariates(truth, x, err)
    held <- which(rowSums(is.na(xt)) == 0L)
    if (length(held) < n.folds)
      fail("'truth' gives all true values in ", length(held), " row(s): at least ",
           "n.folds = ", n.folds, " are needed")
  }
  if (length(held) < n.folds)
    fail("'n.folds' = ", n.folds, " is more than the ", length(held), " observations")
  if (n - ceiling(length(held) / n.folds) < 2L)
    fail("'n.folds' = ", n.folds, " leaves fewer than 2 observations to fit a fold")

  # The settings in '...' are checked by the folds' fits, after the folds are
  # drawn: a rejection undoes the draws.
  fold.settings <- with.task.threads(settings)
  seed <- saved.seed()
  folds <- integer(n)
  folds[held] <- sample(rep_len(seq_len(n.folds), length(held)))
  tasks <- expand.grid(fold = seq_len(n.folds), point = seq_len(max(1L, nrow(grid))))
  em <- error.model
  run.fold <- function(task) {
    out <- folds == task$fold
    s <- grid.settings(fold.settings, grid, task$point, sum(w[!out]))
    fit <- do.call(tork.fit, c(list(x = x[!out, , drop = FALSE], y = y[!out],
                                    error.model = if (!is.null(em)) em[which(!out)],
                                    error.prone = if (length(err)) err,
                                    weights = w[!out], offset = offset[!out]), s))
    pred <- heldout.predictions(fit, x[out, , drop = FALSE],
                                if (!is.null(em)) em[which(out)],
                                if (!is.null(xt)) xt[out, , drop = FALSE], n.mc.valid,
                                s$n.threads, offset[out])
    curve <- apply(pred, 2L, loss, y = y[out], w = w[out], distribution = distribution)
    list(curve = curve, weight = sum(w[out]))
  }
  res <- restoring.seed(seed, run.tasks(split(tasks, seq_len(nrow(tasks))), run.fold))
  n.trees <- length(res[[1L]]$curve)
  loss.mat <- matrix(0, n.trees, max(1L, nrow(grid)))
  for (g in seq_len(ncol(loss.mat))) {
    part <- res[tasks$point == g]
    total <- 0
    for (r in part) {
      if (length(r$curve) != n.trees)
        fail("the grid points must keep one tree count: give 'n.trees' in '...' only")
      loss.mat[, g] <- loss.mat[, g] + r$weight * r$curve
      total <- total + r$weight
    }
    loss.mat[, g] <- loss.mat[, g] / total
  }
  best <- which(loss.mat == min(loss.mat), arr.ind = TRUE)[1L, ]
  cv <- structure(list(grid = grid, loss = loss.mat, best.grid = unname(best[2L]),
                       best.n.trees = unname(best[1L]), folds = folds,
                       criterion = if (is.null(xt)) "observed" else "truth"),
                  class = "tork.cv")
  if (!refit) return(cv)
  s <- grid.settings(settings, grid, cv$best.grid, sum(w))
  fit <- do.call(tork.fit, c(list(x = x, y = y, error.model = error.model,
                                  error.prone = if (length(err)) err, weights = w,
                                  offset = offset), s))
  fit$call <- cl
  fit$best.n.trees <- cv$best.n.trees
  fit$cv <- cv
  fit
}

#' @rdname tork.cv
#' @export
print.tork.cv <- function(x, ...) {
  cat("Cross-validation over ", max(1L, nrow(x$grid)), " setting(s) and ",
      nrow(x$loss), " tree counts, held-out loss ",
      if (x$criterion == "truth") "at the true covariates" else "from the observed values",
      "\nBest: ", x$best.n.trees, " trees", sep = "")
  if (nrow(x$grid)) {
    b <- x$grid[x$best.grid, , drop = FALSE]
    cat(", ", paste(names(b), vapply(b, format, ""), sep = " = ", collapse = ", "), sep = "")
  }
  cat(" (loss ", format(x$loss[x$best.n.trees, x$best.grid], digits = 5), ")\n", sep = "")
  invisible(x)
}

#' @rdname tork.cv
#' @export
plot.tork.cv <- function(x, ...) {
  loss <- x$loss
  if (!is.matrix(loss) || !is.numeric(loss) || nrow(loss) < 1L || ncol(loss) < 1L ||
      !any(is.finite(loss)))
    fail("'x' holds no cross-validated loss curves ('loss' must be a numeric matrix, one ",
         "column per grid point)")
  graphics::matplot(seq_len(nrow(loss)), loss, type = "l", lty = 1, col = seq_len(ncol(loss)),
                    xlab = "trees", ylab = "cross-validated loss", ...)
  best <- x$best.n.trees; g <- x$best.grid
  if (is.count(best, 1, nrow(loss)) && is.count(g, 1, ncol(loss))) {
    graphics::abline(v = best, lty = 2)
    graphics::points(best, loss[best, g], pch = 19)
  }
  if (ncol(loss) > 1L && is.data.frame(x$grid) && nrow(x$grid) == ncol(loss))
    graphics::legend("topright", col = seq_len(ncol(loss)), lty = 1, bty = "n",
                     legend = do.call(paste, c(lapply(names(x$grid), function(v)
                       paste(v, "=", format(x$grid[[v]]))), sep = ", ")))
  invisible(x)
}

# The settings tork.cv and tork.simex pass on to tork.fit.
fit.setting.names <- c("distribution", "n.trees", "lambda", "max.depth", "n.try.cov",
                       "n.try.point", "max.tries", "min.split.size", "min.child.size",
                       "n.mc", "fresh.draws", "keep.fitted", "validation.fraction",
                       "n.mc.valid", "approach", "n.threads")
grid.names <- c("max.depth", "lambda", "penalty", "n.mc", "n.try.cov", "n.try.point",
                "min.child.size", "min.split.size")

# The distribution among tork.fit's settings in '...'.
settings.distribution <- function(settings)
  check.choice(if (is.null(settings$distribution)) "gaussian" else settings$distribution,
               "distribution", distributions)

# The settings of the tasks' fits, with the thread count decided in the
# caller.
with.task.threads <- function(settings)
  c(settings[names(settings) != "n.threads"], list(n.threads = task.threads(settings$n.threads)))

check.settings.names <- function(settings, what) {
  nm <- names(settings)
  if (length(settings) && (is.null(nm) || any(nm == "")))
    fail("the settings in ", what, " must be named")
  bad <- setdiff(nm, fit.setting.names)
  if (length(bad))
    fail("unknown setting(s) in ", what, ": ", paste0("'", bad, "'", collapse = ", "))
}

check.grid <- function(grid, settings) {
  if (is.null(grid)) return(data.frame())
  if (!is.data.frame(grid) || nrow(grid) < 1L || ncol(grid) < 1L)
    fail("'grid' must be a data frame with one row per grid point (got ", show.value(grid),
         ")")
  bad <- setdiff(names(grid), grid.names)
  if (length(bad))
    fail("'grid' has column(s) that cannot be tried: ", paste0("'", bad, "'", collapse = ", "),
         " (allowed: ", paste(grid.names, collapse = ", "), ")")
  if (all(c("lambda", "penalty") %in% names(grid)))
    fail("'grid' must not have both 'lambda' and 'penalty'")
  for (v in names(grid))
    if (!is.numeric(grid[[v]]) || anyNA(grid[[v]]) || any(grid[[v]] <= 0 & v != "min.child.size" &
                                                            v != "min.split.size"))
      fail("'grid' column '", v, "' must hold positive numbers with no NA")
  grid <- grid[setdiff(names(grid), names(settings))]
  if (ncol(grid) == 0L) return(data.frame())
  grid
}

grid.settings <- function(settings, grid, point, weight.sum) {
  if (nrow(grid) == 0L) return(settings)
  g <- as.list(grid[point, , drop = FALSE])
  if (!is.null(g$penalty)) {
    g$lambda <- g$penalty * weight.sum
    g$penalty <- NULL
  }
  settings[names(g)] <- g
  settings
}

true.covariates <- function(truth, x, err) {
  if (!is.data.frame(truth) && !is.matrix(truth))
    fail("'truth' must be a matrix or data frame of the error-prone covariates (got ",
         show.value(truth), ")")
  if (nrow(truth) != nrow(x))
    fail("'truth' must have one row per observation: ", nrow(x), " expected, got ",
         nrow(truth))
  absent <- setdiff(err, colnames(truth))
  if (length(absent))
    fail("'truth' lacks the error-prone covariate(s) ", paste0("'", absent, "'",
         collapse = ", "))
  tv <- as.covariate.matrix(as.data.frame(truth)[err], "truth", allow.na = TRUE)
  if (any(is.infinite(tv))) fail("'truth' must hold finite values or NA")
  set.columns(x, err, tv)
}

# Predictions of held-out rows after every tree, on the response scale:
# at their true covariates when given, else from what was observed; from
# their offset when given (for counts on the log scale, so exp(offset)
# scales every draw's mean and hence their mean).
heldout.predictions <- function(fit, x, em, xt, n.mc, n.threads = NULL, offset = NULL) {
  counts <- seq_len(fit$n.trees)
  pred <- if (!is.null(xt)) {
    predict(fit, xt, n.trees = counts, n.threads = n.threads)
  } else if (identical(fit$approach, "calibration")) {
    predict(fit, calibration.covariates(x, em, fit$calibrated), n.trees = counts,
            n.threads = n.threads)
  } else if (length(fit$error.prone)) {
    predict(fit, x, n.trees = counts, error.model = em, n.mc = n.mc, n.threads = n.threads)
  } else {
    predict(fit, x, n.trees = counts, n.threads = n.threads)
  }
  pred <- matrix(pred, if (!is.null(xt)) nrow(xt) else nrow(x))
  if (is.null(offset)) pred
  else if (fit$distribution == "poisson") pred * exp(offset)
  else pred + offset
}

# Runs fun on every task, each from its own random stream; through
# future.apply when it is installed. The caller's generator is left as the
# streams were made from it, whichever way the tasks ran.
run.tasks <- function(tasks, fun,
                      use.future = requireNamespace("future.apply", quietly = TRUE)) {
  seeds <- task.seeds(length(tasks))
  kind <- RNGkind()
  old <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit({
    RNGkind(kind[1L], kind[2L], kind[3L])
    assign(".Random.seed", old, envir = globalenv())
  })
  with.progress(length(tasks), function(p) {
    run <- function(task) {
      r <- fun(task)
      p()
      r
    }
    if (use.future) return(future.apply::future_lapply(tasks, run, future.seed = seeds))
    lapply(seq_along(tasks), function(i) {
      assign(".Random.seed", seeds[[i]], envir = globalenv())
      run(tasks[[i]])
    })
  })
}

# One "L'Ecuyer-CMRG" stream per task, from a single draw of the caller's
# generator; the caller's kind and state (after that draw) are put back.
task.seeds <- function(n) {
  base <- sample.int(.Machine$integer.max, 1L)
  kind <- RNGkind()
  old <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit({
    RNGkind(kind[1L], kind[2L], kind[3L])
    assign(".Random.seed", old, envir = globalenv())
  })
  RNGkind("L'Ecuyer-CMRG")
  set.seed(base)
  s <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  seeds <- vector("list", n)
  for (i in seq_len(n)) {
    s <- parallel::nextRNGStream(s)
    seeds[[i]] <- s
  }
  seeds
}
