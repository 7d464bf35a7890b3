# Real tables as they come: factor, ordered, character and logical
# covariates, missing values, subset, na.action, weights and offsets in the
# formula interface, and the formula interface of every front end.

# A small table in the shape of a labour-survey extract: wages against
# education and age, a factor sex, a factor language with missing values,
# an ordered factor and a logical; wages and education have missing values.
survey_table <- function(n = 240, seed = 3) {
  set.seed(seed)
  d <- data.frame(education = round(runif(n, 8, 18), 1), age = sample(18:64, n, TRUE),
                  sex = factor(sample(c("Female", "Male"), n, TRUE)),
                  language = factor(sample(c("English", "French", "Other"), n, TRUE)),
                  size = factor(sample(c("small", "medium", "large"), n, TRUE),
                                levels = c("small", "medium", "large"), ordered = TRUE),
                  union = sample(c(TRUE, FALSE), n, TRUE), wt = runif(n, 0.5, 2),
                  hours = runif(n, 20, 45))
  d$wages <- 2 + 0.6 * d$education + 0.1 * d$age + 2 * (d$sex == "Male") +
    1.5 * as.integer(d$size) + d$union + rnorm(n, sd = 0.8)
  d$wages[c(4, 9, 30)] <- NA
  d$education[c(11, 50)] <- NA
  d$language[c(5, 77)] <- NA
  d
}

test_that("an unordered factor splits by its levels' mean response, not by its codes", {
  # Alternating level means: no single cut of the alphabetical codes
  # separates the high levels, one cut of the mean ranks does.
  set.seed(5)
  g <- factor(sample(letters[1:6], 300, TRUE))
  y <- c(a = 0, b = 5, c = 0, d = 5, e = 0, f = 5)[as.character(g)] + rnorm(300, sd = 0.1)
  d <- data.frame(g = g, unused = factor(rep("k", 300), levels = c("k", "z")))
  one.split <- function(x) tork::tork.fit(x, y, n.trees = 2, max.depth = 2, n.try.point = 20,
                                          lambda = 1, min.child.size = 1)
  set.seed(1); by.rank <- one.split(d)
  set.seed(1); by.code <- one.split(data.frame(g = as.integer(g), unused = 1))
  high <- g %in% c("b", "d", "f")
  expect_lt(max(fitted(by.rank)[!high]), min(fitted(by.rank)[high]))
  expect_gte(max(fitted(by.code)[!high]), min(fitted(by.code)[high]))
  expect_lt(sum(residuals(by.rank)^2), sum(residuals(by.code)^2) / 10)
  e <- by.rank$encoding
  expect_identical(e$g$type, "factor")
  expect_identical(e$g$levels[order(e$g$codes)][4:6], c("b", "d", "f")[order(
    tapply(y, g, mean)[c("b", "d", "f")])])
  # a level without training rows comes after all others
  expect_identical(e$unused$codes, 1:2)
  # character columns are factors of their sorted values; logical is 0/1
  set.seed(1); ch <- one.split(data.frame(g = as.character(g), unused = "k"))
  expect_identical(ch$node.real, by.rank$node.real)
  lg <- data.frame(a = runif(300) > 0.5, b = runif(300))
  set.seed(2); l1 <- tork::tork.fit(lg, y, n.trees = 5)
  set.seed(2); l2 <- tork::tork.fit(transform(lg, a = as.numeric(a)), y, n.trees = 5)
  expect_identical(l1$node.real, l2$node.real)
})

