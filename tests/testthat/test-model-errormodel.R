# The error model: constructor shapes, the flat layout the native entries
# read, subsetting, bad inputs, and the deconvolution helper.

test_that("the flat layout puts observation, component and covariate where the entries read them", {
  # n = 2, q = 2, K = 2; mean[i, l, k] = 100 i + 10 l + k, factor[l, m, k] = 10 l + m + 100 k
  mu <- array(0, c(2, 2, 2), dimnames = list(NULL, c("s", "t"), NULL))
  for (i in 1:2) for (l in 1:2) for (k in 1:2) mu[i, l, k] <- 100 * i + 10 * l + k
  fac <- array(0, c(2, 2, 2))
  for (l in 1:2) for (m in 1:2) for (k in 1:2) fac[l, m, k] <- 10 * l + m + 100 * k
  em <- tork::error.model(prob = rbind(c(0.25, 0.75), c(1, 0)), mean = mu, factor = fac)
  flat <- tork:::flat.error.model(em)
  expect_identical(flat$prob, c(0.25, 0.75, 1, 0))
  # (i*K + k)*q + l, 0-based: obs 1 comp 1 (s, t), obs 1 comp 2, obs 2 comp 1, obs 2 comp 2
  expect_identical(flat$mean, c(111, 121, 112, 122, 211, 221, 212, 222))
  # k*q*q + l*q + m: each factor row by row
  expect_identical(flat$factor, c(111, 112, 121, 122, 211, 212, 221, 222))
})

test_that("draws follow the layout: a zero factor returns the chosen component's mean", {
  mu <- array(c(1, 2, 3, 4, -1, -2, -3, -4), c(2, 2, 2),
              dimnames = list(NULL, c("s", "t"), NULL))
  em <- tork::error.model(prob = rbind(c(0, 1), c(1, 0)), mean = mu,
                          factor = array(0, c(2, 2, 2)))
  d <- tork::draw.covariates(em, x = data.frame(t = 0, z = c(7, 8), s = 0), n.draws = 3)
  expect_named(d, c("obs", "draw", "t", "z", "s"))
  expect_equal(d$obs, rep(1:2, each = 3))
  expect_equal(d$draw, rep(1:3, 2))
  # observation 1 takes component 2, observation 2 component 1
  expect_equal(d$s, rep(c(-1, 2), each = 3))
  expect_equal(d$t, rep(c(-3, 4), each = 3))
  expect_equal(d$z, rep(c(7, 8), each = 3))
})

test_that("draws have the mixture's moments and set.seed reproduces them", {
  cov2 <- matrix(c(1, 0.6, 0.6, 2), 2)
  em <- tork::error.model(prob = c(0.3, 0.7),
                          mean = array(c(0, 0, 5, 5), c(1, 2, 2),
                                       dimnames = list(NULL, c("a", "b"), NULL)),
                          cov = array(c(diag(2), cov2), c(2, 2, 2)))
  set.seed(11)
  d <- tork::draw.covariates(em, n.draws = 20000)
  set.seed(11)
  expect_identical(tork::draw.covariates(em, n.draws = 20000), d)
  second <- d$a > 2.5
  expect_equal(mean(second), 0.7, tolerance = 0.02)
  expect_equal(unname(cov(d[second, c("a", "b")])), cov2, tolerance = 0.05)
  expect_equal(colMeans(d[!second, c("a", "b")]), c(a = 0, b = 0), tolerance = 0.05)
})

test_that("shorthand shapes expand to the full model", {
  m <- cbind(a = 1:3, b = 4:6)
  one <- tork::error.model(mean = m, cov = diag(c(4, 9)))
  expect_equal(dim(one$prob), c(3L, 1L))
  expect_equal(dim(one$mean), c(3L, 2L, 1L))
  expect_equal(one$factor[, , 1], diag(c(2, 3)))
  expect_equal(one$names, c("a", "b"))
  # a probability vector is shared by all observations, a matrix factor by all components
  two <- tork::error.model(prob = c(0.4, 0.6), mean = array(1, c(3, 2, 2)),
                           cov = matrix(c(2, 1, 1, 2), 2))
  expect_equal(two$prob, matrix(c(0.4, 0.6), 3, 2, byrow = TRUE))
  f <- two$factor[, , 2]
  expect_equal(f %*% t(f), matrix(c(2, 1, 1, 2), 2))
  expect_equal(f[1, 2], 0)
  sub <- two[c(3, 1)]
  expect_equal(sub$n, 2L)
  expect_identical(sub$factor, two$factor)
  expect_error(two[5], "between 1 and 3")
})

