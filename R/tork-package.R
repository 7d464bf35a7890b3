#' tork: boosted regression trees for covariates measured with error
#'
#' Fits boosted ensembles of regression trees when some covariates are
#' measured with error. Each observation carries a Gaussian-mixture model of
#' its true error-prone covariates (\code{\link{error.model}}, or
#' \code{\link{classical.error.model}} for classical additive error), and the
#' fit (\code{\link{tork}}) integrates over it by Monte Carlo draws from R's
#' random number generator, so \code{\link{set.seed}} reproduces every
#' result. Fitted models are used with \code{\link{predict.tork}},
#' \code{\link{partial.dependence}} and \code{\link{relative.importance}};
#' \code{\link{draw.covariates}} draws from an error model.
#'
#' @docType package
#' @name tork-package
#' @aliases tork-package
#' @useDynLib tork, .registration = TRUE
#' @keywords internal
NULL