test_that("factors through predict, importance and partial dependence", {
  d <- na.omit(survey_table())
  set.seed(4)
  fit <- tork::tork(wages ~ education + sex + size + language + union, data = d,
                    n.trees = 40, lambda = 200, n.try.point = 3)
  expect_identical(fit$encoding$size$codes, 1:3)           # ordered: level order
  expect_setequal(names(relative.importance(fit)),
                  c("education", "language", "sex", "size", "union"))
  # levels are matched by name, whatever the new data's coding
  nd <- d[1:6, ]
  p <- predict(fit, nd)
  nd2 <- transform(nd, sex = factor(as.character(sex), levels = c("Male", "Female")),
                   size = as.character(size), language = as.character(language))
  expect_identical(predict(fit, nd2), p)
  model_expect_errors(list(
    "unseen level" = list(quote(predict(fit, transform(nd, language = "German"))),
                          "column 'language' has level 'German', which covariate 'language' did not have"),
    "numbers for a factor" = list(quote(predict(fit, transform(nd, sex = 1))),
                                  "column 'sex' must hold the levels of factor 'sex'"),
    "factor for a number" = list(quote(predict(fit, transform(nd, education = factor(education)))),
                                 "column 'education' is a factor but covariate 'education' was numeric"),
    "matrix" = list(quote(predict(fit, as.matrix(nd[c("education", "union")]))),
                    "lacks the model's covariate")
  ))
  # partial dependence over a factor: one value per level, labelled; over a
  # model of the factor alone it is the prediction at each level
  pd <- tork::partial.dependence(fit, "language")
  expect_identical(levels(pd$language), c("English", "French", "Other"))
  expect_identical(as.character(pd$language), levels(d$language))
  set.seed(5)
  alone <- tork::tork(wages ~ sex, data = d, n.trees = 10, lambda = 50)
  pd1 <- tork::partial.dependence(alone, "sex")
  expect_equal(pd1$yhat, predict(alone, data.frame(sex = pd1$sex)))
  two <- tork::partial.dependence(fit, c("education", "size"), grid.size = 4)
  expect_identical(nrow(two), 12L)
  expect_true(is.ordered(two$size))
  by.sex <- tork::partial.dependence(fit, "sex")
  male <- tork::partial.dependence(fit, "sex", grid = data.frame(sex = "Male"))
  expect_identical(male$yhat, by.sex$yhat[by.sex$sex == "Male"])
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit({ grDevices::dev.off(); unlink(path) })
  for (v in list("language", c("education", "size"), c("size", "education"), c("sex", "size")))
    expect_invisible(plot(tork::partial.dependence(fit, v, grid.size = 4)))
})

