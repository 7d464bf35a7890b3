# Fitted models and error models are checked against their own fields before
# any native walk or draw: an edited, truncated or hand-built object is
# refused with a message naming the field.

test_that("a damaged field of a model is refused by every function that reads it", {
  s <- hard_fit()
  nd <- s$d[1:3, ]
  split.row <- which(s$fit$node.int[, "split.var"] >= 0L)[1L]
  damage <- list(
    "best.n.trees" = function(m) { m$best.n.trees <- 1000000L; m },
    "best.n.trees" = function(m) { m$best.n.trees <- NA_integer_; m },
    "best.n.trees" = function(m) { m$best.n.trees <- "3"; m },
    "n.trees" = function(m) { m$n.trees <- 1e9; m },
    "tree.start" = function(m) { m$n.trees <- m$n.trees - 1L; m },
    "var.names" = function(m) { m$var.names[2] <- m$var.names[1]; m },
    "error.prone" = function(m) { m$error.prone <- "zz"; m },
    "order" = function(m) { m$order <- rev(m$order); m },
    "lambda" = function(m) { m$settings$lambda <- NaN; m },
    "n.obs" = function(m) { m$n.obs <- -1; m },
    "x.quantiles" = function(m) { m$x.quantiles <- m$x.quantiles[, -1]; m },
    "fitted" = function(m) { m$fitted <- m$fitted[-1, ]; m },
    "valid.loss" = function(m) { m$valid.loss <- m$valid.loss[-1]; m },
    "distribution" = function(m) { m$distribution <- "gamma"; m },
    "node values" = function(m) { m$node.real[split.row, "value"] <- NaN; m },
    "node sizes" = function(m) { m$node.real[split.row, "size"] <- -1; m },
    "child sizes" = function(m) { m$node.real[split.row, "size"] <- 1e-320; m },
    "split points" = function(m) { m$node.real[split.row, "split.point"] <- NA; m },
    "child rows" = function(m) { m$node.int[split.row, "left.row"] <- 10000L; m },
    "tork.version" = function(m) { m$tork.version <- "99.0.0"; m },
    "tork.version" = function(m) { m$tork.version <- list(1); m }
  )
  for (i in seq_along(damage)) {
    field <- names(damage)[i]
    m <- damage[[i]](s$fit)
    for (call in list(quote(predict(m, nd)), quote(tork::partial.dependence(m, "u")),
                      quote(tork::relative.importance(m)), quote(summary(m))))
      expect_error(eval(call), field, fixed = TRUE, info = paste(i, deparse(call)))
  }
  newer <- damage[names(damage) == "tork.version"][[1L]]
  expect_error(predict(newer(s$fit), nd), "newer than the installed")
})

test_that("a model written before models carried a version is read like a new one", {
  s <- hard_fit()
  old <- s$fit
  old$tork.version <- NULL
  old$y <- NULL
  path <- tempfile(fileext = ".rds")
  saveRDS(old, path)
  back <- readRDS(path)
  unlink(path)
  expect_identical(predict(back, s$d, n.trees = c(3, 12)),
                   predict(s$fit, s$d, n.trees = c(3, 12)))
  expect_identical(fitted(back), fitted(s$fit))
  expect_error(residuals(back), "holds no training response")
  expect_type(s$fit$tork.version, "character")
})

test_that("a damaged error model is refused before anything is drawn", {
  s <- hard_fit()
  em <- s$em
  damage <- list(
    "'K'" = function(e) { e$K <- 3L; e },
    "'n'" = function(e) { e$n <- 70L; e },
    "'q'" = function(e) { e$q <- 1L; e },
    "'K'" = function(e) { e$K <- NA; e },
    "'mean'" = function(e) { e$mean <- e$mean[-1, , , drop = FALSE]; e },
    "'factor'" = function(e) { e$factor <- e$factor[, , 1]; e },
    "'prob'" = function(e) { e$prob[1, 1] <- -0.5; e },
    "'prob' rows must sum to 1" = function(e) { e$prob[2, 1] <- 0.5; e },
    "'mean' must hold finite" = function(e) { e$mean[1, 1, 1] <- Inf; e },
    "'mean' must hold finite" = function(e) { e$mean[5, 2, 1] <- NA; e },
    "'prob' must hold finite" = function(e) { e$prob[3, 1] <- NaN; e },
    "'factor' must hold finite" = function(e) { e$factor[1, 1, 1] <- NA; e },
    "'names'" = function(e) { e$names <- c("e1", "e1"); e },
    "newer than the installed" = function(e) { e$tork.version <- "99.0"; e },
    "must be built with error.model()" = function(e) unclass(e)
  )
  x <- s$d[c("u", "e1", "v", "e2")]
  for (i in seq_along(damage)) {
    e <- damage[[i]](em)
    hard_expect_errors_no_draw(list(
      draw = list(quote(tork::draw.covariates(e)), names(damage)[i]),
      predict = list(quote(predict(s$fit, x, error.model = e)), names(damage)[i]),
      fit = list(quote(tork::tork.fit(x, s$d$y, error.model = e, n.trees = 2)),
                 names(damage)[i])))
  }
})

test_that("an error model is subset by observation only", {
  em <- tork::error.model(mean = cbind(a = 1:4 + 0), cov = 1)
  expect_identical(em[], em)
  expect_equal(em[c(TRUE, FALSE, TRUE, FALSE)]$mean[, 1, 1], c(1, 3))
  expect_equal(em[-1]$n, 3L)
  model_expect_errors(list(
    "two subscripts" = list(quote(em[1, 2]), "subset by observation only, as em[i]"),
    "empty second" = list(quote(em[1, ]), "subset by observation only"),
    "names" = list(quote(em["a"]), "positions between 1 and 4 or a logical vector"),
    "short logical" = list(quote(em[TRUE]), "a logical vector of length 4"),
    "out of range" = list(quote(em[5]), "between 1 and 4"),
    "nothing" = list(quote(em[0]), "between 1 and 4")
  ))
})
