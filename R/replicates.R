# Replicate measurements of the error-prone covariates: the subject means
# and the within-subject deviations the error covariance is estimated from.
# i is a subject, r a replicate.

#' Error covariance from replicate measurements
#'
#' When every subject's error-prone covariates are measured more than once,
#' each time with independent classical error \eqn{U \sim N(0,
#' \Sigma_e)}{U ~ N(0, Sigma_e)}, the spread of a subject's measurements
#' around their mean shows the error alone. The estimate is the pooled
#' within-subject covariance \eqn{\sum_i \sum_r (w_{ir} - \bar w_i)(w_{ir} -
#' \bar w_i)^T / \sum_i (m_i - 1)}{sum_i sum_r (w_ir - wbar_i)(w_ir -
#' wbar_i)' / sum_i (m_i - 1)}, unbiased whatever the true values, with
#' \eqn{m_i} the number of measurements of subject \eqn{i}; subjects measured
#' once count as subjects but add nothing to it.
#'
#' @param w the replicate measurements, in one of three forms: a list of two
#'   or more matrices or data frames with the same columns, one per replicate
#'   and one row per subject (a row that is \code{NA} throughout marks a
#'   replicate the subject lacks); an array of dimension \eqn{n \times q
#'   \times R}{n x q x R} in the same sense; or, with \code{id}, a matrix or
#'   data frame with one row per measurement.
#' @param id with \code{w} in the long form, the subject of each row; the
#'   subjects are taken in the order in which they first appear.
#' @return The \eqn{q \times q}{q x q} estimate of \eqn{\Sigma_e}{Sigma_e},
#'   with the covariate names and an attribute \code{df}, its degrees of
#'   freedom \eqn{\sum_i (m_i - 1)}{sum_i (m_i - 1)}.
#' @seealso \code{\link{classical.error.model}}, which uses it when given
#'   replicates and no error covariance
#' @examples
#' set.seed(1)
#' x <- cbind(a = rnorm(200), b = rnorm(200))
#' reps <- lapply(1:2, function(r) x + matrix(rnorm(400, sd = 0.3), 200))
#' replicate.error.cov(reps)       # close to 0.09 on the diagonal
#' @export
replicate.error.cov <- function(w, id = NULL) {
  if (missing(w)) fail("'w' is missing")
  reps <- replicate.means(w, id)
  if (!reps$replicated || reps$df < 1)
    fail("'w' must hold at least one subject measured twice to estimate the error covariance")
  S <- within.cov(reps$dev, reps$df, "the replicates")
  dimnames(S) <- list(colnames(reps$w), colnames(reps$w))
  attr(S, "df") <- reps$df
  S
}

