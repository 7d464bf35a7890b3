# The deconvolution error model: conditioning on exact covariates, error
# covariances from replicates, groups or validation rows, the layout of the
# result, the choice of the number of components, the EM itself and its
# argument checks.

test_that("conditioning on exact covariates sharpens the posterior with the algebra of the joint normal", {
  d <- decon_data()
  plain <- tork::classical.error.model(d$w, d$Se, n.comp = 2)
  joint <- tork::classical.error.model(d$w, d$Se, n.comp = 2, exact = d$v)
  # the exact covariates explain much of x: the posterior means move closer to it
  expect_lt(decon_rmse(joint, d$x), 0.85 * decon_rmse(plain, d$x))
  expect_equal(dim(joint$mean), c(d$n, 2L, 2L))
  expect_equal(joint$names, c("a", "b"))
  mix <- joint$mixture
  expect_equal(rownames(mix$mean), c("a", "b", "u1", "u2"))
  expect_equal(mix$pro, c(0.4, 0.6), tolerance = 0.05)
  expect_equal(unname(mix$mean[, 1]), c(-1.5, -0.75, 0, 0), tolerance = 0.1)

  # component 2's factor against the Schur complement of the joint normal of
  # (X, W, V) under its fitted mean and covariance; observation 7's mean
  S <- mix$cov[, , 2]; mu <- mix$mean[, 2]
  J <- matrix(0, 6, 6)
  J[1:4, 1:4] <- S                                    # (X, V)
  J[5:6, 5:6] <- S[1:2, 1:2] + d$Se                   # W = X + U
  J[5:6, 1:4] <- S[1:2, ]; J[1:4, 5:6] <- S[, 1:2]
  o <- c(5:6, 3:4)                                    # observed: W, V
  G <- J[1:2, o] %*% solve(J[o, o])
  V <- J[1:2, 1:2] - G %*% J[o, 1:2]
  F2 <- joint$factor[, , 2]
  expect_equal(F2 %*% t(F2), V, tolerance = 1e-8)
  obs <- c(d$w[7, ], d$v[7, ])
  expect_equal(joint$mean[7, , 2], drop(mu[1:2] + G %*% (obs - c(mu[1:2], mu[3:4]))),
               ignore_attr = TRUE, tolerance = 1e-8)

  # a fitted mixture gives new rows the same posterior without refitting
  again <- tork::classical.error.model(d$w[1:5, ], mixture = joint, exact = d$v[1:5, ])
  expect_equal(again$prob, joint$prob[1:5, ])
  expect_equal(again$mean, joint$mean[1:5, , , drop = FALSE])
  expect_error(tork::classical.error.model(d$w[1:5, ], mixture = joint),
               "'exact' has 0 column(s) but 'mixture' was fitted with 2", fixed = TRUE)
})

test_that("with many exact covariates the fit still finds the clusters of the true values", {
  # grouping all ten columns at the start splits along the exact ones here
  d <- decon_ar_data()
  plain <- tork::classical.error.model(d$w[, 1:3], d$Se, n.comp = 2)
  joint <- tork::classical.error.model(d$w[, 1:3], d$Se, n.comp = 2, exact = d$w[, -(1:3)])
  expect_equal(unname(joint$mixture$mean[c(1, 3), ]), matrix(c(0.25, 0.25, 0.75, 0.75), 2),
               tolerance = 0.05)
  # the local optimum it used to stop in was 9% worse than ignoring them
  expect_lt(decon_rmse(joint, d$x[, 1:3]), 1.02 * decon_rmse(plain, d$x[, 1:3]))
})

test_that("replicates give the error covariance, whatever their form, and the means their own error", {
  Se <- matrix(c(0.5, 0.1, 0.1, 0.3), 2)
  d <- decon_data(n = 3000, Se = Se, reps = 2)
  est <- tork::replicate.error.cov(d$w)
  expect_equal(attr(est, "df"), 3000)
  expect_lt(max(abs(est - Se)), 0.05)
  expect_equal(dimnames(est), list(c("a", "b"), c("a", "b")))
  # the same measurements as an array and in the long form, rows shuffled
  arr <- array(c(d$w[[1]], d$w[[2]]), c(3000, 2, 2), dimnames = list(NULL, c("a", "b"), NULL))
  expect_equal(tork::replicate.error.cov(arr), est)
  long <- rbind(d$w[[1]], d$w[[2]])
  id <- rep(sprintf("s%04d", 1:3000), 2)
  perm <- sample.int(6000)
  expect_equal(tork::replicate.error.cov(long[perm, ], id = id[perm]), est, tolerance = 1e-12)

  # subject 1..1000 lose their second measurement: two error classes, Se and Se / 2
  w2 <- d$w[[2]]; w2[1:1000, ] <- NA
  em <- tork::classical.error.model(list(d$w[[1]], w2), n.comp = 2, exact = d$v)
  expect_equal(em$mixture$error.cov, unname(crossprod(d$w[[1]][-(1:1000), ] -
    d$w[[2]][-(1:1000), ]) / 2 / 2000))
  expect_equal(em$K, 4L)
  once <- 1:1000; twice <- 1001:3000
  expect_true(all(em$prob[once, 3:4] == 0) && all(em$prob[twice, 1:2] == 0))
  expect_equal(rowSums(em$prob), rep(1, 3000))
  tr <- function(k) sum(diag(em$factor[, , k] %*% t(em$factor[, , k])))
  expect_lt(tr(3), tr(1))            # the means of two measurements are surer
  expect_lt(tr(4), tr(2))
  # the twice-measured are observed through their means: the same posterior
  # as a single measurement equal to the mean with half the error
  wbar <- (d$w[[1]] + d$w[[2]]) / 2
  half <- tork::classical.error.model(wbar[twice, ], em$mixture$error.cov / 2,
                                      mixture = em, exact = d$v[twice, ])
  expect_equal(half$prob, em$prob[twice, 3:4], tolerance = 1e-10)
  expect_equal(half$mean, em$mean[twice, , 3:4], tolerance = 1e-10)
  long.em <- tork::classical.error.model(long[perm, ], n.comp = 2, id = id[perm])
  expect_equal(long.em$mixture$subjects, unique(id[perm]))
})