test_that("the formula interface takes subset, na.action, weights and offsets as lm does", {
  d <- survey_table()
  # a missing covariate is routed by the trees: only the response's rows go
  keep <- !is.na(d$wages)
  fit <- function(...) { set.seed(6); tork::tork(..., n.trees = 15, lambda = 100) }
  base <- fit(wages ~ education + sex, data = d[keep, ])
  expect_true(anyNA(d$education[keep]))
  # the default na.action drops the incomplete rows (as na.omit)
  expect_identical(fit(wages ~ education + sex, data = d)$node.real, base$node.real)
  ex <- fit(wages ~ education + sex, data = d, na.action = na.exclude)
  expect_length(fitted(ex), nrow(d))
  expect_identical(which(is.na(fitted(ex))), which(!keep))
  expect_equal(residuals(ex), d$wages - fitted(ex))
  expect_length(fitted(base), sum(keep))
  old <- options(na.action = "na.exclude")
  expect_length(fitted(fit(wages ~ education + sex, data = d)), nrow(d))
  options(old)
  expect_error(fit(wages ~ education + sex, data = d, na.action = na.fail),
               "'na.action' refused the missing values", fixed = TRUE)
  # subset is evaluated in data; so are weights (called directly: through a
  # wrapper's dots model.frame cannot see them, for lm too)
  set.seed(6)
  male <- tork::tork(wages ~ education + age, data = d, subset = sex == "Male", n.trees = 15,
                     lambda = 100)
  dm <- d[d$sex == "Male" & !is.na(d$wages) & !is.na(d$education), ]
  expect_identical(male$node.real, fit(wages ~ education + age, data = dm)$node.real)
  set.seed(6)
  w <- tork::tork(wages ~ education + age, data = dm, weights = wt, n.trees = 15, lambda = 100)
  set.seed(6)
  w2 <- tork::tork.fit(dm[c("education", "age")], dm$wages, weights = dm$wt, n.trees = 15,
                       lambda = 100)
  expect_identical(w$node.real, w2$node.real)
  # an offset starts the ensemble: the trees of y - offset, the offset
  # added back to fitted values and predictions, evaluated on new data
  off <- fit(wages ~ education + age + offset(hours / 10), data = dm)
  set.seed(6)
  arg <- tork::tork(wages ~ education + age, offset = hours / 10, data = dm, n.trees = 15,
                    lambda = 100)
  sub <- fit(I(wages - hours / 10) ~ education + age, data = dm)
  expect_identical(off$var.names, c("education", "age"))
  expect_identical(off$node.real, sub$node.real)
  expect_identical(arg$node.real, sub$node.real)
  nd <- dm[1:5, ]
  expect_equal(predict(off, nd), predict(sub, nd) + nd$hours / 10)
  expect_equal(predict(arg, nd), predict(off, nd))
  expect_equal(fitted(off), fitted(sub) + dm$hours / 10)
  expect_equal(residuals(off), residuals(sub))
  expect_error(predict(off, as.matrix(nd[c("education", "age")])), "offset")
  # with an error model, it is cut to the rows kept; a missing education is
  # answered by the error model, so its rows stay
  em <- tork::error.model(mean = cbind(education = ifelse(is.na(d$education), 12, d$education)),
                          cov = 0.5)
  set.seed(7)
  a <- tork::tork(wages ~ education + age, data = d, error.model = em, subset = age > 30,
                  n.trees = 6, n.mc = 2)
  rows <- which(d$age > 30 & !is.na(d$wages))
  expect_true(anyNA(d$education[rows]))
  set.seed(7)
  b <- tork::tork.fit(d[rows, c("education", "age")], d$wages[rows], error.model = em[rows],
                      n.trees = 6, n.mc = 2)
  expect_identical(a$node.real, b$node.real)
})

test_that("held-out rows have fitted values, so residuals line up with the data", {
  d <- na.omit(survey_table())
  set.seed(8)
  fit <- tork::tork(wages ~ education + age + sex, data = d, n.trees = 20, lambda = 100,
                    validation.fraction = 0.25, keep.fitted = c(5, 20))
  f <- fitted(fit)
  expect_length(f, nrow(d))
  v <- fit$valid.index
  expect_equal(f[v], predict(fit, d[v, ], n.trees = 20), ignore_attr = TRUE)
  expect_equal(residuals(fit), d$wages - f, ignore_attr = TRUE)
  expect_equal(predict(fit, n.trees = 5)[v], predict(fit, d[v, ], n.trees = 5),
               ignore_attr = TRUE)
  # early stopping keeps them at the count it stopped at
  set.seed(8)
  es <- tork::tork(wages ~ education + age + sex, data = d, n.trees = 400, lambda = 5,
                   validation.fraction = 0.25, early.stop = 5)
  expect_lt(es$n.trees, 400)
  expect_equal(fitted(es)[es$valid.index], predict(es, d[es$valid.index, ], n.trees = es$n.trees),
               ignore_attr = TRUE)
})

test_that("a missing covariate goes the learned way, with or without the error model", {
  d <- na.omit(survey_table())
  em <- tork::error.model(mean = as.matrix(d["education"]), cov = 0.5)
  set.seed(9)
  fit <- tork::tork(wages ~ education + age + language, data = d, error.model = em,
                    n.trees = 8, n.mc = 2)
  nd <- d[1:4, ]
  nd$age[2] <- NA
  nd$language[3] <- NA
  nd$education[4] <- NA
  expect_true(all(is.finite(predict(fit, nd))))
  # drawn from the error model, a missing error-prone value is no matter
  mc <- predict(fit, nd, error.model = em[1:4], n.mc = 5)
  expect_true(all(is.finite(mc)))
})

