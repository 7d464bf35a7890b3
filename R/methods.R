# The usual model methods: fitted values, residuals, the number of
# observations, the formula, and partial dependence as a plain data frame.

#' Fitted values, residuals and other methods of a tork model
#'
#' \code{fitted} returns one fitted value per observation of the data, on the
#' response scale (under \code{"bernoulli"} the clamped probabilities, under
#' \code{"poisson"} the means, the exp of the log-scale fit): for a
#' training observation the fit after all trees (with error-prone covariates
#' the mean over the observation's draws during the fit), for an observation
#' held out by \code{validation.fraction} its prediction (with error-prone
#' covariates the mean over its \code{n.mc.valid} draws), in the order of the
#' data; rows that \code{na.action = na.exclude} dropped are \code{NA}
#' (\code{\link[stats]{naresid}}), rows that \code{na.omit} dropped are
#' left out. \code{residuals} returns the response minus those values, in
#' the same rows, so that it lines up with the data. \code{nobs} is the
#' number of training observations (held-out ones excluded), \code{formula}
#' the model formula of a fit by \code{\link{tork}}; \code{coef} says that a
#' sum of trees has no coefficients; \code{\link[stats]{update}} refits with
#' changed arguments as for any model with a call. \code{predict} without
#' \code{newdata} returns the fitted values kept during the fit, in the same
#' rows (see \code{keep.fitted} in \code{\link{tork.fit}} and
#' \code{\link{predict.tork}}).
#'
#' @param object a \code{"tork"} model.
#' @param x a \code{"tork"} model (\code{formula}) or a \code{"tork.pd"}
#'   result (\code{as.data.frame}).
#' @param row.names,optional as in \code{\link[base]{as.data.frame}}.
#' @param ... ignored.
#' @return \code{fitted} and \code{residuals} a numeric vector,
#'   \code{nobs} a count, \code{formula} a formula, \code{as.data.frame} a
#'   plain data frame of the grid and \code{yhat}.
#' @examples
#' set.seed(6)
#' d <- data.frame(a = runif(100), b = runif(100))
#' d$y <- 2 * d$a + rnorm(100, sd = 0.1)
#' fit <- tork(y ~ a + b, data = d, n.trees = 30, n.try.point = 3)
#' head(fitted(fit))
#' summary(residuals(fit))
#' nobs(fit)
#' formula(fit)
#' fit10 <- update(fit, n.trees = 10)
#' as.data.frame(partial.dependence(fit, "a", grid.size = 3))
#' @name fitted.tork
#' @importFrom stats fitted residuals nobs formula predict coef
#' @export
fitted.tork <- function(object, ...) {
  check.model(object)
  if (is.null(object$fitted.values))
    fail("'object' holds no fitted values (they were removed from the model)")
  out <- all.rows(object, cbind(object$fitted.values), fitted.held.out(object))[, 1L]
  if (object$distribution == "poisson") exp(out) else out
}

#' @rdname fitted.tork
#' @export
residuals.tork <- function(object, ...) {
  check.model(object)
  if (is.null(object$fitted.values))
    fail("'object' holds no fitted values (they were removed from the model)")
  if (is.null(object$y))
    fail("'object' holds no training response (it was fitted by a version of tork ",
         "that did not keep it): refit it to get residuals")
  # Counts keep the log scale; their residuals are of the means.
  mean <- function(v) if (object$distribution == "poisson") exp(v) else v
  valid <- fitted.held.out(object)
  if (!is.null(valid))
    valid <- if (is.null(object$valid.y)) valid * NA else cbind(object$valid.y - mean(valid))
  all.rows(object, cbind(object$y - mean(object$fitted.values)), valid)[, 1L]
}

# The held-out rows' predictions after all trees, or NULL without held-out
# rows.
fitted.held.out <- function(object) {
  if (!length(object$valid.index)) return(NULL)
  v <- object$valid.fitted
  if (is.null(v)) return(matrix(NA_real_, length(object$valid.index), 1L))
  if (!is.double(v) || !is.matrix(v) || nrow(v) != length(object$valid.index) ||
      (!is.null(object$fitted) && ncol(v) != ncol(object$fitted)))
    fail("'object' is damaged (was the model edited by hand?): 'valid.fitted' must hold ",
         "the held-out predictions at the kept tree counts")
  v[, ncol(v), drop = FALSE]
}

#' @rdname fitted.tork
#' @export
coef.tork <- function(object, ...)
  fail("a tork model has no coefficients: it is a sum of trees; see ",
       "relative.importance() and partial.dependence() for what it does with each covariate")

#' @rdname fitted.tork
#' @export
nobs.tork <- function(object, ...) {
  check.model(object)
  object$n.obs
}

#' @rdname fitted.tork
#' @export
formula.tork <- function(x, ...) {
  if (!is.null(x$formula)) return(x$formula)
  if (!is.null(x$terms))
    fail("'x' holds no formula with its response (it was fitted by a version of tork ",
         "that did not keep it)")
  fail("'x' was fitted by tork.fit() from a covariate matrix: it has no formula")
}

#' @rdname fitted.tork
#' @export
as.data.frame.tork.pd <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- as.data.frame(unclass(x)[names(x)], row.names = row.names, optional = optional)
  attr(out, "vars") <- NULL
  attr(out, "n.trees") <- NULL
  out
}
