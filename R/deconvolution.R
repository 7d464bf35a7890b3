# Error model for classical additive error: the mixture of the true
# covariates fitted by EM on the observed values (deconvolution), then each
# observation's posterior mixture given its observed row.
# i is an observation, k a component, c an error class (the rows that share
# one error covariance).

#' Error model for classical additive measurement error
#'
#' Under classical additive error the observed error-prone covariates are
#' \eqn{W = X + U}, with the true covariates \eqn{X} independent of the error
#' \eqn{U \sim N(0, \Sigma_e)}{U ~ N(0, Sigma_e)}. This function models the
#' true covariates as a mixture of normal components and fits it by maximum
#' likelihood on the observed values (deconvolution), then returns every
#' observation's posterior distribution of \eqn{X} given what was observed
#' of it, in the form \code{\link{tork}} integrates over.
#'
#' @section The mixture and its fit:
#' The modelled vector is \eqn{Z = (X, V)}: the error-prone covariates and,
#' when \code{exact} is given, covariates observed without error, so that
#' the posterior of \eqn{X} uses what \eqn{V} says about it. \eqn{Z \sim
#' \sum_k \pi_k N(\mu_k, \Sigma_k)}{Z ~ sum_k pi_k N(mu_k, Sigma_k)}, and an
#' observed row \eqn{o = (w, v)} of error class \eqn{c} has density
#' \eqn{\sum_k \pi_k N(o; \mu_k, \Sigma_k + E_c)}{sum_k pi_k N(o; mu_k,
#' Sigma_k + E_c)}, where \eqn{E_c}{E_c} holds the error covariance of the
#' row's \eqn{w} in its error-prone block and zeros elsewhere. A plain
#' mixture fit of the observed values would describe them, not \eqn{X}.
#'
#' The EM algorithm treats \eqn{X} and the component labels as missing.
#' Within component \eqn{k} the posterior of \eqn{X} given \eqn{o} is normal
#' with mean \eqn{\mu_{k,X} + C_k (\Sigma_k + E_c)^{-1} (o - \mu_k)}{mu_kX +
#' C_k (Sigma_k + E_c)^-1 (o - mu_k)}, \eqn{C_k}{C_k} the rows of
#' \eqn{\Sigma_k}{Sigma_k} belonging to \eqn{X}, and covariance \eqn{V_{kc}
#' = \Sigma_{k,XX} - C_k (\Sigma_k + E_c)^{-1} C_k^T}{V_kc = Sigma_kXX - C_k
#' (Sigma_k + E_c)^-1 C_k'}, which does not depend on the observation, only
#' on its error class: this is what lets every component of the result
#' share one covariance factor. The M-step averages the posterior moments.
#' Every two EM steps are followed by an extrapolation along them (squared
#' iterative acceleration), kept only when it is a valid mixture that
#' raises the likelihood further (else the step is halved, up to three
#' times), so the log-likelihood never decreases; the EM stops
#' when a cycle improves it by less than \code{tol} times its absolute
#' value.
#'
#' The start is deterministic: the rows, standardised, are split by their
#' position along the first principal axis and the groups refined by
#' k-means; each group's covariance less the error starts its component.
#' With exact covariates a second start groups by the error-prone columns
#' alone; after 20 EM steps from each, the better one continues. The result
#' therefore does not depend on, and does not touch, the random number
#' generator. Components are ordered by the mean of the first
#' covariate.
#'
#' Unless \code{n.comp} is a single number, the mixture is fitted for every
#' candidate number of components, each from the fit with one component
#' fewer with its widest component split in two (the start above is for the
#' first candidate; with more components than the data need, the likelihood
#' is flat and the EM from a fresh start creeps along it for hundreds of
#' steps). A candidate stops early once its log-likelihood, plus 20 times
#' the gains of its last three cycles, cannot beat the best BIC so far
#' (\code{converged} is then \code{FALSE} in the \code{bic} table). The one
#' with the smallest BIC,
#' \eqn{-2 \log L + \nu \log n}{-2 log L + nu log n} with \eqn{\nu = (K - 1)
#' + K d + K d (d + 1) / 2}{nu = (K - 1) + K d + K d (d + 1)/2} free
#' parameters for \eqn{d} modelled covariates, is kept.
#'
#' @section Sources of the error covariance:
#' \itemize{
#'   \item \code{error.cov} known: one matrix for all observations, or, with
#'     \code{group}, one per group (heteroscedastic error).
#'   \item Replicates: with two or more measurements per subject, \code{w}
#'     holds them all (see \code{\link{replicate.error.cov}} for the forms).
#'     Without \code{error.cov} the error covariance of one measurement,
#'     \eqn{\Sigma_e}{Sigma_e}, is the pooled within-subject covariance (per
#'     group with \code{group}); the observed value of subject \eqn{i} is
#'     then the mean of its \eqn{m_i} measurements, with error covariance
#'     \eqn{\Sigma_e / m_i}{Sigma_e / m_i}.
#'   \item A validation subsample: without \code{error.cov} and replicates,
#'     \eqn{\Sigma_e}{Sigma_e} is estimated by the mean of \eqn{(w - x)(w -
#'     x)^T}{(w - x)(w - x)'} over the rows whose true values \eqn{x} are
#'     known (per group with \code{group}).
#' }
#'
#' @section Discrete exact covariates:
#' A 0/1 or few-level covariate is not normal within a component, and the
#' likelihood lets components collapse onto its values. Such covariates
#' (at most \code{exact.levels} distinct values) are therefore conditioned
#' on by their levels: every combination of their levels gets a mixture of
#' its own (its weights, means and covariances, and its number of
#' components by BIC) for the error-prone and the continuous exact
#' covariates, fitted on its rows. This needs enough rows per combination:
#' when some combination has fewer than \eqn{\max(100, 20 d)}{max(100, 20
#' d)} rows (\eqn{d} the modelled columns) or there are more than 20, they
#' stay in the normal components as the continuous ones. The result then
#' has one set of components per combination (rows have probability 0 on
#' the others), and \code{mixture} holds the combinations (\code{levels},
#' one row each, of the \code{discrete} columns), their mixtures
#' (\code{strata}) and, as its own \code{pro}, \code{mean}, \code{cov},
#' their union weighted by the combinations' shares of the rows.
#'
#' @section Nonparametric prior:
#' With \code{prior = "npmle"} the true covariates (one or two, without
#' \code{exact} or \code{validation}) have a discrete prior on a grid over
#' the stretches of the range within two error standard deviations of an
#' observed value (so that a far value gets points of its own and costs the
#' others none), its points a quarter of the smallest error standard
#' deviation apart, or more where needed to keep between 20 and 300 points
#' for one covariate (a product grid of up to 40 x 40 for two), fitted by maximum
#' likelihood. A row's likelihood depends only on its observed values and
#' its error, so the rows are first binned per error class on a lattice of
#' a tenth of the error standard deviation (a third for two covariates),
#' each bin at the mean of its rows. The weights are fitted by the
#' constrained Newton method: each step adds the grid points where the
#' likelihood's directional derivative peaks, solves a quadratic model of
#' the log-likelihood on the support by nonnegative least squares and
#' searches along the line to its solution. The maximum is sparse, a few
#' points carrying all the mass, and the fit stops when the derivative
#' bounds the distance to it by \code{tol} times the log-likelihood
#' (\code{loglik} is that of the rows themselves). Each row's posterior is a
#' mixture of point masses (components with a zero factor) at the points
#' that carry at least 1e-8 of its mass, renormalised, row \eqn{i}'s points
#' in its first components (its other components have probability 0), so
#' \eqn{K} is the largest number of points any row keeps. Groups,
#' replicates and missing values are handled as for the mixture; the
#' \code{mixture} element has \code{prior = "npmle"}, the points as
#' \code{mean} (\eqn{q} rows) and their weights as \code{pro}, and
#' \code{loglik.trace} holds the binned rows' log-likelihood after each
#' step.
#'
#' @section Missing values:
#' A value missing from \code{w} carries no measurement: the row's density
#' is that of the columns it observes (its other error-prone covariates
#' with their error, and the \code{exact} ones), and the posterior of its
#' true covariates is the conditional of the mixture given them. A row
#' missing all of \code{w} has the prior of \eqn{X} given its exact
#' covariates (the fitted prior itself without them). Rows missing the same
#' columns form error classes of their own (see below), so draws, fits and
#' predictions integrate over the missing values. Each column needs at
#' least two observed values; replicates mark a missing measurement by an
#' \code{NA} row instead (see \code{\link{replicate.error.cov}}).
#'
#' @section Layout of the result:
#' The rows that share an error covariance and observe the same columns
#' (the same group, the same number of replicates, the same values missing)
#' form an error class, and each class has its own
#' posterior covariances \eqn{V_{kc}}{V_kc}. The error model therefore has
#' one set of \eqn{K} components per class present, the class sets one after
#' the other: an observation of class \eqn{c} has its posterior weights on
#' the components of its set and probability 0 on all others (whose means
#' are set to its posterior mean, so that they are harmless even if read).
#' Rows of a validation subsample carry their true values with no spread:
#' one last component with a zero factor, probability 1 for them and 0 for
#' every other row. With one class and no validation rows the error model
#' has exactly \eqn{K} components.
#'
#' @param w observed values of the error-prone covariates: a numeric matrix or
#'   data frame, one row per observation, whose column names name the
#'   covariates; or replicate measurements in one of the forms of
#'   \code{\link{replicate.error.cov}} (a list of replicate matrices, an
#'   \eqn{n \times q \times R}{n x q x R} array, or the long form with
#'   \code{id}), one observation per subject. In a single measurement
#'   per row, \code{NA} marks a value not observed at all (see Missing
#'   values).
#' @param error.cov the error covariance \eqn{\Sigma_e}{Sigma_e} of one
#'   measurement: a \eqn{q \times q}{q x q} symmetric positive definite
#'   matrix, or a vector of \eqn{q} error variances (a diagonal covariance);
#'   with \code{group}, one of these for all groups or a list of them named
#'   by the groups. May be left out when it can be estimated from replicates
#'   or from a validation subsample. A named vector, or a matrix with
#'   dimnames, is matched to the columns of \code{w} by name (its names must
#'   be exactly those columns); an unnamed one by position. An error variance
#'   (of the observed value, divided by the number of replicates) at or above
#'   the observed variance of its column of \code{w} (in its group) is an
#'   error: the reliability would be at most 0, with nothing to deconvolve; a
#'   reliability below 0.2 gives a warning.
#' @param n.comp number of mixture components, or a vector of candidate
#'   numbers to choose from by BIC; \code{NULL} (the default) tries 1 to 4.
#'   With \code{exact} the BIC is that of the mixture of the error-prone
#'   covariates alone, fitted first: the joint one charges every component
#'   for the exact covariates too and keeps too few for the error-prone
#'   covariates' shape.
#' @param max.iter maximum number of EM steps for each number of components
#'   (of Newton steps with \code{prior = "npmle"}), at most 1,000,000.
#' @param tol the EM stops when a cycle improves the log-likelihood by less
#'   than \code{tol} times its absolute value (with \code{prior = "npmle"},
#'   when the log-likelihood is provably within \code{tol} times its
#'   absolute value of its maximum).
#' @param mixture optional result of an earlier call (or its \code{mixture}
#'   element): the posteriors of \code{w} (with \code{exact}, \code{group},
#'   \code{validation} as for the fit) are then computed under that fitted
#'   mixture, without refitting (for new observations). \code{error.cov}
#'   defaults to the one it was fitted with, and \code{n.comp} is ignored.
#' @param exact covariates observed without error to condition on, a numeric
#'   matrix or data frame with one row per observation (subject). Their
#'   joint distribution with the true error-prone covariates is part of the
#'   mixture. Continuous covariates suit the normal components best; a
#'   covariate with few distinct values (0/1, heaped) makes the likelihood
#'   favour components that collapse onto them. No component's variance, in
#'   any direction, may fall below 0.001 times the data's (in standardised
#'   units): where this floor holds one, a warning names the column.
#'   Exact covariates with at most \code{exact.levels} distinct values are
#'   conditioned on by their levels instead (see Discrete exact
#'   covariates).
#' @param exact.levels exact covariates with at most this many distinct
#'   values (0/1, a few levels) are conditioned on by their levels, not
#'   through the normal components; 0 for none.
#' @param validation true values of the error-prone covariates for a
#'   validation subsample: a matrix or data frame with the columns of
#'   \code{w} and one row per observation, \code{NA} throughout in the rows
#'   whose truth is unknown. Known rows enter the fit as exact and keep
#'   their true values in the result.
#' @param group the error group of every observation (a vector), for
#'   heteroscedastic error: each group has its own error covariance.
#' @param prior the prior of the true covariates: \code{"mixture"}, the
#'   mixture of normal components, or \code{"npmle"}, a discrete
#'   distribution on a grid fitted by maximum likelihood (see
#'   Nonparametric prior).
#' @param n.threads threads of the EM's passes over the rows (the result is
#'   the same for any number); by default the option \code{tork.threads},
#'   or else all cores, as for \code{\link{tork}}.
#' @param id with replicates in the long form, the subject of each row of
#'   \code{w}; subjects are taken in the order in which they first appear.
#' @return An error model (see \code{\link{error.model}}) for the
#'   error-prone covariates, with an extra element \code{mixture}: the
#'   fitted mixture of the modelled covariates \eqn{(X, V)} (\code{pro}, the
#'   component weights; \code{mean}, a \eqn{d \times K}{d x K} matrix;
#'   \code{cov}, a \eqn{d \times d \times K}{d x d x K} array), \code{q}, the
#'   number of error-prone covariates among them, \code{exact}, the names of
#'   the others, the \code{error.cov} used (a list by group with
#'   \code{group}), its \code{loglik}, the number of EM \code{iterations},
#'   whether it \code{converged}, \code{loglik.trace} (the log-likelihood
#'   after each accepted step), \code{bic} (a table of the candidates; with
#'   \code{exact}, of the error-prone covariates' mixture) and, for
#'   replicates in the long form, the \code{subjects} in the order of the
#'   rows, and for replicates the number of measurements of every subject,
#'   \code{replicates} (\code{\link{tork.simex}} uses it for the error of
#'   the means), and with \code{group} each row's \code{group} (a factor;
#'   \code{\link{tork.simex}} adds each row its group's error).
#' @seealso \code{\link{error.model}}, \code{\link{replicate.error.cov}},
#'   \code{\link{tork}}
#' @examples
#' set.seed(1)
#' n <- 1000
#' v <- runif(n)                                   # observed exactly
#' x <- cbind(a = ifelse(v > 0.5, 2, -2) + rnorm(n, sd = 0.5), b = rnorm(n))
#' w <- x + matrix(rnorm(2 * n), n)            # error variance 1
#' em <- classical.error.model(w, error.cov = c(1, 1), n.comp = 2)
#' em$mixture$mean          # near (-2, 0) and (2, 0)
#' em$mixture$cov[, , 1]    # estimates diag(0.25, 1); W's own is diag(1.25, 2)
#'
#' # v tells which cluster a comes from: conditioning on it sharpens the
#' # posterior of a where the clusters overlap
#' em.v <- classical.error.model(w, c(1, 1), n.comp = 2, exact = data.frame(v = v))
#' post.a <- function(e) rowSums(e$prob * e$mean[, "a", ])
#' c(without = sqrt(mean((post.a(em) - x[, "a"])^2)),
#'   with = sqrt(mean((post.a(em.v) - x[, "a"])^2)))
#'
#' # BIC chooses the number of components unless n.comp is given
#' classical.error.model(w, c(1, 1))$mixture$bic
#'
#' # two replicate measurements: the error covariance is estimated
#' w2 <- x + matrix(rnorm(2 * n), n)
#' em.r <- classical.error.model(list(w, w2), n.comp = 2)
#' em.r$mixture$error.cov   # close to the identity
#' @export
classical.error.model <- function(w, error.cov, n.comp = NULL, max.iter = 5000, tol = 1e-8,
                                  mixture = NULL, exact = NULL, validation = NULL,
                                  group = NULL, id = NULL, exact.levels = 5,
                                  prior = c("mixture", "npmle"),
                                  n.threads = getOption("tork.threads")) {
  if (missing(w)) fail("'w' is missing")
  threads <- em.threads(n.threads)
  obs <- replicate.means(w, id)
  W <- obs$w
  n <- nrow(W); q <- ncol(W)
  X <- check.exact(exact, n, colnames(W), obs$replicated)
  known <- check.validation(validation, W)
  grp <- check.group(group, n)

  if (!is.null(mixture)) {
    if (inherits(mixture, "tork.error.model") && !is.null(mixture$mixture))
      mixture <- mixture$mixture
    given <- if (missing(error.cov)) NULL else error.cov
    em <- if (is.list(mixture) && identical(mixture$prior, "npmle"))
            npmle.under(mixture, W, X, known, grp, obs$m, given, threads)
          else if (is.list(mixture) && !is.null(mixture$strata))
            stratified.posterior(mixture, W, X, known, grp, obs$m, given, threads)
          else posterior.under(mixture, W, X, known, grp, obs$m, given, threads)
    if (!is.null(obs$subjects)) em$mixture$subjects <- obs$subjects
    return(em)
  }

  exact.levels <- check.count(exact.levels, "exact.levels", min = 0)
  prior <- check.choice(prior, "prior", c("mixture", "npmle"))
  if (prior == "npmle") {
    if (ncol(X)) fail("'exact' cannot be given with prior = \"npmle\": its prior is of the ",
                      "error-prone covariates alone")
    if (known$any) fail("'validation' cannot be given with prior = \"npmle\"")
    if (q > 2L) fail("prior = \"npmle\" models one or two error-prone covariates (got ", q, ")")
  }
  cand <- check.n.comp(n.comp, n)
  # the log-likelihood trace keeps a value per step
  max.iter <- check.count(max.iter, "max.iter", min = 1, max = 1000000L)
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol <= 0)
    fail("'tol' must be a single positive number (got ", show.value(tol), ")")
  given <- !missing(error.cov)
  Se <- if (!given) estimate.error.cov(obs, known, W, grp)
        else error.cov.by.group(error.cov, q, grp, "'error.cov'", colnames(W))
  data <- observed.rows(W, X, known, grp, obs$m, Se, threads)
  check.scales(data, W, known, Se, grp)
  if (given) check.reliability(W, Se, grp, obs$m)

  if (prior == "npmle") {
    binned <- npmle.bins(data)
    error.sd <- apply(matrix(vapply(data$E, function(E) sqrt(diag(E)[seq_len(q)]), numeric(q)),
                             q), 1L, min)
    grid <- npmle.grid(W, error.sd, npmle.points[min(q, 2L)], npmle.cells, nrow(binned$data$z))
    f <- npmle.fit(npmle.loglik(binned$data, grid), binned$count, attr(grid, "axes"),
                   max.iter, tol)
    support <- which(f$pro > 0)
    pro <- f$pro[support] / sum(f$pro[support])
    atoms <- grid[support, , drop = FALSE]
    mix <- list(prior = "npmle", pro = pro,
                mean = matrix(t(atoms), q, dimnames = list(colnames(W), paste0("atom", seq_along(pro)))),
                error.cov = stored.error.cov(Se, grp), loglik = NA_real_,
                iterations = f$iterations, converged = f$converged, q = q,
                exact = character(0), loglik.trace = f$trace, grid.points = nrow(grid))
    return(npmle.error.model(data, atoms, pro, rows.record(mix, obs, grp), loglik = TRUE))
  }
  disc <- discrete.columns(X, exact.levels)
  strata <- if (length(disc)) level.strata(X[, disc, drop = FALSE], ncol(W) + ncol(X) - length(disc))
  if (is.null(strata)) {
    f <- fit.mixture(W, X, known, grp, obs$m, Se, cand, max.iter, tol, threads)
    mix <- c(f$mix, list(error.cov = stored.error.cov(Se, grp)))
    return(posterior.error.model(f$data, rows.record(mix, obs, grp)))
  }
  Xc <- X[, -disc, drop = FALSE]
  parts <- lapply(strata$rows, function(r) {
    f <- fit.mixture(W[r, , drop = FALSE], Xc[r, , drop = FALSE], known.rows(known, r), grp[r],
                     obs$m[r], Se, cand[2 * cand <= length(r)], max.iter, tol, threads)
    f$mix$error.cov <- stored.error.cov(Se, grp)
    list(mix = f$mix, em = posterior.error.model(f$data, f$mix))
  })
  mix <- stratified.mixture(parts, strata, colnames(X), disc, n)
  mix$error.cov <- stored.error.cov(Se, grp)
  combined.error.model(lapply(parts, `[[`, "em"), strata$rows, n, rows.record(mix, obs, grp))
}