test_that("ordinary calls that answered another question now say so", {
  d <- na.omit(survey_table())
  set.seed(10)
  fit <- tork::tork(wages ~ education + age, data = d, n.trees = 5)
  expect_message(tork::tork(wages ~ education * age, data = d, n.trees = 2),
                 "education:age of 'formula' are not used as written")
  m <- suppressMessages(tork::tork(wages ~ education:age, data = d, n.trees = 2))
  expect_identical(m$var.names, c("education", "age"))
  expect_warning(predict(fit, d[1:2, ], se.fit = TRUE), "does not use argument(s) 'se.fit'",
                 fixed = TRUE)
  set.seed(11)
  b <- tork::tork(union ~ education + sex, data = d, distribution = "bernoulli", n.trees = 20,
                  lambda = 20)
  p <- predict(b, d)
  expect_true(all(p > 0 & p < 1))
  expect_equal(predict(b, d, type = "link"), stats::qlogis(p))
  model_expect_errors(list(
    "coef" = list(quote(coef(fit)), "has no coefficients"),
    "family" = list(quote(tork::tork(wages ~ age, data = d, family = binomial)),
                    "use distribution = \"bernoulli\""),
    "unknown" = list(quote(tork::tork(wages ~ age, data = d, nthreads = 2)),
                     "unknown argument(s) of tork(): 'nthreads'"),
    "bernoulli offset" = list(quote(tork::tork(union ~ age + offset(hours), data = d,
                                               distribution = "bernoulli")),
                              "'offset' is not supported with distribution = \"bernoulli\""),
    "error-prone factor" = list(quote(tork::tork(wages ~ age + sex, data = d,
                                                 error.model = tork::error.model(
                                                   mean = cbind(sex = d$age), cov = 1))),
                                "error-prone covariate 'sex' is a factor"),
    "subset variable" = list(quote(tork::tork(wages ~ age, data = d, subset = nothere > 1)),
                             "'subset' could not be evaluated")
  ))
})