test_that("error covariances per group map to one component set per group", {
  d <- decon_data(n = 2000)
  g <- rep(c("lab1", "lab2"), length.out = d$n)
  small <- diag(c(0.05, 0.05))
  w <- d$w
  w[g == "lab2", ] <- d$x[g == "lab2", ] + matrix(rnorm(2000), 1000) * sqrt(0.05)
  em <- tork::classical.error.model(w, list(lab2 = small, lab1 = d$Se), n.comp = 2, group = g)
  expect_equal(em$K, 4L)
  expect_true(all(em$prob[g == "lab1", 3:4] == 0) && all(em$prob[g == "lab2", 1:2] == 0))
  expect_equal(names(em$mixture$error.cov), c("lab1", "lab2"))
  expect_lt(max(abs(em$factor[, , 3])), max(abs(em$factor[, , 1])))
  expect_lt(sqrt(mean((decon_post_mean(em)[g == "lab2", ] - d$x[g == "lab2", ])^2)), 0.25)
  # the same covariance in every group fits the same mixture as no groups
  one <- tork::classical.error.model(d$w, d$Se, n.comp = 2)
  two <- tork::classical.error.model(d$w, d$Se, n.comp = 2, group = g)
  expect_equal(two$mixture$pro, one$mixture$pro, tolerance = 1e-10)
  expect_equal(two$mixture$mean, one$mixture$mean, tolerance = 1e-10)
  expect_equal(two$factor[, , 1:2], one$factor, tolerance = 1e-8)
  expect_equal(two$factor[, , 3:4], one$factor, tolerance = 1e-8)
})

test_that("validation rows carry their true values exactly and can give the error covariance", {
  d <- decon_data(n = 2000)
  val <- matrix(NA_real_, d$n, 2, dimnames = list(NULL, c("b", "a")))
  rows <- seq(1, d$n, by = 5)
  val[rows, ] <- d$x[rows, c("b", "a")]
  em <- tork::classical.error.model(d$w, n.comp = 2, exact = d$v, validation = val)
  expect_lt(max(abs(em$mixture$error.cov - d$Se)), 0.08)
  expect_equal(em$K, 3L)
  expect_identical(em$prob[rows, 3], rep(1, length(rows)))
  expect_true(all(em$prob[-rows, 3] == 0))
  expect_identical(em$factor[, , 3], matrix(0, 2, 2))
  expect_identical(unname(em$mean[rows, , 3]), unname(d$x[rows, ]))
  drawn <- tork::draw.covariates(em[rows[1:3]], n.draws = 4)
  expect_identical(drawn$a, rep(unname(d$x[rows[1:3], "a"]), each = 4))
  # the known rows also sharpen the fit for the others
  plain <- tork::classical.error.model(d$w, d$Se, n.comp = 2, exact = d$v)
  expect_lt(decon_rmse(em[-rows], d$x[-rows, ]), decon_rmse(plain[-rows], d$x[-rows, ]) + 0.01)
})

test_that("BIC picks the number of components on clear cases", {
  set.seed(5)
  n <- 1500
  centres <- rbind(c(-4, 0), c(0, 3), c(4, 0))
  x3 <- centres[rep(1:3, each = n / 3), ] + matrix(rnorm(2 * n, sd = 0.7), n)
  x1 <- matrix(rnorm(2 * n), n) %*% chol(matrix(c(1, 0.5, 0.5, 2), 2))
  cases <- list(three = list(x = x3, K = 3L), one = list(x = x1, K = 1L))
  for (name in names(cases)) {
    x <- cases[[name]]$x
    w <- x + matrix(rnorm(2 * n, sd = 0.5), n)
    em <- tork::classical.error.model(w, c(0.25, 0.25))
    expect_equal(length(em$mixture$pro), cases[[name]]$K, info = name)
    expect_equal(em$mixture$bic$n.comp, 1:4, info = name)
    expect_equal(which.min(em$mixture$bic$bic), cases[[name]]$K, info = name)
    expect_true(em$mixture$converged, info = name)
  }
  # candidates given as a vector
  em <- tork::classical.error.model(x3 + matrix(rnorm(2 * n, sd = 0.5), n), c(0.25, 0.25),
                                    n.comp = c(2, 3))
  expect_equal(em$mixture$bic$n.comp, 2:3)
  expect_equal(em$K, 3L)
})

test_that("with exact covariates the error-prone covariates' own mixture chooses the components", {
  set.seed(5)
  n <- 1500
  x <- c(-1, 1)[rep(1:2, each = n / 2)] + rnorm(n, sd = 0.5)
  v <- matrix(rnorm(n * 8), n, dimnames = list(NULL, paste0("v", 1:8)))
  w <- cbind(e = x + rnorm(n, sd = 0.8))
  em <- tork::classical.error.model(w, 0.64, exact = v)
  expect_equal(em$K, 2L)
  expect_equal(em$mixture$bic, tork::classical.error.model(w, 0.64)$mixture$bic)
  # the joint BIC, charging each component for the eight exact columns, keeps one
  joint <- vapply(1:2, function(k) {
    m <- tork::classical.error.model(w, 0.64, exact = v, n.comp = k)
    -2 * m$mixture$loglik + ((k - 1) + 9 * k + 45 * k) * log(n)
  }, 0)
  expect_lt(joint[1], joint[2])
  expect_equal(tork::classical.error.model(w, 0.64, exact = v, n.comp = 3)$K, 3L)
})

