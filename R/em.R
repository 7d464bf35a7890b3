# The deconvolution EM: per-component posteriors of the error-prone block,
# the E- and M-steps, the deterministic start and the accelerated iteration.
# i is an observation, k a component, c an error class.

# Per-component pieces of the posterior of the error-prone block given the
# observed row: log densities (n x K), the posterior means of the
# error-prone block (one n x q matrix per component; exact rows keep their
# values) and the posterior covariances (q x q x K per error class). NULL
# when some covariance is not positive definite.
component.posteriors <- function(data, mean, cov) {
  z <- data$z; q <- data$q
  n <- nrow(z); d <- ncol(z); K <- ncol(mean)
  xs <- seq_len(q)
  ld <- matrix(0, n, K)
  mx <- rep(list(z[, xs, drop = FALSE]), K)
  V <- vector("list", length(data$E))
  tz <- t(z)
  for (k in seq_len(K)) {
    S <- matrix(cov[, , k], d, d)
    if (length(data$exact.rows)) {
      R <- tryCatch(chol(S), error = function(e) NULL)
      if (is.null(R)) return(NULL)
      y <- backsolve(R, tz[, data$exact.rows, drop = FALSE] - mean[, k], transpose = TRUE)
      ld[data$exact.rows, k] <- -0.5 * (d * log(2 * pi) + colSums(y * y)) - sum(log(diag(R)))
    }
    for (c in seq_along(data$E)) {
      idx <- data$rows[[c]]
      if (k == 1L) V[[c]] <- array(0, c(q, q, K))
      if (!length(idx)) next
      R <- tryCatch(chol(S + data$E[[c]]), error = function(e) NULL)
      if (is.null(R)) return(NULL)
      y <- backsolve(R, tz[, idx, drop = FALSE] - mean[, k], transpose = TRUE)
      ld[idx, k] <- -0.5 * (d * log(2 * pi) + colSums(y * y)) - sum(log(diag(R)))
      Sx <- S[, xs, drop = FALSE]
      mx[[k]][idx, ] <- t(mean[xs, k] + crossprod(Sx, backsolve(R, y)))
      B <- backsolve(R, Sx, transpose = TRUE)
      Vk <- S[xs, xs, drop = FALSE] - crossprod(B)
      V[[c]][, , k] <- (Vk + t(Vk)) / 2
    }
  }
  list(ld = ld, mx = mx, V = V)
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

mixture.estep <- function(data, th) {
  if (any(!(th$pro > 0))) return(NULL)
  cp <- component.posteriors(data, th$mean, th$cov)
  if (is.null(cp)) return(NULL)
  a <- cp$ld + rep(log(th$pro), each = nrow(cp$ld))
  lse <- log.sum.exp(a)
  ll <- sum(lse)
  if (!is.finite(ll)) return(NULL)
  list(loglik = ll, resp = exp(a - lse), mx = cp$mx, V = cp$V)
}

# The M-step from an E-step; NULL when a component has emptied.
mixture.mstep <- function(data, e, floor) {
  z <- data$z; q <- data$q
  n <- nrow(z); d <- ncol(z); K <- ncol(e$resp)
  xs <- seq_len(q)
  nk <- colSums(e$resp)
  if (any(nk < 1e-8 * n)) return(NULL)
  mean <- matrix(0, d, K)
  cov <- array(0, c(d, d, K))
  for (k in seq_len(K)) {
    r <- e$resp[, k]
    zk <- z
    zk[, xs] <- e$mx[[k]]
    mk <- drop(crossprod(r, zk)) / nk[k]
    dev <- zk - rep(mk, each = n)
    Sk <- crossprod(dev, r * dev) / nk[k]
    for (c in seq_along(data$E)) {
      idx <- data$rows[[c]]
      if (length(idx))
        Sk[xs, xs] <- Sk[xs, xs] + (sum(r[idx]) / nk[k]) * e$V[[c]][, , k]
    }
    Sk <- (Sk + t(Sk)) / 2
    if (min(eigen(Sk, symmetric = TRUE, only.values = TRUE)$values) < floor)
      Sk <- psd.project(Sk, floor)
    mean[, k] <- mk
    cov[, , k] <- Sk
  }
  list(pro = nk / n, mean = mean, cov = cov)
}

# A deterministic start for K components: groups along the first principal
# axis of the columns `cols`, refined by k-means on them; each group's
# covariance less its mean error covariance, kept clear of zero so that EM
# can move it.
mixture.start <- function(data, K, cols = seq_len(ncol(data$z))) {
  z <- data$z; n <- nrow(z); d <- ncol(z)
  group <- rep(1L, n)
  if (K > 1L) {
    y <- z[, cols, drop = FALSE]
    yc <- y - rep(colMeans(y), each = n)
    axis <- eigen(crossprod(yc) / n, symmetric = TRUE)$vectors[, 1L]
    score <- drop(yc %*% axis)
    group <- pmin((rank(score, ties.method = "first") - 1) %/% (n / K) + 1, K)
    ty <- t(y)
    for (it in seq_len(25L)) {
      centre <- rowsum(y, group, reorder = TRUE) / tabulate(group, K)
      dist <- vapply(seq_len(K), function(k) colSums((ty - centre[k, ])^2), double(n))
      new <- max.col(-dist, ties.method = "first")
      if (any(tabulate(new, K) < 2L) || identical(new, group)) break
      group <- new
    }
  }
  Ebar <- function(rows) {
    out <- matrix(0, d, d)
    for (c in seq_along(data$E)) out <- out + sum(data$cls[rows] == c) * data$E[[c]]
    out / length(rows)
  }
  covz <- stats::cov(z)
  start.floor <- 0.1 * mean(pmax(diag(covz - Ebar(seq_len(n))), 0.05 * diag(covz)))
  pro <- tabulate(group, K) / n
  mean <- matrix(0, d, K)
  cov <- array(0, c(d, d, K))
  for (k in seq_len(K)) {
    rows <- which(group == k)
    mean[, k] <- colMeans(z[rows, , drop = FALSE])
    ck <- if (length(rows) > 1L) stats::cov(z[rows, , drop = FALSE]) else covz
    cov[, , k] <- psd.project(ck - Ebar(rows), start.floor)
  }
  list(pro = pro, mean = mean, cov = cov)
}

mixture.pack <- function(th) c(th$pro, th$mean, th$cov)

# Covariances are made symmetric again: an extrapolation from a point with
# an asymmetric rounding error multiplies that error by (1 + a)^2.
mixture.unpack <- function(v, K, d) {
  pro <- v[seq_len(K)]
  cov <- array(v[K + d * K + seq_len(d * d * K)], c(d, d, K))
  for (k in seq_len(K)) cov[, , k] <- (cov[, , k] + t(cov[, , k])) / 2
  list(pro = pro / sum(pro), mean = matrix(v[K + seq_len(d * K)], d, K), cov = cov)
}

# EM from `th`, each cycle two EM steps t0 -> t1 -> t2 and an extrapolation
# along them, t0 - 2 a r + a^2 v with r = t1 - t0, v = t2 - 2 t1 + t0 and
# a = -|r|/|v|, kept only when it is a valid mixture whose likelihood beats
# t2's (so the likelihood never decreases). Returns emptied = TRUE instead of failing, for the choice among
# candidates.
mixture.em <- function(data, th, max.iter, tol, floor) {
  K <- length(th$pro); d <- ncol(data$z)
  e0 <- mixture.estep(data, th)
  if (is.null(e0)) return(list(emptied = TRUE))
  trace <- e0$loglik
  steps <- 0L
  converged <- FALSE
  while (steps < max.iter) {
    start <- e0$loglik
    t1 <- mixture.mstep(data, e0, floor)
    e1 <- if (!is.null(t1)) mixture.estep(data, t1)
    if (is.null(e1)) return(list(emptied = TRUE))
    steps <- steps + 1L
    trace <- c(trace, e1$loglik)
    if (steps >= max.iter) { th <- t1; e0 <- e1; break }
    t2 <- mixture.mstep(data, e1, floor)
    e2 <- if (!is.null(t2)) mixture.estep(data, t2)
    if (is.null(e2)) return(list(emptied = TRUE))
    steps <- steps + 1L
    p0 <- mixture.pack(th); p1 <- mixture.pack(t1); p2 <- mixture.pack(t2)
    r <- p1 - p0
    v <- p2 - p1 - r
    a <- -sqrt(sum(r * r)) / sqrt(sum(v * v))
    th <- t2; e0 <- e2
    # A step that fails is halved towards t2 (a = -1) a few times.
    for (h in 0:3) {
      if (!is.finite(a) || a >= -1) break
      tx <- mixture.unpack(p0 - 2 * a * r + a * a * v, K, d)
      # S + E can be positive definite while S is not: only a mixture of
      # the true covariates is a valid point
      ok <- all(tx$pro > 0) && all(vapply(seq_len(K), function(k)
        min(eigen(matrix(tx$cov[, , k], d, d), symmetric = TRUE,
                  only.values = TRUE)$values) >= floor, NA))
      ex <- if (ok) mixture.estep(data, tx)
      if (!is.null(ex) && ex$loglik >= e2$loglik) { th <- tx; e0 <- ex; break }
      a <- (a - 1) / 2
    }
    trace <- c(trace, e0$loglik)
    if (abs(e0$loglik - start) <= tol * abs(e0$loglik)) { converged <- TRUE; break }
  }
  list(pro = th$pro, mean = th$mean, cov = th$cov, loglik = e0$loglik, iterations = steps,
       converged = converged, trace = trace, emptied = FALSE)
}

# EM for K components. With exact covariates the groups of the error-prone
# columns alone are a second start (the groups of all columns can split
# along the exact ones and miss the clusters of the true values): a short
# run from each, then the better one continues.
mixture.fit <- function(data, K, max.iter, tol, floor) {
  d <- ncol(data$z); q <- data$q
  if (K == 1L || d == q)
    return(mixture.em(data, mixture.start(data, K), max.iter, tol, floor))
  short <- min(max.iter, 20L)
  runs <- lapply(list(seq_len(d), seq_len(q)), function(cols)
    mixture.em(data, mixture.start(data, K, cols), short, tol, floor))
  ll <- vapply(runs, function(f) if (f$emptied) -Inf else f$loglik, 0)
  if (all(ll == -Inf)) return(runs[[1L]])
  f <- runs[[which.max(ll)]]
  if (f$converged || f$iterations >= max.iter) return(f)
  more <- mixture.em(data, f[c("pro", "mean", "cov")], max.iter - f$iterations, tol, floor)
  if (more$emptied) return(more)
  more$trace <- c(f$trace, more$trace[-1L])
  more$iterations <- more$iterations + f$iterations
  more
}

