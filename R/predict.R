# Prediction: covariates as observed, or Monte Carlo over an error model of
# new observations, at one or several tree counts.

#' Predict from a tork model
#'
#' Predicts the response of new observations from a fitted ensemble, at one
#' or several tree counts.
#'
#' Without \code{error.model}, the covariates of \code{newdata} are taken as
#' exact and every observation follows one path through each tree. A
#' covariate that is \code{NA} follows the right branch at every split on it
#' (a value equal to a split point goes left).
#'
#' With \code{error.model}, the error-prone covariates of the new
#' observations are drawn \code{n.mc} times from their error model (columns
#' of \code{newdata} holding them are ignored and may be absent), each draw is
#' completed with the observation's other covariates, and the prediction is
#' the mean over the draws. The draws come from R's generator, so
#' \code{\link{set.seed}} reproduces them; the tree counts of one call share
#' the same draws (with \code{type = "logistic"} each tree count has draws of
#' its own).
#'
#' Prediction scales. Under \code{"gaussian"} \code{"response"} and
#' \code{"link"} are the same ensemble sum. Under \code{"bernoulli"} the
#' ensemble sum is the fitted probability itself: \code{"link"} (the fitted
#' scale) returns that sum (averaged over the draws), \code{"response"} clamps it to 0.0001 ..
#' 0.9999 as the fit does, and \code{"logistic"} instead treats each draw's
#' ensemble sum as a log-odds value and returns the mean over the draws (or
#' the value, without an error model) of its logistic transform
#' \eqn{1 / (1 + e^{-F})}{1 / (1 + exp(-F))}. Under \code{"poisson"} the
#' ensemble sum is the log mean: \code{"link"} returns it (averaged over the
#' draws), \code{"response"} the mean count \eqn{e^F}{exp(F)} (with an error
#' model, the mean over the draws of \eqn{e^F}{exp(F)}, not exp of the mean
#' log). Neither adds an offset: the sums are of the trees alone (the fit's
#' first tree included), so under an offset of \code{log(exposure)} the
#' response scale is the rate per unit of exposure.
#'
#' @param object a \code{"tork"} model.
#' @param newdata a data frame (for a model fitted by formula) or a matrix or
#'   data frame holding the model's covariates by name (or, for unnamed
#'   columns, in the training order).
#' @param n.trees tree counts to predict at, between 1 and the model's tree
#'   count; by default the best tree count on the validation data when the
#'   model has one, otherwise all trees.
#' @param type \code{"response"}, \code{"link"} or \code{"logistic"} (see
#'   Details).
#' @param error.model optional error model of the new observations' error-prone
#'   covariates (one row per row of \code{newdata}).
#' @param n.mc draws per observation with \code{error.model}.
#' @param n.threads number of threads the prediction may use (the result is
#'   the same for any number); by default the option \code{tork.threads}, or
#'   else the cores available (see the section on threads of \code{\link{tork}}).
#' @param ... ignored.
#' @return A vector with one prediction per observation, or a matrix with one
#'   column per tree count when several are given.
#'
#'   Without \code{newdata}, the training fitted values (see
#'   \code{\link{fitted.tork}}) at the tree counts kept during the fit
#'   (\code{keep.fitted} of \code{\link{tork.fit}}; by default the last one):
#'   \code{n.trees} must be among them, and \code{error.model} is not used.
#' @examples
#' set.seed(2)
#' x <- matrix(runif(400), 200, dimnames = list(NULL, c("a", "b")))
#' y <- ifelse(x[, "a"] > 0.5, 1, 0) + rnorm(200, sd = 0.1)
#' fit <- tork.fit(x, y, n.trees = 60, n.try.point = 3)
#' predict(fit, x[1:3, ], n.trees = c(10, 60))
#' predict(fit, cbind(a = c(0.2, NA), b = 0.5))   # NA goes right
#' @export
predict.tork <- function(object, newdata, n.trees = NULL, type = c("response", "link",
                         "logistic"), error.model = NULL, n.mc = 100,
                         n.threads = getOption("tork.threads"), ...) {
  check.model(object)
  type <- check.choice(type, "type", c("response", "link", "logistic"))
  if (type == "logistic" && object$distribution != "bernoulli")
    fail("'type' \"logistic\" needs a model of distribution \"bernoulli\"")
  if (missing(newdata)) return(kept.fitted(object, n.trees, type, error.model))
  n.threads <- check.threads(n.threads)
  n.trees <- check.tree.counts(object, n.trees)
  x <- model.covariates(object, newdata, fill.error.prone = !is.null(error.model))
  n <- nrow(x)
  segs <- sort(unique(n.trees))
  if (!is.null(error.model)) {
    if (length(object$error.prone) == 0L)
      fail("'error.model' is given but the model has no error-prone covariates")
    check.error.model(error.model, n, data = "'newdata'")
    em <- model.error.model(object, error.model)
    n.mc <- check.count(n.mc, "n.mc", min = 1)
    if (as.double(n) * n.mc * ncol(x) > .Machine$integer.max)
      fail("'n.mc' = ", n.mc, " makes more completed rows (", format(as.double(n) * n.mc),
           " observations x draws) than the native code can hold")
  }
  if (as.double(n) * length(segs) > .Machine$integer.max)
    fail("'newdata' has more rows than the native code can hold for ",
         plural(length(segs), "tree count"))
  if (n == 0L) {
    out <- matrix(numeric(0), 0L, length(segs))
  } else if (is.null(error.model)) {
    out <- by.row.blocks(n, max(segs), function(r)
      native.predict(object, x[r, , drop = FALSE], segs, n.threads))
    if (type == "logistic") out <- 1 / (exp(-out) + 1)
    if (type == "response" && object$distribution == "poisson") out <- exp(out)
  } else if (type == "response" && object$distribution == "poisson") {
    out <- by.row.blocks(n, as.double(n.mc) * max(segs), function(r)
      poisson.predict.mc(object, x[r, , drop = FALSE], em[r], n.mc, segs, n.threads))
  } else if (type == "logistic") {
    out <- vapply(segs, function(t) by.row.blocks(n, as.double(n.mc) * t, function(r)
      drop(native.predict.mc(object, x[r, , drop = FALSE], em[r], n.mc, t, code = 3L,
                             n.threads = n.threads))), numeric(n))
    out <- matrix(out, n, length(segs))
  } else {
    out <- by.row.blocks(n, as.double(n.mc) * max(segs), function(r)
      native.predict.mc(object, x[r, , drop = FALSE], em[r], n.mc, segs, code = 1L,
                        n.threads = n.threads))
  }
  if (type == "response" && object$distribution == "bernoulli")
    out <- pmin(pmax(out, 1e-4), 1 - 1e-4)
  out <- out[, match(n.trees, segs), drop = FALSE]
  if (length(n.trees) == 1L) return(drop(out[, 1L]))
  colnames(out) <- as.character(n.trees)
  out
}

