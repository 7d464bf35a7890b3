# Prediction: covariates as observed, or Monte Carlo over an error model of
# new observations, at one or several tree counts.

#' Predict from a tork model
#'
#' Predicts the response of new observations from a fitted ensemble, at one
#' or several tree counts.
#'
#' Without \code{error.model}, the covariates of \code{newdata} are taken as
#' exact and every observation follows one path through each tree (a value
#' equal to a split point goes left). A missing value (\code{NA}, or the
#' \code{NA} level of a factor) of a covariate taken as observed goes at
#' each split on it to the side the fit learned (see the section on missing
#' values in \code{\link{tork}}); a model fitted by a version before that
#' predicts \code{NA} for such a row. Factor covariates are matched by level name (see
#' \code{\link{tork}}); a model with an offset adds the offset evaluated on
#' \code{newdata}.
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
#' ensemble sum is the fitted probability itself: \code{"response"} is that
#' sum (averaged over the draws) clamped to 0.0001 .. 0.9999 as the fit does,
#' a probability, and \code{"link"} its log-odds,
#' \eqn{\log(p / (1 - p))}{log(p / (1 - p))} of that clamped probability.
#' \code{"logistic"} treats each draw's ensemble sum as a log-odds value and
#' returns the mean over the draws (or the value, without an error model) of
#' its logistic transform \eqn{1 / (1 + e^{-F})}{1 / (1 + exp(-F))}: for an
#' ensemble of this package, whose sum is already a probability, these values
#' lie between 0.5 and 0.73 and are not probabilities, so a warning says so;
#' it is kept for ensembles whose sum is a log-odds value.
#' Under \code{"poisson"} the ensemble sum is the log mean: \code{"link"}
#' returns it (averaged over the draws), \code{"response"} the mean count
#' \eqn{e^F}{exp(F)} (with an error model, the mean over the draws of
#' \eqn{e^F}{exp(F)}, not exp of the mean log). A model fitted with an offset
#' adds the new data's offset on the link scale, so under an offset of
#' \code{log(exposure)} the response is the mean count at that exposure.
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
#' @param ... not used: an argument given here (\code{se.fit}, for instance)
#'   gets a warning naming it.
#' @return A vector with one prediction per observation, or a matrix with one
#'   column per tree count when several are given.
#'
#'   Without \code{newdata}, the fitted values (see
#'   \code{\link{fitted.tork}}: one per observation, held-out ones by their
#'   prediction) at the tree counts kept during the fit
#'   (\code{keep.fitted} of \code{\link{tork.fit}}; by default the last one):
#'   \code{n.trees} must be among them, and \code{error.model} is not used.
#' @examples
#' set.seed(2)
#' x <- matrix(runif(400), 200, dimnames = list(NULL, c("a", "b")))
#' y <- ifelse(x[, "a"] > 0.5, 1, 0) + rnorm(200, sd = 0.1)
#' fit <- tork.fit(x, y, n.trees = 60, n.try.point = 3)
#' predict(fit, x[1:3, ], n.trees = c(10, 60))
#' predict(fit, cbind(a = c(0.2, NA), b = 0.5))   # NA goes where the fit learned
#' @export
predict.tork <- function(object, newdata, n.trees = NULL, type = c("response", "link",
                         "logistic"), error.model = NULL, n.mc = 100,
                         n.threads = getOption("tork.threads"), ...) {
  check.model(object)
  warn.unused(list(...), "predict")
  type <- check.choice(type, "type", c("response", "link", "logistic"))
  binary <- object$distribution == "bernoulli"
  counts <- object$distribution == "poisson"
  if (type == "logistic") {
    if (!binary) fail("'type' \"logistic\" needs a model of distribution \"bernoulli\"")
    if (missing(newdata))
      fail("'newdata' is missing: the training fitted values are on the fitted scale, ",
           "not \"logistic\"")
    warning("type = \"logistic\" returns the logistic transform of the ensemble sum, but a ",
            "\"bernoulli\" fit's sum is the probability itself: these values are not ",
            "probabilities (use type = \"response\", or \"link\" for the log-odds)",
            call. = FALSE)
  }
  out <- if (missing(newdata)) kept.fitted(object, n.trees, error.model)
         else ensemble.predict(object, newdata, n.trees, error.model, n.mc, n.threads,
                               logistic = type == "logistic",
                               mean = counts && type == "response")
  if (binary && type != "logistic") {
    out[] <- pmin(pmax(out, 1e-4), 1 - 1e-4)
    if (type == "link") out[] <- stats::qlogis(out)
  }
  # The kept fitted values of counts are on the log scale.
  if (counts && missing(newdata) && type == "response") out[] <- exp(out)
  out
}

# Arguments predict does not know are named, not silently dropped.
warn.unused <- function(dots, what) {
  if (!length(dots)) return(invisible())
  nm <- names(dots)
  nm <- if (is.null(nm)) rep("", length(dots)) else nm
  nm[nm == ""] <- "(unnamed)"
  warning(what, "() for a tork model does not use argument(s) ",
          paste0("'", nm, "'", collapse = ", "),
          if ("se.fit" %in% nm) " (no standard errors are computed)", ": ignored",
          call. = FALSE)
}

