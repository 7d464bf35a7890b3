# Counts: distribution "poisson", fitted on the log scale by the threaded
# engine's Poisson method. The ensemble sums and the training fitted values
# are log means; the response scale is their exp.

distributions <- c("gaussian", "bernoulli", "poisson")

# The native codes (tork.h): the training method and the Monte Carlo scale
# that averages exp of the ensemble sum over the draws.
poisson.method <- 3L
poisson.scale <- 5L

# Counts as doubles: non-negative and finite. Non-integer values are taken
# as rates: a rate y / e with weight e gives the same Newton steps as the
# count y with offset log(e) (both have gradient y - e mu and hessian e mu).
check.counts <- function(y) {
  if (is.logical(y)) y <- as.numeric(y)
  if (!is.numeric(y) || is.object(y))
    fail("'y' must be numeric counts under distribution \"poisson\" (got ",
         show.value(y), ")")
  if (anyNA(y)) fail("'y' must not contain NA")
  if (any(!is.finite(y)) || any(y < 0))
    fail("'y' must hold non-negative finite counts under distribution \"poisson\" (got ",
         show.value(y[!is.finite(y) | y < 0][1L]), ")")
  as.double(y)
}

# The first tree is log(sum(w y) / sum(w exp(offset))): it needs a count.
check.count.sum <- function(y, w, what = "") {
  if (!(sum(w * y) > 0))
    fail("'y' must have a positive weighted sum under distribution \"poisson\"", what,
         ": with every count 0 (or of weight 0) the log mean is -Inf")
}

# Mean Poisson deviance per unit weight of the means mu:
# 2 sum w (y log(y / mu) - (y - mu)) / sum w, with 0 log 0 = 0.
poisson.deviance <- function(mu, y, w) {
  t <- y * log(ifelse(y > 0, y, 1) / mu)
  t[y == 0] <- 0
  2 * sum(w * (t - (y - mu))) / sum(w)
}

# Monte Carlo means over n.mc draws of exp of the sums of trees 1..segs[s],
# n x length(segs): the rows drawn once and shared by every tree count, so
# many counts cost one walk of the largest.
poisson.predict.mc <- function(object, x, em, n.mc, segs, n.threads = 1L) {
  if (length(segs) == 1L)
    return(native.predict.mc(object, x, em, n.mc, segs, code = poisson.scale,
                             n.threads = n.threads))
  rows <- poisson.rows(x, em, n.mc, n.threads)
  poisson.mean.over.draws(native.predict(object, rows, segs, n.threads), nrow(x), n.mc)
}

# The n.mc draws of each row of x (native column order), completed with its
# other covariates: n * n.mc rows, draw j of row i at (i - 1) * n.mc + j.
poisson.rows <- function(x, em, n.mc, n.threads = 1L) {
  n <- nrow(x); p <- ncol(x)
  flat <- flat.error.model(em)
  x[, seq_len(em$q)] <- 0
  res <- native.C("sampleData",
                  list(as.double(t(x)), n, as.integer(n.mc), p, as.integer(em$q),
                       as.integer(em$K), flat$prob, flat$mean, flat$factor,
                       out = double(as.double(n) * n.mc * p)),
                  n.threads = n.threads, draws = TRUE, NAOK = TRUE)
  matrix(res$out, n * n.mc, p, byrow = TRUE)
}

# Log-scale sums of the draws' rows (n * n.mc rows) to the means over each
# row's draws of their exp.
poisson.mean.over.draws <- function(link, n, n.mc) {
  link <- as.matrix(link)
  out <- vapply(seq_len(ncol(link)), function(s)
    colMeans(matrix(exp(link[, s]), n.mc, n)), numeric(n))
  matrix(out, n, ncol(link))
}