test_that("the EM never lowers the log-likelihood, converges fast and leaves the generator alone", {
  d <- decon_data(n = 1500)
  g <- rep(1:2, length.out = d$n)
  demo <- decon_demo_data()
  cases <- list(
    "the demo's overlapping clusters" = list(w = demo$w, Se = demo$Se, K = 2),
    "overlapping, 3 components" = list(w = d$w, Se = d$Se, K = 3),
    "exact covariates" = list(w = d$w, Se = d$Se, K = 2, exact = d$v),
    "groups" = list(w = d$w, Se = list(d$Se, d$Se / 3), K = 2, group = g))
  for (name in names(cases)) {
    cs <- cases[[name]]
    set.seed(9); before <- .Random.seed
    em <- tork::classical.error.model(cs$w, cs$Se, n.comp = cs$K, exact = cs$exact,
                                      group = cs$group)
    expect_identical(.Random.seed, before, info = name)
    tr <- em$mixture$loglik.trace
    expect_length(tr, em$mixture$iterations + 1L)
    expect_gte(min(diff(tr)), -1e-9 * abs(tr[1]))
    expect_equal(em$mixture$loglik, tr[length(tr)], info = name)
    # extrapolation must not let rounding make the covariances asymmetric
    cv <- em$mixture$cov
    expect_identical(cv, aperm(cv, c(2L, 1L, 3L)), info = name)
  }
  # the old start and plain EM needed thousands of steps on this overlap
  em <- tork::classical.error.model(d$w, d$Se, n.comp = 2)
  expect_true(em$mixture$converged)
  expect_lt(em$mixture$iterations, 300)
})

test_that("bad deconvolution arguments are rejected with their name", {
  d <- decon_data(n = 60)
  mix <- tork::classical.error.model(d$w, d$Se, n.comp = 2)$mixture
  edit <- function(field, value) { m <- mix; m[[field]] <- value; m }
  val <- matrix(NA_real_, 60, 2); val[1, 1] <- 0
  model_expect_errors(list(
    "negative weight" = list(quote(tork::classical.error.model(d$w, mixture = edit("pro", c(1.2, -0.2)))),
                             "'mixture$pro' must hold finite, non-negative weights"),
    "NaN weight" = list(quote(tork::classical.error.model(d$w, mixture = edit("pro", c(NaN, 1)))),
                        "'mixture$pro' must hold finite"),
    "weights sum" = list(quote(tork::classical.error.model(d$w, mixture = edit("pro", c(0.2, 0.2)))),
                         "'mixture$pro' must sum to 1"),
    "weights length" = list(quote(tork::classical.error.model(d$w, mixture = edit("pro", 1))),
                            "'mixture$mean' must be a numeric matrix with one column per component"),
    "cov not PD" = list(quote(tork::classical.error.model(d$w, mixture = edit("cov", array(1, c(2, 2, 2))))),
                        "'mixture$cov' of component 1 must be positive definite"),
    "cov shape" = list(quote(tork::classical.error.model(d$w, mixture = edit("cov", diag(2)))),
                       "'mixture$cov' must be a 2 x 2 x 2 array"),
    "mean NA" = list(quote(tork::classical.error.model(d$w, mixture = edit("mean", matrix(NA_real_, 2, 2)))),
                     "'mixture$mean' must hold finite values"),
    "n.comp vector" = list(quote(tork::classical.error.model(d$w, d$Se, n.comp = c(1, 1.5))),
                           "'n.comp' must be NULL, a whole number or distinct whole numbers"),
    "tol" = list(quote(tork::classical.error.model(d$w, d$Se, tol = -1)), "'tol' must be a single positive"),
    "exact rows" = list(quote(tork::classical.error.model(d$w, d$Se, exact = d$v[1:5, ])),
                        "'exact' must have one row per row of 'w' (60 expected, got 5)"),
    "exact shares w" = list(quote(tork::classical.error.model(d$w, d$Se, exact = d$w)),
                            "'exact' and 'w' must not share columns"),
    "exact constant" = list(quote(tork::classical.error.model(d$w, d$Se, exact = cbind(k = rep(1, 60)))),
                            "'exact' column 'k' is constant"),
    "validation partial" = list(quote(tork::classical.error.model(d$w, d$Se, validation = val)),
                                "'validation' row 1 is partly missing"),
    "validation empty" = list(quote(tork::classical.error.model(d$w, d$Se, validation = val * NA)),
                              "'validation' has no known row"),
    "validation shape" = list(quote(tork::classical.error.model(d$w, d$Se, validation = val[, 1, drop = FALSE])),
                              "'validation' must be 60 x 2"),
    "group length" = list(quote(tork::classical.error.model(d$w, d$Se, group = 1:3)),
                          "'group' must be a vector with one group per observation"),
    "group cov missing" = list(quote(tork::classical.error.model(d$w, list(a = d$Se), group = rep(c("a", "b"), 30))),
                               "'error.cov' has no covariance for group(s) 'b'"),
    "group cov bad" = list(quote(tork::classical.error.model(d$w, list(a = d$Se, b = -d$Se), group = rep(c("a", "b"), 30))),
                           "'error.cov' of group 'b' must be positive definite"),
    "list without group" = list(quote(tork::classical.error.model(d$w, list(d$Se))),
                                "'error.cov' is a list, one covariance per group, but 'group' is missing"),
    "no source of error.cov" = list(quote(tork::classical.error.model(d$w)),
                                    "'error.cov' is missing: give it, or replicate measurements"),
    "replicate columns" = list(quote(tork::classical.error.model(list(d$w, d$w[, 2:1]))),
                               "'w[[2]]' must have the rows and columns of the first replicate"),
    "replicate partial" = list(quote(tork::classical.error.model(list(d$w, rbind(c(NA, 1), d$w[-1, ])))),
                               "'w[[2]]' row 1 is partly missing"),
    "single replicates" = list(quote(tork::replicate.error.cov(list(d$w))),
                               "at least one subject measured twice"),
    "id length" = list(quote(tork::classical.error.model(d$w, d$Se, id = 1:3)),
                       "'id' must give the subject of every row of 'w' (60 expected, got 3)")
  ))
})