# The ensemble sums (plus the offset of a model fitted with one) of new
# observations, one column per tree count of n.trees (a vector for one);
# with `logistic` the mean logistic transform over the draws, with `mean`
# (counts) the mean over the draws of exp of the sum. NA in a covariate used
# as observed goes to each split's learned side; a table without the sides
# (an older version's) predicts NA there.
ensemble.predict <- function(object, newdata, n.trees = NULL, error.model = NULL, n.mc = 100,
                             n.threads = getOption("tork.threads"), logistic = FALSE,
                             mean = FALSE) {
  n.threads <- check.threads(n.threads)
  n.trees <- check.tree.counts(object, n.trees)
  x <- model.covariates(object, newdata, fill.error.prone = !is.null(error.model))
  offset <- attr(x, "offset")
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
    if (logistic) out <- 1 / (exp(-out) + 1)
  } else if (mean) {
    out <- by.row.blocks(n, as.double(n.mc) * max(segs), function(r)
      poisson.predict.mc(object, x[r, , drop = FALSE], em[r], n.mc, segs, n.threads))
  } else if (logistic) {
    out <- vapply(segs, function(t) by.row.blocks(n, as.double(n.mc) * t, function(r)
      drop(native.predict.mc(object, x[r, , drop = FALSE], em[r], n.mc, t, code = 3L,
                             n.threads = n.threads))), numeric(n))
    out <- matrix(out, n, length(segs))
  } else {
    out <- by.row.blocks(n, as.double(n.mc) * max(segs), function(r)
      native.predict.mc(object, x[r, , drop = FALSE], em[r], n.mc, segs, code = 1L,
                        n.threads = n.threads))
  }
  observed <- if (is.null(error.model)) seq_len(ncol(x))
              else setdiff(seq_len(ncol(x)), seq_along(object$error.prone))
  if (n > 0L && length(observed) && ncol(object$node.int) < missing.left.col)
    out[rowSums(is.na(x[, observed, drop = FALSE])) > 0L, ] <- NA_real_
  if (!is.null(offset)) out <- if (mean && !is.null(error.model)) out * exp(offset) else out + offset
  if (mean && is.null(error.model)) out <- exp(out)
  out <- out[, match(n.trees, segs), drop = FALSE]
  if (length(n.trees) == 1L) return(drop(out[, 1L]))
  colnames(out) <- as.character(n.trees)
  out
}

# The fitted values kept during the fit at the given tree counts, one row
# per observation of the data (held-out rows by their prediction; rows
# dropped by na.exclude as NA).
kept.fitted <- function(object, n.trees, error.model) {
  if (!is.null(error.model))
    fail("'newdata' is missing: an 'error.model' describes new observations, which ",
         "'newdata' gives")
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
  out <- all.rows(object, f[, match(n.trees, kept), drop = FALSE],
                  if (!is.null(object$valid.fitted))
                    object$valid.fitted[, match(n.trees, kept), drop = FALSE])
  if (length(n.trees) == 1L) return(out[, 1L])
  colnames(out) <- as.character(n.trees)
  out
}

# Values of the training rows (train) and the held-out rows (valid) as one
# matrix in the data's row order, padded by naresid for rows that
# na.exclude dropped. Held-out rows without values (a model written before
# they were kept) are NA.
all.rows <- function(object, train, valid = NULL) {
  tr <- object$train.index; va <- object$valid.index
  if (is.null(va)) va <- integer(0)
  n <- length(tr) + length(va)
  if (!is.numeric(tr) || !is.numeric(va) || length(tr) != nrow(train) ||
      !identical(sort(as.integer(c(tr, va))), seq_len(n)) ||
      (!is.null(valid) && (!is.matrix(valid) || nrow(valid) != length(va) ||
                           ncol(valid) != ncol(train))))
    fail("'object' is damaged (was the model edited by hand?): 'train.index', ",
         "'valid.index' and the fitted values must cover the observations once")
  out <- matrix(NA_real_, n, ncol(train))
  out[tr, ] <- train
  if (!is.null(valid)) out[va, ] <- valid
  if (!is.null(object$na.action)) out <- stats::naresid(object$na.action, out)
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

# The model's covariates from new data, coded and in the native column
# order, with the offset of a model fitted with one as attribute "offset". With an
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
  offset <- NULL
  if (!is.null(object$terms) && is.data.frame(newdata)) {
    mf <- tryCatch(stats::model.frame(object$terms, newdata, na.action = stats::na.pass),
                   error = function(e)
                     fail("'newdata' lacks the model's covariates: ", conditionMessage(e)))
    offset <- new.offset(object, mf, newdata)
    newdata <- mf
  } else if (!is.null(attr(object$terms, "offset")) || !is.null(object$offset.call)) {
    fail("'newdata' must be a data frame holding the variables of the model's offset")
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
  x <- encode.new(object$encoding, newdata[, vars, drop = FALSE], "newdata")
  x <- x[, object$order, drop = FALSE]
  attr(x, "offset") <- offset
  x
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