# The training fitted values kept during the fit, at the given tree counts.
kept.fitted <- function(object, n.trees, type, error.model) {
  if (!is.null(error.model))
    fail("'newdata' is missing: an 'error.model' describes new observations, which ",
         "'newdata' gives")
  if (type == "logistic")
    fail("'newdata' is missing: the training fitted values are on the fitted scale, ",
         "not \"logistic\"")
  f <- object$fitted
  if (is.null(f)) fail("'object' holds no fitted values (they were removed from the model)")
  kept <- as.integer(colnames(f))
  if (is.null(n.trees)) n.trees <- kept[length(kept)]
  n.trees <- check.tree.counts(object, n.trees)
  if (!all(n.trees %in% kept))
    fail("'newdata' is missing and the fitted values were kept after ",
         paste(kept, collapse = ", "), " trees only (got 'n.trees' = ",
         paste(utils::head(setdiff(n.trees, kept), 5), collapse = ", "),
         "): give 'newdata' or refit with 'keep.fitted'")
  out <- f[, match(n.trees, kept), drop = FALSE]
  if (type == "response" && object$distribution == "poisson") out <- exp(out)
  if (length(n.trees) == 1L) return(unname(out[, 1L]))
  colnames(out) <- as.character(n.trees)
  out
}

check.tree.counts <- function(object, n.trees) {
  if (is.null(n.trees))
    return(as.integer(if (!is.null(object$best.n.trees)) object$best.n.trees else object$n.trees))
  if (!is.numeric(n.trees) || is.object(n.trees) || length(n.trees) < 1L ||
      anyNA(n.trees) || any(n.trees != round(n.trees)) || any(n.trees < 1) ||
      any(n.trees > object$n.trees))
    fail("'n.trees' must be whole numbers between 1 and ", object$n.trees,
         " (the model's tree count); got ",
         if (is.numeric(n.trees) && !is.object(n.trees) && length(n.trees) >= 1L)
           paste(utils::head(n.trees, 5), collapse = ", ") else show.value(n.trees))
  as.integer(n.trees)
}