# What a fitted prior records of its rows: the number of measurements of
# each (with replicates), the subjects (replicates in the long form) and the
# error groups.
rows.record <- function(mix, obs, grp) {
  if (obs$replicated) mix$replicates <- obs$m
  if (!is.null(obs$subjects)) mix$subjects <- obs$subjects
  if (!is.null(grp)) mix$group <- grp
  mix
}

# The posteriors of the rows under a fitted mixture, with its error
# covariance unless `error.cov` is given.
posterior.under <- function(mixture, W, X, known, grp, m, error.cov, threads) {
  mix <- check.mixture(mixture, colnames(W), colnames(X))
  Se <- mixture.error.cov(mix, error.cov, W, grp)
  data <- observed.rows(W, X, known, grp, m, Se, threads)
  mix$error.cov <- stored.error.cov(Se, grp)
  posterior.error.model(data, mix)
}

# The error covariances (one per group) for new rows under a fitted
# mixture: `error.cov` when given, else the mixture's.
mixture.error.cov <- function(mix, error.cov, W, grp) {
  q <- ncol(W)
  if (!is.null(error.cov))
    return(error.cov.by.group(error.cov, q, grp, "'error.cov'", colnames(W)))
  Se <- mix$error.cov
  if (is.list(Se) && is.null(grp))
    fail("'group' is missing: 'mixture' was fitted with one error covariance per group")
  if (!is.list(Se) && !is.null(grp))
    fail("'group' needs an error covariance per group: give 'error.cov'")
  if (is.list(Se)) error.cov.by.group(Se, q, grp, "'mixture$error.cov'") else list(Se)
}

