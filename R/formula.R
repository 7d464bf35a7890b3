# The formula interface shared by tork, tork.cv, tork.simex and
# tork.calibrated: a model frame built as lm builds it (variables from
# `data`, then the formula's environment; subset, weights, na.action and
# offset), its covariates, and the error model cut to the rows kept.

# The model frame of a front end's call `cl` (arguments formula, data,
# subset, weights, na.action, offset), evaluated in `env`. Returns the
# covariates x (a data frame), the response y, weights w, the offset (NULL
# without one), the error model of the kept rows, the terms, the na.action
# record and the offset argument's expression (for prediction).
formula.table <- function(formula, data, cl, env, error.model = NULL, what = "tork") {
  if (missing(formula) || !inherits(formula, "formula") || length(formula) != 3L)
    fail("'formula' must be a two-sided formula, response ~ covariates")
  if (missing(data) || is.null(data)) fail("'data' is missing")
  if (!is.data.frame(data))
    fail("'data' must be a data frame (got ", show.value(data), ")")
  mf <- cl[c(1L, match(c("formula", "data", "subset", "weights", "offset"), names(cl), 0L))]
  mf$formula <- formula
  mf$data <- data
  mf$drop.unused.levels <- FALSE
  mf$na.action <- quote(stats::na.pass)
  mf[[1L]] <- quote(stats::model.frame)
  mf <- tryCatch(eval(mf, env), error = function(e)
    fail("the variables of 'formula' could not be found in 'data'",
         if (!is.null(cl$subset)) " (or 'subset' could not be evaluated there)", ": ",
         conditionMessage(e)))
  trm <- attr(mf, "terms")
  interactions <- attr(trm, "term.labels")[attr(trm, "order") > 1L]
  if (length(interactions))
    message(what, ": the term(s) ", paste(interactions, collapse = ", "), " of 'formula' ",
            "are not used as written: the trees find interactions themselves, and their ",
            "covariates enter on their own")
  # A missing covariate stays: an error-prone one is answered by the error
  # model, an observed one goes where the trees learned to send it.
  drop <- c(1L, attr(trm, "offset"), match(c("(weights)", "(offset)"), names(mf), 0L))
  mf <- apply.na.action(mf, cl$na.action, env, exempt = names(mf)[-drop])
  kept <- match(rownames(mf), rownames(data))
  offset <- stats::model.offset(mf)
  if (!is.null(offset)) {
    if (!is.numeric(offset) || any(!is.finite(offset)))
      fail("'offset' must be finite numbers (after 'na.action')")
    offset <- as.double(offset)
  }
  x <- mf[-drop]
  if (ncol(x) == 0L) fail("'formula' must name at least one covariate")
  if (!is.null(error.model)) {
    check.error.model(error.model, nrow(data), data = "'data'")
    if (!identical(kept, seq_len(nrow(data)))) {
      if (length(kept) == 0L)
        fail("no rows of 'data' are left after 'subset' and 'na.action'")
      error.model <- rows.of.error.model(error.model, kept)
    }
  }
  list(x = x, y = stats::model.response(mf), w = stats::model.weights(mf), offset = offset,
       error.model = error.model, terms = trm, na.action = attr(mf, "na.action"),
       offset.call = cl$offset, kept = kept)
}

# lm's rule: the na.action given, else the option; na.fail's refusal names
# the columns and says what to do.
apply.na.action <- function(mf, na.action, env, exempt = character()) {
  naa <- if (is.null(na.action)) getOption("na.action", "na.fail") else eval(na.action, env)
  if (is.null(naa)) return(mf)
  if (length(exempt)) {
    whole <- mf
    mf <- mf[setdiff(names(mf), exempt)]
  }
  if (is.character(naa)) naa <- get(naa, envir = env, mode = "function")
  if (!is.function(naa))
    fail("'na.action' must be a function such as na.omit, na.exclude or na.fail (got ",
         show.value(naa), ")")
  out <- tryCatch(naa(mf), error = function(e) {
    cols <- names(mf)[vapply(mf, anyNA, NA)]
    fail("'na.action' refused the missing values (", conditionMessage(e), ") of ",
         paste0("'", cols, "'", collapse = ", "), ": use na.action = na.omit or ",
         "na.exclude to drop those rows")
  })
  if (!is.data.frame(out) || anyNA(out))
    fail("'na.action' must drop or refuse the rows with missing values: the response, ",
         "weights or offset keep missing values after it")
  if (length(exempt)) {
    kept <- match(rownames(out), rownames(whole))
    if (anyNA(kept))
      fail("'na.action' must keep the row names of the rows it keeps")
    out <- structure(whole[kept, , drop = FALSE], terms = attr(whole, "terms"),
                     na.action = attr(out, "na.action"))
  }
  out
}