test_that("values and error covariances the EM cannot represent are rejected by name", {
  # each would otherwise overflow inside the EM and end in a message naming
  # nothing the caller gave, or in a wrong hint about 'n.comp'
  d <- decon_data(n = 60)
  w <- d$w[, "a", drop = FALSE]
  big <- function(m, value, i = 3L) { m[i, 1L] <- value; m }
  mix <- tork::classical.error.model(w, 0.5, n.comp = 2)
  val <- matrix(NA_real_, 60, 1, dimnames = list(NULL, "a")); val[1:10, 1] <- d$x[1:10, "a"]
  x <- data.frame(e = d$w[, "a"], u = d$v[, "u1"])
  y <- d$x[, "a"] + rnorm(60, sd = 0.1)
  cem <- tork::classical.error.model(x["e"], error.cov = 0.5, n.comp = 1)
  x.big <- x; x.big$e[5] <- -1e300
  hard_expect_errors_no_draw(list(
    "w outlier" = list(quote(tork::classical.error.model(big(w, 1e300), 0.5, n.comp = 2)),
                       "'w' has values too large to model: column 'a' ranges from"),
    "w just past the headroom" = list(quote(tork::classical.error.model(w * 1e153, 1e306, n.comp = 2)),
                                      "'w' has values too large to model"),
    "error.cov at the largest double" = list(quote(tork::classical.error.model(w, .Machine$double.xmax, n.comp = 2)),
                                             "'error.cov' is too large for the spread of 'w' to model"),
    "w tiny against error.cov" = list(quote(tork::classical.error.model(w * 1e-160, 0.5, n.comp = 1)),
                                      "is more than 1e200 times the variance of its observed values"),
    "error.cov of a group" = list(quote(tork::classical.error.model(w, list(a = 0.5, b = 1e300), group = rep(c("a", "b"), 30))),
                                  "'error.cov' of group 'b' is too large for the spread of 'w'"),
    "exact outlier" = list(quote(tork::classical.error.model(w, 0.5, n.comp = 2, exact = big(d$v, -1e300))),
                           "'exact' has values too large to model: column 'u1'"),
    "validation outlier" = list(quote(tork::classical.error.model(w, 0.5, validation = big(val, 1e300))),
                                "'validation' has values too large to model"),
    "validation estimate overflows" = list(quote(tork::classical.error.model(w, validation = big(val, 1e300))),
                                           "'w' and 'validation' have values too large to model"),
    "replicate outlier" = list(quote(tork::classical.error.model(list(w, big(w, 1e300)), n.comp = 1)),
                               "'w' has values too large to model: the squares of their deviations in the replicates"),
    "replicate mean overflows" = list(quote(tork::replicate.error.cov(list(big(w, 1.7e308), big(w, 1.7e308)))),
                                      "'w' has values too large to model: the mean of subject 3's measurements overflows"),
    "far from a given mixture" = list(quote(tork::classical.error.model(big(w, 1e300), mixture = mix)),
                                      "'w' row 3 lies too far from every component of the mixture"),
    "no candidate" = list(quote(tork::classical.error.model(w, 0.5, n.comp = numeric(0))),
                          "'n.comp' must be NULL, a whole number or distinct whole numbers of at least 1 (got numeric(0))"),
    "candidate past the integers" = list(quote(tork::classical.error.model(w, 0.5, n.comp = c(1, 2^31))),
                                         "'w' must have at least 2 rows per component (4294967296 for n.comp = 2147483648; got 60)"),
    "simex x outlier" = list(quote(tork::tork.simex(x.big, y, error.model = cem, n.trees = 3, refit = FALSE)),
                             "'x' has values too large to model: column 'e'"),
    "simex error.cov" = list(quote(tork::tork.simex(x, y, error.model = cem, error.cov = .Machine$double.xmax,
                                                     n.trees = 3, refit = FALSE)),
                             "'error.cov' is too large to add to 'x'")
  ))
  # the edge of what is kept: a spread just inside the headroom still fits
  em <- tork::classical.error.model(w * 1e150, 0.5e300, n.comp = 2, max.iter = 50)
  expect_true(all(is.finite(c(em$prob, em$mean, em$factor))))
})

test_that("a named error covariance is matched to the columns of w by name", {
  d <- decon_data(n = 400)
  Se <- matrix(c(0.5, 0.1, 0.1, 0.3), 2)
  ref <- tork::classical.error.model(d$w, Se, n.comp = 1)
  swapped <- Se[2:1, 2:1]
  named <- list(
    "vector" = list(c(b = 0.3, a = 0.5), diag(c(0.5, 0.3))),
    "matrix with dimnames" = list(structure(swapped, dimnames = list(c("b", "a"), c("b", "a"))), Se),
    "matrix with column names only" = list(structure(swapped, dimnames = list(NULL, c("b", "a"))), Se),
    "unnamed, by position" = list(Se, Se))
  for (name in names(named)) {
    em <- tork::classical.error.model(d$w, named[[name]][[1]], n.comp = 1)
    expect_equal(em$mixture$error.cov, named[[name]][[2]], info = name)
  }
  expect_equal(tork::classical.error.model(d$w, structure(swapped, dimnames = list(c("b", "a"), c("b", "a"))),
                                           n.comp = 1)$mixture$cov, ref$mixture$cov)
  g <- rep(c("p", "q"), 200)
  em <- tork::classical.error.model(d$w, list(p = c(b = 0.3, a = 0.5), q = Se), n.comp = 1, group = g)
  expect_equal(em$mixture$error.cov$p, diag(c(0.5, 0.3)))
  model_expect_errors(list(
    "unknown name" = list(quote(tork::classical.error.model(d$w, c(a = 0.5, age = 0.3))),
                          "'error.cov' is named, so its names must be the covariates of 'w' (a, b), each once; got 'a', 'age'"),
    "repeated name" = list(quote(tork::classical.error.model(d$w, c(a = 0.5, a = 0.3))),
                           "'error.cov' is named, so its names must be the covariates"),
    "rows and columns differ" = list(quote(tork::classical.error.model(d$w, structure(Se, dimnames = list(c("a", "b"), c("b", "a"))))),
                                     "'error.cov' must have the same names on its rows and columns"),
    "in a group" = list(quote(tork::classical.error.model(d$w, list(p = c(x = 1, b = 1), q = Se), group = g)),
                        "'error.cov' of group 'p' is named, so its names must be")
  ))
})