# The grid of the nonparametric prior: points for one covariate, for two
# (a product grid), and the most likelihood values it may take in all.
npmle.points <- c(300L, 1600L)
npmle.cells <- 1.5e7

# The posteriors of the rows under a fitted nonparametric prior.
npmle.under <- function(mix, W, X, known, grp, m, error.cov, threads) {
  q <- ncol(W)
  if (ncol(X)) fail("'exact' cannot be given with a 'mixture' fitted with prior = \"npmle\"")
  pro <- mix$pro; atoms <- mix$mean
  if (!is.numeric(pro) || !is.numeric(atoms) || !is.matrix(atoms) || nrow(atoms) != q ||
      ncol(atoms) != length(pro) || anyNA(pro) || any(pro < 0) || abs(sum(pro) - 1) > 1e-6 ||
      any(!is.finite(atoms)))
    fail("'mixture' must be a result of classical.error.model() or its 'mixture' element")
  if (!is.null(rownames(atoms)) && !identical(rownames(atoms), colnames(W)))
    fail("'w' must have the columns 'mixture' was fitted to: ",
         paste(rownames(atoms), collapse = ", "))
  Se <- mixture.error.cov(mix, error.cov, W, grp)
  data <- observed.rows(W, X, known, grp, m, Se, threads)
  mix$error.cov <- stored.error.cov(Se, grp)
  npmle.error.model(data, t(atoms), pro / sum(pro), mix)
}

