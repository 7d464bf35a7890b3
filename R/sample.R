# Stand-alone draws of the error-prone covariates, completed with the other
# covariates into full rows.

#' Draw covariates from an error model
#'
#' Draws \code{n.draws} values of the error-prone covariates of every
#' observation from its error model, with the same draw rule that fitting
#' uses, and completes each draw with the observation's other covariates.
#'
#' @param error.model an error model (see \code{\link{error.model}}).
#' @param x optional matrix or data frame of covariates, one row per
#'   observation of the error model. Columns named like the error model's
#'   covariates are replaced by the draws (their values are ignored); the
#'   other columns are copied into every draw of their observation. Without
#'   \code{x} only the error-prone covariates are returned.
#' @param n.draws draws per observation.
#' @return A data frame with \code{n * n.draws} rows: \code{obs} (the
#'   observation, 1-based), \code{draw} (1 to \code{n.draws}), then the
#'   covariates (the columns of \code{x} in their order, with the error-prone
#'   ones not in \code{x} first).
#' @examples
#' em <- error.model(mean = cbind(a = c(0, 10)), cov = 0.01)
#' set.seed(5)
#' draw.covariates(em, x = data.frame(a = NA, b = c(1, 2)), n.draws = 3)
#' @export
draw.covariates <- function(error.model, x = NULL, n.draws = 10) {
  if (missing(error.model)) fail("'error.model' is missing")
  em <- error.model
  if (!inherits(em, "tork.error.model"))
    fail("'error.model' must be built with error.model() or classical.error.model() (got ",
         show.value(em), ")")
  n.draws <- check.count(n.draws, "n.draws", min = 1)
  err <- if (is.null(em$names)) paste0("e", seq_len(em$q)) else em$names
  if (is.null(x)) {
    other <- matrix(0, em$n, 0L)
    out.names <- err
  } else {
    if (!is.data.frame(x) && !is.matrix(x))
      fail("'x' must be a data frame or a matrix (got ", show.value(x), ")")
    if (nrow(x) != em$n)
      fail("'x' has ", nrow(x), " row(s) but the error model describes ", em$n,
           " observation(s)")
    if (is.null(em$names) && !is.null(colnames(x)) && any(colnames(x) %in% err))
      fail("the error model's covariates are unnamed: name them (the columns of its ",
           "means) to say which columns of 'x' they replace")
    keep <- if (is.null(colnames(x))) rep(TRUE, ncol(x)) else !(colnames(x) %in% err)
    other <- as.covariate.matrix(x[, keep, drop = FALSE], "x", allow.na = TRUE)
    out.names <- if (is.null(colnames(x))) c(err, colnames(other))
                 else c(setdiff(err, colnames(x)), colnames(x))
  }
  n <- em$n; q <- em$q; p <- q + ncol(other)
  if (as.double(n) * n.draws * p > .Machine$integer.max)
    fail("'n.draws' = ", n.draws, " makes more rows than the native code can hold")
  flat <- flat.error.model(em)
  rows <- cbind(matrix(0, n, q), other)
  res <- .C("sampleData", as.double(t(rows)), n, n.draws, as.integer(p), q, em$K,
            flat$prob, flat$mean, flat$factor, out = double(n * n.draws * p),
            NAOK = TRUE, PACKAGE = "tork")
  drawn <- matrix(res$out, n * n.draws, p, byrow = TRUE)
  colnames(drawn) <- c(err, colnames(other))
  out <- data.frame(obs = rep(seq_len(n), each = n.draws),
                    draw = rep(seq_len(n.draws), times = n))
  cbind(out, as.data.frame(drawn[, out.names, drop = FALSE]))
}