test_that("tork.cv, tork.simex and tork.calibrated take a formula and data", {
  d <- na.omit(survey_table(n = 160))
  em <- tork::classical.error.model(d["education"], error.cov = 0.5, n.comp = 1)
  x <- d[c("education", "age", "sex")]
  same <- function(a, b) expect_identical(a$node.real, b$node.real)
  set.seed(12)
  cf <- tork::tork.cv(wages ~ education + age + sex, data = d, error.model = em, n.trees = 8,
                      n.folds = 2, n.mc = 2, n.mc.valid = 2)
  set.seed(12)
  cx <- tork::tork.cv(x, d$wages, error.model = em, n.trees = 8, n.folds = 2, n.mc = 2,
                      n.mc.valid = 2)
  same(cf, cx)
  expect_identical(cf$cv$loss, cx$cv$loss)
  expect_s3_class(formula(cf), "formula")
  set.seed(12)
  same(update(cf), cf)
  # truth, like the error model, describes the rows of the data
  tr <- data.frame(education = ifelse(seq_len(nrow(d)) %% 3 == 0, d$education, NA))
  set.seed(19)
  tf <- tork::tork.cv(wages ~ education + age, data = d, error.model = em, truth = tr,
                      subset = age > 25, n.trees = 5, n.folds = 2, refit = FALSE)
  rows <- which(d$age > 25)
  set.seed(19)
  tx <- tork::tork.cv(d[rows, c("education", "age")], d$wages[rows], error.model = em[rows],
                      truth = tr[rows, , drop = FALSE], n.trees = 5, n.folds = 2,
                      refit = FALSE)
  expect_identical(tf$loss, tx$loss)
  expect_identical(tf$criterion, "truth")
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit({ grDevices::dev.off(); unlink(path) })
  expect_invisible(plot(cf$cv))
  set.seed(13)
  g <- tork::tork.cv(wages ~ education + age, d, n.trees = 6, n.folds = 2, refit = FALSE,
                     grid = data.frame(max.depth = 2:3))
  expect_invisible(plot(g))
  set.seed(14)
  sf <- tork::tork.simex(wages ~ education + age + sex, d, em, n.trees = 6, n.mc = 2,
                         refit = FALSE)
  set.seed(14)
  sx <- tork::tork.simex(x, d$wages, em, n.trees = 6, n.mc = 2, refit = FALSE)
  expect_identical(sf$loss, sx$loss)
  set.seed(15)
  kf <- tork::tork.calibrated(wages ~ education + age + sex, data = d, error.model = em,
                              n.trees = 4, start.n.trees = 4, n.mc = 2, n.mc.start = 2,
                              validation.fraction = 0.25)
  set.seed(15)
  kx <- tork::tork.calibrated(x, d$wages, error.model = em, n.trees = 4, start.n.trees = 4,
                              n.mc = 2, n.mc.start = 2, validation.fraction = 0.25)
  same(kf, kx)
  expect_length(fitted(kf), nrow(d))
  expect_identical(predict(kf, d[1:3, ]), predict(kx, d[1:3, ]))
  # the regression-calibration approach and the draws carry the factor too
  set.seed(16)
  rc <- tork::tork(wages ~ education + age + sex, data = d, error.model = em, n.trees = 4,
                   approach = "calibration")
  expect_true(all(is.finite(predict(rc, d))))
  dr <- tork::draw.covariates(em, d[c("education", "sex")], n.draws = 2)
  expect_identical(dr$sex, d$sex[dr$obs])
  model_expect_errors(list(
    "cv family" = list(quote(tork::tork.cv(wages ~ age, data = d, family = binomial)),
                       "'family' is not an argument of tork.cv()"),
    "cv data" = list(quote(tork::tork.cv(wages ~ age)), "'data' is missing")
  ))
})

test_that("carData's SLID is fitted, predicted and cross-validated as it comes", {
  skip_if_not_installed("carData")
  slid <- carData::SLID[1:600, ]
  set.seed(17)
  fit <- tork::tork(wages ~ education + age + sex + language, data = slid, n.trees = 30,
                    lambda = 500, na.action = na.exclude, validation.fraction = 0.2)
  expect_length(fitted(fit), nrow(slid))
  # rows missing education or language are fitted; only a missing wage drops one
  expect_identical(is.na(fitted(fit)), is.na(slid$wages))
  expect_true(anyNA(slid$education[!is.na(slid$wages)]))
  expect_true(anyNA(slid$language[!is.na(slid$wages)]))
  expect_true(all(is.finite(predict(fit, slid))))
  expect_length(relative.importance(fit), 4L)
  set.seed(18)
  cv <- tork::tork.cv(wages ~ education + age + sex + language, data = slid, n.trees = 10,
                      n.folds = 2, refit = FALSE)
  expect_s3_class(cv, "tork.cv")
})

# Slices of two real tables as they come, each with its error-prone
# covariate (education, given an error of a fifth of its variance), its
# response and a factor to explore over. SLID has missing wages (dropped by
# na.exclude), missing education (answered by the error model) and a
# missing language; CPS1988 has four factors.
real_tables <- function() {
  tabs <- list()
  if (requireNamespace("carData", quietly = TRUE))
    tabs$SLID <- list(data = carData::SLID[1:700, ], over = "language",
                      formula = log(wages) ~ education + age + sex + language)
  e <- new.env()
  if (length(suppressWarnings(tryCatch(utils::data("CPS1988", package = "AER", envir = e),
                                       error = function(err) character()))))
    tabs$CPS1988 <- list(data = e$CPS1988[seq(1, 28155, by = 40), ], over = "region",
                         formula = log(wage) ~ education + experience + ethnicity + smsa +
                           region + parttime)
  tabs
}