# Under a mixture fitted by levels: each row under its stratum's mixture.
stratified.posterior <- function(mix, W, X, known, grp, m, error.cov, threads) {
  if (!identical(colnames(X), mix$exact))
    fail("'exact' must have the columns 'mixture' was fitted with: ",
         paste(mix$exact, collapse = ", "))
  disc <- match(mix$discrete, colnames(X))
  cell <- match(level.keys(X[, disc, drop = FALSE]), level.keys(as.matrix(mix$levels)))
  if (anyNA(cell))
    fail("'exact' row ", which(is.na(cell))[1L], " has a combination of the levels of ",
         paste0("'", mix$discrete, "'", collapse = ", "), " that 'mixture' was not fitted with")
  present <- sort(unique(cell))
  rows <- lapply(present, function(s) which(cell == s))
  ems <- Map(function(s, r) {
    sub <- mix$strata[[s]]
    sub$error.cov <- mix$error.cov
    posterior.under(sub, W[r, , drop = FALSE], X[r, -disc, drop = FALSE], known.rows(known, r),
                    grp[r], m[r], error.cov, threads)
  }, present, rows)
  if (!is.null(error.cov)) mix$error.cov <- ems[[1L]]$mixture$error.cov
  combined.error.model(ems, rows, nrow(W), mix)
}

level.keys <- function(D)
  do.call(paste, c(lapply(seq_len(ncol(D)), function(j) sprintf("%.15g", D[, j])), sep = "\r"))

# The mixture of (X, V) fitted on the rows given, with the error-prone
# covariates' own BIC choosing the number of components when there are
# exact covariates. The joint BIC charges each component for the exact
# covariates' means and covariances too, and with several of them keeps too
# few components for the shape of the error-prone ones (one for two modes,
# seen at reliability 0.5 with seven exact covariates).
fit.mixture <- function(W, X, known, grp, m, Se, cand, max.iter, tol, threads) {
  data <- observed.rows(W, X, known, grp, m, Se, threads)
  block <- NULL
  if (ncol(X) > 0L && length(cand) > 1L) {
    block <- choose.mixture(observed.rows(W, X[, 0L, drop = FALSE], known, grp, m, Se, threads),
                            cand, max.iter, tol)
    cand <- length(block$pro)
  }
  fit <- choose.mixture(data, cand, max.iter, tol)
  if (!is.null(block)) fit$bic <- block$bic
  dimnames(fit$mean) <- list(colnames(data$z), paste0("comp", seq_along(fit$pro)))
  list(data = data,
       mix = list(pro = fit$pro, mean = fit$mean, cov = fit$cov, loglik = fit$loglik,
                  iterations = fit$iterations, converged = fit$converged, q = ncol(W),
                  exact = colnames(X), loglik.trace = fit$trace, bic = fit$bic))
}

known.rows <- function(known, r)
  list(known = known$known[r], x = if (known$any) known$x[r, , drop = FALSE],
       any = any(known$known[r]))

# Exact covariates with at most `levels` distinct values.
discrete.columns <- function(X, levels) {
  if (!ncol(X) || levels < 2) return(integer(0))
  which(apply(X, 2L, function(x) length(unique(x)) <= levels))
}