# The observed values per subject: their means over the replicates, the
# counts m_i and the deviations from the means. Single measurements (a
# plain matrix without `id`) have m_i = 1 and no deviations.
replicate.means <- function(w, id = NULL) {
  if (!is.null(id)) {
    if (!is.data.frame(w) && !is.matrix(w))
      fail("'w' must be one matrix or data frame of measurements when 'id' is given (got ",
           show.value(w), ")")
    long <- as.covariate.matrix(w, "w")
    if (!is.atomic(id) || !is.null(dim(id)))
      fail("'id' must be a vector of subject ids (got ", show.value(id), ")")
    if (length(id) != nrow(long))
      fail("'id' must give the subject of every row of 'w' (", nrow(long),
           " expected, got ", length(id), ")")
    if (anyNA(id)) fail("'id' must not contain NA")
    subjects <- unique(id)
    s <- match(id, subjects)
  } else if (is.list(w) && !is.data.frame(w) || is.array(w) && length(dim(w)) == 3L) {
    if (is.array(w) && !is.list(w)) {
      if (!is.numeric(w) && !is.logical(w))
        fail("'w' must be numeric (got ", show.value(w), ")")
      nm <- dimnames(w)[[2L]]
      w <- lapply(seq_len(dim(w)[3L]), function(r) {
        x <- w[, , r, drop = TRUE]
        x <- matrix(x, dim(w)[1L], dim(w)[2L])
        colnames(x) <- nm
        x
      })
      what <- function(r) paste0("'w[, , ", r, "]'")
    } else {
      what <- function(r) paste0("'w[[", r, "]]'")
    }
    if (length(w) < 1L) fail("'w' must hold at least one replicate (got an empty list)")
    mats <- vector("list", length(w))
    for (r in seq_along(w)) {
      x <- w[[r]]
      if (!is.data.frame(x) && !(is.matrix(x) && (is.numeric(x) || is.logical(x))))
        fail(what(r), " must be a numeric matrix or a data frame of numeric columns (got ",
             show.value(x), ")")
      mats[[r]] <- as.covariate.matrix(x, sub("^'(.*)'$", "\\1", what(r)), allow.na = TRUE)
      if (r > 1L && (nrow(mats[[r]]) != nrow(mats[[1L]]) ||
                     !identical(colnames(mats[[r]]), colnames(mats[[1L]]))))
        fail(what(r), " must have the rows and columns of the first replicate (",
             nrow(mats[[1L]]), " rows: ", paste(colnames(mats[[1L]]), collapse = ", "), ")")
    }
    n <- nrow(mats[[1L]])
    long <- do.call(rbind, mats)
    s <- rep(seq_len(n), length(mats))
    na <- rowSums(is.na(long))
    part <- which(na > 0 & na < ncol(long))
    if (length(part)) {
      r <- (part[1L] - 1L) %/% n + 1L
      fail(what(r), " row ", (part[1L] - 1L) %% n + 1L, " is partly missing: a replicate ",
           "is either measured in full or missing (NA throughout)")
    }
    if (any(is.infinite(long))) fail("'w' must hold finite values")
    keep <- na == 0
    long <- long[keep, , drop = FALSE]
    s <- s[keep]
    subjects <- NULL
    if (n == 0L) fail("'w' must have at least one row")
  } else {
    # NA: a value not observed at all, whose posterior is the prior given
    # the row's other columns
    x <- as.covariate.matrix(w, "w", allow.na = TRUE)
    if (any(is.infinite(x))) fail("'w' must hold finite values (NA for a missing one)")
    few <- which(colSums(!is.na(x)) < 2L)
    if (length(few))
      fail("'w' column '", colnames(x)[few[1L]], "' has fewer than 2 observed values")
    return(list(w = x, m = rep(1L, nrow(x)), dev = NULL, subject = NULL, df = 0,
                subjects = NULL, replicated = FALSE))
  }
  nsub <- if (is.null(subjects)) nrow(mats[[1L]]) else length(subjects)
  m <- tabulate(s, nsub)
  if (any(m == 0L)) fail("'w' has no measurement of subject ", which(m == 0L)[1L])
  means <- rowsum(long, s, reorder = TRUE) / m
  if (!all(is.finite(means)))
    fail("'w' has values too large to model: the mean of subject ",
         which(rowSums(!is.finite(means)) > 0)[1L], "'s measurements overflows")
  rownames(means) <- NULL
  list(w = means, m = m, dev = long - means[s, , drop = FALSE], subject = s,
       df = sum(m) - nsub, subjects = subjects, replicated = TRUE)
}

# The pooled covariance of deviations with `df` degrees of freedom; it must
# be positive definite to serve as an error covariance.
within.cov <- function(dev, df, from, who = "'w' has") {
  S <- crossprod(dev) / df
  S <- (S + t(S)) / 2
  if (!all(is.finite(S)))
    fail(who, " values too large to model: the squares of their deviations in ", from,
         " overflow")
  if (df < ncol(dev) || is.null(tryCatch(chol(S), error = function(e) NULL)))
    fail("the error covariance estimated from ", from, " is not positive definite (",
         df, " degree(s) of freedom for ", ncol(dev), " covariate(s)): give 'error.cov'")
  unname(S)
}