# The model's covariates from new data, in the native column order. With an
# error model the error-prone columns may be absent (they are drawn).
model.covariates <- function(object, newdata, fill.error.prone = FALSE) {
  vars <- object$var.names
  if (!is.data.frame(newdata) && !is.matrix(newdata))
    fail("'newdata' must be a data frame or a matrix (got ", show.value(newdata), ")")
  if (fill.error.prone) {
    absent <- setdiff(object$error.prone, colnames(newdata))
    if (length(absent)) {
      if (is.matrix(newdata)) newdata <- as.data.frame(newdata)
      for (v in absent) newdata[[v]] <- rep(NA_real_, nrow(newdata))
    }
  }
  if (!is.null(object$terms) && is.data.frame(newdata)) {
    newdata <- tryCatch(stats::model.frame(object$terms, newdata, na.action = stats::na.pass),
                        error = function(e)
                          fail("'newdata' lacks the model's covariates: ", conditionMessage(e)))
  }
  if (is.null(colnames(newdata))) {
    if (ncol(newdata) != length(vars))
      fail("'newdata' without column names must have the model's ", length(vars),
           " covariates as columns (got ", ncol(newdata), ")")
    colnames(newdata) <- vars
  }
  absent <- setdiff(vars, colnames(newdata))
  if (length(absent))
    fail("'newdata' lacks the model's covariate(s) ", paste0("'", absent, "'", collapse = ", "))
  x <- as.covariate.matrix(newdata[, vars, drop = FALSE], "newdata", allow.na = TRUE)
  x[, object$order, drop = FALSE]
}

model.error.model <- function(object, em) {
  if (em$q != length(object$error.prone))
    fail("'error.model' describes ", plural(em$q, "covariate"), " but the model has ",
         plural(length(object$error.prone), "error-prone covariate"))
  if (!is.null(em$names)) {
    if (!setequal(em$names, object$error.prone))
      fail("'error.model' covariates (", paste(em$names, collapse = ", "),
           ") must be the model's error-prone covariates (",
           paste(object$error.prone, collapse = ", "), ")")
    em <- reorder.error.model(em, object$error.prone)
  }
  em
}

# Sums of trees 1 .. segs[s] for covariate rows in native order, one column
# per tree count.
native.predict <- function(object, x, segs, n.threads = 1L) {
  n <- nrow(x)
  res <- native.C("predictEnsembleR2_mult",
                  list(as.double(t(x)), n, ncol(x), 1L, as.integer(segs), length(segs),
                       as.vector(object$node.int), as.vector(object$node.real),
                       object$tree.start, object$tree.end, object$row.stride,
                       out = double(n * length(segs))),
                  n.threads = n.threads, NAOK = TRUE)
  matrix(res$out, n, length(segs))
}

# Running sums after every tree, n x n.trees.
native.predict.all <- function(object, x, n.threads = 1L) {
  n <- nrow(x); nt <- object$n.trees
  res <- native.C("predictEnsembleAll",
                  list(as.double(t(x)), n, ncol(x), 1L, nt, as.vector(object$node.int),
                       as.vector(object$node.real), object$tree.start, object$tree.end,
                       object$row.stride, out = double(n * nt)),
                  n.threads = n.threads, NAOK = TRUE)
  t(matrix(res$out, nt, n))
}

# Monte Carlo prediction, n x length(segs); code 1 averages the ensemble
# sums, code 3 their logistic transforms.
native.predict.mc <- function(object, x, em, n.mc, segs, code, n.threads = 1L) {
  n <- nrow(x); p <- ncol(x)
  if (as.double(n) * n.mc * p > .Machine$integer.max)
    fail("'n.mc' = ", n.mc, " makes more completed rows than the native code can hold")
  flat <- flat.error.model(em)
  x[, seq_len(em$q)] <- 0
  res <- native.C("samplePredData",
                  list(as.integer(code), as.double(t(x)), n, as.integer(n.mc), p,
                       as.integer(em$q), as.integer(em$K), flat$prob, flat$mean,
                       flat$factor, 1L, as.integer(segs), length(segs),
                       as.vector(object$node.int), as.vector(object$node.real),
                       object$tree.start, object$tree.end, object$row.stride,
                       out = double(n * length(segs))),
                  n.threads = n.threads, draws = TRUE, NAOK = TRUE)
  matrix(res$out, n, length(segs))
}
