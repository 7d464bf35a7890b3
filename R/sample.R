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
#' @param n.threads number of threads the draws may use (the draws are the
#'   same for any number); by default the option \code{tork.threads}, or
#'   else the cores available (see the section on threads of \code{\link{tork}}).
#' @return A data frame with \code{n * n.draws} rows: \code{obs} (the
#'   observation, 1-based), \code{draw} (1 to \code{n.draws}), then the
#'   covariates (the columns of \code{x} in their order, with the error-prone
#'   ones not in \code{x} first).
#' @examples
#' em <- error.model(mean = cbind(a = c(0, 10)), cov = 0.01)
#' set.seed(5)
#' draw.covariates(em, x = data.frame(a = NA, b = c(1, 2)), n.draws = 3)
#' @export
draw.covariates <- function(error.model, x = NULL, n.draws = 10,
                            n.threads = getOption("tork.threads")) {
  if (missing(error.model)) fail("'error.model' is missing")
  em <- validate.error.model(error.model)
  n.draws <- check.count(n.draws, "n.draws", min = 1)
  n.threads <- check.threads(n.threads)
  err <- if (is.null(em$names)) paste0("e", seq_len(em$q)) else em$names
  if (is.null(x)) {
    other <- matrix(0, em$n, 0L)
    out.names <- err
  } else {
    if (!is.data.frame(x) && !is.matrix(x))
      fail("'x' must be a data frame or a matrix (got ", show.value(x), ")")
    if (nrow(x) != em$n)
      fail("'x' has ", plural(nrow(x), "row"), " but 'error.model' describes ",
           plural(em$n, "observation"))
    named <- !is.null(colnames(x))
    if (named && (anyNA(colnames(x)) || !all(nzchar(colnames(x))) ||
                  anyDuplicated(colnames(x))))
      fail("'x' must have distinct, non-empty column names")
    if (is.null(em$names) && named && any(colnames(x) %in% err))
      fail("the error model's covariates are unnamed: name them (the columns of its ",
           "means) to say which columns of 'x' they replace")
    keep <- if (named) !(colnames(x) %in% err) else rep(TRUE, ncol(x))
    # Factor and character columns are copied as they are.
    copied <- list()
    lev <- if (is.data.frame(x)) vapply(x[keep], is.level.column, NA)
    rest <- x[, keep, drop = FALSE]
    if (is.data.frame(rest)) {
      copied <- rest[lev]
      rest <- rest[!lev]
    }
    other <- as.covariate.matrix(rest, "x", allow.na = TRUE)
    # Unnamed columns are all copied; their made-up names must not hide a
    # drawn covariate.
    if (!named && any(colnames(other) %in% err))
      fail("'x' has no column names: name its columns so that the error model's ",
           "covariates (", paste(err, collapse = ", "), ") can be told from the others")
    out.names <- if (named) c(setdiff(err, colnames(x)), colnames(x))
                 else c(err, colnames(other))
  }
  n <- em$n; q <- em$q; p <- q + ncol(other)
  if (as.double(n) * n.draws * p > .Machine$integer.max)
    fail("'n.draws' = ", n.draws, " makes more values (", format(as.double(n) * n.draws * p),
         ") than the native code can hold")
  rows <- cbind(matrix(0, n, q), other)
  drawn <- matrix(native.draws(rows, em, n.draws, n.threads), n * n.draws, p, byrow = TRUE)
  colnames(drawn) <- c(err, colnames(other))
  out <- data.frame(obs = rep(seq_len(n), each = n.draws),
                    draw = rep(seq_len(n.draws), times = n))
  drawn <- as.data.frame(drawn)
  if (!is.null(x)) for (v in names(copied)) drawn[[v]] <- copied[[v]][out$obs]
  cbind(out, drawn[out.names])
}
