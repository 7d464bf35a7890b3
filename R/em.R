# The deconvolution EM: per-component posteriors of the error-prone block,
# the E- and M-steps, the deterministic start and the accelerated iteration.
# i is an observation, k a component, c an error class.

# The EM for one number of components runs in compiled code; the option
# tork.em.engine = "R" selects the R reference below instead (for the tests
# and benchmarks, which compare the two).
em.native <- function() !identical(getOption("tork.em.engine"), "R")

# The thread count of the compiled passes, decided where every entry's is.
em.threads <- function(n.threads) check.threads(n.threads)

# The rows in the compiled passes' layout: z column-major (NA where not
# observed, never read), the class of every row, and per class its error
# covariance's error-prone block and the columns it observes.
em.flat <- function(data) {
  d <- ncol(data$z); q <- data$q
  list(z = as.double(data$z), cls = as.integer(data$cls),
       E = as.double(unlist(lapply(data$E, function(E) E[seq_len(q), seq_len(q)]))),
       mask = as.integer(unlist(lapply(data$obs, function(o) seq_len(d) %in% o))))
}

em.native.call <- function(data, mean, cov, pro, mode) {
  f <- data$flat
  if (is.null(f)) f <- em.flat(data)
  n <- nrow(data$z); d <- ncol(data$z); q <- data$q; K <- ncol(mean)
  step <- mode == 0L
  call.entry("torkDeconvolutionEM", list(
    f$z, as.integer(n), as.integer(d), as.integer(q), as.integer(K),
    as.integer(length(data$E)), f$cls, if (length(f$E)) f$E else 0, if (length(f$mask)) f$mask else 0L,
    as.double(pro), as.double(mean), as.double(cov), as.integer(mode),
    as.integer(if (is.null(data$threads)) 1L else data$threads),
    status = 0L, loglik = 0, nk = double(if (step) K else 1L),
    mean = double(if (step) d * K else 1L), cov = double(if (step) d * d * K else 1L),
    ld = double(if (step) 1L else n * K), mx = double(if (step) 1L else n * q * K),
    V = double(if (step) 1L else max(1L, q * q * K * length(data$E)))), NAOK = TRUE)
}

# Per-component pieces of the posterior of the error-prone block given the
# observed part of the row: log densities (n x K), the posterior means of
# the error-prone block (one n x q matrix per component; exact rows keep
# their values) and the posterior covariances (q x q x K per error class).
# A class observes the columns data$obs[[c]]: a value missing from w has no
# measurement, and its row's density is that of the columns observed. NULL
# when some covariance is not positive definite.
component.posteriors <- function(data, mean, cov) {
  if (em.native()) return(component.posteriors.native(data, mean, cov))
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
      o <- data$obs[[c]]
      Sx <- S[o, xs, drop = FALSE]
      if (!length(o)) {
        mx[[k]][idx, ] <- rep(mean[xs, k], each = length(idx))
        V[[c]][, , k] <- S[xs, xs]
        next
      }
      R <- tryCatch(chol((S + data$E[[c]])[o, o, drop = FALSE]), error = function(e) NULL)
      if (is.null(R)) return(NULL)
      y <- backsolve(R, tz[o, idx, drop = FALSE] - mean[o, k], transpose = TRUE)
      ld[idx, k] <- -0.5 * (length(o) * log(2 * pi) + colSums(y * y)) - sum(log(diag(R)))
      mx[[k]][idx, ] <- t(mean[xs, k] + crossprod(Sx, backsolve(R, y)))
      B <- backsolve(R, Sx, transpose = TRUE)
      Vk <- S[xs, xs, drop = FALSE] - crossprod(B)
      V[[c]][, , k] <- (Vk + t(Vk)) / 2
    }
  }
  list(ld = ld, mx = mx, V = V)
}

