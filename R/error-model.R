# The error model of the error-prone covariates: its constructor, checks,
# subsetting and the flat layout the native entries read.
# i is an observation, k a component, l and m covariates of the model.

#' Error model of the error-prone covariates
#'
#' Describes, for every observation, the distribution of its true error-prone
#' covariates as a mixture of multivariate normal components: observation
#' \eqn{i} has component probabilities \eqn{p_{ik}} and component means
#' \eqn{\mu_{ik}}, and component \eqn{k} has covariance \eqn{F_k F_k^T},
#' shared by all observations. A draw of observation \eqn{i} picks component
#' \eqn{k} with probability \eqn{p_{ik}} and returns
#' \eqn{\mu_{ik} + F_k z} with \eqn{z} standard normal. Fitting
#' (\code{\link{tork}}) integrates over these draws; for classical additive
#' error, \code{\link{classical.error.model}} builds the model from the
#' observed values.
#'
#' @param prob component probabilities: an \eqn{n \times K}{n x K} matrix
#'   whose rows are non-negative and sum to 1 (within \code{1e-6}); a vector
#'   of \eqn{K} probabilities shared by all observations; or \code{NULL} for a
#'   single component.
#' @param mean component means: an \eqn{n \times q}{n x q} matrix (one
#'   component) or an \eqn{n \times q \times K}{n x q x K} array,
#'   \code{mean[i, l, k]} being the mean of covariate \eqn{l} under component
#'   \eqn{k} for observation \eqn{i}. Its column names (the second dimension's
#'   names) name the error-prone covariates.
#' @param factor factors of the component covariances: a \eqn{q \times q}{q x q}
#'   matrix shared by all components or a \eqn{q \times q \times K}{q x q x K}
#'   array. Any matrix \eqn{F} with \eqn{F F^T} equal to the covariance will
#'   do. Give either \code{factor} or \code{cov}.
#' @param cov component covariances in the same shapes as \code{factor}; each
#'   must be symmetric and positive definite, and its lower Cholesky factor is
#'   used.
#' @return An object of class \code{"tork.error.model"}: a list with
#'   \code{prob} (\eqn{n \times K}{n x K}), \code{mean}
#'   (\eqn{n \times q \times K}{n x q x K}), \code{factor}
#'   (\eqn{q \times q \times K}{q x q x K}), the sizes \code{n}, \code{q},
#'   \code{K} and the covariate \code{names} (or \code{NULL}). It can be
#'   subset by observation with \code{[}.
#' @seealso \code{\link{classical.error.model}}, \code{\link{draw.covariates}}
#' @examples
#' # Two observations, two error-prone covariates, two components.
#' mu <- array(c(0, 1,  2, 3,      # component 1: x1, x2 of observations 1, 2
#'               5, 6,  7, 8),     # component 2
#'             dim = c(2, 2, 2), dimnames = list(NULL, c("x1", "x2"), NULL))
#' em <- error.model(prob = rbind(c(0.3, 0.7), c(1, 0)), mean = mu,
#'                   cov = array(c(diag(2), 0.5 * diag(2)), c(2, 2, 2)))
#' em
#' em[2]
#' @export
error.model <- function(prob = NULL, mean, factor = NULL, cov = NULL) {
  if (missing(mean)) fail("'mean' is missing")
  if (!is.numeric(mean) || !(is.matrix(mean) || (is.array(mean) && length(dim(mean)) == 3L)))
    fail("'mean' must be an n x q matrix or an n x q x K array (got ", show.value(mean), ")")
  d <- dim(mean)
  if (length(d) == 2L) {
    dn <- dimnames(mean)
    mean <- array(mean, c(d, 1L), dimnames = list(dn[[1L]], dn[[2L]], NULL))
  }
  n <- dim(mean)[1L]; q <- dim(mean)[2L]; K <- dim(mean)[3L]
  if (n < 1L || q < 1L || K < 1L)
    fail("'mean' must have at least one observation, covariate and component (got ",
         "dimension ", paste(dim(mean), collapse = " x "), ")")
  if (!all.finite(mean))
    fail("'mean' must hold finite values, with no NA")
  names <- dimnames(mean)[[2L]]
  if (!is.null(names) && (anyNA(names) || any(names == "") || anyDuplicated(names)))
    fail("'mean' must have distinct, non-empty covariate names (its second dimension)")

  if (is.null(prob)) {
    if (K != 1L)
      fail("'prob' is missing: it is needed with ", K, " components")
    prob <- matrix(1, n, 1L)
  } else if (is.numeric(prob) && is.null(dim(prob))) {
    if (length(prob) != K)
      fail("'prob' as a vector must hold one probability per component (", K,
           " expected, got ", length(prob), ")")
    prob <- matrix(prob, n, K, byrow = TRUE)
  }
  if (!is.numeric(prob) || !is.matrix(prob))
    fail("'prob' must be an n x K matrix (got ", show.value(prob), ")")
  if (nrow(prob) != n || ncol(prob) != K)
    fail("'prob' must be ", n, " x ", K, " to match 'mean' (got ",
         nrow(prob), " x ", ncol(prob), ")")
  if (!all.finite(prob))
    fail("'prob' must hold finite values, with no NA")
  if (min(prob) < 0)
    fail("'prob' must not be negative (row ", which(rowSums(prob < 0) > 0)[1L], ")")
  sums <- rowSums(prob)
  bad <- which(abs(sums - 1) > 1e-6)
  if (length(bad))
    fail("'prob' rows must sum to 1: row ", bad[1L], " sums to ", format(sums[bad[1L]]))

  if (is.null(factor) == is.null(cov))
    fail("give exactly one of 'factor' and 'cov'")
  arg <- if (is.null(cov)) "factor" else "cov"
  m <- if (is.null(cov)) factor else cov
  if (is.numeric(m) && is.null(dim(m)) && q == 1L) m <- matrix(m, 1L, 1L)
  if (!is.numeric(m) || !(is.matrix(m) || (is.array(m) && length(dim(m)) == 3L)))
    fail("'", arg, "' must be a q x q matrix or a q x q x K array (got ", show.value(m), ")")
  if (is.matrix(m)) m <- array(m, c(dim(m), K))
  if (!identical(dim(m), c(q, q, K)))
    fail("'", arg, "' must be ", q, " x ", q, " x ", K, " to match 'mean' (got ",
         paste(dim(m), collapse = " x "), ")")
  if (!all.finite(m))
    fail("'", arg, "' must hold finite values, with no NA")
  if (!is.null(cov)) {
    for (k in seq_len(K)) m[, , k] <- cov.factor(m[, , k], paste0("'cov' of component ", k))
  }
  check.draw.range(mean, m, arg)
  dimnames(m) <- NULL
  dimnames(mean) <- list(NULL, names, NULL)
  dimnames(prob) <- NULL
  new.error.model(prob, mean, m, names)
}

