# Regression calibration (the error-prone columns replaced by their means
# under the error model) and the calibrated start (a calibration fit, then
# error-model boosting of what it leaves). i is an observation, k a
# component, l a covariate of the error model.

#' Covariates with the error-prone columns replaced by their expected true values
#'
#' Replaces each error-prone covariate by its mean under the observation's
#' error model, \eqn{E[X_l \mid W] = \sum_k p_{ik} \mu_{ikl}}{E[X_l | W] =
#' sum_k p_ik mu_ikl}: the input of regression calibration. Useful to predict
#' from a model fitted with \code{approach = "calibration"} (see
#' \code{\link{tork}}) for new observations known only through their observed
#' values, or to give the calibrated covariates to another learner.
#'
#' @param x a numeric matrix or data frame of covariates, one row per
#'   observation of the error model; the error-prone columns' values are
#'   ignored and may be absent.
#' @param error.model the error model of the error-prone covariates (see
#'   \code{\link{error.model}}).
#' @param error.prone names (or column numbers) of the error-prone covariates;
#'   by default the error model's covariate names.
#' @return The covariate matrix with the error-prone columns replaced by
#'   their expected true values.
#' @seealso \code{\link{tork}}, \code{\link{classical.error.model}}
#' @examples
#' em <- error.model(prob = rbind(c(0.5, 0.5), c(1, 0)),
#'                   mean = array(c(0, 1, 2, 3), c(2, 1, 2),
#'                                dimnames = list(NULL, "a", NULL)),
#'                   cov = 0.1)
#' calibration.covariates(data.frame(a = c(9, 9), b = 1:2), em)   # a: 1, 1
#' @export
calibration.covariates <- function(x, error.model, error.prone = NULL) {
  if (missing(x)) fail("'x' is missing")
  if (missing(error.model) || is.null(error.model)) fail("'error.model' is missing")
  calibrate(x, error.model, error.prone)$x
}

# The calibrated covariates with the names of the error-prone columns and the
# error model in their order.
calibrate <- function(x, em, error.prone) {
  # The model's names and x's shape are read below, before the full checks.
  validate.error.model(em)
  if (!is.data.frame(x) && !is.matrix(x))
    fail("'x' must be a numeric matrix or a data frame of numeric columns (got ",
         show.value(x), ")")
  if (!is.null(em$names)) {
    absent <- setdiff(em$names, colnames(x))
    if (length(absent)) {
      if (is.matrix(x)) x <- as.data.frame(x)
      for (v in absent) x[[v]] <- rep(0, nrow(x))
    }
  }
  x <- covariate.table(x, "x", allow.na = TRUE)
  check.error.model(em, nrow(x))
  err <- resolve.error.prone(error.prone, em, colnames(x))
  check.numeric.error.prone(err, Filter(is.factor, if (is.data.frame(x)) x else list()))
  em <- reorder.error.model(em, err)
  # a few milliseconds at a million rows on one thread
  means <- posterior.means(em, 1L)
  for (l in seq_along(err)) x[, err[l]] <- means[, l]
  list(x = x, error.prone = err, error.model = em)
}

