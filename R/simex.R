# The tree count chosen by added error: pseudo-problems whose truth is
# known (the observed values, then the observed values with added error),
# their best tree counts, and the extrapolation back to the real problem.

#' Tree count chosen by added error (simulation-extrapolation)
#'
#' Held-out prediction of \eqn{y} from the observed values cannot see how
#' well a fit recovers the regression on the true covariates. This function
#' builds problems that look like the real one but whose truth is known, by
#' adding error of the known size to the observed values \eqn{W}, each
#' \eqn{U_j} drawn from \eqn{N(0, \Sigma_e)}{N(0, Sigma_e)} with the error
#' covariance of the real problem. Each pseudo-problem has an error model of
#' its own (by default \code{\link{classical.error.model}} of its
#' observations with its error covariance and the real model's recipe: see
#' \code{build.error.model}), is fitted by the error-model boosting (\code{\link{tork.fit}}
#' with the settings in \code{...}) on a share of the rows, and its best tree
#' count \eqn{b_j} is where the squared error of \eqn{y} at the pseudo-truth
#' of the held-out rows is smallest (with \code{n.rep} replicates, their
#' curves are averaged first). Then \eqn{\log b}{log b} is extrapolated over
#' the levels to the level of the real problem (linearly through the first
#' two levels, or by a quadratic fitted to three or more).
#'
#' Two schemes place the levels. \code{"nested"}: in pseudo-problem 1 the
#' observed values play the truth and \eqn{W + U_1} the observations; in
#' pseudo-problem 2 \eqn{W + U_1} plays the truth and \eqn{W + U_1 + U_2}
#' the observations, and so on, every one with error covariance
#' \eqn{\Sigma_e}{Sigma_e}. The truth of pseudo-problem \eqn{j} carries
#' \eqn{j - 1} added levels and the real problem's truth \eqn{-1}, so the
#' linear extrapolation is \eqn{b = b_1^2 / b_2}. \code{"matched"}: the
#' observed values are the truth of every pseudo-problem, and pseudo-problem
#' \eqn{j} observes \eqn{W + \sqrt{j} U_j}{W + sqrt(j) U_j}, with error
#' covariance \eqn{j \Sigma_e}{j Sigma_e}; the real problem lies at the level
#' whose error is as large against the spread of \eqn{W} as the real error is
#' against the spread of \eqn{X}: \eqn{\lambda = tr(\Sigma_e
#' \Sigma_X^{-1}) / tr(\Sigma_e \Sigma_W^{-1})}{lambda = tr(Sigma_e
#' Sigma_X^-1) / tr(Sigma_e Sigma_W^-1)}, \eqn{\Sigma_X = \Sigma_W -
#' \Sigma_e}{Sigma_X = Sigma_W - Sigma_e} (\eqn{1 / }{1 / }reliability for one
#' covariate). The model is then fitted on all rows with the real error
#' model, and its \code{best.n.trees} (which \code{predict} uses by default)
#' is the extrapolated count, kept within 1 and \code{n.trees}.
#'
#' This is the added-error choice of a smoothing parameter used for bandwidths
#' in errors-in-variables regression. It relies on the best tree count
#' changing smoothly with the error level and on the pseudo-problems'
#' curves having a clear minimum; where the curves are flat near their
#' minimum, the extrapolated count is only as good as those minima are
#' determined, and \code{n.rep} above 1 helps. In the package's study
#' (\code{study/study.R}, Friedman-1 with error on 3 of 10 covariates) the
#' nested scheme's count for the error-model fit came within 10\% of the
#' best count at the true covariates at n = 5,000, where that count lay
#' inside the range tried (714 for 674 and 368 for 405 trees, penalty 3 x
#' n), about as good as held-out prediction of \eqn{y} from the observed
#' values (RMSE 0.749 against 0.751 and 0.986 against 0.981); at n = 1,000
#' the pseudo-problems' minima are flat and it chose too few trees (116 for
#' a best of 325 at reliability 0.5). The matched scheme did worse
#' throughout. A validation subsample with known true values
#' (\code{\link{tork.cv}} with \code{truth}) came closest in the Gaussian
#' designs. The pseudo-problems are tasks
#' run as in \code{\link{tork.cv}} (through future.apply when installed, each
#' from its own random stream, with its threads), so the result is the same
#' on every backend.
#'
#' @param x,y,error.model,error.prone,weights as in \code{\link{tork.fit}}.
#'   Or, as for \code{\link{tork}}, a formula as \code{x} (or named
#'   \code{formula}) and the data
#'   frame as \code{y} (or named \code{data}), with \code{subset},
#'   \code{na.action}, \code{offset} and \code{weights} among the further
#'   arguments, evaluated as \code{\link[stats]{lm}} evaluates them; the
#'   error model (and \code{truth}) then describe the rows of the data.
#' @param ... settings of \code{\link{tork.fit}} for every fit;
#'   \code{n.trees} is the largest tree count tried. Ignored by the
#'   \code{print} method.
#' @param error.cov the error covariance \eqn{\Sigma_e}{Sigma_e} of the
#'   error-prone covariates (a matrix or a vector of variances, or a list of
#'   them, one per group of an error model built with \code{group}); by
#'   default the one the error model was built with by
#'   \code{\link{classical.error.model}}, and for an error model built from
#'   replicates that of their means: \eqn{\Sigma_e}{Sigma_e} times the mean
#'   of \eqn{1 / m_i}{1 / m_i} over the subjects (of the group), \eqn{m_i}
#'   measurements each. With one per group, each row's added error is drawn
#'   with its group's covariance, the pseudo-problems' models are built with
#'   the same groups, and the \code{"matched"} scheme's level uses the
#'   groups' covariances averaged over the rows.
#' @param offset optional start of the fits on their fitted scale, as in
#'   \code{\link{tork.cv}}; the held-out rows' losses use their own offset.
#' @param n.levels number of pseudo-problems (added error levels), at least 2.
#' @param n.rep replicates of every pseudo-problem (fresh added error and
#'   held-out rows).
#' @param holdout share of the rows held out of each pseudo-problem's fit.
#' @param scheme \code{"nested"} or \code{"matched"}: how the pseudo-problems
#'   are built (see Details).
#' @param extrapolation \code{"linear"} (from the first two levels) or
#'   \code{"quadratic"} (needs \code{n.levels} of at least 3), in the level,
#'   on the log tree count.
#' @param build.error.model optional function \code{function(x, error.cov)}
#'   returning the error model of a pseudo-problem from its covariate matrix
#'   \code{x} (the pseudo-observations in the error-prone columns). By
#'   default the pseudo-problems' models are built by
#'   \code{\link{classical.error.model}} with the recipe of
#'   \code{error.model}, read from its \code{mixture}: the same prior
#'   (\code{"npmle"}, or the normal mixture with its number of components),
#'   and the same \code{exact} covariates, read from the columns of
#'   \code{x} by name (they must be numeric there), conditioned on by level
#'   where the real model's were (its strata then choose their number of
#'   components by BIC among the numbers the real model's strata have), and
#'   its error groups (\code{error.cov} is then a list by group). Give
#'   a function for error models built otherwise, or conditioned on
#'   covariates that are not columns of \code{x}. A row whose error-prone
#'   value is missing has no known pseudo-truth: it is fitted (its value
#'   answered by the pseudo-problem's error model) but never held out.
#' @param refit if \code{TRUE}, the model is fitted on all rows.
#' @return With \code{refit}, the fitted \code{"tork"} model with an element
#'   \code{simex}; otherwise that element alone, a list of class
#'   \code{"tork.simex"}: the \code{loss} curves (one column per level), the
#'   levels' best counts \code{level.n.trees}, the extrapolated count
#'   \code{raw.n.trees} before it is kept within range, the chosen
#'   \code{best.n.trees}, the \code{scheme} and the real problem's level
#'   \code{target}.
#' @seealso \code{\link{tork.cv}}, \code{\link{classical.error.model}}
#' @examples
#' set.seed(6)
#' n <- 300
#' x1 <- runif(n)
#' d <- cbind(w1 = x1 + rnorm(n, sd = 0.1), x2 = runif(n))
#' y <- sin(2 * pi * x1) + d[, "x2"] + rnorm(n, sd = 0.2)
#' em <- classical.error.model(d[, "w1", drop = FALSE], error.cov = 0.01)
#' s <- tork.simex(d, y, error.model = em, n.trees = 40, n.mc = 5,
#'                 n.try.point = 3, refit = FALSE)
#' s$level.n.trees
#' s$best.n.trees
#' @export
tork.simex <- function(x, y, error.model, error.prone = NULL, weights = NULL, ...,
                       offset = NULL, error.cov = NULL, n.levels = 2, n.rep = 1, holdout = 0.25,
                       scheme = c("nested", "matched"),
                       extrapolation = c("linear", "quadratic"), build.error.model = NULL,
                       refit = TRUE) {
  if (formula.call(missing(x), if (!missing(x)) x, ...))
    return(formula.dispatch(tork.simex, "tork.simex", match.call(), parent.frame(),
                            environment(), ...))
  cl <- match.call()
  if (missing(x)) fail("'x' is missing")
  if (missing(y)) fail("'y' is missing")
  if (missing(error.model) || is.null(error.model))
    fail("'error.model' is missing: the added error needs the error-prone covariates' model")
  x <- covariate.table(x, "x", allow.na = TRUE)
  n <- nrow(x)
  settings <- list(...)
  check.settings.names(settings, "...")
  for (a in c("validation.fraction", "approach"))
    if (!is.null(settings[[a]])) fail("'", a, "' must not be given to tork.simex")
  distribution <- settings.distribution(settings)
  y <- check.response(y, n, distribution)
  w <- check.weights(weights, n)
  offset <- check.offset(offset, n, distribution)
  check.error.model(error.model, n)
  err <- resolve.error.prone(error.prone, error.model, colnames(x))
  check.unobserved(x, err)
  q <- length(err)
  if (is.data.frame(x)) check.numeric.error.prone(err, Filter(is.factor, x))
  W <- as.matrix(x[, err, drop = FALSE])
  grp <- simex.groups(error.model, error.cov, n)
  if (is.null(error.cov)) {
    error.cov <- error.model$mixture$error.cov
    if (is.null(error.cov))
      fail("'error.cov' is missing: give the error covariance (the error model was not ",
           "built by classical.error.model)")
    # x holds the replicates' means, whose error is that of a mean
    m <- error.model$mixture$replicates
    # (per group where the counts are those of x's rows; a model cut to
    # some rows keeps every subject's)
    if (!is.null(m)) {
      share <- function(g) mean(1 / if (length(m) == n) m[grp == g] else m)
      error.cov <- if (!is.list(error.cov)) error.cov * mean(1 / m)
                   else Map(function(S, g) S * share(g), error.cov, levels(grp))
    }
  }
  # per group: each row's added error is its group's
  Sg <- if (!is.null(grp)) error.cov.by.group(error.cov, q, grp, "'error.cov'", err)
  Se <- if (is.null(grp)) check.error.cov(error.cov, q)
        else Reduce(`+`, Map(function(S, g) S * mean(grp == g), Sg, levels(grp)))
  # Every level and replicate is a fit: beyond a thousand the lists of added
  # errors alone would not fit in memory.
  n.levels <- check.count(n.levels, "n.levels", min = 2, max = 1000)
  n.rep <- check.count(n.rep, "n.rep", min = 1, max = 1000)
  if (!is.numeric(holdout) || length(holdout) != 1L || is.na(holdout) || holdout <= 0 ||
      holdout >= 1)
    fail("'holdout' must be a single number in (0, 1) (got ", show.value(holdout), ")")
  # The pseudo-truth of a row whose error-prone value was not observed is
  # unknown: only rows observed throughout are held out.
  seen <- which(stats::complete.cases(W))
  if (length(seen) < 2L)
    fail("'x' has ", length(seen), " row(s) with every error-prone covariate (",
         paste0("'", err, "'", collapse = ", "), ") observed: the pseudo-problems ",
         "need at least 2, whose pseudo-truth is known")
  n.hold <- as.integer(round(holdout * length(seen)))
  if (n.hold < 1L || n - n.hold < 2L)
    fail("'holdout' = ", holdout, " must leave at least 1 held-out and 2 fitting rows of ",
         n, if (length(seen) < n) paste0(" (", length(seen), " with every error-prone value ",
                                          "observed, which alone can be held out)"))
  scheme <- check.choice(scheme, "scheme", c("nested", "matched"))
  extrapolation <- check.choice(extrapolation, "extrapolation", c("linear", "quadratic"))
  if (extrapolation == "quadratic" && n.levels < 3L)
    fail("'extrapolation' \"quadratic\" needs 'n.levels' of at least 3")
  if (is.null(build.error.model)) {
    build.error.model <- simex.builder(error.model, x, err, n, grp)
    check.simex.scales(W[seen, , drop = FALSE],
                       if (is.null(grp)) Se else diag(do.call(pmax, lapply(Sg, diag)), q),
                       n.levels)
  } else if (!is.function(build.error.model)) {
    fail("'build.error.model' must be a function(x, error.cov) (got ",
         show.value(build.error.model), ")")
  }
  refit <- check.flag(refit, "refit")

  # Where the real problem lies among the levels: the truth's added level
  # -1 when nested; when matched, the level whose error is as large against
  # the observed values' spread as the real error is against the true one's.
  target <- if (scheme == "nested") -1 else {
    VW <- stats::cov(W[seen, , drop = FALSE])
    VX <- VW - Se
    if (any(eigen(VX, symmetric = TRUE, only.values = TRUE)$values <= 0))
      fail("'error.cov' is as large as the observed spread of the error-prone covariates: ",
           "their true spread would not be positive")
    sum(diag(Se %*% solve(VX))) / sum(diag(Se %*% solve(VW)))
  }
  # Added error and held-out rows from the caller's generator; each task
  # then works from its own stream.
  # The settings in '...' are checked by the tasks' fits, after the draws: a
  # rejection undoes them.
  task.settings <- with.task.threads(settings)
  seed <- saved.seed()
  Fe <- if (is.null(grp)) t(chol(Se)) else lapply(Sg, function(S) t(chol(S)))
  added <- function(z) {
    if (is.null(grp)) return(z %*% t(Fe))
    for (g in levels(grp)) z[grp == g, ] <- z[grp == g, , drop = FALSE] %*% t(Fe[[g]])
    z
  }
  # the pseudo-problems' error covariance at j levels: per group with groups
  cov.at <- function(j) if (is.null(grp)) j * Se else lapply(Sg, `*`, j)
  tasks <- list()
  for (r in seq_len(n.rep)) {
    u <- lapply(seq_len(n.levels), function(j) added(matrix(stats::rnorm(n * q), n)))
    hold <- sort(seen[sample.int(length(seen), n.hold)])
    truth <- W
    for (j in seq_len(n.levels)) {
      if (scheme == "nested") {
        obs <- truth + u[[j]]
        tasks[[length(tasks) + 1L]] <- list(level = j, truth = truth, obs = obs, hold = hold,
                                            cov = cov.at(1))
        truth <- obs
      } else {
        tasks[[length(tasks) + 1L]] <- list(level = j, truth = W, obs = W + sqrt(j) * u[[j]],
                                            hold = hold, cov = cov.at(j))
      }
    }
  }
  run.level <- function(task) {
    xo <- set.columns(x, err, task$obs)
    xt <- set.columns(x, err, task$truth)
    em <- build.error.model(xo, task$cov)
    check.error.model(em, n, "the pseudo-problem's error model")
    fitting <- setdiff(seq_len(n), task$hold)
    fit <- do.call(tork.fit, c(list(x = xo[fitting, , drop = FALSE], y = y[fitting],
                                    error.model = em[fitting], error.prone = err,
                                    weights = w[fitting], offset = offset[fitting],
                                    approach = "error.model"),
                               task.settings))
    pred <- heldout.predictions(fit, NULL, NULL, xt[task$hold, , drop = FALSE], 1L,
                                task.settings$n.threads, offset[task$hold])
    apply(pred, 2L, loss, y = y[task$hold], w = w[task$hold], distribution = distribution)
  }
  curves <- restoring.seed(seed, run.tasks(tasks, run.level))
  levels <- vapply(tasks, `[[`, 0L, "level")
  n.trees <- length(curves[[1L]])
  loss.mat <- matrix(0, n.trees, n.levels)
  for (j in seq_len(n.levels)) {
    for (cv in curves[levels == j]) loss.mat[, j] <- loss.mat[, j] + cv
    loss.mat[, j] <- loss.mat[, j] / n.rep
  }
  best <- apply(loss.mat, 2L, which.min)
  lev <- if (scheme == "nested") seq_len(n.levels) - 1 else seq_len(n.levels)
  raw <- extrapolate.count(best, lev, target, extrapolation)
  res <- structure(list(loss = loss.mat, level.n.trees = best, raw.n.trees = raw,
                        best.n.trees = as.integer(min(max(round(raw), 1), n.trees)),
                        scheme = scheme, target = target, extrapolation = extrapolation),
                   class = "tork.simex")
  if (!refit) return(res)
  fit <- do.call(tork.fit, c(list(x = x, y = y, error.model = error.model,
                                  error.prone = err, weights = w, offset = offset,
                                  approach = "error.model"), settings))
  fit$call <- cl
  fit$best.n.trees <- res$best.n.trees
  fit$simex <- res
  fit
}