# A draw is mean + F z with |z| below 10 whatever the normal kind: each
# covariate's |mean| plus 40 times its factor row's absolute sum must stay in
# the double range, or draws overflow.
check.draw.range <- function(mean, factor, arg) {
  q <- dim(factor)[1L]
  for (k in seq_len(dim(factor)[3L])) {
    reach <- 40 * rowSums(abs(matrix(factor[, , k], q)))
    top <- apply(abs(mean[, , k, drop = FALSE]), 2L, max)
    if (any(top + reach > .Machine$double.xmax))
      fail("'", arg, "' is too large: draws of component ", k, " around 'mean' would leave ",
           "the double range")
  }
}

new.error.model <- function(prob, mean, factor, names, ...) {
  structure(list(prob = prob, mean = mean, factor = factor,
                 n = dim(mean)[1L], q = dim(mean)[2L], K = dim(mean)[3L],
                 names = names, ..., tork.version = tork.version()),
            class = "tork.error.model")
}

# Lower Cholesky factor of a covariance, which must be symmetric and
# positive definite.
cov.factor <- function(S, what) {
  S <- as.matrix(S)
  if (max(abs(S - t(S))) > 1e-8 * max(1, max(abs(S))))
    fail(what, " must be symmetric")
  R <- tryCatch(chol(S), error = function(e) NULL)
  if (is.null(R)) fail(what, " must be positive definite")
  t(R)
}

