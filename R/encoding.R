# Covariates of the usual column types as the numbers the trees split on:
# an ordered factor by its level order, an unordered factor (or character
# column) by the rank of its levels' weighted mean response on the training
# rows, a logical as 0/1. The codes of every coded covariate are kept in the
# model, so new data are mapped by level name.

# A table of covariates as the front ends pass it on: a numeric matrix when
# every column is numeric or logical, else a data frame whose character
# columns are factors (levels in C-locale order), so that row subsets (folds,
# held-out rows) keep every level of the whole table.
covariate.table <- function(x, name, allow.na = FALSE) {
  if (!is.data.frame(x) || !any(vapply(x, is.level.column, NA)))
    return(as.covariate.matrix(x, name, allow.na = allow.na))
  nm <- names(x)
  if (anyNA(nm) || any(nm == "") || anyDuplicated(nm))
    fail("'", name, "' must have distinct, non-empty column names")
  for (j in seq_along(x)) {
    col <- x[[j]]
    if (is.character(col))
      x[[j]] <- factor(col, levels = sort(unique(col[!is.na(col)]), method = "radix"))
    else if (!is.factor(col) && !((is.numeric(col) || is.logical(col)) && is.null(dim(col))))
      fail("'", name, "' must hold numeric, logical, factor or character covariates: column '",
           nm[j], "' is ", class(col)[1L])
    if (!allow.na && anyNA(col))
      fail("'", name, "' must not contain NA: column '", nm[j], "' has ", sum(is.na(col)),
           " missing value(s)")
    if (!allow.na && is.numeric(col) && !all.finite(col))
      fail("'", name, "' must hold finite values: column '", nm[j], "' has an infinite value")
  }
  x
}

is.level.column <- function(col) is.factor(col) || is.character(col)

# Columns `cols` of a covariate matrix or data frame replaced by those of the
# matrix `values`.
set.columns <- function(x, cols, values) {
  if (!is.data.frame(x)) {
    x[, cols] <- values
    return(x)
  }
  for (j in seq_along(cols)) x[[cols[j]]] <- as.double(values[, j])
  x
}

# The coded covariates of a table (from covariate.table): x, the numeric
# matrix, and encoding, one entry per factor column: its type ("ordered" or
# "factor"), its levels (in the data's order) and each level's code. An
# unordered factor's codes are its level positions until rank.levels sets
# them from the response.
encode.fit <- function(x, name, allow.na = FALSE) {
  x <- covariate.table(x, name, allow.na = allow.na)
  if (is.matrix(x)) return(list(x = x, encoding = list()))
  lev <- names(x)[vapply(x, is.factor, NA)]
  encoding <- lapply(x[lev], function(f)
    list(type = if (is.ordered(f)) "ordered" else "factor", levels = levels(f),
         codes = seq_len(nlevels(f))))
  for (v in lev) x[[v]] <- as.integer(x[[v]])
  list(x = as.covariate.matrix(x, name, allow.na = allow.na), encoding = encoding)
}

# A covariate table's values: NA is allowed in every column (the error model
# answers for an error-prone one, the trees route an observed one), an
# infinite value nowhere.
check.unobserved <- function(x, err, name = "x") {
  if (is.matrix(x) && is.numeric(x) && !any.infinite(x)) return(invisible())
  inf <- vapply(seq_len(ncol(x)), function(j) {
    col <- x[, j]
    is.numeric(col) && any(is.infinite(col))
  }, NA)
  if (any(inf))
    fail("'", name, "' must hold finite values: column '", colnames(x)[which(inf)[1L]],
         "' has an infinite value")
  invisible()
}

# A covariate matrix whose error-prone cells that are NA (values not
# observed) get the row's posterior mean under the error model, since the
# observed values of error-prone covariates only bound the range split
# points are drawn from. NA in an observed covariate stays: the trees learn
# where it goes.
fill.unobserved <- function(x, err, em, name = "x") {
  check.unobserved(x, err, name)
  cells <- x[, err, drop = FALSE]
  if (anyNA(cells)) {
    na <- is.na(cells)
    em <- reorder.error.model(em, err)
    for (l in seq_along(err)) {
      rows <- na[, l]
      if (!any(rows)) next
      post <- rowSums(em$prob[rows, , drop = FALSE] *
                        matrix(em$mean[rows, l, ], sum(rows), em$K))
      x[rows, err[l]] <- post
    }
  }
  x
}

# An unordered factor's levels ranked by the weighted mean response of the
# training rows `rows` in each (ties keep the level order); levels without
# training rows or weight come after all others, in their level order. The
# codes are the ranks, so a split separates low-mean from high-mean levels
# as an ordered covariate's split does.
rank.levels <- function(enc, y, w, rows) {
  for (v in names(enc$encoding)) {
    e <- enc$encoding[[v]]
    if (e$type != "factor") next
    code <- factor(enc$x[rows, v], levels = seq_along(e$levels))
    sw <- vapply(split(w[rows], code), sum, 0)
    swy <- vapply(split(w[rows] * y[rows], code), sum, 0)
    m <- ifelse(sw > 0, swy / sw, Inf)
    e$codes <- order(order(m, seq_along(m)))
    enc$encoding[[v]] <- e
    enc$x[, v] <- e$codes[enc$x[, v]]
  }
  enc
}

