# Exploring a fitted model: partial dependence, relative importance, and the
# print, summary and plot methods.

#' Partial dependence of a tork model on one or two covariates
#'
#' For every point of a grid of values of the chosen covariates, each tree is
#' walked with splits on a chosen covariate following the grid value and
#' every other split sharing the weight between its two children in
#' proportion to their sizes (the expected weighted number of training
#' observations in each); the trees' weighted leaf values are summed. No data
#' are needed: the node sizes stand in for the distribution of the other
#' covariates.
#'
#' A factor covariate's grid is its levels (\code{grid.size} does not apply),
#' and the result labels them: one value per level, in the order of the
#' factor's levels.
#'
#' By default the grid runs over \code{grid.size} equally spaced values from
#' the 1st to the 99th percentile of each chosen covariate's training values,
#' all combinations for two covariates. For an error-prone covariate these
#' are the error model's means of the true values (\eqn{\sum_k p_{ik}
#' \mu_{ik}}{sum_k p_ik mu_ik} for observation \eqn{i}), since the observed
#' values are spread wider by the error.
#'
#' @param object a \code{"tork"} model.
#' @param vars one or two covariate names (or positions among the model's
#'   covariates).
#' @param n.trees tree count; by default as in \code{\link{predict.tork}}.
#' @param grid.size number of grid values per covariate.
#' @param grid optional data frame of grid points, one column per covariate
#'   of \code{vars} (named by them), a factor covariate's column holding its
#'   levels; overrides \code{grid.size}.
#' @param type \code{"response"} or \code{"link"}, as in
#'   \code{\link{predict.tork}}.
#' @param n.threads number of threads the walks may use (the result is the
#'   same for any number); by default the option \code{tork.threads}, or
#'   else the cores available (see the section on threads of \code{\link{tork}}).
#' @return A data frame of class \code{"tork.pd"}: the grid columns and the
#'   partial dependence \code{yhat}; \code{\link{plot}} draws it.
#' @seealso \code{\link{plot.tork.pd}}
#' @examples
#' set.seed(3)
#' x <- matrix(runif(600), 200, dimnames = list(NULL, c("a", "b", "c")))
#' y <- 2 * x[, "a"] + sin(3 * x[, "b"]) + rnorm(200, sd = 0.1)
#' fit <- tork.fit(x, y, n.trees = 60, n.try.point = 3)
#' pd <- partial.dependence(fit, "b", grid.size = 10)
#' pd
#' plot(pd)
#' @export
partial.dependence <- function(object, vars, n.trees = NULL, grid.size = NULL, grid = NULL,
                               type = c("response", "link"),
                               n.threads = getOption("tork.threads")) {
  if (inherits(object, "tork.boot"))
    return(boot.partial.dependence(object, vars, n.trees, grid.size, grid, type, n.threads))
  check.model(object)
  n.threads <- check.threads(n.threads)
  type <- check.choice(type, "type", c("response", "link"))
  if (missing(vars)) fail("'vars' is missing")
  if (is.numeric(vars)) {
    if (anyNA(vars) || any(vars != round(vars)) || any(vars < 1) ||
        any(vars > length(object$var.names)))
      fail("'vars' must be covariate names or positions between 1 and ",
           length(object$var.names))
    vars <- object$var.names[vars]
  }
  if (!is.character(vars) || length(vars) < 1L || length(vars) > 2L || anyNA(vars))
    fail("'vars' must name one or two covariates (got ", show.value(vars), ")")
  if (anyDuplicated(vars)) fail("'vars' names covariate '", vars[1L], "' twice")
  absent <- setdiff(vars, object$var.names)
  if (length(absent))
    fail("'vars' names covariate(s) not in the model: ", paste0("'", absent, "'",
         collapse = ", "))
  n.trees <- check.tree.counts(object, n.trees)
  if (length(n.trees) != 1L) fail("'n.trees' must be a single tree count here")
  enc <- object$encoding[intersect(vars, names(object$encoding))]
  if (is.null(grid)) {
    grid.size <- if (is.null(grid.size)) (if (length(vars) == 1L) 50L else 20L)
                 else check.count(grid.size, "grid.size", min = 2, max = 1000)
    # A factor's grid is its levels.
    axes <- lapply(vars, function(v) {
      if (!is.null(enc[[v]])) return(as.double(enc[[v]]$codes))
      qs <- object$x.quantiles[, v]
      if (anyNA(qs[c(2L, 100L)]))
        fail("covariate '", v, "' is missing in every training row: give 'grid'")
      seq(qs[2L], qs[100L], length.out = grid.size)
    })
    names(axes) <- vars
    grid <- expand.grid(axes, KEEP.OUT.ATTRS = FALSE)
  } else {
    if (!is.data.frame(grid) || !setequal(names(grid), vars) || nrow(grid) < 1L)
      fail("'grid' must be a data frame with one column per covariate of 'vars' (",
           paste(vars, collapse = ", "), ") and at least one row")
    grid <- grid[vars]
    for (v in names(enc)) grid[[v]] <- level.codes(enc[[v]], grid[[v]], v, "grid")
    for (v in vars)
      if (!is.numeric(grid[[v]]) || anyNA(grid[[v]]))
        fail("'grid' column '", v, "' must be numeric with no NA (got ",
             show.value(grid[[v]]), ")")
  }
  if (as.double(nrow(grid)) * length(vars) > .Machine$integer.max)
    fail("'grid' has more points than the native code can hold")
  # Covariate indices in the native column order.
  pd.vars <- match(match(vars, object$var.names), object$order) - 1L
  gm <- as.matrix(grid)
  # An infinite grid value lies beyond every split point, which the walk
  # handles like any number. A point's walk visits up to every leaf of a tree.
  yhat <- by.row.blocks(nrow(gm), n.trees * 2^(object$settings$max.depth - 1), function(r)
    native.pd(object, gm[r, , drop = FALSE], pd.vars, n.trees, n.threads))
  if (type == "response" && object$distribution == "bernoulli")
    yhat <- pmin(pmax(yhat, 1e-4), 1 - 1e-4)
  if (type == "response" && object$distribution == "poisson") yhat <- exp(yhat)
  out <- data.frame(grid, yhat = yhat)
  for (v in names(enc))
    out[[v]] <- factor(enc[[v]]$levels[match(out[[v]], enc[[v]]$codes)],
                       levels = enc[[v]]$levels, ordered = enc[[v]]$type == "ordered")
  attr(out, "vars") <- vars
  attr(out, "n.trees") <- n.trees
  class(out) <- c("tork.pd", "data.frame")
  out
}