#' @name tork
#' @rdname tork
#' @param approach \code{"calibrated.start"}, \code{"error.model"} or
#'   \code{"calibration"}: see the section on approaches. By default the
#'   calibrated start when there is an error model and the distribution is
#'   \code{"gaussian"} or \code{"bernoulli"} without an offset, else
#'   \code{"error.model"}.
#' @section Approaches:
#' \code{approach = "error.model"} is the fit described above: the trees are
#' grown on Monte Carlo draws of the true covariates, so the ensemble
#' estimates the regression on the true covariates, \eqn{f(X)}. With
#' \code{"calibration"} (regression calibration) each error-prone covariate is
#' replaced by its mean under the observation's error model
#' (\code{\link{calibration.covariates}}) and the same boosting runs without an
#' error model (\code{n.mc} and \code{n.mc.valid} are then unused). With
#' \code{"calibrated.start"} the calibration fit is the start and the
#' error-model boosting fits what it leaves (see
#' \code{\link{tork.calibrated}}, which also sets the start's own tree count
#' and penalty).
#'
#' When each is expected to win. Calibration fits \eqn{E[y \mid E[X \mid
#' W]]}{E[y | E[X | W]]}, which equals \eqn{f(X)} at the true covariates only
#' where \eqn{f} is close to linear over the spread of \eqn{X} given \eqn{W};
#' it has no Monte Carlo noise, fits fast and its trees see sharp inputs, so
#' it wins when the error is moderate, \eqn{f} is smooth on the scale of the
#' error, or the data are too few for the error-model fit's extra variance.
#' The error-model fit targets \eqn{f(X)} itself and undoes attenuation of
#' curvature and interactions that calibration keeps, but every node value
#' is estimated from the draws' fractional memberships, which is noisier and
#' needs more trees and a larger penalty; it gains with low reliability,
#' strongly nonlinear \eqn{f} and many observations. The calibrated start
#' lets the draws correct only the calibration fit's bias. Whichever is
#' used, the tree count matters more than for a fit without error: see
#' \code{\link{tork.simex}} and \code{\link{tork.cv}}.
#'
#' The calibrated start is the default (where it applies; it grows the
#' start's trees and the correction's, so it takes about twice as long):
#' in the study of the defaults (study/study-approaches.R, its table in
#' study/results/approaches.md: four simulated designs and four real tables
#' with simulated error at reliability 0.7 and 0.5, 3 to 5 replicates each)
#' it beat the error-model fit by more than twice the standard error on 3 of
#' 12 designs (by 6 to 15\%), was ahead on average on 10, and lost beyond
#' it on none, and beat calibration so on 4 and lost beyond it on none. The
#' same study kept the mixture prior of \code{\link{classical.error.model}}:
#' \code{prior = "npmle"} helped on the skewed carat of diamonds (not beyond
#' noise) but, with the calibrated start, was worse beyond noise on
#' Friedman-1, the additive design and SLID at reliability 0.5.
#' Conditioning the error model on the error-free covariates
#' (\code{exact =}) won on three of the four simulated designs (the
#' calibrated start 0.66 to 0.89 times) and on diamonds and Boston at
#' reliability 0.5, and lost beyond noise
#' for the error-model fit on SLID and Pima at reliability 0.7; it is left
#' to the error model's call.
#'
#' Measured at the package's defaults with the error model conditioned on
#' the error-free covariates (the section on the study has the table): the
#' calibrated start beats calibration on 15 of the 16 simulated Gaussian
#' designs, by up to 30\% (0.90 times calibration at n = 20,000 and
#' reliability 0.8, closing 81\% of the gap between the naive fit and the fit
#' on the true covariates; 0.87 times and 83\% at n = 100,000), and gains as
#' n grows or the reliability falls; at n = 500 it is level with calibration
#' (0.94 to 1.03 times). The plain error-model fit loses to calibration on 6
#' of the 19 simulated designs, by up to 18\% (Friedman-1 at n = 20,000 and
#' more, reliability 0.8), and wins by 11 to 19\% on the smooth additive
#' function. The binary calibrated start (friedman-binary, 3 to 4
#' replicates, error model on the error-prone columns) is 0.94 times
#' calibration at n = 2,000 and level with it at n = 5,000. Those figures cap
#' every fit at 2,000 trees; with a cap of 10,000 and early stopping for every
#' fit, calibration gains as much from the extra trees, and at n = 20,000 the
#' calibrated start is 0.93 times calibration at reliability 0.8 and 0.80
#' times at 0.5 (the section on the study). On real tables with simulated
#' error neither beats calibration with a tuned peer booster: on SLID all
#' fits are within 1\%, and on Boston (380 fitting rows, too few held-out
#' rows to choose the tree count well) both error-model approaches lose to
#' calibration, and at reliability 0.8 to the naive fit.
NULL

