# Error model for classical additive error: the mixture of the true
# covariates fitted by EM on the observed values (deconvolution), then each
# observation's posterior mixture given its observed values.
# i is an observation, k a component.

#' Error model for classical additive measurement error
#'
#' Under classical additive error the observed error-prone covariates are
#' \eqn{W = X + U}, with the true covariates \eqn{X} independent of the error
#' \eqn{U \sim N(0, \Sigma_e)}{U ~ N(0, Sigma_e)} and \eqn{\Sigma_e}{Sigma_e}
#' known. This function models \eqn{X} as a mixture of \code{n.comp} normal
#' components, \eqn{X \sim \sum_k \pi_k N(\mu_k, \Sigma_k)}{X ~ sum_k pi_k
#' N(mu_k, Sigma_k)}, and fits it by maximum likelihood on \eqn{W}, whose
#' distribution is then \eqn{\sum_k \pi_k N(\mu_k, \Sigma_k + \Sigma_e)}{sum_k
#' pi_k N(mu_k, Sigma_k + Sigma_e)} (deconvolution). A plain mixture fit of
#' \eqn{W} would describe \eqn{W}, not \eqn{X}: its covariances would include
#' the error.
#'
#' The fit is an EM algorithm that treats \eqn{X} and the component labels as
#' missing data. Its E-step uses the posterior of \eqn{X} given \eqn{W = w}
#' under component \eqn{k}: normal with mean \eqn{\mu_k + \Sigma_k(\Sigma_k +
#' \Sigma_e)^{-1}(w - \mu_k)}{mu_k + Sigma_k (Sigma_k + Sigma_e)^-1 (w - mu_k)}
#' and covariance \eqn{V_k = \Sigma_k - \Sigma_k(\Sigma_k +
#' \Sigma_e)^{-1}\Sigma_k}{V_k = Sigma_k - Sigma_k (Sigma_k + Sigma_e)^-1
#' Sigma_k}, the same for every observation; the posterior component weights
#' are proportional to \eqn{\pi_k N(w; \mu_k, \Sigma_k + \Sigma_e)}{pi_k N(w;
#' mu_k, Sigma_k + Sigma_e)}. The M-step averages the posterior moments, so
#' every \eqn{\Sigma_k}{Sigma_k} stays positive semidefinite and the
#' likelihood never decreases. The start is deterministic (the observations
#' are grouped by their position along the first principal axis of \eqn{W}),
#' so the result does not depend on the random number generator; components
#' are ordered by the mean of the first covariate.
#'
#' The returned error model is the posterior mixture of each observation's
#' true covariates given its observed values: the posterior component weights
#' and means per observation, and one posterior covariance factor per
#' component (the lower Cholesky factor of \eqn{V_k}, or a symmetric square
#' root when \eqn{V_k} is singular).
#'
#' @param w observed values of the error-prone covariates: a numeric matrix or
#'   data frame, one row per observation; its column names name the
#'   covariates.
#' @param error.cov the known error covariance \eqn{\Sigma_e}{Sigma_e}: a
#'   \eqn{q \times q}{q x q} symmetric positive definite matrix, or a vector of
#'   \eqn{q} error variances (a diagonal covariance).
#' @param n.comp number of mixture components for the true covariates.
#' @param max.iter maximum number of EM iterations.
#' @param tol the EM stops when the log-likelihood improves by less than
#'   \code{tol} times its absolute value.
#' @param mixture optional result of an earlier call (or its \code{mixture}
#'   element): the posteriors of \code{w} are then computed under that fitted
#'   mixture, without refitting (for new observations). \code{error.cov}
#'   defaults to the one it was fitted with, and \code{n.comp} is ignored.
#' @return An error model (see \code{\link{error.model}}) with an extra
#'   element \code{mixture}: the fitted mixture of the true covariates
#'   (\code{pro}, the component weights; \code{mean}, a \eqn{q \times K}{q x K}
#'   matrix; \code{cov}, a \eqn{q \times q \times K}{q x q x K} array), its
#'   \code{loglik}, the number of \code{iterations} and whether it
#'   \code{converged}.
#' @seealso \code{\link{error.model}}, \code{\link{tork}}
#' @examples
#' set.seed(1)
#' x <- cbind(a = c(rnorm(150, -2), rnorm(150, 2)), b = rnorm(300))
#' w <- x + matrix(rnorm(600, sd = 0.5), 300)
#' em <- classical.error.model(w, error.cov = c(0.25, 0.25), n.comp = 2)
#' em$mixture$mean          # close to (-2, 0) and (2, 0)
#' em$mixture$cov[, , 1]    # close to the identity, not 1.25 times it
#' @export
classical.error.model <- function(w, error.cov, n.comp = 2, max.iter = 5000, tol = 1e-8,
                                  mixture = NULL) {
  if (missing(w)) fail("'w' is missing")
  w <- as.covariate.matrix(w, "w")
  n <- nrow(w); q <- ncol(w)
  if (!is.null(mixture)) return(posterior.error.model(w, error.cov, mixture))
  if (missing(error.cov)) fail("'error.cov' is missing")
  K <- check.count(n.comp, "n.comp", min = 1)
  if (n < 2L * K)
    fail("'w' must have at least 2 rows per component (", 2L * K, " for n.comp = ", K,
         "; got ", n, ")")
  max.iter <- check.count(max.iter, "max.iter", min = 1)
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol <= 0)
    fail("'tol' must be a single positive number (got ", show.value(tol), ")")
  Se <- check.error.cov(error.cov, q)

  fit <- deconvolution.em(w, Se, K, max.iter, tol)
  mix <- list(pro = fit$pro, mean = fit$mean, cov = fit$cov, error.cov = Se,
              loglik = fit$loglik, iterations = fit$iterations, converged = fit$converged)
  dimnames(mix$mean) <- list(colnames(w), paste0("comp", seq_len(K)))
  posterior.error.model(w, Se, mix)
}