#' Plot a partial dependence
#'
#' Draws a partial dependence from \code{\link{partial.dependence}} with base
#' graphics: a line for one covariate, an image with contours for two; for a
#' factor covariate a dot chart of its levels, and for a factor with a second
#' covariate one line (or row of dots) per level of the factor.
#'
#' @param x a \code{"tork.pd"} object.
#' @param xlab,ylab,main axis labels and title.
#' @param ... further arguments to \code{\link[graphics]{plot}} (one
#'   covariate) or \code{\link[graphics]{image}} (two).
#' @return \code{x}, invisibly.
#' @examples
#' set.seed(7)
#' x <- matrix(runif(600), 200, dimnames = list(NULL, c("a", "b", "c")))
#' y <- sin(3 * x[, "a"]) * x[, "b"] + rnorm(200, sd = 0.1)
#' fit <- tork.fit(x, y, n.trees = 60, n.try.point = 3)
#' plot(partial.dependence(fit, "a", grid.size = 20))
#' plot(partial.dependence(fit, c("a", "b"), grid.size = 15))   # image and contours
#' @export
plot.tork.pd <- function(x, xlab = NULL, ylab = NULL, main = NULL, ...) {
  vars <- attr(x, "vars")
  bad <- function(...) fail("'x' is not a partial dependence as partial.dependence() makes it ",
                            "(was it edited?): ", ...)
  if (!is.data.frame(x)) bad("it must be a data frame")
  if (!is.character(vars) || !length(vars) %in% 1:2 || anyNA(vars))
    bad("its attribute 'vars' must name one or two covariates")
  for (v in c(vars, "yhat")) {
    if (v != "yhat" && is.factor(x[[v]])) {
      if (!length(x[[v]]) || anyNA(x[[v]])) bad("its column '", v, "' must hold levels")
    } else if (!is.numeric(x[[v]]) || !length(x[[v]]) || any(!is.finite(x[[v]])))
      bad("its column '", v, "' must hold finite numbers")
  }
  nt <- attr(x, "n.trees")
  if (!is.null(nt) && !(is.numeric(nt) && length(nt) == 1L))
    bad("its attribute 'n.trees' must be one tree count")
  if (length(vars) == 2L && min(lengths(lapply(x[vars], unique))) < 2L)
    fail("'x' has a single value of '", vars[1L], "' or '", vars[2L], "': a partial ",
         "dependence on two covariates is drawn on at least two values of each")
  if (is.null(main)) main <- paste0("Partial dependence (", attr(x, "n.trees"), " trees)")
  if (any(vapply(vars, function(v) is.factor(x[[v]]), NA)))
    return(draw.pd.levels(x, vars, xlab, ylab, main, ...))
  if (length(vars) == 1L) {
    o <- order(x[[vars]])
    graphics::plot(x[[vars]][o], x$yhat[o], type = "l",
                   xlab = if (is.null(xlab)) vars else xlab,
                   ylab = if (is.null(ylab)) "partial dependence" else ylab, main = main, ...)
  } else {
    u1 <- sort(unique(x[[vars[1L]]])); u2 <- sort(unique(x[[vars[2L]]]))
    z <- matrix(NA_real_, length(u1), length(u2))
    z[cbind(match(x[[vars[1L]]], u1), match(x[[vars[2L]]], u2))] <- x$yhat
    graphics::image(u1, u2, z, xlab = if (is.null(xlab)) vars[1L] else xlab,
                    ylab = if (is.null(ylab)) vars[2L] else ylab, main = main,
                    col = grDevices::hcl.colors(32, "YlOrRd", rev = TRUE), ...)
    graphics::contour(u1, u2, z, add = TRUE)
  }
  invisible(x)
}