# Whether a front end with the x/y interface was called with a formula: as
# its first argument, or named formula = (given to its `...`).
formula.call <- function(x.missing, x, ...)
  (!x.missing && inherits(x, "formula")) || "formula" %in% ...names()

# A front end called with a formula: `cl` its call, `env` the caller's
# frame, `frame` the front end's own (its formals), `...` its further
# arguments unevaluated. The formula is the first argument (x for the x/y
# front ends, whose second argument is then the data unless 'data' is
# named); subset, weights and offset are evaluated as model.frame does. The
# front end `fun` then runs on the model frame's covariates and response, on
# the rows kept, and a model it returns gets the formula's terms.
formula.dispatch <- function(fun, what, cl, env, frame, first = "x", ...) {
  nm <- ...names()
  if (...length() && (is.null(nm) || any(nm == "")))
    fail("the further arguments of ", what, "() must be named settings of tork.fit()")
  front <- c("data", "subset", "offset", "na.action", "formula")
  dots <- list()
  for (i in seq_len(...length())) if (!(nm[i] %in% front)) dots[nm[i]] <- list(...elt(i))
  as.given <- cl
  # formula = named, as lm takes it: the first argument, if given, is the data
  named <- first == "x" && "formula" %in% nm
  x.given <- !eval(call("missing", as.name(first)), frame)
  if (named && "y" %in% names(cl))
    fail("'formula' is given, so 'y' must not be: name the data frame 'data'")
  if (!named) names(cl)[names(cl) == first] <- "formula"
  else if (x.given) names(cl)[names(cl) == "x"] <- "data"
  data <- if ("data" %in% nm) ...elt(match("data", nm)) else if (named && x.given)
            get("x", envir = frame) else if (first == "x" && "y" %in% names(cl))
            get("y", envir = frame)
  if (first == "x" && !("data" %in% names(cl))) {
    if (!is.null(data) && !is.data.frame(data))
      fail("'x' is a formula, so 'y' (or 'data') must be the data frame of its variables ",
           "(got ", show.value(data), ")")
    names(cl)[names(cl) == "y"] <- "data"
  }
  given <- setdiff(intersect(names(cl), ls(frame)),
                   c("x", "y", "formula", "data", "weights", "subset", "na.action", "offset"))
  extra <- mget(given, envir = frame)
  check.front.args(dots, what, c(names(formals(tork.fit)), names(formals(fun))))
  formula <- if (named) ...elt(match("formula", nm)) else if (x.given) get(first, envir = frame)
  tab <- formula.table(formula, data, cl, env, extra$error.model, what)
  distribution <- if (!is.null(dots$distribution)) dots$distribution else extra$distribution
  check.offset.distribution(tab$offset, distribution)
  y <- tab$y
  if (!is.null(tab$offset)) {
    # Counts boost from the offset on the log scale; squared error fits
    # y - offset, which grows the same trees.
    if (identical(distribution[1L], "poisson")) {
      dots$offset <- tab$offset
    } else {
      y <- check.response(y, length(y), "gaussian") - tab$offset
    }
  }
  extra$error.model <- tab$error.model
  # Rows of the data that the front end reads beside the model frame.
  if (!is.null(extra$truth) && NROW(extra$truth) == nrow(data) && length(tab$kept) != nrow(data))
    extra$truth <- extra$truth[tab$kept, , drop = FALSE]
  x <- covariate.table(tab$x, "data", allow.na = TRUE)
  res <- do.call(fun, c(list(x, y, weights = tab$w), extra, dots),
                 quote = TRUE)
  if (inherits(res, "tork")) res <- finish.formula.fit(res, tab, as.given, tab$y)
  res
}

