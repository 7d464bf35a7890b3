#' tork: boosted regression trees for covariates measured with error
#'
#' Fits boosted ensembles of regression trees when some covariates are
#' measured with error. Each observation carries a Gaussian-mixture model of
#' its true error-prone covariates, and the fit integrates over it by Monte
#' Carlo draws from R's random number generator, so \code{\link{set.seed}}
#' reproduces every result. \code{vignette("tork")} works through an example
#' on real data.
#'
#' @section Workflow:
#' \enumerate{
#'   \item \strong{Error model.} \code{\link{classical.error.model}} builds
#'     each observation's distribution of its true error-prone covariates
#'     under classical additive error, from a known error covariance,
#'     replicate measurements (\code{\link{replicate.error.cov}}) or a
#'     validation subsample whose true values are known;
#'     \code{\link{error.model}} takes one given by hand.
#'   \item \strong{Fit.} \code{\link{tork}} (formula) or \code{\link{tork.fit}}
#'     (matrix) with the error model; \code{approach = "calibration"} fits
#'     regression calibration instead, and \code{\link{tork.calibrated}} a
#'     calibration fit corrected by the error model.
#'   \item \strong{Choose the tree count.} A \code{validation.fraction} keeps
#'     the held-out loss after every tree (\code{\link[=plot.tork]{plot}}
#'     shows it); \code{\link{tork.cv}} cross-validates the tree count and
#'     settings, scoring a validation subsample at its true covariates when
#'     \code{truth} is given; \code{\link{tork.simex}} chooses it by added
#'     error.
#'   \item \strong{Explore.} \code{\link[=summary.tork]{summary}},
#'     \code{\link{relative.importance}}, \code{\link{partial.dependence}}
#'     and its \code{\link[=plot.tork.pd]{plot}}; \code{\link{fitted.tork}},
#'     \code{residuals} and the other usual methods.
#'   \item \strong{Predict.} \code{\link{predict.tork}}, for new observations
#'     measured with error by Monte Carlo over their own error model (from
#'     \code{classical.error.model(..., mixture = )}, the mixture already
#'     fitted); \code{\link{calibration.covariates}} for a calibration fit;
#'     \code{\link{draw.covariates}} draws from an error model.
#'   \item \strong{Intervals.} \code{\link{tork.boot}} refits on resamples
#'     (the error model rebuilt on each) and gives pointwise intervals of
#'     predictions, partial dependence and importance.
#' }
#'
#' @section Threads, backends and progress:
#' Every function that fits, predicts, draws or computes partial dependence
#' takes \code{n.threads} (by default the option \code{tork.threads}, or
#' else the cores available; the section on threads of \code{\link{tork}}
#' says how many a call uses and why); the results are the same for any
#' number of threads.
#' \code{\link{tork.cv}}, \code{\link{tork.simex}} and \code{\link{tork.boot}} run their tasks through
#' the future backend chosen with \code{future::plan} when future.apply is
#' installed, with the same result on every backend. Monte Carlo prediction,
#' partial dependence and the cross-validation and added-error tasks report
#' progress through the progressr package when the user asks for it with a
#' handler (\code{progressr::with_progress} or
#' \code{progressr::handlers(global = TRUE)}); nothing is shown otherwise and
#' the results do not change. A fit reports progress too, one step per block
#' of trees, with the same trees and draws as without.
#'
#' @examples
#' set.seed(1)
#' n <- 300
#' x1 <- runif(n)
#' d <- data.frame(w1 = x1 + rnorm(n, sd = 0.1), x2 = runif(n))
#' d$y <- sin(2 * pi * x1) + d$x2 + rnorm(n, sd = 0.2)
#' # 1. error model of w1, observed with error of variance 0.01
#' em <- classical.error.model(d["w1"], error.cov = 0.01, n.comp = 2)
#' # 2. fit, 3. with a held-out fifth choosing the tree count
#' fit <- tork(y ~ w1 + x2, data = d, error.model = em, n.trees = 150, n.mc = 5,
#'             lambda = n, validation.fraction = 0.2)
#' plot(fit)
#' # 4. explore
#' plot(partial.dependence(fit, "w1", grid.size = 20))
#' # 5. predict new rows known through their observed values
#' new <- data.frame(w1 = c(0.2, 0.8), x2 = 0.5)
#' em.new <- classical.error.model(new["w1"], mixture = em)
#' predict(fit, new, error.model = em.new, n.mc = 50)
#' @docType package
#' @name tork-package
#' @aliases tork-package
#' @useDynLib tork, .registration = TRUE
#' @importFrom stats predict
#' @keywords internal
NULL