test_that("real tables fit, predict, explore and cross-validate as they come", {
  tabs <- real_tables()
  if (!length(tabs)) skip("neither carData nor AER is installed")
  for (name in names(tabs)) {
    tab <- tabs[[name]]
    d <- tab$data
    y <- eval(tab$formula[[2L]], d)
    vars <- all.vars(tab$formula[[3L]])
    em <- tork::classical.error.model(d["education"], n.comp = 1, n.threads = 1,
                                      error.cov = 0.2 * var(d$education, na.rm = TRUE))
    settings <- list(formula = tab$formula, data = d, error.model = em,
                     na.action = na.exclude, n.trees = 30, lambda = 2000, n.mc = 2,
                     n.try.point = 3, n.threads = 2)
    set.seed(31)
    fit <- do.call(tork::tork, c(settings, list(validation.fraction = 0.2, n.mc.valid = 5)))
    f <- fitted(fit)
    # one value per row of the table; a missing response has none, a
    # missing education is answered by the error model
    expect_length(f, nrow(d))
    expect_true(all(is.na(f[is.na(y)])), info = name)
    kept <- !is.na(y) & complete.cases(d[setdiff(vars, "education")])
    expect_true(all(is.finite(f[kept])), info = name)
    expect_equal(residuals(fit), y - f, ignore_attr = TRUE)
    expect_true(all(is.finite(fit$valid.loss)), info = name)
    # new rows as they come, their education drawn from its error model
    nd <- d[kept, ][1:20, ]
    set.seed(32)
    p <- predict(fit, nd, error.model = em[which(kept)[1:20]], n.mc = 10)
    expect_true(all(is.finite(p)), info = name)
    if (name == "SLID") expect_true(anyNA(nd$education))
    # one importance per covariate, factors included; a factor's partial
    # dependence has one value per level, labelled
    ri <- tork::relative.importance(fit)
    expect_setequal(names(ri), vars)
    pd <- tork::partial.dependence(fit, tab$over)
    expect_identical(as.character(pd[[tab$over]]), levels(d[[tab$over]]))
    expect_true(all(is.finite(pd$yhat)), info = name)
    set.seed(33)
    cv <- do.call(tork::tork.cv, c(settings, list(n.folds = 2, n.mc.valid = 3)))
    expect_s3_class(cv$cv, "tork.cv")
    expect_true(all(is.finite(cv$cv$loss)), info = name)
    # every row fitted is held out once, those with a missing education too
    expect_true(all(cv$cv$folds > 0), info = name)
    expect_gte(length(cv$cv$folds), sum(kept))
    expect_true(all(is.finite(predict(cv, nd, error.model = em[which(kept)[1:20]], n.mc = 2))))
  }
})

test_that("a missing error-prone value is answered by the error model", {
  set.seed(3)
  n <- 200
  x1 <- rnorm(n)
  d <- data.frame(y = sin(2 * x1) + rnorm(n, sd = 0.2), w1 = x1 + rnorm(n, sd = 0.4),
                  x2 = runif(n))
  d$w1[c(2, 5, 40)] <- NA
  em <- classical.error.model(d["w1"], error.cov = 0.16, n.comp = 1)
  fit <- tork(y ~ w1 + x2, data = d, error.model = em, n.trees = 20, na.action = na.omit)
  expect_equal(nobs(fit), n)
  expect_true(all(is.finite(fitted(fit))))
  # the same fit from the matrix front end: the unobserved cells only bound
  # the split range, by their posterior means
  set.seed(4); a <- tork.fit(d[c("w1", "x2")], d$y, error.model = em, n.trees = 20)
  filled <- d; filled$w1[c(2, 5, 40)] <- calibration.covariates(d[c("w1", "x2")], em)[c(2, 5, 40), "w1"]
  set.seed(4); b <- tork.fit(filled[c("w1", "x2")], d$y, error.model = em, n.trees = 20)
  expect_identical(a$node.real, b$node.real)
  cv <- tork.cv(y ~ w1 + x2, data = d, error.model = em, n.trees = 10, n.folds = 2)
  expect_s3_class(cv, "tork")
  # without an error model w1 is an error-free covariate: its rows stay too
  expect_equal(nobs(tork(y ~ w1 + x2, data = d, n.trees = 5, na.action = na.omit)), n)
})