# Arguments of the front ends that are not settings of tork.fit, with what
# to do instead.
check.front.args <- function(dots, what, allowed = names(formals(tork.fit))) {
  nm <- names(dots)
  if ("family" %in% nm)
    fail("'family' is not an argument of ", what, "(): use distribution = \"bernoulli\" ",
         "for a 0/1 response (the default is \"gaussian\", squared error)")
  bad <- setdiff(nm, allowed)
  if (length(bad))
    fail("unknown argument(s) of ", what, "(): ", paste0("'", bad, "'", collapse = ", "),
         " (see ?tork for the settings)")
}

# An offset is the fit's start on the fitted scale. Under squared error
# boosting y - offset from zero grows the same trees as boosting y from the
# offset; the binary fit's sum is a probability, clamped after every tree,
# so an additive offset would have no meaning there.
check.offset.distribution <- function(offset, distribution) {
  if (is.null(offset)) return(invisible())
  d <- if (is.null(distribution)) "gaussian" else distribution[1L]
  if (identical(d, "bernoulli"))
    fail("'offset' is not supported with distribution = \"bernoulli\": the trees fit the ",
         "probability itself (clamped to 0.0001 .. 0.9999 after every tree), which has no ",
         "additive scale for an offset; put the variable among the covariates instead")
}

# The offset argument of a matrix front end: one finite number per row.
check.offset <- function(offset, n, distribution) {
  if (is.null(offset)) return(NULL)
  check.offset.distribution(offset, distribution)
  if (!is.numeric(offset) || is.object(offset) || !is.null(dim(offset)) ||
      length(offset) != n || any(!is.finite(offset)))
    fail("'offset' must be ", plural(n, "finite number"), ", one per row of 'x' (got ",
         show.value(offset), ")")
  as.double(offset)
}

# A model fitted by formula: terms, formula, missing-value record, and the
# offset added back to what was fitted to y - offset.
finish.formula.fit <- function(fit, tab, cl, y) {
  fit$terms <- stats::delete.response(tab$terms)
  fit$formula <- stats::formula(tab$terms)
  fit$na.action <- tab$na.action
  # the rows of data that subset and na.action kept, for refits on resamples
  if (!identical(tab$kept, seq_along(tab$kept))) fit$data.rows <- tab$kept
  fit$call <- cl
  o <- tab$offset
  if (!is.null(o) && fit$distribution == "poisson") {
    fit$offset.call <- tab$offset.call
  } else if (!is.null(o)) {
    fit$offset.call <- tab$offset.call
    tr <- fit$train.index
    if (!is.null(fit$fitted)) fit$fitted <- fit$fitted + o[tr]
    if (!is.null(fit$fitted.values)) fit$fitted.values <- fit$fitted.values + o[tr]
    if (!is.null(fit$valid.fitted)) fit$valid.fitted <- fit$valid.fitted + o[fit$valid.index]
    fit$y <- as.double(y)[tr]
    if (!is.null(fit$valid.y)) fit$valid.y <- as.double(y)[fit$valid.index]
  }
  fit
}

# The error model of some of its rows; the deconvolved mixture (and its
# error covariance) holds for any rows, its record of the rows' groups is
# cut to them.
rows.of.error.model <- function(em, rows) {
  mixture <- em$mixture
  em <- em[rows]
  if (!is.null(mixture$group)) mixture$group <- mixture$group[rows]
  em$mixture <- mixture
  em
}

# The offset of new data: the formula's offset() terms and the fit's
# 'offset' argument, evaluated in newdata as predict.lm does.
new.offset <- function(object, mf, newdata) {
  off <- attr(object$terms, "offset")
  if (is.null(off) && is.null(object$offset.call)) return(NULL)
  o <- if (!is.null(off)) stats::model.offset(mf) else 0
  if (!is.null(object$offset.call)) {
    extra <- tryCatch(eval(object$offset.call, newdata, environment(object$terms)),
                      error = function(e)
                        fail("'newdata' lacks what the model's 'offset' needs: ",
                             conditionMessage(e)))
    o <- o + extra
  }
  if (!is.numeric(o) || !(length(o) %in% c(1L, nrow(newdata))))
    fail("the model's offset on 'newdata' must be one number per row")
  rep_len(as.double(o), nrow(newdata))
}