# Rows by their combination of the discrete covariates' levels, when every
# combination has enough rows for a mixture of the d modelled columns of its
# own (else NULL: the levels stay in the normal components).
strata.max <- 20L
strata.min.rows <- function(d) max(100, 20 * d)
level.strata <- function(D, d) {
  key <- level.keys(D)
  first <- !duplicated(key)
  ord <- do.call(order, lapply(seq_len(ncol(D)), function(j) D[first, j]))
  keys <- key[first][ord]
  if (length(keys) > strata.max) return(NULL)
  cell <- match(key, keys)
  if (min(tabulate(cell, length(keys))) < strata.min.rows(d)) return(NULL)
  list(keys = keys, levels = D[first, , drop = FALSE][ord, , drop = FALSE], cell = cell,
       rows = lapply(seq_along(keys), function(s) which(cell == s)))
}

# The strata's mixtures and, as the mixture's own fields, their union: the
# marginal mixture of (X, continuous V), each stratum's weights times its
# share of the rows.
stratified.mixture <- function(parts, strata, exact, disc, n) {
  mixes <- lapply(parts, `[[`, "mix")
  share <- lengths(strata$rows) / n
  d <- nrow(mixes[[1L]]$mean)
  K <- vapply(mixes, function(m) length(m$pro), 1L)
  cov <- array(0, c(d, d, sum(K)))
  at <- 0L
  for (s in seq_along(mixes)) {
    cov[, , at + seq_len(K[s])] <- mixes[[s]]$cov
    at <- at + K[s]
  }
  mean <- do.call(cbind, lapply(mixes, `[[`, "mean"))
  colnames(mean) <- paste0("comp", seq_len(ncol(mean)))
  levels <- as.data.frame(strata$levels)
  rownames(levels) <- NULL
  list(pro = unlist(Map(function(m, a) a * m$pro, mixes, share)), mean = mean, cov = cov,
       loglik = sum(vapply(mixes, `[[`, 0, "loglik")),
       iterations = sum(vapply(mixes, `[[`, 0L, "iterations")),
       converged = all(vapply(mixes, `[[`, NA, "converged")), q = mixes[[1L]]$q,
       exact = exact, discrete = exact[disc], levels = levels, strata = mixes)
}

# The strata's error models as one: each stratum's components a set of
# their own, probability 0 for the rows of other strata (whose means there
# are their own posterior means, harmless if read).
combined.error.model <- function(ems, rows, n, mix) {
  q <- ems[[1L]]$q
  K <- vapply(ems, `[[`, 1L, "K")
  post <- matrix(0, n, q)
  for (s in seq_along(ems))
    for (k in seq_len(K[s]))
      post[rows[[s]], ] <- post[rows[[s]], ] + ems[[s]]$prob[, k] * ems[[s]]$mean[, , k]
  prob <- matrix(0, n, sum(K))
  mean <- array(post, c(n, q, sum(K)))
  factor <- array(0, c(q, q, sum(K)))
  at <- 0L
  for (s in seq_along(ems)) {
    cols <- at + seq_len(K[s])
    prob[rows[[s]], cols] <- ems[[s]]$prob
    mean[rows[[s]], , cols] <- ems[[s]]$mean
    factor[, , cols] <- ems[[s]]$factor
    at <- at + K[s]
  }
  dimnames(mean) <- list(NULL, ems[[1L]]$names, NULL)
  new.error.model(prob, mean, factor, ems[[1L]]$names, mixture = mix)
}

check.error.cov <- function(S, q, what = "'error.cov'", names = NULL) {
  if (!is.numeric(S))
    fail(what, " must be a numeric matrix or a vector of variances (got ",
         show.value(S), ")")
  if (is.null(dim(S))) {
    if (length(S) != q)
      fail(what, " as a vector must hold one variance per covariate (", q,
           " expected, got ", length(S), ")")
    if (!is.null(names) && !is.null(base::names(S)))
      S <- S[match.cov.names(base::names(S), names, what)]
    S <- diag(as.double(S), q)
  }
  if (!is.matrix(S) || nrow(S) != q || ncol(S) != q)
    fail(what, " must be ", q, " x ", q, " (got ", show.value(S), ")")
  if (!is.null(names) && !is.null(dimnames(S))) {
    rn <- rownames(S); cn <- colnames(S)
    if (!is.null(rn) && !is.null(cn) && !identical(rn, cn))
      fail(what, " must have the same names on its rows and columns (rows: ",
           paste(rn, collapse = ", "), "; columns: ", paste(cn, collapse = ", "), ")")
    perm <- match.cov.names(if (is.null(rn)) cn else rn, names, what)
    S <- S[perm, perm, drop = FALSE]
  }
  if (anyNA(S) || any(!is.finite(S))) fail(what, " must hold finite values, with no NA")
  if (max(abs(S - t(S))) > 1e-8 * max(1, max(abs(S)))) fail(what, " must be symmetric")
  if (is.null(tryCatch(chol(S), error = function(e) NULL)))
    fail(what, " must be positive definite")
  S <- unname(S)
  storage.mode(S) <- "double"
  S
}

# The positions of the covariates `names` among the names given to `what`,
# which must be the same names in any order.
match.cov.names <- function(given, names, what) {
  if (anyNA(given) || any(given == "") || anyDuplicated(given) || !setequal(given, names))
    fail(what, " is named, so its names must be the covariates of 'w' (",
         paste(names, collapse = ", "), "), each once; got ",
         paste0("'", given, "'", collapse = ", "))
  match(names, given)
}

# One error covariance per group level (a single one without groups).
error.cov.by.group <- function(S, q, grp, what, names = NULL) {
  if (is.null(grp)) {
    if (is.list(S))
      fail(what, " is a list, one covariance per group, but 'group' is missing")
    return(list(check.error.cov(S, q, what, names)))
  }
  lev <- levels(grp)
  if (!is.list(S)) {
    S <- check.error.cov(S, q, what, names)
    return(stats::setNames(rep(list(S), length(lev)), lev))
  }
  if (is.null(base::names(S))) {
    if (length(S) != length(lev))
      fail(what, " as an unnamed list must hold one covariance per group (",
           length(lev), " expected, got ", length(S), ")")
    base::names(S) <- lev
  }
  miss <- setdiff(lev, base::names(S))
  if (length(miss))
    fail(what, " has no covariance for group(s) ", paste0("'", miss, "'", collapse = ", "))
  out <- lapply(lev, function(g)
    check.error.cov(S[[g]], q, paste0(what, " of group '", g, "'"), names))
  stats::setNames(out, lev)
}