test_that("an error variance at or above the observed variance is refused, a low reliability warned about", {
  d <- decon_data(n = 400)
  va <- var(d$w[, "a"]); vb <- var(d$w[, "b"])
  g <- rep(c("p", "q"), 200)
  hard_expect_errors_no_draw(list(
    "equal to var(w)" = list(quote(tork::classical.error.model(d$w, c(va, 0.3))),
                             "'error.cov': the error variance of column 'a' ("),
    "above var(w)" = list(quote(tork::classical.error.model(d$w, c(0.5, 2 * vb))),
                          "is at least the observed variance of 'w'"),
    "one group's" = list(quote(tork::classical.error.model(d$w, list(p = c(0.5, 0.3), q = c(0.5, 3 * vb)), group = g)),
                         "'error.cov' of group 'q': the error variance of column 'b'")
  ))
  expect_warning(tork::classical.error.model(d$w[, "a", drop = FALSE], 0.85 * va, n.comp = 1),
                 "the reliability of column 'a' is 0.15 (below 0.2)", fixed = TRUE)
  expect_no_warning(tork::classical.error.model(d$w, c(0.5, 0.3), n.comp = 1))
  # replicate means have the error of a mean: Se = var(w) is fine with two
  rep2 <- decon_data(n = 400, Se = diag(c(0.5, 0.3)), reps = 2)
  wbar <- (rep2$w[[1]] + rep2$w[[2]]) / 2
  big <- c(var(wbar[, "a"]) * 1.5, 0.3)
  expect_error(tork::classical.error.model(wbar, big, n.comp = 1), "at least the observed variance")
  expect_no_error(suppressWarnings(tork::classical.error.model(rep2$w, big, n.comp = 1)))
})

test_that("tork.simex adds the error of the mean to replicate means by default", {
  rep2 <- decon_data(n = 300, Se = diag(c(0.5, 0.3)), reps = 2)
  w2 <- rep2$w[[2]]; w2[1:100, ] <- NA           # a third measured once
  em <- tork::classical.error.model(list(rep2$w[[1]], w2), n.comp = 1)
  expect_equal(em$mixture$replicates, rep(1:2, c(100, 200)))
  x <- cbind(decon_post_mean(em), v = rep2$v[, 1])
  colnames(x)[1:2] <- c("a", "b")
  y <- rep2$x[, "a"] + rnorm(300)
  seen <- new.env()
  build <- function(x, error.cov) {
    seen$cov <- error.cov
    tork::classical.error.model(x[, c("a", "b")], error.cov = error.cov, n.comp = 1)
  }
  tork::tork.simex(x, y, error.model = em, n.trees = 2, n.mc = 1, build.error.model = build,
                   refit = FALSE)
  expect_equal(seen$cov, em$mixture$error.cov * mean(c(rep(1, 100), rep(0.5, 200))))
  plain <- tork::classical.error.model(rep2$w[[1]], rep2$Se, n.comp = 1)
  tork::tork.simex(x, y, error.model = plain, n.trees = 2, n.mc = 1, build.error.model = build,
                   refit = FALSE)
  expect_equal(seen$cov, rep2$Se, ignore_attr = TRUE)
})

