# The usual model methods: fitted values, residuals, the number of
# observations, the formula, and partial dependence as a plain data frame.

#' Fitted values, residuals and other methods of a tork model
#'
#' \code{fitted} returns the training fitted values after all trees, on the
#' fitted scale (under \code{"bernoulli"} the clamped probabilities; under
#' \code{"poisson"} the means, the exp of the log-scale fit), one per
#' training observation in the order of \code{object$train.index} (held-out
#' observations have none); with error-prone covariates each is the mean over
#' the observation's draws during the fit. \code{residuals} returns the
#' training response minus those values. \code{nobs} is the number of
#' training observations, \code{formula} the model formula of a fit by
#' \code{\link{tork}}; \code{\link[stats]{update}} refits with changed
#' arguments as for any model with a call. \code{predict} without
#' \code{newdata} returns the fitted values kept during the fit (see
#' \code{keep.fitted} in \code{\link{tork.fit}} and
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
#' @importFrom stats fitted residuals nobs formula predict
#' @export
fitted.tork <- function(object, ...) {
  check.model(object)
  if (is.null(object$fitted.values))
    fail("'object' holds no fitted values (they were removed from the model)")
  if (object$distribution == "poisson") return(exp(object$fitted.values))
  object$fitted.values
}

#' @rdname fitted.tork
#' @export
residuals.tork <- function(object, ...) {
  f <- fitted.tork(object)
  if (is.null(object$y))
    fail("'object' holds no training response (it was fitted by a version of tork ",
         "that did not keep it): refit it to get residuals")
  object$y - f
}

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