#' Relative importance of the covariates
#'
#' Sums, for every covariate, the gains (reductions of the weighted residual
#' sum of squares) of the splits on it over the trees, and scales the sums to
#' add up to 100.
#'
#' @param object a \code{"tork"} model.
#' @param n.trees tree count; by default as in \code{\link{predict.tork}}.
#' @return A named numeric vector, one value per covariate (a factor is one
#'   covariate, whatever its number of levels), in decreasing order.
#' @examples
#' set.seed(4)
#' x <- matrix(runif(600), 200, dimnames = list(NULL, c("a", "b", "c")))
#' fit <- tork.fit(x, 3 * x[, "a"] + x[, "b"] + rnorm(200, sd = 0.1),
#'                 n.trees = 40, n.try.point = 3)
#' relative.importance(fit)
#' @export
relative.importance <- function(object, n.trees = NULL) {
  if (inherits(object, "tork.boot")) return(boot.relative.importance(object, n.trees))
  check.model(object)
  n.trees <- check.tree.counts(object, n.trees)
  if (length(n.trees) != 1L) fail("'n.trees' must be a single tree count here")
  sp <- tree.splits(object, n.trees)
  gain <- numeric(length(object$var.names))
  names(gain) <- object$var.names
  odd <- !is.finite(sp$gain)
  if (any(odd)) {
    warning("relative.importance: ", plural(sum(odd), "split has a gain", "splits have gains"),
            " that are not finite numbers, left out", call. = FALSE)
    sp <- sp[!odd, , drop = FALSE]
  }
  v <- sp$var; g <- sp$gain
  if (length(v)) {
    s <- tapply(g, v, sum)
    gain[object$order[as.integer(names(s)) + 1L]] <- s
  }
  total <- sum(gain)
  if (!is.finite(total) && length(v)) {
    # The sums overflow: the shares are the same for gains scaled down.
    s <- tapply(g / max(abs(g)), v, sum)
    gain[] <- 0
    gain[object$order[as.integer(names(s)) + 1L]] <- s
    total <- sum(gain)
  }
  if (total > 0) gain <- 100 * gain / total
  sort(gain, decreasing = TRUE)
}

check.model <- function(object) {
  validate.model(object)
  check.encoding(object)
  object
}

#' Print, summarise and plot a tork model
#'
#' \code{print} shows the call and the main settings; \code{summary} gives the
#' relative importance of the covariates (see
#' \code{\link{relative.importance}}) and the validation result, without
#' repeating what \code{print} shows; \code{plot} draws the validation loss
#' after every tree (for a model fitted with a validation fraction, or
#' chosen by \code{\link{tork.cv}}) with the chosen tree count marked.
#'
#' @param x,object a \code{"tork"} model (or its summary for \code{print}).
#' @param ... ignored by \code{print} and \code{summary}; passed to
#'   \code{\link[graphics]{plot}} by \code{plot}.
#' @return \code{print} and \code{plot} return their argument invisibly;
#'   \code{summary} returns an object of class \code{"summary.tork"}.
#' @seealso \code{\link{fitted.tork}} for the fitted values, residuals and
#'   the other usual methods.
#' @examples
#' set.seed(6)
#' x <- matrix(runif(600), 300, dimnames = list(NULL, c("a", "b")))
#' y <- sin(4 * x[, "a"]) + x[, "b"] + rnorm(300, sd = 0.2)
#' fit <- tork.fit(x, y, n.trees = 150, lambda = 50, n.try.point = 3,
#'                 validation.fraction = 0.25)
#' fit
#' summary(fit)
#' plot(fit)   # the validation loss, the chosen tree count marked
#' @name tork-methods
NULL