component.posteriors.native <- function(data, mean, cov) {
  r <- em.native.call(data, mean, cov, rep(1, ncol(mean)), 1L)
  if (r$status != 0L) return(NULL)
  n <- nrow(data$z); q <- data$q; K <- ncol(mean)
  mx <- array(r$mx, c(n, q, K))
  Vs <- array(r$V[seq_len(q * q * K * length(data$E))], c(q, q, K, length(data$E)))
  list(ld = matrix(r$ld, n, K),
       mx = lapply(seq_len(K), function(k) matrix(mx[, , k], n, q)),
       V = lapply(seq_along(data$E), function(c) array(Vs[, , , c], c(q, q, K))))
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

# The E-step: the log-likelihood and what the M-step needs (compiled: the
# M-step's weighted moments themselves, in `moments`).
mixture.estep <- function(data, th) {
  if (any(!(th$pro > 0))) return(NULL)
  if (em.native()) {
    K <- length(th$pro); d <- ncol(data$z)
    r <- em.native.call(data, th$mean, th$cov, th$pro, 0L)
    if (r$status != 0L) return(NULL)
    return(list(loglik = r$loglik, moments = list(nk = r$nk, mean = matrix(r$mean, d, K),
                                                  cov = array(r$cov, c(d, d, K)))))
  }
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
  n <- nrow(data$z)
  mom <- if (!is.null(e$moments)) e$moments else mixture.moments(data, e)
  nk <- mom$nk
  if (any(nk < 1e-8 * n)) return(NULL)
  cov <- mom$cov
  for (k in seq_along(nk)) {
    Sk <- matrix(cov[, , k], dim(cov)[1L])
    Sk <- (Sk + t(Sk)) / 2
    if (min(eigen(Sk, symmetric = TRUE, only.values = TRUE)$values) < floor)
      Sk <- psd.project(Sk, floor)
    cov[, , k] <- Sk
  }
  list(pro = nk / n, mean = mom$mean, cov = cov)
}

# The weighted moments of the completed rows (the R reference of the
# compiled pass): nk, means and covariances plus the posterior covariances.
mixture.moments <- function(data, e) {
  z <- data$z; q <- data$q
  n <- nrow(z); d <- ncol(z); K <- ncol(e$resp)
  xs <- seq_len(q)
  nk <- colSums(e$resp)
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
    mean[, k] <- mk
    cov[, , k] <- Sk
  }
  list(nk = nk, mean = mean, cov = cov)
}