# The error model of each row of w: its posterior mixture under `mix`.
posterior.error.model <- function(w, Se, mix) {
  if (inherits(mix, "tork.error.model")) mix <- mix$mixture
  if (!is.list(mix) || is.null(mix$pro) || is.null(mix$cov) || is.null(mix$error.cov))
    fail("'mixture' must be a result of classical.error.model() or its 'mixture' element")
  q <- ncol(w); K <- length(mix$pro)
  if (nrow(mix$mean) != q)
    fail("'w' has ", q, " column(s) but 'mixture' was fitted to ", nrow(mix$mean))
  if (!is.null(rownames(mix$mean)) && !identical(rownames(mix$mean), colnames(w)))
    fail("'w' must have the columns 'mixture' was fitted to: ",
         paste(rownames(mix$mean), collapse = ", "))
  Se <- if (missing(Se)) mix$error.cov else check.error.cov(Se, q)
  post <- posterior.mixture(w, Se, mix)
  factor <- array(0, c(q, q, K))
  for (k in seq_len(K)) factor[, , k] <- psd.factor(post$cov[, , k])
  mean <- post$mean
  dimnames(mean) <- list(NULL, colnames(w), NULL)
  mix$error.cov <- Se
  new.error.model(post$prob, mean, factor, colnames(w), mixture = mix)
}

check.error.cov <- function(S, q) {
  if (!is.numeric(S))
    fail("'error.cov' must be a numeric matrix or a vector of variances (got ",
         show.value(S), ")")
  if (is.null(dim(S))) {
    if (length(S) != q)
      fail("'error.cov' as a vector must hold one variance per covariate (", q,
           " expected, got ", length(S), ")")
    S <- diag(as.double(S), q)
  }
  if (!is.matrix(S) || nrow(S) != q || ncol(S) != q)
    fail("'error.cov' must be ", q, " x ", q, " (got ", show.value(S), ")")
  if (anyNA(S) || any(!is.finite(S))) fail("'error.cov' must hold finite values, with no NA")
  if (max(abs(S - t(S))) > 1e-8 * max(1, max(abs(S)))) fail("'error.cov' must be symmetric")
  if (is.null(tryCatch(chol(S), error = function(e) NULL)))
    fail("'error.cov' must be positive definite")
  unname(S)
}

# Per-component log densities of W, n x K: N(w; mu_k, Sigma_k + Sigma_e).
mixture.log.density <- function(w, Se, mean, cov) {
  n <- nrow(w); q <- ncol(w); K <- ncol(mean)
  out <- matrix(0, n, K)
  for (k in seq_len(K)) {
    R <- chol(cov[, , k] + Se)
    z <- backsolve(R, t(w) - mean[, k], transpose = TRUE)
    out[, k] <- -0.5 * (q * log(2 * pi) + colSums(z * z)) - sum(log(diag(R)))
  }
  out
}

log.sum.exp <- function(a) {
  m <- a[, 1L]
  for (k in seq_len(ncol(a))[-1L]) m <- pmax(m, a[, k])
  m + log(rowSums(exp(a - m)))
}