# tork.fit's dispatch for the approaches other than the plain error-model
# fit; `args` are tork.fit's arguments, evaluated.
fit.by.approach <- function(approach, args, call) {
  args$approach <- NULL
  # quote: a setting given as a symbol or call reaches its check as one.
  fit <- switch(approach,
                calibration = do.call(calibration.fit, args, quote = TRUE),
                calibrated.start = do.call(tork.calibrated, args, quote = TRUE))
  fit$call <- call
  fit
}

calibration.fit <- function(x, y, error.model = NULL, error.prone = NULL, ..., n.mc = NULL,
                            n.mc.valid = 50) {
  if (is.null(error.model))
    fail("'error.model' is missing: approach \"calibration\" replaces the error-prone ",
         "covariates by their means under it")
  cal <- calibrate(x, error.model, error.prone)
  # No error model is left, so there is nothing to draw: n.mc stays 1.
  fit <- tork.fit(cal$x, y, ...)
  fit$approach <- "calibration"
  fit$calibrated <- cal$error.prone
  fit
}

#' Calibrated start: a calibration fit corrected by error-model boosting
#'
#' First a regression calibration fit \eqn{g}: the same boosting on the
#' covariates with the error-prone columns replaced by their means under the
#' error model (\code{\link{calibration.covariates}}). Then the error-model
#' boosting (as \code{\link{tork.fit}}) of the remainder \eqn{y_i - o_i}, where
#' \eqn{o_i} is the mean of \eqn{g} over \code{n.mc.start} draws of
#' observation \eqn{i}'s error-prone covariates from its error model: the
#' prediction of \eqn{g} for what was observed. The correction \eqn{h} then
#' only has to undo the bias that calibration leaves (a calibration fit
#' estimates \eqn{E[f(X) \mid W]}{E[f(X) | W]} well only where \eqn{f} is
#' nearly linear over the spread of \eqn{X} given \eqn{W}), rather than learn
#' the whole function through the draws. The model predicts \eqn{g(X) +
#' h(X)}: its trees are those of \eqn{g} followed by those of \eqn{h}, so
#' \code{predict}, \code{partial.dependence} and
#' \code{relative.importance} work as for any fit, and a tree count above the
#' start's counts trees of the correction.
#'
#' Under squared error, boosting \eqn{y - o} from zero grows the same trees as
#' boosting \eqn{y} starting from the fitted values \eqn{o}, since each tree
#' sees only the working response; so this is the boosting started from the
#' calibration fit. Under \code{distribution = "bernoulli"} the loss's divisor
#' and clamp read the fitted values themselves, so the correction is boosted
#' from the fitted values \eqn{o_i} (its first tree is the constant mean of
#' \eqn{y - o}, and the fit is clamped to 0.0001 .. 0.9999 after every
#' tree); \eqn{g} and \eqn{o} are then on the fitted (probability) scale
#' unclamped, and \code{predict} clamps \eqn{g + h} the way the fit does.
#' Under \code{"poisson"} both parts are on the log scale: \eqn{g} is boosted
#' from the offset (when given), and the correction from \eqn{o_i} plus the
#' offset, where \eqn{o_i} is the mean of \eqn{g} over the draws on the log
#' scale, the way the fit carries the draws of its own trees. An offset
#' (\code{offset}, or \code{offset()} terms and the \code{offset} argument
#' with a formula) is added on the fitted scale: under \code{"gaussian"} to
#' \eqn{g}'s start, so \eqn{o_i} includes it; under \code{"bernoulli"} it is
#' refused, as by \code{\link{tork}}. A model fitted by formula takes the
#' offset of new data in \code{predict}.
#'
#' With \code{validation.fraction} above 0 the held-out observations are drawn
#' once and kept out of both fits: the start's tree count is cut at its best
#' on them (predicting \eqn{y} from their calibrated covariates), and the
#' model's validation curve (\code{valid.loss}, over all its trees, predicting
#' \eqn{y} by \code{n.mc.valid} draws from their error model) chooses
#' \code{best.n.trees}. With \code{early.stop} as well, each part stops when
#' its held-out loss has not improved for that many trees: the start on the
#' calibrated covariates (then cut at its best), the correction on the whole
#' model's loss; \code{settings$max.trees} is then the start's count plus the
#' correction's \code{n.trees}. The start's trees are the first of those it
#' grows without early stopping; the correction is boosted from the start so
#' cut.
#'
#' @param x,y,error.model,error.prone,weights,distribution,n.trees,lambda as in
#'   \code{\link{tork.fit}}; \code{n.trees} and \code{lambda} are the
#'   correction's.
#'   Or, as for \code{\link{tork}}, a formula as \code{x} (or named
#'   \code{formula}) and the data
#'   frame as \code{y} (or named \code{data}), with \code{subset},
#'   \code{na.action}, \code{offset} and \code{weights} among the further
#'   arguments, evaluated as \code{\link[stats]{lm}} evaluates them; the
#'   error model then describes the rows of the data.
#' @param ... further settings of \code{\link{tork.fit}} shared by the start
#'   and the correction (\code{max.depth}, \code{n.try.cov},
#'   \code{n.try.point}, \code{max.tries}, \code{min.split.size},
#'   \code{min.child.size}).
#' @param n.mc,fresh.draws,n.mc.valid,validation.fraction as in
#'   \code{\link{tork.fit}}, for the correction.
#' @param keep.fitted tree counts of the correction after which the training
#'   fitted values are kept.
#' @param start.n.trees,start.lambda tree count and penalty of the start
#'   \eqn{g}; by default those of the correction.
#' @param n.mc.start draws per observation for its start value \eqn{o_i}.
#' @param early.stop \code{NULL} (the default) to grow every tree asked for,
#'   or a patience in trees for both parts (see above); needs a
#'   \code{validation.fraction} above 0.
#' @param offset optional start of the fit on its fitted scale, one value per
#'   row of \code{x} (the log scale under \code{"poisson"}, such as
#'   \code{log(exposure)}; not under \code{"bernoulli"}).
#' @return A \code{"tork"} model (see \code{\link{tork}}) with
#'   \code{approach = "calibrated.start"} and an element \code{start}: the
#'   start's tree count \code{n.trees} (its trees come first), its
#'   \code{lambda} and the training start values \code{offset} (\eqn{o_i}, with
#'   the offset when one is given). Its
#'   \code{fitted} values are \eqn{o_i} plus the correction's.
#' @seealso \code{\link{tork}}, \code{\link{tork.cv}}
#' @examples
#' set.seed(1)
#' n <- 300
#' x1 <- runif(n)
#' d <- data.frame(w1 = x1 + rnorm(n, sd = 0.1), x2 = runif(n))
#' y <- sin(2 * pi * x1) + d$x2 + rnorm(n, sd = 0.2)
#' em <- classical.error.model(d["w1"], error.cov = 0.01, n.comp = 2)
#' fit <- tork.calibrated(d, y, error.model = em, n.trees = 30,
#'                        start.n.trees = 30, n.mc = 5, n.try.point = 3)
#' fit$start$n.trees
#' head(predict(fit, data.frame(w1 = x1, x2 = d$x2)))   # at the true values
#' @export
tork.calibrated <- function(x, y, error.model = NULL, error.prone = NULL, weights = NULL,
                            distribution = "gaussian", n.trees = 2000, lambda = NULL, ...,
                            n.mc = NULL, fresh.draws = TRUE, keep.fitted = n.trees,
                            validation.fraction = 0, n.mc.valid = 50,
                            start.n.trees = n.trees, start.lambda = lambda,
                            n.mc.start = 50, early.stop = NULL, offset = NULL) {
  if (formula.call(missing(x), if (!missing(x)) x, ...))
    return(formula.dispatch(tork.calibrated, "tork.calibrated", match.call(), parent.frame(),
                            environment(), ...))
  cl <- match.call()
  if (missing(x)) fail("'x' is missing")
  if (missing(y)) fail("'y' is missing")
  distribution <- check.choice(distribution, "distribution", distributions)
  if (is.null(error.model))
    fail("'error.model' is missing: the calibrated start corrects a calibration fit ",
         "with draws from it")
  x <- covariate.table(x, "x", allow.na = TRUE)
  # calibrate() fills absent error-prone columns for new data; a fit needs them.
  check.error.model(error.model, nrow(x))
  resolve.error.prone(error.prone, error.model, colnames(x))
  cal <- calibrate(x, error.model, error.prone)
  n <- nrow(x)
  y <- check.response(y, n, distribution)
  w <- check.weights(weights, n)
  offset <- check.offset(offset, n, distribution)
  err <- cal$error.prone
  check.unobserved(x, err)
  em <- cal$error.model
  # The correction's own settings; the shared ones are checked by the
  # start's fit, before anything is drawn.
  n.trees <- check.count(n.trees, "n.trees", min = 1)
  start.n.trees <- check.count(start.n.trees, "start.n.trees", min = 1)
  if (!is.null(n.mc)) n.mc <- check.count(n.mc, "n.mc", min = 1)
  check.flag(fresh.draws, "fresh.draws")
  n.mc.valid <- check.count(n.mc.valid, "n.mc.valid", min = 1)
  n.mc.start <- check.count(n.mc.start, "n.mc.start", min = 1)
  validation.fraction <- check.fraction(validation.fraction, "validation.fraction")
  early.stop <- check.early.stop(early.stop, validation.fraction)
  check.lambda(lambda)
  check.lambda(start.lambda, "start.lambda")
  keep.fitted <- check.keep.fitted(keep.fitted, n.trees)
  if (as.double(n) * n.mc.start * ncol(x) > .Machine$integer.max)
    fail("'n.mc.start' = ", n.mc.start, " makes more rows than the native code can hold")
  n.valid <- held.out.count(validation.fraction, n)
  if (n.valid > 0L && as.double(n.valid) * n.mc.valid * ncol(x) > .Machine$integer.max)
    fail("'n.mc.valid' = ", n.mc.valid, " with ", plural(n.valid, "held-out observation"),
         " makes more values than the native code can hold")

  n.threads <- check.threads(list(...)$n.threads)

  held <- draw.held.out(n, n.valid, w)
  seed <- held$seed; valid <- held$valid; train <- held$train
  # Both parts split on the same codes of the factor covariates, ranked by
  # the response of the training rows.
  enc <- rank.levels(encode.fit(x, "x", allow.na = TRUE), y, w, train)
  x <- enc$x
  calibrated <- as.matrix(cal$x[, err, drop = FALSE])
  cal$x <- x
  cal$x[, err] <- calibrated
  # With early stopping each part stops on the held-out rows: the start on
  # their calibrated covariates, the correction on the whole model's loss.
  g.watch <- if (!is.null(early.stop))
    held.out.watch(cal$x[valid, , drop = FALSE], NULL, y[valid], w[valid], 1L, distribution,
                   n.threads, start = offset[valid])
  # The start's fit checks the shared settings: a rejection undoes the draw
  # of the held-out rows, and says that the start's lambda is start.lambda.
  g <- restoring.seed(seed, grow.fit(cal$x[train, , drop = FALSE], y[train], weights = w[train],
                                     distribution = distribution, n.trees = start.n.trees,
                                     lambda = start.lambda, ..., early.stop = early.stop,
                                     offset = offset[train], watch = g.watch),
                      prefix = "the calibration start (its 'start.n.trees' and 'start.lambda'): ")
  if (n.valid > 0L) {
    g.loss <- if (!is.null(g.watch)) g.watch$curve() else {
      pred <- heldout.predictions(g, cal$x[valid, , drop = FALSE], NULL, NULL, 1L, n.threads,
                                  offset[valid])
      apply(pred, 2L, loss, y = y[valid], w = w[valid], distribution = distribution)
    }
    g <- truncate.trees(g, which.min(g.loss))
  }
  o <- draw.mean(g, x[train, , drop = FALSE], em[train], err, n.mc.start, n.threads)
  if (!is.null(offset)) o <- o + offset[train]
  cols <- native.order(err, colnames(x))
  h.watch <- NULL
  if (!is.null(early.stop)) {
    h.watch <- held.out.watch(x[valid, cols, drop = FALSE], em[valid], y[valid], w[valid],
                              n.mc.valid, distribution, n.threads,
                              keep = g$n.trees + keep.fitted, start = offset[valid])
    h.watch$add(renumber.splits(g, cols), 0L, g$n.trees)
  }
  # Under squared error the correction is the boosting of y - o; the binary
  # loss's divisor and clamp read the fitted values themselves, and counts'
  # steps the mean, so there it starts from o (for counts on the log scale,
  # each row's mean over its draws of the start's sum, as the fit carries
  # its own trees).
  gaussian <- distribution == "gaussian"
  # Its own checks (the draws' size) are undone as well.
  h <- restoring.seed(seed, grow.fit(x[train, , drop = FALSE],
                                     if (gaussian) y[train] - o else y[train],
                                     error.model = em[train], error.prone = err,
                                     weights = w[train], distribution = distribution,
                                     n.trees = n.trees, lambda = lambda, ..., n.mc = n.mc,
                                     fresh.draws = fresh.draws, keep.fitted = keep.fitted,
                                     early.stop = early.stop, offset = if (!gaussian) o,
                                     watch = h.watch))
  model <- append.trees(g, h)
  model$call <- cl
  model$approach <- "calibrated.start"
  model$start <- list(n.trees = g$n.trees, lambda = g$settings$lambda, offset = o)
  model$fitted <- if (distribution == "gaussian") h$fitted + o else h$fitted
  colnames(model$fitted) <- as.character(g$n.trees + as.integer(colnames(h$fitted)))
  model$fitted.values <- model$fitted[, ncol(model$fitted)]
  # The correction was fitted to y - o; residuals are of y itself.
  model$y <- y[train]
  model$settings$validation.fraction <- validation.fraction
  model$settings$n.mc.valid <- n.mc.valid
  model$train.index <- train
  model$valid.index <- valid
  if (n.valid > 0L) {
    if (is.null(h.watch)) {
      h.watch <- held.out.watch(x[valid, model$order, drop = FALSE], em[valid], y[valid],
                                w[valid], n.mc.valid, distribution, n.threads,
                                keep = as.integer(colnames(model$fitted)),
                                start = offset[valid])
      h.watch$add(model, 0L, model$n.trees)
    }
    model$valid.loss <- h.watch$curve()
    model$best.n.trees <- which.min(model$valid.loss)
    model$valid.fitted <- h.watch$kept(as.integer(colnames(model$fitted)))
    model$valid.y <- y[valid]
  }
  model$encoding <- enc$encoding
  # A stopped correction: the count asked for is the start's and the
  # correction's cap.
  if (!is.null(model$settings$max.trees))
    model$settings$max.trees <- g$n.trees + model$settings$max.trees
  model
}

# Mean prediction of a model without error-prone covariates over draws of
# each observation's error-prone covariates; on the fitted scale (a binary
# model's sum unclamped, the way its trees and the correction's add up).
# The draws are those of draw.covariates (err: the error model's columns of
# x), the mean that of rowMeans.
draw.mean <- function(g, x, em, err, n.draws, n.threads = 1L) {
  cols <- native.order(err, colnames(x))
  native.draw.mean(renumber.splits(g, cols), x[, cols, drop = FALSE], em, n.draws, n.threads)
}