# A given error variance must leave the true covariate some variance: at or
# above the observed variance of w (per group) the reliability is <= 0 and
# there is nothing to deconvolve; below 0.2 the posterior is mostly prior.
# The error of a row's w is that of the mean of its m measurements.
check.reliability <- function(W, Se, grp, m) {
  g <- if (is.null(grp)) rep(1L, nrow(W)) else as.integer(grp)
  for (j in seq_len(ncol(W))) {
    low <- NULL
    for (h in seq_along(Se)) {
      rows <- which(g == h & !is.na(W[, j]))
      if (length(rows) < 2L) next
      vw <- stats::var(W[rows, j])
      ve <- Se[[h]][j, j] * mean(1 / m[rows])
      rel <- 1 - ve / vw
      where <- if (!is.null(grp)) paste0(" of group '", names(Se)[h], "'") else ""
      if (!(rel > 0))
        fail("'error.cov'", where, ": the error variance of column '", colnames(W)[j], "' (",
             format(ve, digits = 3), ") is at least the observed variance of 'w' (",
             format(vw, digits = 3), "), a reliability of ", format(rel, digits = 3),
             ": with no variance left for the true covariate there is nothing to deconvolve")
      if (rel < 0.2 && is.null(low)) low <- c(where, format(rel, digits = 2))
    }
    if (!is.null(low))
      warning("classical.error.model: the reliability of column '", colnames(W)[j], "'",
              low[1L], " is ", low[2L], " (below 0.2): its error is so large that the ",
              "posterior is mostly the fitted prior", call. = FALSE)
  }
  invisible(NULL)
}

stored.error.cov <- function(Se, grp) if (is.null(grp)) Se[[1L]] else Se

# Without a given error covariance: from replicates, else from the
# validation rows, per group when there are groups.
estimate.error.cov <- function(obs, known, W, grp) {
  lev <- if (is.null(grp)) list(NULL) else levels(grp)
  in.group <- function(g) if (is.null(g)) rep(TRUE, nrow(W)) else grp == g
  est <- function(g) {
    label <- if (is.null(g)) "" else paste0(" of group '", g, "'")
    rows <- in.group(g)
    if (obs$replicated && obs$df > 0) {
      dev <- obs$dev[rows[obs$subject], , drop = FALSE]
      df <- sum(obs$m[rows] - 1L)
      if (df < 1)
        fail("'error.cov' is missing and the subjects", label, " have no replicates to ",
             "estimate it from")
      return(within.cov(dev, df, paste0("the replicates", label)))
    }
    v <- rows & known$known
    if (any(v)) {
      if (obs$replicated)
        fail("'error.cov' is missing: with single measurements it is estimated from the ",
             "validation rows, but 'w' holds replicates; give 'error.cov'")
      dev <- W[v, , drop = FALSE] - known$x[v, , drop = FALSE]
      return(within.cov(dev, sum(v), paste0("the validation rows", label),
                        "'w' and 'validation' have"))
    }
    if (known$any || obs$replicated)
      fail("'error.cov' is missing and the observations", label, " have neither ",
           "replicates nor validation rows to estimate it from")
    fail("'error.cov' is missing: give it, or replicate measurements or a validation ",
         "subsample to estimate it from")
  }
  out <- lapply(lev, est)
  if (!is.null(grp)) names(out) <- levels(grp)
  out
}

check.exact <- function(exact, n, wnames, replicated) {
  if (is.null(exact)) return(matrix(0, n, 0L))
  X <- as.covariate.matrix(exact, "exact")
  if (nrow(X) != n)
    fail("'exact' must have one row per ", if (replicated) "subject" else "row of 'w'",
         " (", n, " expected, got ", nrow(X), ")")
  both <- intersect(colnames(X), wnames)
  if (length(both))
    fail("'exact' and 'w' must not share columns: ", paste0("'", both, "'", collapse = ", "))
  flat <- which(apply(X, 2L, function(x) all(x == x[1L])))
  if (length(flat))
    fail("'exact' column '", colnames(X)[flat[1L]], "' is constant: it carries no information")
  X
}

# Which rows have known true values, and those values in the columns of W.
check.validation <- function(validation, W) {
  n <- nrow(W); q <- ncol(W)
  none <- list(known = rep(FALSE, n), x = NULL, any = FALSE)
  if (is.null(validation)) return(none)
  named <- !is.null(colnames(validation))
  V <- as.covariate.matrix(validation, "validation", allow.na = TRUE)
  if (nrow(V) != n || ncol(V) != q)
    fail("'validation' must be ", n, " x ", q, " like 'w' (got ", nrow(V), " x ", ncol(V), ")")
  if (named) {
    if (!setequal(colnames(V), colnames(W)))
      fail("'validation' must have the columns of 'w': ", paste(colnames(W), collapse = ", "))
    V <- V[, colnames(W), drop = FALSE]
  }
  na <- rowSums(is.na(V))
  part <- which(na > 0 & na < q)
  if (length(part))
    fail("'validation' row ", part[1L], " is partly missing: give a row's true values in ",
         "full or NA throughout")
  if (any(is.infinite(V))) fail("'validation' must hold finite values")
  known <- na == 0
  if (!any(known)) fail("'validation' has no known row (all are NA)")
  list(known = known, x = V, any = TRUE)
}

check.group <- function(group, n) {
  if (is.null(group)) return(NULL)
  if (!is.atomic(group) || !is.null(dim(group)) || length(group) != n)
    fail("'group' must be a vector with one group per observation (", n, " expected, got ",
         show.value(group), ")")
  if (anyNA(group)) fail("'group' must not contain NA")
  droplevels(as.factor(group))
}

check.n.comp <- function(n.comp, n) {
  if (is.null(n.comp)) {
    cand <- seq_len(min(4L, max(1L, n %/% 2L)))
  } else if (length(n.comp) == 1L) {
    cand <- check.count(n.comp, "n.comp", min = 1)
  } else {
    if (!is.numeric(n.comp) || is.object(n.comp) || length(n.comp) == 0L || anyNA(n.comp) ||
        any(!is.finite(n.comp)) || any(n.comp != round(n.comp)) || any(n.comp < 1) ||
        anyDuplicated(n.comp))
      fail("'n.comp' must be NULL, a whole number or distinct whole numbers of at least 1 ",
           "(got ", if (is.numeric(n.comp) && length(n.comp))
                      paste(format(n.comp), collapse = ", ") else show.value(n.comp), ")")
    cand <- n.comp
  }
  # compared as doubles: a count past the integer range must not become NA
  K <- max(cand)
  if (n < 2 * K)
    fail("'w' must have at least 2 rows per component (", format(2 * K, scientific = FALSE),
         " for n.comp = ", format(K, scientific = FALSE), "; got ", n, ")")
  sort(as.integer(cand))
}