# New data's covariates (a data frame or matrix with the model's columns,
# named) coded as in the fit: levels matched by name; NA stays NA.
encode.new <- function(encoding, x, name) {
  coded <- intersect(names(encoding), colnames(x))
  if (length(coded) && is.matrix(x) && !is.character(x))
    fail("'", name, "' is a numeric matrix but covariate '", coded[1L], "' is a factor: ",
         "give a data frame holding its levels")
  if (is.matrix(x)) x <- as.data.frame(x, stringsAsFactors = FALSE)
  for (v in setdiff(names(x), coded))
    if (is.level.column(x[[v]]))
      fail("'", name, "' column '", v, "' is ", if (is.factor(x[[v]])) "a factor" else
           "character", " but covariate '", v, "' was numeric in the fit")
  for (v in coded) x[[v]] <- level.codes(encoding[[v]], x[[v]], v, name)
  as.covariate.matrix(x, name, allow.na = TRUE)
}

level.codes <- function(e, col, v, name) {
  if (!is.factor(col) && !is.character(col) && !all(is.na(col)))
    fail("'", name, "' column '", v, "' must hold the levels of factor '", v, "' (",
         paste0("'", utils::head(e$levels, 5), "'", collapse = ", "),
         if (length(e$levels) > 5L) ", ..." , "), got ", show.value(col))
  col <- as.character(col)
  at <- match(col, e$levels)
  unseen <- !is.na(col) & is.na(at)
  if (any(unseen))
    fail("'", name, "' column '", v, "' has level '", col[unseen][1L],
         "', which covariate '", v, "' did not have in the fit (its levels: ",
         paste0("'", utils::head(e$levels, 8), "'", collapse = ", "),
         if (length(e$levels) > 8L) ", ...", ")")
  as.double(e$codes[at])
}

# Error-prone covariates are drawn from a Gaussian mixture: they must be
# numbers.
check.numeric.error.prone <- function(err, encoding) {
  bad <- intersect(err, names(encoding))
  if (length(bad))
    fail("error-prone covariate '", bad[1L], "' is a factor: an error model describes ",
         "numeric covariates only (a misclassified category is not additive Gaussian ",
         "error); leave '", bad[1L], "' out of the error model")
}

# A model's encoding, checked before it codes new data.
check.encoding <- function(object, what = "'object'") {
  enc <- object$encoding
  if (is.null(enc)) return(invisible())
  ok <- is.list(enc) && (length(enc) == 0L || (!is.null(names(enc)) &&
                         all(names(enc) %in% object$var.names))) &&
    all(vapply(enc, function(e) is.list(e) && isTRUE(e$type %in% c("ordered", "factor")) &&
                 is.names(e$levels) && length(e$levels) >= 1L &&
                 is.numeric(e$codes) && length(e$codes) == length(e$levels) &&
                 identical(sort(as.integer(e$codes)), seq_along(e$levels)), NA))
  if (!ok)
    fail(what, " is damaged (was the model edited by hand?): 'encoding' must give every ",
         "factor covariate its type, distinct levels and their codes")
  invisible()
}

# A partial dependence over a factor: dots at its levels, or with a second
# covariate one line (dots for two factors) per level of a factor.
draw.pd.levels <- function(x, vars, xlab, ylab, main, ...) {
  if (is.null(ylab)) ylab <- "partial dependence"
  if (length(vars) == 1L) {
    f <- x[[vars]]
    graphics::plot(as.integer(f), x$yhat, pch = 19, xaxt = "n", xlim = c(0.5, nlevels(f) + 0.5),
                   xlab = if (is.null(xlab)) vars else xlab, ylab = ylab, main = main, ...)
    graphics::axis(1L, at = seq_len(nlevels(f)), labels = levels(f))
    graphics::abline(h = x$yhat, col = "grey85", lty = 3)
    return(invisible(x))
  }
  # The factor (the second if both are) gives the lines; the other the x axis.
  by <- if (is.factor(x[[vars[2L]]])) vars[2L] else vars[1L]
  along <- setdiff(vars, by)
  a <- x[[along]]
  at <- if (is.factor(a)) as.integer(a) else a
  lev <- levels(x[[by]])
  if (length(unique(table(x[[by]]))) != 1L || anyNA(x[[by]]))
    fail("'x' must hold the partial dependence at every combination of the grid values")
  z <- vapply(lev, function(l) {
    r <- x[[by]] == l
    x$yhat[r][order(at[r])]
  }, numeric(sum(x[[by]] == lev[1L])))
  u <- sort(unique(at))
  graphics::matplot(u, z, type = if (is.factor(a)) "b" else "l", pch = 19, lty = 1,
                    col = seq_along(lev), xaxt = if (is.factor(a)) "n" else "s",
                    xlab = if (is.null(xlab)) along else xlab, ylab = ylab, main = main, ...)
  if (is.factor(a)) graphics::axis(1L, at = seq_len(nlevels(a)), labels = levels(a))
  graphics::legend("topright", legend = lev, col = seq_along(lev), lty = 1, bty = "n",
                   title = by)
  invisible(x)
}