#' @rdname error.model
#' @param x an error model.
#' @param i observations to keep (positions, negative positions to drop, or
#'   a logical vector).
#' @export
`[.tork.error.model` <- function(x, i, ...) {
  if (nargs() != 2L || ...length())
    fail("an error model is subset by observation only, as em[i] (got ", nargs() - 1L,
         " subscripts)")
  validate.error.model(x, "the error model")
  if (missing(i)) return(x)
  if (!(is.numeric(i) || is.logical(i)) || is.object(i) ||
      (is.logical(i) && length(i) != x$n))
    fail("the observations selected from the error model must be positions between 1 and ",
         x$n, " or a logical vector of length ", x$n, " (got ", show.value(i), ")")
  idx <- seq_len(x$n)[i]
  if (anyNA(idx) || length(idx) == 0L)
    fail("the observations selected from the error model must be between 1 and ", x$n)
  new.error.model(x$prob[idx, , drop = FALSE], x$mean[idx, , , drop = FALSE],
                  x$factor, x$names)
}

#' @rdname error.model
#' @param ... ignored.
#' @export
print.tork.error.model <- function(x, ...) {
  validate.error.model(x, "'x'")
  cat("Error model of ", plural(x$q, "error-prone covariate"),
      if (!is.null(x$names)) paste0(" (", paste(x$names, collapse = ", "), ")"),
      " for ", plural(x$n, "observation"), ", ", plural(x$K, "component"), "\n", sep = "")
  if (!is.null(x$mixture)) {
    cat("Deconvolved mixture of the true covariates, ", plural(length(x$mixture$pro), "component"),
        " (log-likelihood ",
        format(x$mixture$loglik, digits = 6), ", ", x$mixture$iterations, " EM iterations",
        if (!x$mixture$converged) ", not converged", ")\n", sep = "")
    if (length(x$mixture$pro) != x$K)
      cat("(the error model's ", x$K, " components: a set of these per error class, then one ",
          "for the rows of known true values if any)\n", sep = "")
    print(round(rbind(weight = x$mixture$pro, x$mixture$mean), 4))
  }
  invisible(x)
}

# The model's covariates reordered to `names`: means along their covariate
# dimension, factors by row (F F^T then permutes both ways).
reorder.error.model <- function(em, names) {
  if (is.null(em$names) || identical(em$names, names)) return(em)
  perm <- match(names, em$names)
  new.error.model(em$prob, em$mean[, perm, , drop = FALSE],
                  em$factor[perm, , , drop = FALSE], names)
}

# The flat layout of the native entries: probabilities at i*K + k, means at
# (i*K + k)*q + l, factors row by row at k*q*q + l*q + m.
flat.error.model <- function(em) {
  # t() and aperm() make new arrays: dropping their dimensions in place
  # spares as.double() a copy of each.
  prob <- t(em$prob)
  mean <- aperm(em$mean, c(2L, 3L, 1L))
  attributes(prob) <- NULL
  attributes(mean) <- NULL
  list(prob = as.double(prob), mean = as.double(mean),
       factor = as.double(aperm(em$factor, c(2L, 1L, 3L))))
}

# Error model checked against the data it describes.
check.error.model <- function(em, n, what = "'error.model'", data = "'x'") {
  validate.error.model(em, what)
  if (em$n != n)
    fail(what, " describes ", plural(em$n, "observation"), " but ", data, " has ",
         plural(n, "row"))
  em
}