# A fitted mixture checked field by field before it is used.
check.mixture <- function(mix, wnames, xnames) {
  if (inherits(mix, "tork.error.model")) {
    mix <- mix$mixture
    if (is.null(mix))
      fail("'mixture' must be a result of classical.error.model() or its 'mixture' element ",
           "(this error model has no fitted mixture)")
  }
  if (!is.list(mix) || is.null(mix$pro) || is.null(mix$mean) || is.null(mix$cov) ||
      is.null(mix$error.cov))
    fail("'mixture' must be a result of classical.error.model() or its 'mixture' element")
  pro <- mix$pro
  if (!is.numeric(pro) || !is.null(dim(pro)) || length(pro) < 1L)
    fail("'mixture$pro' must be a numeric vector of component weights (got ",
         show.value(pro), ")")
  K <- length(pro)
  if (!is.numeric(mix$mean) || !is.matrix(mix$mean) || ncol(mix$mean) != K)
    fail("'mixture$mean' must be a numeric matrix with one column per component (", K,
         "; got ", show.value(mix$mean), ")")
  d <- nrow(mix$mean)
  q <- if (is.null(mix$q)) d else mix$q
  if (!is.numeric(q) || length(q) != 1L || is.na(q) || q != round(q) || q < 1 || q > d)
    fail("'mixture$q' must be a whole number between 1 and ", d, " (got ", show.value(q), ")")
  if (length(wnames) != q)
    fail("'w' has ", length(wnames), " column(s) but 'mixture' was fitted to ", q)
  if (length(xnames) != d - q)
    fail("'exact' has ", length(xnames), " column(s) but 'mixture' was fitted with ", d - q)
  if (!is.null(rownames(mix$mean)) && !identical(rownames(mix$mean), c(wnames, xnames)))
    fail("'w' and 'exact' must have the columns 'mixture' was fitted to: ",
         paste(rownames(mix$mean)[seq_len(q)], collapse = ", "),
         if (d > q) paste0(" and ", paste(rownames(mix$mean)[-seq_len(q)], collapse = ", ")))
  if (anyNA(pro) || any(!is.finite(pro)) || any(pro < 0))
    fail("'mixture$pro' must hold finite, non-negative weights (got ",
         paste(format(pro), collapse = ", "), ")")
  if (abs(sum(pro) - 1) > 1e-6)
    fail("'mixture$pro' must sum to 1 (sums to ", format(sum(pro)), ")")
  if (anyNA(mix$mean) || any(!is.finite(mix$mean)))
    fail("'mixture$mean' must hold finite values, with no NA")
  cv <- mix$cov
  if (is.numeric(cv) && is.matrix(cv) && K == 1L) cv <- array(cv, c(dim(cv), 1L))
  if (!is.numeric(cv) || !identical(as.integer(dim(cv)), as.integer(c(d, d, K))))
    fail("'mixture$cov' must be a ", d, " x ", d, " x ", K, " array (got ", show.value(cv), ")")
  if (anyNA(cv) || any(!is.finite(cv))) fail("'mixture$cov' must hold finite values, with no NA")
  for (k in seq_len(K)) {
    S <- matrix(cv[, , k], d, d)
    if (max(abs(S - t(S))) > 1e-8 * max(1, max(abs(S))))
      fail("'mixture$cov' of component ", k, " must be symmetric")
    if (is.null(tryCatch(chol(S), error = function(e) NULL)))
      fail("'mixture$cov' of component ", k, " must be positive definite")
  }
  mix$pro <- as.double(pro) / sum(pro)
  mix$mean <- unname(matrix(as.double(mix$mean), d, K))
  mix$cov <- array(as.double(cv), c(d, d, K))
  mix$q <- q
  mix$exact <- xnames
  mix
}

# The rows as the EM sees them: z = (w or the true x, exact covariates),
# the error classes (rows sharing one error covariance) and their error
# covariances, zero outside the error-prone block. Validation rows form
# class 0, observed exactly.
observed.rows <- function(W, X, known, grp, m, Se, threads = 1L) {
  q <- ncol(W); d <- q + ncol(X)
  z <- cbind(W, X)
  if (known$any) z[known$known, seq_len(q)] <- known$x[known$known, , drop = FALSE]
  g <- if (is.null(grp)) rep(1L, nrow(W)) else as.integer(grp)
  # rows missing the same columns of w observe the same block
  na <- is.na(W)
  pattern <- if (any(na)) drop(na %*% 2^(seq_len(q) - 1L)) else 0
  # one group, one number of measurements and nothing missing is one key,
  # found without pasting a string per row
  key <- if (all(g == g[1L]) && all(m == m[1L]) && all(pattern == 0)) rep(0, nrow(W))
         else paste(g, m, pattern)
  keys <- unique(key[!known$known])
  cls <- match(key, keys)
  cls[known$known] <- 0L
  first <- match(keys, key)
  E <- lapply(first, function(i) {
    out <- matrix(0, d, d)
    out[seq_len(q), seq_len(q)] <- Se[[g[i]]] / m[i]
    out
  })
  obs <- lapply(first, function(i) c(which(!na[i, ]), q + seq_len(ncol(X))))
  list(z = z, q = q, cls = cls, E = E, obs = obs, threads = threads,
       rows = lapply(seq_along(keys), function(c) which(cls == c)),
       exact.rows = which(cls == 0L))
}

# The centre and spread of every column of z, the units the EM works in.
data.scales <- function(z) {
  n <- nrow(z)
  centre <- colMeans(z, na.rm = TRUE)
  ss <- colSums((z - rep(centre, each = n))^2, na.rm = TRUE)
  s <- sqrt(ss / pmax(1, colSums(!is.na(z)) - 1))
  s[!(s > 0)] <- 1
  list(centre = centre, s = s, ss = ss)
}

# A column can be modelled while its squared deviations, summed over rows
# and components in the original units, stay finite.
spread.ok <- function(sc, z)
  is.finite(sc$centre) & is.finite(sc$ss) &
    sc$ss <= .Machine$double.xmax / (16 * max(nrow(z), ncol(z)))

spread.fail <- function(what, x, name)
  fail(what, " has values too large to model: column '", name, "' ranges from ",
       format(min(x, na.rm = TRUE), digits = 3), " to ", format(max(x, na.rm = TRUE), digits = 3),
       ", too far apart for the sums of squares of its deviations to stay finite")

# Inputs the EM cannot represent, found before it starts: a column whose
# squared deviations overflow (covariances in the original units would be
# infinite), or an error covariance so much larger than the observed spread
# that in the EM's units it overflows.
check.scales <- function(data, W, known, Se, grp) {
  z <- data$z; q <- data$q
  sc <- data.scales(z)
  j <- which(!spread.ok(sc, z))
  if (length(j)) {
    j <- j[1L]
    what <- if (j > q) "'exact'"
            else if (known$any && spread.ok(data.scales(W[, j, drop = FALSE]), z))
              "'validation'"
            else "'w'"
    spread.fail(what, z[, j], colnames(z)[j])
  }
  for (g in seq_along(Se)) {
    ratio <- diag(Se[[g]]) / sc$s[seq_len(q)]^2
    j <- which(!(ratio <= 1e200))
    if (length(j)) {
      j <- j[1L]
      fail("'error.cov'", if (!is.null(grp)) paste0(" of group '", names(Se)[g], "'"),
           " is too large for the spread of 'w' to model: the error variance of column '",
           colnames(z)[j], "' (", format(diag(Se[[g]])[j], digits = 3), ") is more than ",
           "1e200 times the variance of its observed values (",
           format(sc$s[j]^2, digits = 3), ")")
    }
  }
  invisible(NULL)
}