#' @rdname tork.simex
#' @export
print.tork.simex <- function(x, ...) {
  cat("Tree count by added error: best ", paste(x$level.n.trees, collapse = ", "),
      " at levels 1..", length(x$level.n.trees), " (", x$scheme, "); ", x$extrapolation,
      " extrapolation to level ", format(x$target, digits = 3), " gives ",
      format(x$raw.n.trees, digits = 4), ", chosen ",
      x$best.n.trees, "\n", sep = "")
  invisible(x)
}

# The default pseudo-problems' error models are fitted to the error-prone
# columns plus up to `levels` times the error: both must stay within what
# the deconvolution can represent.
check.simex.scales <- function(W, Se, levels) {
  sc <- data.scales(W)
  j <- which(!spread.ok(sc, W))
  if (length(j)) spread.fail("'x'", W[, j[1L]], colnames(W)[j[1L]])
  added <- levels * diag(Se) * nrow(W)
  j <- which(!(sc$ss + added <= .Machine$double.xmax / (16 * max(dim(W)))))
  if (length(j))
    fail("'error.cov' is too large to add to 'x': the error variance of column '",
         colnames(W)[j[1L]], "' (", format(diag(Se)[j[1L]], digits = 3),
         ") added ", levels, " times would overflow the pseudo-problems' observations")
  invisible(NULL)
}