test_that("bad error models are rejected with their own message", {
  mu <- array(0, c(2, 1, 2))
  model_expect_errors(list(
    "no mean" = list(quote(tork::error.model(cov = 1)), "'mean' is missing"),
    "mean shape" = list(quote(tork::error.model(mean = 1:3, cov = 1)), "'mean' must be an n x q"),
    "mean NA" = list(quote(tork::error.model(mean = matrix(c(1, NA)), cov = 1)),
                     "'mean' must hold finite values"),
    "prob missing" = list(quote(tork::error.model(mean = mu, cov = 1)), "'prob' is missing"),
    "prob dims" = list(quote(tork::error.model(prob = matrix(0.5, 3, 2), mean = mu, cov = 1)),
                       "'prob' must be 2 x 2"),
    "prob negative" = list(quote(tork::error.model(prob = rbind(c(1.2, -0.2), c(0.5, 0.5)),
                                                    mean = mu, cov = 1)),
                           "'prob' must not be negative (row 1)"),
    "prob sum" = list(quote(tork::error.model(prob = rbind(c(0.5, 0.5), c(0.5, 0.4)),
                                               mean = mu, cov = 1)),
                      "'prob' rows must sum to 1: row 2 sums to 0.9"),
    "prob NA" = list(quote(tork::error.model(prob = rbind(c(NA, 1), c(0.5, 0.5)), mean = mu,
                                              cov = 1)), "'prob' must hold finite values"),
    "prob vector length" = list(quote(tork::error.model(prob = c(0.2, 0.3, 0.5), mean = mu,
                                                         cov = 1)), "one probability per component"),
    "both factor and cov" = list(quote(tork::error.model(mean = matrix(1), factor = 1, cov = 1)),
                                 "exactly one of 'factor' and 'cov'"),
    "neither" = list(quote(tork::error.model(mean = matrix(1))), "exactly one of 'factor' and 'cov'"),
    "factor dims" = list(quote(tork::error.model(prob = c(0.5, 0.5), mean = mu,
                                                  factor = array(1, c(1, 1, 3)))),
                         "'factor' must be 1 x 1 x 2"),
    "cov not PD" = list(quote(tork::error.model(mean = matrix(0, 1, 2),
                                                 cov = matrix(c(1, 2, 2, 1), 2))),
                        "'cov' of component 1 must be positive definite"),
    "cov not symmetric" = list(quote(tork::error.model(mean = matrix(0, 1, 2),
                                                        cov = matrix(c(1, 0, 0.5, 1), 2))),
                               "must be symmetric"),
    "duplicate names" = list(quote(tork::error.model(mean = cbind(a = 1, a = 2), cov = diag(2))),
                             "distinct, non-empty covariate names")
  ))
})

test_that("the deconvolution recovers a known mixture of the true covariates", {
  set.seed(21)
  n <- 4000
  S1 <- matrix(c(1, 0.5, 0.5, 1), 2)
  S2 <- matrix(c(0.5, -0.2, -0.2, 0.8), 2)
  Se <- matrix(c(0.3, 0.1, 0.1, 0.4), 2)
  first <- runif(n) < 0.4
  x <- matrix(rnorm(2 * n), n)
  x[first, ] <- x[first, ] %*% chol(S1) + matrix(c(-2, 0), sum(first), 2, byrow = TRUE)
  x[!first, ] <- x[!first, ] %*% chol(S2) + matrix(c(2, 1), sum(!first), 2, byrow = TRUE)
  w <- x + matrix(rnorm(2 * n), n) %*% chol(Se)
  colnames(w) <- c("p", "q")
  em <- tork::classical.error.model(w, Se, n.comp = 2)
  mix <- em$mixture
  expect_true(mix$converged)
  tol <- 0.1
  expect_equal(mix$pro, c(0.4, 0.6), tolerance = tol)
  expect_equal(unname(mix$mean), cbind(c(-2, 0), c(2, 1)), tolerance = tol)
  expect_lt(max(abs(mix$cov[, , 1] - S1)), tol)
  expect_lt(max(abs(mix$cov[, , 2] - S2)), tol)
  # a fit that ignored the error would have covariances near S + Se
  expect_gt(max(abs(mix$cov[, , 2] + Se - S2)), 3 * tol)

  # the posterior: weights sum to 1; one component's moments are the normal ones
  expect_equal(rowSums(em$prob), rep(1, n))
  S <- mix$cov[, , 2]
  G <- S %*% solve(S + Se)
  expect_equal(em$mean[5, , 2], drop(mix$mean[, 2] + G %*% (w[5, ] - mix$mean[, 2])),
               ignore_attr = TRUE)
  F2 <- em$factor[, , 2]
  expect_equal(F2 %*% t(F2), S - G %*% S)
  expect_equal(em$names, c("p", "q"))

  # a fitted mixture gives the posteriors of new observations without refitting
  again <- tork::classical.error.model(w[1:10, ], mixture = em)
  expect_equal(again$prob, em$prob[1:10, ])
  expect_equal(again$mean, em$mean[1:10, , , drop = FALSE])
})

test_that("bad deconvolution inputs are rejected", {
  w <- cbind(a = rnorm(20), b = rnorm(20))
  model_expect_errors(list(
    "w infinite" = list(quote(tork::classical.error.model(rbind(w, c(Inf, 1)), diag(2))),
                        "'w' must hold finite values (NA for a missing one)"),
    "w type" = list(quote(tork::classical.error.model("a", 1)), "'w' must be a numeric matrix"),
    "cov missing" = list(quote(tork::classical.error.model(w)), "'error.cov' is missing"),
    "cov dims" = list(quote(tork::classical.error.model(w, diag(3))), "'error.cov' must be 2 x 2"),
    "cov vector" = list(quote(tork::classical.error.model(w, c(1, 1, 1))),
                        "one variance per covariate"),
    "cov not PD" = list(quote(tork::classical.error.model(w, matrix(c(1, 1, 1, 1), 2))),
                        "'error.cov' must be positive definite"),
    "cov negative variance" = list(quote(tork::classical.error.model(w, c(1, -1))),
                                   "'error.cov' must be positive definite"),
    "n.comp" = list(quote(tork::classical.error.model(w, diag(2), n.comp = 0)),
                    "'n.comp' must be a single whole number"),
    "too many comps" = list(quote(tork::classical.error.model(w, diag(2), n.comp = 11)),
                            "at least 2 rows per component"),
    "mixture columns" = list(quote(tork::classical.error.model(w[, 1, drop = FALSE],
                                                               mixture = list(pro = 1,
                                                                 mean = matrix(0, 2, 1),
                                                                 cov = array(1, c(2, 2, 1)),
                                                                 error.cov = diag(2)))),
                             "'w' has 1 column(s) but 'mixture' was fitted to 2")
  ))
})