# The smallest variance a component may have in any direction, relative to
# the data's (in the standardised units of the EM). Without it a component
# can shrink onto a value that many rows share (a 0/1 or heaped covariate)
# and the likelihood grows without bound.
variance.floor <- 1e-3

# Says which components the floor held, and along which column mostly.
floored.warning <- function(cov, floor, names, q) {
  hit <- character(0)
  for (k in seq_len(dim(cov)[3L])) {
    e <- eigen(matrix(cov[, , k], dim(cov)[1L]), symmetric = TRUE)
    low <- length(e$values)
    if (e$values[low] <= floor * (1 + 1e-6))
      hit <- c(hit, names[which.max(abs(e$vectors[, low]))])
  }
  if (!length(hit)) return(invisible(NULL))
  n.hit <- length(hit)
  hit <- unique(hit)
  exact <- setdiff(hit, names[seq_len(q)])
  warning("classical.error.model: ", plural(n.hit, "component"), " of the mixture ",
          "would collapse (its variance held at the floor of ", variance.floor, " times the ",
          "data's) along ", paste0("'", hit, "'", collapse = ", "),
          if (length(exact)) paste0(": a covariate with few distinct values in 'exact' ",
                                    "suits the normal components badly; leave it out"),
          call. = FALSE)
}

# Rows times modelled columns from which the EM reports its progress.
progress.em.cells <- 1e5

# The mixture fitted for every candidate number of components, on the
# standardised rows, and the one with the smallest BIC in the original
# units.
choose.mixture <- function(data, cand, max.iter, tol) {
  z <- data$z; n <- nrow(z); d <- ncol(z); q <- data$q
  sc <- data.scales(z)
  centre <- sc$centre
  s <- sc$s
  std <- data
  std$z <- (z - rep(centre, each = n)) / rep(s, each = n)
  std$E <- lapply(data$E, function(E) E / outer(s, s))
  if (em.native()) std$flat <- em.flat(std)
  floor <- variance.floor
  fits <- list()
  bic <- data.frame(n.comp = cand, loglik = NA_real_, bic = NA_real_, iterations = NA_integer_,
                    converged = NA)
  shift <- n * sum(log(s))
  # Candidates are compared once a cycle gains less than `select.tol`
  # relatively (overfitted mixtures creep up a flat likelihood for
  # thousands of steps); the chosen one then continues to `tol`.
  select.tol <- if (length(cand) > 1L) max(tol, 1e-6) else tol
  # one progress step per candidate, where the rows make it worth showing
  steps <- if (n * d >= progress.em.cells && progress.wanted()) length(cand) else 0L
  with.progress(steps, function(p) {
    prev <- NULL
    for (j in seq_along(cand)) {
      K <- cand[j]
      npar <- (K - 1) + K * d + K * d * (d + 1) / 2
      # the log-likelihood (in the EM's units) that would beat the best
      # BIC so far: a candidate that can no longer reach it stops early
      target <- if (length(cand) > 1L && any(!is.na(bic$bic)))
                  shift + (npar * log(n) - min(bic$bic, na.rm = TRUE)) / 2 else -Inf
      f <- mixture.fit(std, K, max.iter, select.tol, floor, prev, target)
      prev <- f
      p()
      if (f$emptied) {
        if (length(cand) == 1L)
          fail("the deconvolution EM emptied a component: try a smaller 'n.comp'")
        next
      }
      f$loglik <- f$loglik - shift
      f$trace <- f$trace - shift
      bic[j, -1L] <<- list(f$loglik, -2 * f$loglik + npar * log(n), f$iterations, f$converged)
      fits[[j]] <<- f
    }
  })
  if (all(is.na(bic$bic)))
    fail("the deconvolution EM emptied a component for every 'n.comp' tried: ",
         paste(cand, collapse = ", "))
  best <- which.min(bic$bic)
  f <- fits[[best]]
  K <- cand[best]
  if (select.tol > tol && f$iterations < max.iter) {
    more <- mixture.em(std, f[c("pro", "mean", "cov")], max.iter - f$iterations, tol, floor)
    if (!more$emptied) {
      more$loglik <- more$loglik - shift
      more$trace <- c(f$trace, more$trace[-1L] - shift)
      more$iterations <- more$iterations + f$iterations
      f <- more
    }
  }
  floored.warning(f$cov, floor, colnames(z), q)
  mean <- centre + s * f$mean
  cov <- f$cov
  for (k in seq_len(K)) cov[, , k] <- outer(s, s) * f$cov[, , k]
  ord <- order(mean[1L, ])
  list(pro = f$pro[ord], mean = mean[, ord, drop = FALSE], cov = cov[, , ord, drop = FALSE],
       loglik = f$loglik, iterations = f$iterations, converged = f$converged,
       trace = f$trace, bic = bic)
}

# The error model of each row: its posterior mixture under `mix`, laid out
# with one set of K components per error class and a last, zero-factor
# component for the rows observed exactly.
posterior.error.model <- function(data, mix) {
  q <- data$q; n <- nrow(data$z); K <- length(mix$pro)
  if (em.native()) data$flat <- em.flat(data)
  cp <- component.posteriors(data, mix$mean, mix$cov)
  a <- cp$ld + rep(log(mix$pro), each = n)
  lse <- log.sum.exp(a)
  far <- which(!is.finite(lse))
  if (length(far))
    fail("'w' row ", far[1L], if (ncol(data$z) > q) " (with 'exact')",
         " lies too far from every component of the mixture to model: its density ",
         "underflows under all of them")
  resp <- exp(a - lse)
  # Rows must sum to 1 for the error model's check; the division repairs
  # the last bits.
  resp <- resp / rowSums(resp)
  overall <- matrix(0, n, q)
  for (k in seq_len(K)) overall <- overall + resp[, k] * cp$mx[[k]]
  present <- which(lengths(data$rows) > 0L)
  C <- length(present)
  point <- length(data$exact.rows) > 0L
  Kout <- C * K + point
  prob <- matrix(0, n, Kout)
  mean <- array(overall, c(n, q, Kout))
  factor <- array(0, c(q, q, Kout))
  for (j in seq_along(present)) {
    c <- present[j]
    idx <- data$rows[[c]]
    for (k in seq_len(K)) {
      col <- (j - 1L) * K + k
      prob[idx, col] <- resp[idx, k]
      mean[idx, , col] <- cp$mx[[k]][idx, ]
      factor[, , col] <- psd.factor(matrix(cp$V[[c]][, , k], q, q))
    }
  }
  if (point) {
    prob[data$exact.rows, Kout] <- 1
    mean[data$exact.rows, , Kout] <- data$z[data$exact.rows, seq_len(q)]
  }
  names <- colnames(data$z)[seq_len(q)]
  dimnames(mean) <- list(NULL, names, NULL)
  new.error.model(prob, mean, factor, names, mixture = mix)
}