# The rows' error groups when the error covariance is one per group (a list,
# given or the error model's): the error model's record of them.
simex.groups <- function(em, error.cov, n) {
  per.group <- if (is.null(error.cov)) is.list(em$mixture$error.cov) else is.list(error.cov)
  if (!per.group) return(NULL)
  grp <- em$mixture$group
  if (is.null(grp))
    fail("'error.cov' is one covariance per group, but the error model does not record ",
         "the rows' groups (build it by classical.error.model with 'group')")
  if (length(grp) != n)
    fail("the error model records the groups of ", length(grp), " rows, but 'x' has ", n)
  grp
}

# log b over the levels, extrapolated to the target level: linear through the
# first two, or a quadratic fitted to all.
extrapolate.count <- function(best, lev, target, extrapolation) {
  lb <- log(best)
  if (extrapolation == "linear")
    return(exp(lb[1L] + (target - lev[1L]) * (lb[2L] - lb[1L]) / (lev[2L] - lev[1L])))
  co <- stats::lm.fit(cbind(1, lev, lev^2), lb)$coefficients
  exp(co[[1L]] + co[[2L]] * target + co[[3L]] * target^2)
}

# The default pseudo-problems' error models: classical.error.model of the
# pseudo-observations by the real model's recipe, read from its mixture. The
# prior is the same ("npmle" on its grid, or normal components); the exact
# covariates conditioned on are read from the columns of x by name, by
# level where the real model conditioned on levels (exact.levels set to the
# most levels among those columns, so the same columns are discrete and the
# rows fall in the same strata); a mixture keeps its number of components,
# and strata choose by BIC among the counts the real model's strata chose.
# A model built otherwise gives only its number of components.
simex.builder <- function(em, x, err, n, grp = NULL) {
  mix <- em$mixture
  if (!is.list(mix) || is.null(mix$pro)) mix <- list(pro = rep(1 / em$K, em$K))
  exact <- as.character(mix$exact)
  absent <- setdiff(exact, colnames(x))
  if (length(absent))
    fail("the error model conditions on ", paste0("'", absent, "'", collapse = ", "),
         ", not a covariate of 'x': give 'build.error.model' to rebuild its ",
         "pseudo-problems' models")
  if (is.data.frame(x)) {
    coded <- exact[!vapply(x[exact], function(v) is.numeric(v) || is.logical(v), NA)]
    if (length(coded))
      fail("the error model conditions on '", coded[1L], "', which 'x' holds as a factor: ",
           "give 'build.error.model' with the numbers it was conditioned on")
  }
  if (identical(mix$prior, "npmle"))
    return(function(x, error.cov)
      classical.error.model(x[, err, drop = FALSE], error.cov = error.cov, prior = "npmle",
                            group = grp))
  by.level <- !is.null(mix$strata)
  K <- if (by.level) sort(unique(vapply(mix$strata, function(m) length(m$pro), 1L)))
       else length(mix$pro)
  if (n < 2L * min(K))
    fail("the pseudo-problems' error models need at least 2 rows per component")
  levels <- if (by.level)
    max(vapply(mix$levels, function(v) length(unique(v)), 1L)) else 0L
  function(x, error.cov) {
    X <- if (length(exact)) as.data.frame(x)[exact]
    classical.error.model(x[, err, drop = FALSE], error.cov = error.cov, n.comp = K,
                          exact = X, exact.levels = levels, group = grp)
  }
}