#' @rdname tork-methods
#' @export
print.tork <- function(x, ...) {
  validate.model(x, "'x'")
  cat("Boosted trees with covariates measured with error\n")
  if (!is.null(x$call)) {
    # A call built by do.call carries its data; a few lines say enough.
    call <- deparse(x$call, width.cutoff = 70L)
    if (length(call) > 4L) call <- c(call[1:4], "    ...")
    cat("Call: ", paste(call, collapse = "\n"), "\n", sep = "")
  }
  cat("Distribution: ", x$distribution, "; ", plural(x$n.trees, "tree"), " of depth up to ",
      x$settings$max.depth, "; penalty (step size) lambda = ",
      format(x$settings$lambda, digits = 6), "\n", sep = "")
  cat(plural(length(x$var.names), "covariate"), ": ", paste(x$var.names, collapse = ", "),
      "\n", sep = "")
  if (length(x$error.prone))
    cat("Error-prone: ", paste(x$error.prone, collapse = ", "), " (",
        plural(x$settings$n.mc, "draw"), " per observation)\n", sep = "")
  cat("Fitted on ", plural(x$n.obs, "observation"), sep = "")
  if (length(x$valid.index))
    cat("; best tree count on ", format(length(x$valid.index), big.mark = ","), " held-out: ",
        format(x$best.n.trees, big.mark = ","), sep = "")
  else if (!is.null(x$cv) && !is.null(x$best.n.trees))
    cat("; best tree count by cross-validation: ", format(x$best.n.trees, big.mark = ","),
        sep = "")
  cat("\n")
  if (!is.null(stopped <- stopped.early(x))) cat(stopped, "\n", sep = "")
  invisible(x)
}

# "Stopped early at 312 of 2,000 trees (early.stop = 50)" for a fit that
# early stopping ended, else NULL.
stopped.early <- function(x) {
  cap <- x$settings$max.trees
  if (is.null(cap) || cap <= x$n.trees) return(NULL)
  paste0("Stopped early at ", format(x$n.trees, big.mark = ","), " of ", plural(cap, "tree"),
         if (!is.null(x$settings$early.stop))
           paste0(" (early.stop = ", x$settings$early.stop, ")"))
}

#' @rdname tork-methods
#' @export
summary.tork <- function(object, ...) {
  check.model(object)
  s <- list(distribution = object$distribution, n.trees = object$n.trees,
            n.obs = object$n.obs, importance = relative.importance(object),
            importance.n.trees = check.tree.counts(object, NULL))
  if (length(object$valid.index) && length(object$valid.loss) >= object$n.trees)
    s$validation <- c(best.n.trees = object$best.n.trees,
                      loss = object$valid.loss[object$best.n.trees],
                      loss.all.trees = object$valid.loss[object$n.trees])
  if (!is.null(stopped.early(object))) s$max.trees <- object$settings$max.trees
  class(s) <- "summary.tork"
  s
}

#' @rdname tork-methods
#' @export
print.summary.tork <- function(x, ...) {
  cat("tork model (", x$distribution, ") of ", plural(x$n.trees, "tree"), " on ",
      plural(x$n.obs, "observation"), "\n", sep = "")
  cat("\nRelative importance (", plural(x$importance.n.trees, "tree"), "):\n", sep = "")
  print(round(x$importance, 2))
  if (!is.null(x$validation)) {
    what <- if (x$distribution == "gaussian") "squared error" else "deviance"
    cat("\nValidation ", what, ": ", format(x$validation[["loss"]], digits = 5), " at ",
        plural(x$validation[["best.n.trees"]], "tree"), ", ",
        format(x$validation[["loss.all.trees"]], digits = 5), " at ", x$n.trees,
        if (!is.null(x$max.trees))
          paste0(" (stopped early: ", format(x$max.trees, big.mark = ","), " allowed)"),
        "\n", sep = "")
  }
  invisible(x)
}

#' @rdname tork-methods
#' @export
plot.tork <- function(x, ...) {
  validate.model(x, "'x'")
  curve <- x$valid.loss
  what <- "validation loss"
  if (is.null(curve) && !is.null(x$cv$loss)) {
    curve <- x$cv$loss[, x$cv$best.grid]
    what <- "cross-validated loss"
  }
  if (is.null(curve))
    fail("'x' has no validation curve ('valid.loss'): fit it with a 'validation.fraction' ",
         "above 0 or choose its tree count with tork.cv()")
  best <- x$best.n.trees
  graphics::plot(seq_along(curve), curve, type = "l", xlab = "trees", ylab = what, ...)
  if (!is.null(best)) {
    graphics::abline(v = best, lty = 2)
    graphics::points(best, curve[best], pch = 19)
    stopped <- if (!is.null(stopped.early(x)))
      paste0("stopped early (", format(x$settings$max.trees, big.mark = ","), " allowed)")
    graphics::legend("topright", legend = c(paste0("chosen: ", plural(best, "tree")), stopped),
                     lty = c(2, 0)[seq_len(1L + length(stopped))],
                     pch = c(19, NA)[seq_len(1L + length(stopped))], bty = "n")
  }
  invisible(x)
}