# A deterministic start for K components: groups along the first principal
# axis of the columns `cols`, refined by k-means on them; each group's
# covariance less its mean error covariance, kept clear of zero so that EM
# can move it.
mixture.start <- function(data, K, cols = seq_len(ncol(data$z))) {
  z <- data$z; n <- nrow(z); d <- ncol(z)
  # a value missing from w starts at its column's mean
  if (anyNA(z)) {
    centre <- colMeans(z, na.rm = TRUE)
    miss <- which(is.na(z), arr.ind = TRUE)
    z[miss] <- centre[miss[, 2L]]
  }
  group <- rep(1L, n)
  if (K > 1L) {
    y <- z[, cols, drop = FALSE]
    yc <- y - rep(colMeans(y), each = n)
    axis <- eigen(crossprod(yc) / n, symmetric = TRUE)$vectors[, 1L]
    score <- drop(yc %*% axis)
    group <- pmin((rank(score, ties.method = "first") - 1) %/% (n / K) + 1, K)
    group <- if (em.native())
      call.entry("torkDeconvolutionKMeans", list(as.double(y), as.integer(n),
                 as.integer(ncol(y)), as.integer(K), group = as.integer(group), 25L,
                 as.integer(if (is.null(data$threads)) 1L else data$threads)))$group
      else kmeans.groups(y, group, K, 25L)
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

# The k-means refinement of a start's groups (the R reference of the
# compiled one): rows move to their nearest group mean, the first on ties,
# until nothing moves or a group would keep fewer than two rows.
kmeans.groups <- function(y, group, K, max.iter) {
  n <- nrow(y)
  for (it in seq_len(max.iter)) {
    centre <- rowsum(y, group, reorder = TRUE) / tabulate(group, K)
    new <- rep(1L, n)
    best <- NULL
    for (k in seq_len(K)) {
      dk <- (y[, 1L] - centre[k, 1L])^2
      for (j in seq_len(ncol(y))[-1L]) dk <- dk + (y[, j] - centre[k, j])^2
      if (is.null(best)) { best <- dk; next }
      closer <- dk < best
      new[closer] <- k
      best[closer] <- dk[closer]
    }
    if (any(tabulate(new, K) < 2L) || identical(new, group)) break
    group <- new
  }
  group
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
# candidates. The compiled engine also stops (outreached = TRUE) once the
# log-likelihood can no longer reach `target` (see fitMixture).
mixture.em <- function(data, th, max.iter, tol, floor, target = -Inf) {
  K <- length(th$pro); d <- ncol(data$z)
  if (em.native()) return(mixture.em.native(data, th, max.iter, tol, floor, target))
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
       converged = converged, trace = trace, emptied = FALSE, outreached = FALSE)
}

# The same iteration in compiled code, with nothing crossing into R
# between its passes.
mixture.em.native <- function(data, th, max.iter, tol, floor, target = -Inf) {
  f <- data$flat
  if (is.null(f)) f <- em.flat(data)
  n <- nrow(data$z); d <- ncol(data$z); K <- length(th$pro)
  r <- call.entry("torkDeconvolutionFit", list(
    f$z, as.integer(n), as.integer(d), as.integer(data$q), as.integer(K),
    as.integer(length(data$E)), f$cls, if (length(f$E)) f$E else 0,
    if (length(f$mask)) f$mask else 0L, pro = as.double(th$pro), mean = as.double(th$mean),
    cov = as.double(th$cov), as.integer(max.iter), as.double(tol), as.double(floor),
    as.double(target), as.integer(if (is.null(data$threads)) 1L else data$threads),
    loglik = 0, iterations = 0L, converged = 0L, emptied = 0L, outreached = 0L,
    trace = double(max.iter + 1L), length = 0L), NAOK = TRUE)
  if (r$emptied == 1L) return(list(emptied = TRUE))
  list(pro = r$pro, mean = matrix(r$mean, d, K), cov = array(r$cov, c(d, d, K)),
       loglik = r$loglik, iterations = r$iterations, converged = r$converged == 1L,
       trace = r$trace[seq_len(r$length)], emptied = FALSE, outreached = r$outreached == 1L)
}

# EM for K components. With exact covariates the groups of the error-prone
# columns alone are a second start (the groups of all columns can split
# along the exact ones and miss the clusters of the true values): a short
# run from each, then the better one continues. The compiled engine has
# its own path (mixture.fit.native); this one is the R reference's.
mixture.fit <- function(data, K, max.iter, tol, floor, prev = NULL, target = -Inf) {
  if (em.native()) return(mixture.fit.native(data, K, max.iter, tol, floor, prev, target))
  d <- ncol(data$z); q <- data$q
  starts <- list(mixture.start(data, K))
  if (K > 1L && d > q) starts <- c(starts, list(mixture.start(data, K, seq_len(q))))
  best.of.starts(data, starts, max.iter, tol, floor)
}

# From one start, EM to the end; from several, a short run from each, then
# the better one continues.
best.of.starts <- function(data, starts, max.iter, tol, floor, target = -Inf) {
  if (length(starts) == 1L) return(mixture.em(data, starts[[1L]], max.iter, tol, floor, target))
  short <- min(max.iter, 20L)
  runs <- lapply(starts, function(th) mixture.em(data, th, short, tol, floor))
  ll <- vapply(runs, function(f) if (f$emptied) -Inf else f$loglik, 0)
  if (all(ll == -Inf)) return(runs[[1L]])
  f <- runs[[which.max(ll)]]
  if (f$converged || f$iterations >= max.iter) return(f)
  more <- mixture.em(data, f[c("pro", "mean", "cov")], max.iter - f$iterations, tol, floor,
                     target)
  if (more$emptied) return(more)
  more$trace <- c(f$trace, more$trace[-1L])
  more$iterations <- more$iterations + f$iterations
  more
}

# The compiled engine's EM for K components: given the fit for K - 1
# components, that fit with one component split, else the starts of the R
# reference. The split starts close to a good fit: with more components
# than the data need the likelihood is flat, and from the reference's start
# the EM creeps along it for hundreds of steps, often to a fit below the
# one with fewer components.
mixture.fit.native <- function(data, K, max.iter, tol, floor, prev, target) {
  if (!is.null(prev) && !prev$emptied && length(prev$pro) == K - 1L)
    return(mixture.em(data, mixture.split(prev, floor), max.iter, tol, floor, target))
  d <- ncol(data$z); q <- data$q
  starts <- list(mixture.start(data, K))
  if (K > 1L && d > q) starts <- c(starts, list(mixture.start(data, K, seq_len(q))))
  best.of.starts(data, starts, max.iter, tol, floor, target)
}

# A start for K + 1 components from a fit of K: the component with the
# most spread (weight times largest variance) becomes two, each with half
# its weight, moved apart along that direction by the square root of half
# the variance there, which the two keep in that direction, so that their
# mixture has the moments of the one.
mixture.split <- function(f, floor) {
  K <- length(f$pro); d <- nrow(f$mean)
  eig <- lapply(seq_len(K), function(k) eigen(matrix(f$cov[, , k], d, d), symmetric = TRUE))
  j <- which.max(f$pro * vapply(eig, function(e) e$values[1L], 0))
  v <- eig[[j]]$vectors[, 1L]
  step <- sqrt(eig[[j]]$values[1L] / 2) * v
  S <- psd.project(matrix(f$cov[, , j], d, d) - tcrossprod(step), floor)
  cov <- array(c(f$cov, S), c(d, d, K + 1L))
  cov[, , j] <- S
  mean <- cbind(f$mean, f$mean[, j] + step)
  mean[, j] <- f$mean[, j] - step
  pro <- c(f$pro, f$pro[j] / 2)
  pro[j] <- f$pro[j] / 2
  list(pro = pro, mean = mean, cov = cov)
}

# The nonparametric prior: the true covariates on a grid of points, their
# weights fitted by maximum likelihood. A row's likelihood depends on its
# observed values and its error class alone, so the rows are first binned
# (per class, on a lattice much finer than the error) and the fit runs on
# the bins, weighted by their counts; each bin stands at the mean of its
# rows. The likelihood under every grid point is formed once, each bin
# scaled by its largest value.

# The grid: per covariate, points where the observed values are, spaced a
# quarter of the smallest error standard deviation apart (the error blurs
# anything finer), between 20 and `points` of them (their square root for
# two covariates, a product grid), within the budget of `cells` likelihood
# values over `bins` bins.
npmle.grid <- function(W, error.sd, points, cells, bins) {
  q <- ncol(W)
  top <- if (q == 1L) points else ceiling(sqrt(points))
  top <- max(10L, min(top, floor((cells / bins)^(1 / q))))
  axes <- lapply(seq_len(q), function(j) npmle.axis(W[, j], error.sd[j], top))
  g <- as.matrix(expand.grid(axes, KEEP.OUT.ATTRS = FALSE))
  colnames(g) <- colnames(W)
  structure(unname(g), axes = lengths(axes))
}

# One axis: evenly spaced points over the stretches within two error
# standard deviations of an observed value (inside the values' range, which
# holds the maximum's support), so that a far value costs the bulk no
# points but gets its own. The spacing grows from a quarter of the error
# standard deviation until the points fit in `top`; the stretches merge as
# it does, down to one over the whole range, spaced as before.
npmle.axis <- function(w, sd, top) {
  u <- sort(unique(w[!is.na(w)]))
  lo <- u[1L]; hi <- u[length(u)]
  if (lo == hi) return(lo)
  h <- min(sd / 4, (hi - lo) / 19)
  repeat {
    r <- max(2 * sd, h)
    gap <- which(diff(u) > 2 * r)
    a <- pmax(u[c(1L, gap + 1L)] - r, lo)
    b <- pmin(u[c(gap, length(u))] + r, hi)
    if (!length(gap)) return(seq(lo, hi, length.out = min(top, max(20L, ceiling((hi - lo) / (sd / 4)) + 1L))))
    per <- pmax(2, ceiling((b - a) / h) + 1)
    if (sum(per) <= top) break
    h <- h * 1.25
  }
  unlist(lapply(seq_along(a), function(i) seq(a[i], b[i], length.out = per[i])))
}

# The rows binned per error class on a lattice of a tenth of the class's
# error standard deviation (a third in two dimensions, where the bins are
# many more): the data of the bins (z the mean of each bin's rows) and
# their counts. Rows that observe nothing carry the same likelihood under
# every point and are left out.
npmle.lattice <- c(10, 3)
npmle.bins <- function(data) {
  q <- data$q
  z <- data$z[, seq_len(q), drop = FALSE]
  key <- rep(NA_real_, nrow(z))
  cls <- integer(0)
  base <- 0
  for (c in seq_along(data$E)) {
    idx <- data$rows[[c]]
    o <- data$obs[[c]]
    if (!length(idx) || !length(o)) next
    h <- sqrt(diag(data$E[[c]])[o]) / npmle.lattice[length(o)]
    code <- 0
    span <- 1
    for (j in seq_along(o)) {
      v <- z[idx, o[j]]
      # the cells numbered by first appearance: at most the rows, so that
      # the codes stay exact integers whatever the spread of the values
      cell <- floor((v - min(v)) / h[j])
      cell <- match(cell, unique(cell)) - 1
      code <- code + span * cell
      span <- span * (max(cell) + 1)
    }
    key[idx] <- base + code
    base <- base + span
  }
  used <- which(!is.na(key))
  bin <- match(key[used], unique(key[used]))
  count <- tabulate(bin)
  means <- rowsum(z[used, , drop = FALSE], bin, reorder = FALSE) / count
  bins <- data
  bins$z <- unname(means)
  bins$cls <- data$cls[used][!duplicated(bin)]
  bins$rows <- lapply(seq_along(data$E), function(c) which(bins$cls == c))
  list(data = bins, count = count)
}

# Log-likelihood of every row under every grid point (n x M), the error of
# the row's class on the columns it observes.
npmle.loglik <- function(data, grid) {
  z <- data$z; q <- data$q; n <- nrow(z); M <- nrow(grid)
  out <- matrix(0, n, M)
  for (c in seq_along(data$E)) {
    idx <- data$rows[[c]]
    o <- data$obs[[c]]
    if (!length(idx) || !length(o)) next
    R <- chol(data$E[[c]][o, o, drop = FALSE])
    # the whitened deviations of rows and grid points
    zw <- backsolve(R, t(z[idx, o, drop = FALSE]), transpose = TRUE)
    gw <- backsolve(R, t(grid[, o, drop = FALSE]), transpose = TRUE)
    d2 <- outer(colSums(zw * zw), colSums(gw * gw), "+") - 2 * crossprod(zw, gw)
    out[idx, ] <- -0.5 * (length(o) * log(2 * pi) + pmax(d2, 0)) - sum(log(diag(R)))
  }
  out
}

# Maximum-likelihood weights of the grid points for rows (bins) with
# log-likelihoods ll (B x M) and counts `count`, by the constrained Newton
# method: each step adds to the support the grid points where the
# likelihood's directional derivative g peaks above the optimum's value
# (1 per row), solves the quadratic model of the log-likelihood on the
# support by nonnegative least squares and searches along the line to its
# solution; points the solution empties leave. Since n (max g - 1) bounds
# how far the log-likelihood is from its maximum, the fit stops once that
# bound is at most tol times the log-likelihood. The optimum is sparse: a
# few points carry all the mass.
npmle.fit <- function(ll, count, axes, max.iter, tol) {
  M <- ncol(ll); N <- sum(count)
  top <- apply(ll, 1L, max)
  L <- exp(ll - top)
  shift <- sum(count * top)
  # from a coarse lattice of the grid, about ten points per axis, equal weights
  on <- lapply(axes, function(m) unique(c(seq.int(1L, m, by = max(1L, m %/% 10L)), m)))
  S <- sort(drop(as.matrix(expand.grid(on)) %*% cumprod(c(1L, axes))[seq_along(axes)]) -
              sum(cumprod(c(1L, axes))[seq_along(axes)]) + 1L)
  p <- numeric(M)
  p[S] <- 1 / length(S)
  f <- drop(L[, S, drop = FALSE] %*% p[S])
  loglik <- sum(count * log(f)) + shift
  trace <- loglik
  converged <- FALSE
  it <- 0L
  while (it < max.iter) {
    g <- drop(crossprod(L, count / f)) / N
    if (N * (max(g) - 1) <= tol * abs(loglik)) { converged <- TRUE; break }
    it <- it + 1L
    S <- sort(union(S, npmle.peaks(g, axes)))
    # the quadratic model of loglik(x) - N sum(x), whose maximum over x >= 0
    # lies on the simplex at the optimum: with u = L x / f per bin,
    # -sum(count (u - 2)^2) / 2 - N sum(x)
    A <- L[, S, drop = FALSE] / f
    x <- nonneg.quadratic(crossprod(A, count * A), N * (2 * g[S] - 1), p[S])
    x <- x / sum(x)
    # the quadratic model's solution, or a step towards it that gains at
    # least a third of what the slope promises. No bin may lose more than
    # 99% of its likelihood in one step: the model only lets a bin's
    # likelihood double per step, and one that collapsed would take
    # dozens of steps to recover.
    dir <- x - p[S]
    slope <- N * sum(g[S] * dir)
    u.min <- min(drop(A %*% x))
    step <- if (u.min < 0.01) 0.99 / (1 - u.min) else 1
    repeat {
      pn <- p[S] + step * dir
      fn <- drop(L[, S, drop = FALSE] %*% pn)
      lln <- sum(count * log(fn)) + shift
      if ((is.finite(lln) && lln >= loglik + step * slope / 3) || step < 1e-10) break
      step <- step / 2
    }
    if (!(lln > loglik)) break
    p[S] <- pn
    f <- fn
    loglik <- lln
    trace <- c(trace, loglik)
    # points a step left with a vanishing share leave the support
    S <- S[p[S] > 1e-12 * max(p)]
    p[-S] <- 0
  }
  list(pro = p, loglik = loglik, iterations = it, converged = converged, trace = trace)
}

# The grid points where g is at least its neighbours' along every axis
# and above 1 (the grid in expand.grid order, `axes` points per axis).
npmle.peaks <- function(g, axes) {
  G <- array(g, axes)
  peak <- G > 1
  for (j in seq_along(axes)) {
    m <- axes[j]
    if (m < 2L) next
    lo <- slice.index(G, j) > 1L
    hi <- slice.index(G, j) < m
    idx <- function(shift) {
      ix <- lapply(dim(G), seq_len)
      ix[[j]] <- pmin(pmax(ix[[j]] + shift, 1L), m)
      do.call(`[`, c(list(G), ix, drop = FALSE))
    }
    prev <- idx(-1L); nxt <- idx(1L)
    peak <- peak & (!lo | G >= prev) & (!hi | G >= nxt)
  }
  which(peak)
}

# The nonnegative minimum of x'Gx / 2 - h'x (G positive semidefinite, its
# columns few: the support) by the active set method of Lawson and Hanson,
# from the feasible point x0 (the last weights: on their support the first
# solve is often already the answer).
nonneg.quadratic <- function(G, h, x0 = numeric(ncol(G))) {
  s <- ncol(G)
  x <- x0
  P <- x0 > 0
  w <- h
  eps <- 1e-12 * max(abs(h), 1)
  # G is singular where two points serve the same bins alone (a far row's
  # points): the model then gains without bound along the swap of their
  # weights. A small ridge on G scaled to a unit diagonal makes that a long
  # step, which the ratio test below cuts where the first weight reaches 0.
  sc <- diag(G)
  sc <- 1 / sqrt(ifelse(sc > 0, sc, 1))
  solve.on <- function(P) {
    z <- numeric(s)
    D <- sc[P]
    z[P] <- D * solve(D * t(D * G[P, P, drop = FALSE]) + diag(1e-10, sum(P)), D * h[P])
    z
  }
  for (outer in seq_len(3L * s)) {
    if (outer > 1L || !any(P)) {
      if (all(P) || max(w[!P]) <= eps) break
      P[which(!P)[which.max(w[!P])]] <- TRUE
    }
    repeat {
      z <- solve.on(P)
      if (all(z[P] > 0)) break
      # back along the segment to where the first weight reaches 0
      neg <- which(P & z <= 0)
      ratio <- x[neg] / (x[neg] - z[neg])
      ratio[!is.finite(ratio)] <- 0
      x <- x + min(ratio) * (z - x)
      x[neg[which.min(ratio)]] <- 0
      P <- P & x > 0
      x[!P] <- 0
      if (!any(P)) break
    }
    x <- z
    w <- h - drop(G %*% x)
  }
  pmax(x, 0)
}

# Each row's posterior on the grid, pruned to the points that carry at
# least `keep` of its mass and renormalised: point masses (components of
# zero spread), row i's own points in its first components. With
# `loglik`, the rows' log-likelihood under the prior goes into mix. The
# compiled passes: the kept counts first, then the points.
npmle.error.model <- function(data, grid, pro, mix, keep = 1e-8, loglik = FALSE) {
  q <- data$q; n <- nrow(data$z); C <- length(data$E)
  z <- data$z[, seq_len(q), drop = FALSE]
  z[is.na(z)] <- 0
  # per class (0 first: rows observed exactly, replaced below) the
  # whitening of its error on the columns it observes
  white <- array(0, c(q, q, C + 1L))
  konst <- numeric(C + 1L)
  for (c in seq_len(C)) {
    o <- data$obs[[c]]
    if (!length(o)) next
    R <- chol(data$E[[c]][o, o, drop = FALSE])
    white[o, o, c + 1L] <- t(backsolve(R, diag(length(o))))
    konst[c + 1L] <- -0.5 * length(o) * log(2 * pi) - sum(log(diag(R)))
  }
  args <- list(z = as.double(z), n = as.integer(n), q = as.integer(q), C = as.integer(C),
               cls = as.integer(data$cls), white = as.double(white), konst = konst,
               M = as.integer(nrow(grid)), points = as.double(grid), log.pro = as.double(log(pro)),
               keep = as.double(keep), mode = 0L, K = 1L,
               n.threads = as.integer(if (is.null(data$threads)) 1L else data$threads),
               lse = double(n), count = integer(n), prob = double(1), mean = double(1))
  first <- call.entry("torkNpmlePosterior", args)
  far <- which(!is.finite(first$lse))
  if (length(far))
    fail("'w' row ", far[1L], " lies too far from every point of the fitted prior to model: ",
         "its density underflows under all of them")
  if (loglik) mix$loglik <- sum(first$lse)
  K <- max(first$count)
  args$mode <- 1L
  args$K <- as.integer(K)
  args$lse <- first$lse
  args$count <- integer(1)
  args$prob <- double(as.double(n) * K)
  args$mean <- double(as.double(n) * q * K)
  out <- call.entry("torkNpmlePosterior", args)
  prob <- matrix(out$prob, n, K)
  mean <- array(out$mean, c(n, q, K))
  # validation rows keep their true values
  if (length(data$exact.rows)) {
    prob[data$exact.rows, ] <- 0
    prob[data$exact.rows, 1L] <- 1
    mean[data$exact.rows, , 1L] <- data$z[data$exact.rows, seq_len(q)]
  }
  names <- colnames(data$z)[seq_len(q)]
  dimnames(mean) <- list(NULL, names, NULL)
  new.error.model(prob, mean, array(0, c(q, q, K)), names, mixture = mix)
}