test_that("unobserved error-prone cells stay filled beside an unordered factor", {
  # The factor's ranking once coded the covariates afresh, handing NA to the
  # native code.
  set.seed(34)
  n <- 200
  x1 <- rnorm(n)
  d <- data.frame(w1 = x1 + rnorm(n, sd = 0.4), g = factor(sample(c("a", "b", "c"), n, TRUE)))
  y <- sin(2 * x1) + (d$g == "b") + rnorm(n, sd = 0.2)
  d$w1[c(3, 8, 90)] <- NA
  em <- classical.error.model(d["w1"], error.cov = 0.16, n.comp = 1)
  set.seed(4); a <- tork.fit(d, y, error.model = em, n.trees = 10, n.threads = 1)
  filled <- d
  filled$w1[c(3, 8, 90)] <- calibration.covariates(d, em)[c(3, 8, 90), "w1"]
  set.seed(4); b <- tork.fit(filled, y, error.model = em, n.trees = 10, n.threads = 1)
  expect_identical(a$node.real, b$node.real)
})

test_that("the x/y front ends take formula = by name, as lm does", {
  d <- na.omit(survey_table(n = 120))
  em <- tork::classical.error.model(d["education"], error.cov = 0.5, n.comp = 1)
  f <- wages ~ education + age + sex
  s <- list(error.model = em, n.trees = 6, n.mc = 2, n.threads = 1)
  for (front in list(list(tork::tork.cv, n.folds = 2, n.mc.valid = 2, refit = FALSE),
                     list(tork::tork.simex, refit = FALSE),
                     list(tork::tork.calibrated, start.n.trees = 3, n.mc.start = 2))) {
    run <- function(...) {
      set.seed(35)
      r <- do.call(front[[1]], c(list(...), s, front[-1]))
      if (inherits(r, "tork")) r$node.real else r
    }
    by.position <- run(f, d)
    expect_identical(run(formula = f, data = d), by.position)
    expect_identical(run(formula = f, d), by.position)
  }
  expect_error(tork::tork.cv(formula = f, y = d, n.trees = 2), "'y' must not be")
})

test_that("under squared error an offset of the x/y front ends is the fit of y - offset", {
  set.seed(36)
  n <- 200
  x <- data.frame(a = runif(n), b = runif(n))
  o <- rnorm(n)
  y <- sin(4 * x$a) + o + rnorm(n, sd = 0.2)
  em <- classical.error.model(x["a"], error.cov = 0.001, n.comp = 1)
  s <- list(n.trees = 10, n.mc = 2, n.threads = 1)
  for (front in list(list(tork::tork.cv, n.folds = 2),
                     list(tork::tork.simex, error.model = em),
                     list(tork::tork.calibrated, error.model = em, start.n.trees = 5,
                          validation.fraction = 0.2))) {
    run <- function(...) { set.seed(37); do.call(front[[1]], c(list(x, ...), s, front[-1])) }
    with.offset <- run(y, offset = o)
    shifted <- run(y - o)
    expect_equal(with.offset$node.real, shifted$node.real)
    expect_equal(with.offset$valid.loss, shifted$valid.loss)
    tr <- with.offset$train.index
    expect_equal(fitted(with.offset)[tr], fitted(shifted)[tr] + o[tr], ignore_attr = TRUE)
  }
})