# Nearest positive semidefinite matrix with eigenvalues at least `floor`.
psd.project <- function(S, floor = 0) {
  e <- eigen((S + t(S)) / 2, symmetric = TRUE)
  v <- pmax(e$values, floor)
  e$vectors %*% (v * t(e$vectors))
}

psd.factor <- function(S) {
  R <- tryCatch(chol(S), error = function(e) NULL)
  if (!is.null(R)) return(t(R))
  e <- eigen((S + t(S)) / 2, symmetric = TRUE)
  e$vectors %*% diag(sqrt(pmax(e$values, 0)), length(e$values))
}

deconvolution.em <- function(w, Se, K, max.iter, tol) {
  n <- nrow(w); q <- ncol(w)
  covW <- stats::cov(w)
  floor <- 1e-6 * mean(diag(covW))
  # Start: groups along the first principal axis of W, each group's
  # covariance less the error, kept clear of zero so EM can move it.
  axis <- eigen(covW, symmetric = TRUE)$vectors[, 1L]
  score <- drop(scale(w, scale = FALSE) %*% axis)
  group <- (rank(score, ties.method = "first") - 1) %/% (n / K) + 1
  group <- pmin(group, K)
  start.floor <- 0.1 * mean(pmax(diag(covW - Se), diag(covW) * 0.05))
  pro <- tabulate(group, K) / n
  mean <- matrix(0, q, K)
  cov <- array(0, c(q, q, K))
  for (k in seq_len(K)) {
    wk <- w[group == k, , drop = FALSE]
    mean[, k] <- colMeans(wk)
    ck <- if (nrow(wk) > 1L) stats::cov(wk) else covW
    cov[, , k] <- psd.project(ck - Se, start.floor)
  }

  loglik <- -Inf
  converged <- FALSE
  iter <- 0L
  for (iter in seq_len(max.iter)) {
    ld <- mixture.log.density(w, Se, mean, cov)
    a <- sweep(ld, 2L, log(pro), "+")
    lse <- log.sum.exp(a)
    new.loglik <- sum(lse)
    resp <- exp(a - lse)
    if (is.finite(loglik) && abs(new.loglik - loglik) <= tol * abs(new.loglik)) {
      loglik <- new.loglik
      converged <- TRUE
      break
    }
    loglik <- new.loglik
    nk <- colSums(resp)
    if (any(nk < 1e-8 * n))
      fail("the deconvolution EM emptied a component: try a smaller 'n.comp'")
    pro <- nk / n
    for (k in seq_len(K)) {
      S <- cov[, , k]
      G <- S %*% solve(S + Se)              # Sigma_k (Sigma_k + Sigma_e)^-1
      V <- S - G %*% S
      m <- mean[, k] + G %*% (t(w) - mean[, k])     # q x n posterior means
      mk <- drop(m %*% resp[, k]) / nk[k]
      d <- m - mk
      Sk <- (d %*% (resp[, k] * t(d))) / nk[k] + V
      mean[, k] <- mk
      cov[, , k] <- psd.project(Sk, floor)
    }
  }
  if (!converged) {
    a <- sweep(mixture.log.density(w, Se, mean, cov), 2L, log(pro), "+")
    loglik <- sum(log.sum.exp(a))
  }
  ord <- order(mean[1L, ])
  list(pro = pro[ord], mean = mean[, ord, drop = FALSE], cov = cov[, , ord, drop = FALSE],
       loglik = loglik, iterations = iter, converged = converged)
}

# Each observation's posterior mixture of X given W = w under the fit.
posterior.mixture <- function(w, Se, fit) {
  n <- nrow(w); q <- ncol(w); K <- length(fit$pro)
  ld <- mixture.log.density(w, Se, fit$mean, fit$cov)
  a <- sweep(ld, 2L, log(fit$pro), "+")
  prob <- exp(a - log.sum.exp(a))
  # Rows must sum to 1 for the error model's check; the division repairs
  # the last bits.
  prob <- prob / rowSums(prob)
  mean <- array(0, c(n, q, K))
  cov <- array(0, c(q, q, K))
  for (k in seq_len(K)) {
    S <- fit$cov[, , k]
    G <- S %*% solve(S + Se)
    mean[, , k] <- t(fit$mean[, k] + G %*% (t(w) - fit$mean[, k]))
    V <- S - G %*% S
    cov[, , k] <- (V + t(V)) / 2
  }
  list(prob = prob, mean = mean, cov = cov)
}