test_that("the compiled EM gives the R reference's fit and the same bits for every thread count", {
  # over a range of components the compiled engine starts each from the
  # last one's fit, split, where the reference starts afresh: the same
  # choice, the same optimum to the tolerance the EM stops at
  d <- decon_data(n = 5000)          # three blocks of rows
  g <- rep(c("p", "q"), length.out = d$n)
  val <- matrix(NA_real_, d$n, 2, dimnames = list(NULL, c("a", "b")))
  val[seq(1, d$n, by = 9), ] <- d$x[seq(1, d$n, by = 9), ]
  w.na <- d$w
  w.na[seq(2, d$n, by = 7), "a"] <- NA
  w.na[seq(3, d$n, by = 11), ] <- NA
  rep2 <- decon_data(n = 3000, reps = 2)
  cases <- list(
    "BIC over 1:4" = list(w = d$w, error.cov = d$Se),
    "exact covariates" = list(w = d$w, error.cov = d$Se, n.comp = 2, exact = d$v),
    "groups" = list(w = d$w, error.cov = list(p = d$Se, q = d$Se / 4), n.comp = 2, group = g),
    "validation rows" = list(w = d$w, n.comp = 2, exact = d$v, validation = val),
    "replicates" = list(w = rep2$w, n.comp = 3),
    "missing values" = list(w = w.na, error.cov = d$Se, n.comp = 2, exact = d$v))
  for (name in names(cases)) {
    args <- cases[[name]]
    one <- do.call(tork::classical.error.model, c(args, n.threads = 1))
    ref <- do.call(decon_reference, args)
    # the rows missing values leave the likelihood flat in some directions:
    # the last bits of the sums move the converged point by about sqrt(tol)
    # and the step at which the relative gain falls below tol
    flat <- name == "missing values"
    warm <- name == "BIC over 1:4"
    tol <- if (flat || warm) 1e-3 else 1e-7
    if (!flat && !warm)
      expect_equal(one$mixture$iterations, ref$mixture$iterations, info = name)
    expect_equal(length(one$mixture$pro), length(ref$mixture$pro), info = name)
    expect_equal(one$mixture$loglik, ref$mixture$loglik,
                 tolerance = if (flat || warm) 1e-7 else 1e-10, info = name)
    expect_equal(one$mixture$mean, ref$mixture$mean, tolerance = tol, info = name)
    expect_equal(one$mixture$cov, ref$mixture$cov, tolerance = tol, info = name)
    expect_equal(one$prob, ref$prob, tolerance = tol, info = name)
    expect_equal(one$mean, ref$mean, tolerance = tol, info = name)
    three <- do.call(tork::classical.error.model, c(args, n.threads = 3))
    expect_identical(three, one, info = name)
  }
  # one E- and M-step at a fixed mixture, where nothing is flat
  em <- do.call(tork::classical.error.model, cases[["missing values"]])
  ns <- asNamespace("tork")
  n <- d$n
  data <- ns$observed.rows(w.na, d$v, list(known = rep(FALSE, n), any = FALSE), NULL,
                           rep(1L, n), list(d$Se))
  expect_length(data$E, 3L)            # both observed, 'a' missing, both missing
  th <- em$mixture[c("pro", "mean", "cov")]
  native <- ns$mixture.mstep(data, ns$mixture.estep(data, th), 1e-6)
  old <- options(tork.em.engine = "R")
  e.ref <- ns$mixture.estep(data, th)
  reference <- ns$mixture.mstep(data, e.ref, 1e-6)
  cp.ref <- ns$component.posteriors(data, th$mean, th$cov)
  options(old)
  expect_equal(native, reference, tolerance = 1e-12)
  cp <- ns$component.posteriors(data, th$mean, th$cov)
  expect_equal(cp, cp.ref, tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("a value missing from w gets the posterior of the true covariate given the row's other columns", {
  d <- decon_data(n = 3000)
  set.seed(4)
  # missing at random: more often where the exact u1 is large
  miss.a <- runif(d$n) < plogis(2 * d$v[, "u1"]) * 0.4
  w <- d$w
  w[miss.a, "a"] <- NA
  w[1:5, ] <- NA                                   # nothing observed of x
  em <- tork::classical.error.model(w, d$Se, n.comp = 2, exact = d$v)
  expect_true(all(is.finite(em$mean)) && all(is.finite(em$prob)))
  mix <- em$mixture
  # rows 1..5 observe only v: the prior of x given v, component by component
  for (k in 1:2) {
    S <- mix$cov[, , k]; mu <- mix$mean[, k]
    G <- S[1:2, 3:4] %*% solve(S[3:4, 3:4])
    for (i in 1:2) {
      cls <- which(em$prob[i, ] > 0)
      expect_equal(unname(em$mean[i, , cls[k]]), drop(mu[1:2] + G %*% (d$v[i, ] - mu[3:4])),
                   tolerance = 1e-8)
    }
    F <- em$factor[, , which(em$prob[1, ] > 0)[k]]
    expect_equal(F %*% t(F), S[1:2, 1:2] - G %*% S[3:4, 1:2], tolerance = 1e-8)
  }
  # 'a' missing, 'b' observed: b's measurement informs a through the prior
  i <- which(miss.a)[10]
  cls <- which(em$prob[i, ] > 0)
  S <- mix$cov[, , 2]; mu <- mix$mean[, 2]
  o <- 2:4
  A <- S[o, o]; A[1, 1] <- A[1, 1] + d$Se[2, 2]
  expect_equal(unname(em$mean[i, , cls[2]]),
               drop(mu[1:2] + S[1:2, o] %*% solve(A, c(w[i, "b"], d$v[i, ]) - mu[o])),
               tolerance = 1e-8)
  # better than the column mean taken as the measurement, and draws integrate over it
  imputed <- w
  imputed[is.na(imputed[, "a"]), "a"] <- mean(w[, "a"], na.rm = TRUE)
  imputed[1:5, "b"] <- mean(w[, "b"], na.rm = TRUE)
  naive <- tork::classical.error.model(imputed, d$Se, n.comp = 2, exact = d$v)
  rows <- which(miss.a)
  expect_lt(decon_rmse(em[rows], d$x[rows, ]), 0.8 * decon_rmse(naive[rows], d$x[rows, ]))
  drawn <- tork::draw.covariates(em[1:5], n.draws = 200)
  expect_true(all(is.finite(drawn$a)))
  expect_equal(mean(drawn$a), mean(decon_post_mean(em[1:5])[, 1]), tolerance = 0.1)
  # a given mixture answers new rows with missing values the same way
  again <- tork::classical.error.model(w[1:50, ], mixture = em, exact = d$v[1:50, ])
  expect_equal(again$prob, em$prob[1:50, ], tolerance = 1e-10)
  w.inf <- w; w.inf[7, "b"] <- Inf
  w.none <- w; w.none[, "a"] <- NA
  hard_expect_errors_no_draw(list(
    "infinite" = list(quote(tork::classical.error.model(w.inf, d$Se)),
                      "'w' must hold finite values (NA for a missing one)"),
    "a column never observed" = list(quote(tork::classical.error.model(w.none, d$Se)),
                                     "'w' column 'a' has fewer than 2 observed values")))
})

test_that("no component collapses onto a 0/1 or heaped covariate, and the floor says so", {
  set.seed(8)
  n <- 2000
  v <- rbinom(n, 1, 0.3)                     # 0/1, as a smoking status
  heap <- ifelse(runif(n) < 0.4, 12, round(rnorm(n, 12, 3)))   # heaped at 12
  x <- 1 + 0.8 * v + rnorm(n, sd = 0.6)
  w <- cbind(e = x + rnorm(n, sd = 0.5))
  cases <- list("0/1" = cbind(v = v), "heaped" = cbind(school = heap))
  for (name in names(cases)) {
    # exact.levels = 0: the 0/1 column in the normal components, as before levels
    expect_warning(em <- tork::classical.error.model(w, 0.25, n.comp = 3, exact = cases[[name]],
                                                     exact.levels = 0),
                   "would collapse (its variance held at the floor", fixed = TRUE)
    mix <- em$mixture
    # the exact column's variance stays at least the floor of the data's
    col <- cases[[name]][, 1]
    expect_gte(min(mix$cov[2, 2, ]), 0.999e-3 * var(col), label = name)
    expect_true(is.finite(mix$loglik), info = name)
  }
  # continuous exact covariates keep clear of it
  expect_no_warning(tork::classical.error.model(w, 0.25, n.comp = 2, exact = cbind(u = rnorm(n))))
})

test_that("few-level exact covariates are conditioned on by their levels", {
  set.seed(12)
  n <- 3000
  v <- rbinom(n, 1, 0.5)
  site <- sample(0:2, n, replace = TRUE)
  # x given v = 0 is unimodal, given v = 1 bimodal; the site shifts it
  x <- ifelse(v == 1, sample(c(-1.5, 1.5), n, replace = TRUE), 0) + 0.5 * site +
    rnorm(n, sd = 0.4)
  u <- rnorm(n)
  w <- cbind(e = x + 0.5 * u + rnorm(n, sd = 0.6))
  ex <- data.frame(v = v, site = site, u = u)
  expect_no_warning(em <- tork::classical.error.model(w, 0.36, exact = ex))
  mix <- em$mixture
  expect_equal(mix$discrete, c("v", "site"))
  expect_equal(nrow(mix$levels), 6L)
  expect_equal(rownames(mix$mean), c("e", "u"))
  expect_equal(sum(mix$pro), 1)
  # per level its own mixture: two components where x is bimodal, one where not
  K <- vapply(mix$strata, function(m) length(m$pro), 1L)
  expect_true(all(K[mix$levels$v == 1] >= 2) && all(K[mix$levels$v == 0] == 1))
  expect_equal(em$K, sum(K))
  # rows have weight only on their level's components
  cell <- match(paste(v, site), paste(mix$levels$v, mix$levels$site))
  first <- cumsum(c(0, K))
  for (s in 1:6) {
    own <- first[s] + seq_len(K[s])
    expect_equal(rowSums(em$prob[cell == s, own, drop = FALSE]), rep(1, sum(cell == s)))
  }
  joint <- suppressWarnings(tork::classical.error.model(w, 0.36, exact = ex, exact.levels = 0))
  expect_lt(decon_rmse(em, x), 0.95 * decon_rmse(joint, x))
  # a fitted mixture answers new rows by their level; a level it never saw is an error
  again <- tork::classical.error.model(w[1:40, , drop = FALSE], mixture = em, exact = ex[1:40, ])
  expect_equal(decon_post_mean(again), decon_post_mean(em[1:40]), tolerance = 1e-10)
  odd <- ex[1:3, ]; odd$site[2] <- 7
  model_expect_errors(list(
    "unseen level" = list(quote(tork::classical.error.model(w[1:3, , drop = FALSE], mixture = em, exact = odd)),
                          "'exact' row 2 has a combination of the levels of 'v', 'site' that 'mixture' was not fitted with"),
    "columns" = list(quote(tork::classical.error.model(w[1:3, , drop = FALSE], mixture = em, exact = ex[1:3, 1:2])),
                     "'exact' must have the columns 'mixture' was fitted with: v, site, u"),
    "exact.levels" = list(quote(tork::classical.error.model(w, 0.36, exact = ex, exact.levels = -1)),
                          "'exact.levels' must be a single whole number at least 0"),
    # a trace of a billion steps was allocated before the first step, deaf to Ctrl-C
    "max.iter" = list(quote(tork::classical.error.model(w, 0.36, max.iter = 1e9)),
                      "'max.iter' must be a single whole number between 1 and 1000000")))
})

test_that("the nonparametric prior recovers a known discrete prior, with groups, replicates and NA", {
  set.seed(3)
  n <- 3000
  x <- sample(c(-2, 0, 2), n, replace = TRUE, prob = c(0.3, 0.5, 0.2))
  w <- cbind(a = x + rnorm(n, sd = 0.6))
  np <- tork::classical.error.model(w, 0.36, prior = "npmle")
  m <- np$mixture
  expect_equal(m$prior, "npmle")
  expect_true(m$converged)
  # the maximum is sparse: a few points around the true ones, with their
  # weights (the grid need not hold the true points themselves)
  near <- vapply(c(-2, 0, 2), function(c0) sum(m$pro[abs(m$mean[1, ] - c0) < 0.8]), 0)
  expect_equal(near, c(0.3, 0.5, 0.2), tolerance = 0.03)
  expect_gt(sum(near), 0.98)
  expect_lte(length(m$pro), 9L)
  # the log-likelihood is that of the rows themselves, not of their bins
  lik <- vapply(seq_along(m$pro), function(k) dnorm(w[, 1], m$mean[1, k], 0.6), double(n))
  expect_equal(m$loglik, sum(log(lik %*% m$pro)), tolerance = 1e-10)
  # the posterior means come close to those under the true prior
  lik <- vapply(c(-2, 0, 2), function(c0) dnorm(w[, 1], c0, 0.6), double(n)) %*%
    diag(c(0.3, 0.5, 0.2))
  oracle <- sqrt(mean((drop(lik %*% c(-2, 0, 2)) / rowSums(lik) - x)^2))
  expect_lt(decon_rmse(np, x), 1.02 * oracle)
  # point masses: zero factors, rows' weights on grid points, draws on them
  expect_true(all(np$factor == 0))
  expect_equal(rowSums(np$prob), rep(1, n))
  expect_true(all(np$prob[np$prob > 0] >= 1e-8))
  drawn <- tork::draw.covariates(np[1:20], n.draws = 3)
  expect_true(all(drawn$a %in% m$mean[1, ]))
  # at the maximum no grid point's directional derivative exceeds the
  # optimum's: the fit's own stopping rule, checked on the rows
  ns <- asNamespace("tork")
  data <- ns$observed.rows(w, matrix(0, n, 0), list(known = rep(FALSE, n), any = FALSE), NULL,
                           rep(1L, n), list(matrix(0.36)))
  grid <- ns$npmle.grid(w, 0.6, 300, 1.5e7, n)
  f <- drop(exp(ns$npmle.loglik(data, t(m$mean))) %*% m$pro)
  g <- colMeans(exp(ns$npmle.loglik(data, grid)) / f)
  expect_lt(max(g), 1 + 1e-3)

  # a smooth prior: the maximum is discrete all the same, a dozen or so
  # points, and its posterior means are those of the true prior's
  xs <- rnorm(n)
  ws <- cbind(a = xs + rnorm(n, sd = 0.5))
  sm <- tork::classical.error.model(ws, 0.25, prior = "npmle")
  expect_true(sm$mixture$converged)
  expect_lte(length(sm$mixture$pro), 20L)
  expect_lt(decon_rmse(sm, xs), 1.02 * sqrt(mean((ws[, 1] / 1.25 - xs)^2)))
  again <- tork::classical.error.model(w[1:30, , drop = FALSE], mixture = np)
  expect_equal(decon_post_mean(again), decon_post_mean(np[1:30]), tolerance = 1e-10)

  # two covariates, two error groups, a value missing: each row its own error
  x2 <- cbind(a = x, b = ifelse(x > 0, 1, -1) * sample(c(0.5, 1.5), n, replace = TRUE))
  g <- rep(c("p", "q"), length.out = n)
  sd <- ifelse(g == "p", 0.6, 0.3)
  w2 <- x2 + matrix(rnorm(2 * n), n) * sd
  w2[1:50, "a"] <- NA
  Se <- list(p = diag(0.36, 2), q = diag(0.09, 2))
  np2 <- tork::classical.error.model(w2, Se, prior = "npmle", group = g)
  expect_true(all(is.finite(np2$mean)))
  # the normal components collapse onto the discrete truth, with a warning
  mx2 <- suppressWarnings(tork::classical.error.model(w2, Se, group = g))
  expect_lt(decon_rmse(np2, x2), decon_rmse(mx2, x2) + 0.01)
  # replicates: the error of one measurement estimated, that of the means used
  reps <- lapply(1:2, function(r) w + rnorm(n, sd = 0.6) - (w - cbind(a = x)))
  npr <- tork::classical.error.model(reps, prior = "npmle")
  expect_equal(npr$mixture$replicates, rep(2L, n))
  expect_lt(decon_rmse(npr, x), decon_rmse(np, x))
  model_expect_errors(list(
    "exact" = list(quote(tork::classical.error.model(w, 0.36, prior = "npmle", exact = cbind(u = x))),
                   "'exact' cannot be given with prior = \"npmle\""),
    "three covariates" = list(quote(tork::classical.error.model(cbind(w2, c = 1:n), c(1, 1, 1), prior = "npmle")),
                              "prior = \"npmle\" models one or two error-prone covariates (got 3)"),
    "prior" = list(quote(tork::classical.error.model(w, 0.36, prior = "grid")), "'prior'")))
})

test_that("one far value leaves the nonparametric prior of the others as it was", {
  # the grid spanned the range of the data: a value 600 error standard
  # deviations out left two points for the bulk (and in two dimensions the
  # solver failed), so the grid goes where the values are
  set.seed(11)
  n <- 2000
  x <- cbind(a = rnorm(n), b = 0)
  x[, "b"] <- x[, "a"] + rnorm(n)
  w <- x + matrix(rnorm(2 * n, sd = 0.5), n)
  for (cols in list("a", c("a", "b"))) {
    Se <- rep(0.25, length(cols))
    base <- tork::classical.error.model(w[, cols, drop = FALSE], Se, prior = "npmle")
    far <- tork::classical.error.model(rbind(w[, cols, drop = FALSE], 300), Se, prior = "npmle")
    # (posterior means moved by up to 6 before)
    expect_lt(max(abs(decon_post_mean(far[1:n]) - decon_post_mean(base))), 0.25)
    expect_lt(decon_rmse(far[1:n], x[, cols]), decon_rmse(base, x[, cols]) + 0.005)
    # the far row gets a point of its own: its likelihood is its error's peak
    # density times its share
    own <- length(cols) * dnorm(0, sd = 0.5, log = TRUE) + log(1 / (n + 1)) + n * log(n / (n + 1))
    expect_equal(far$mixture$loglik, base$mixture$loglik + own, tolerance = 1e-3)
    expect_equal(c(decon_post_mean(far[n + 1])), rep(300, length(cols)), tolerance = 1e-6)
  }
})

test_that("the compiled EM iteration gives the R reference's steps and the same bits at 1, 2, 3 and 8 threads", {
  d <- decon_data(n = 5000)
  ns <- asNamespace("tork")
  data <- ns$observed.rows(d$w, d$v, list(known = rep(FALSE, d$n), any = FALSE), NULL,
                           rep(1L, d$n), list(d$Se))
  th <- ns$mixture.start(data, 3L)
  runs <- lapply(c(1L, 2L, 3L, 8L), function(t) {
    data$threads <- t
    ns$mixture.em(data, th, 60L, 1e-10, 1e-3)
  })
  for (r in runs[-1L]) expect_identical(r, runs[[1L]])
  old <- options(tork.em.engine = "R")
  ref <- ns$mixture.em(data, th, 60L, 1e-10, 1e-3)
  options(old)
  expect_equal(runs[[1L]]$iterations, ref$iterations)
  expect_equal(runs[[1L]]$trace, ref$trace, tolerance = 1e-10)
  expect_equal(runs[[1L]][c("pro", "mean", "cov")], ref[c("pro", "mean", "cov")], tolerance = 1e-7)
  # a budget that ends inside a cycle, and one that empties a component
  data$threads <- 1L
  odd <- ns$mixture.em(data, th, 3L, 1e-10, 1e-3)
  expect_equal(c(odd$iterations, length(odd$trace)), c(3L, 4L))
  bad <- th
  bad$pro <- c(0, 0.5, 0.5)
  expect_true(ns$mixture.em(data, bad, 10L, 1e-10, 1e-3)$emptied)
})
