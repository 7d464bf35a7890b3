# Argument checks shared by the exported functions. Each stops with a message
# that names the argument and the rule it broke, before any native call and
# before any random number is drawn.

fail <- function(...) stop(paste0(...), call. = FALSE)

# What a rejected value is, for the message: its type and, when short, the
# value itself.
show.value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.symbol(x)) return(paste0("the symbol `", as.character(x), "`"))
  if (inherits(x, "formula")) return("a formula")
  if (is.language(x)) return(paste0("a call `", paste(deparse(x, nlines = 1L), collapse = ""),
                                    "`"))
  if (is.function(x)) return("a function")
  if (is.environment(x)) return("an environment")
  if (is.data.frame(x))
    return(paste0("a data frame with ", plural(nrow(x), "row"), " and ",
                  plural(ncol(x), "column")))
  if (is.list(x)) return(paste0("a list of length ", length(x)))
  if (!is.atomic(x)) return(paste0("an object of type '", typeof(x), "'"))
  if (is.factor(x)) return(if (length(x) == 1L) "a factor" else
                             paste0("a factor of length ", length(x)))
  type <- switch(typeof(x), character = "character", logical = "logical",
                 integer = "integer", double = "numeric", complex = "complex",
                 typeof(x))
  if (length(x) == 0L) return(paste0(type, "(0)"))
  article <- if (type %in% c("integer", "logical")) "an " else "a "
  if (!is.null(dim(x)))
    return(paste0(article, type, " array of dimension ", paste(dim(x), collapse = " x ")))
  if (length(x) > 1L) return(paste0(article, type, " vector of length ", length(x)))
  if (is.character(x))
    return(if (is.na(x)) "NA (character)" else paste0('a character string "', x, '"'))
  if (is.complex(x)) return(paste0("a complex number ", format(x)))
  if (is.logical(x)) return(format(x))
  format(x, digits = 15L)
}

# "1 tree", "2 trees".
plural <- function(n, word, words = paste0(word, "s"))
  paste(format(n, big.mark = ","), if (length(n) == 1L && !is.na(n) && n == 1) word else words)

# A single whole number within [min, max]; returns it as an integer.
check.count <- function(x, name, min = 0, max = .Machine$integer.max) {
  range <- if (max < .Machine$integer.max) paste0("between ", min, " and ", max)
           else paste0("at least ", min)
  if (!is.numeric(x) || is.object(x) || length(x) != 1L || is.na(x) || !is.finite(x) ||
      x != round(x) || x < min || x > max)
    fail("'", name, "' must be a single whole number ", range, " (got ", show.value(x), ")")
  as.integer(x)
}

check.flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    fail("'", name, "' must be TRUE or FALSE (got ", show.value(x), ")")
  x
}

check.fraction <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 0 || x >= 1)
    fail("'", name, "' must be a single number in [0, 1) (got ", show.value(x), ")")
  as.double(x)
}

check.choice <- function(x, name, choices) {
  if (!is.character(x) || length(x) < 1L || is.na(x[1L]) || !(x[1L] %in% choices))
    fail("'", name, "' must be one of ", paste0('"', choices, '"', collapse = ", "),
         " (got ", show.value(x), ")")
  x[1L]
}

# Whether every value is finite, and whether any is +-Inf (NA allowed), in
# passes of min() and max(): is.finite() and is.infinite() would make and
# scan a logical copy of a million-row table. NA and NaN make min() NA, an
# infinite value shows at an end; where every value is NA the ends say
# nothing and the exact scan decides.
all.finite <- function(x) !length(x) || (is.finite(min(x)) && is.finite(max(x)))
any.infinite <- function(x) {
  if (!length(x)) return(FALSE)
  lo <- suppressWarnings(min(x, na.rm = TRUE))
  hi <- suppressWarnings(max(x, na.rm = TRUE))
  if (is.finite(lo) && is.finite(hi)) return(FALSE)
  any(is.infinite(x))
}

# A numeric matrix of covariates from a matrix or data frame; logical columns
# become 0/1. Column names are kept, or made up when missing. Prediction
# allows NA and infinite values (they follow a branch like any number).
as.covariate.matrix <- function(x, name, allow.na = FALSE) {
  if (is.data.frame(x)) {
    for (j in seq_along(x)) {
      col <- x[[j]]
      if (is.logical(col)) col <- as.numeric(col)
      if (!is.numeric(col) || !is.null(dim(col)))
        fail("'", name, "' must hold numeric covariates only: column '", names(x)[j],
             "' is ", if (is.factor(col)) "a factor" else class(col)[1L],
             " (code it as numbers)")
      x[[j]] <- as.double(col)
    }
    nm <- names(x)
    x <- matrix(as.double(unlist(x, use.names = FALSE)), nrow = nrow(x), ncol = length(nm))
    colnames(x) <- nm
  } else if (is.matrix(x) && (is.numeric(x) || is.logical(x))) {
    # Dimensions and column names only, copied once at most: a plain double
    # matrix is taken as it is.
    keep <- list(dim = dim(x))
    if (!is.null(colnames(x))) keep$dimnames <- list(NULL, colnames(x))
    if (!is.double(x)) storage.mode(x) <- "double"
    if (!identical(attributes(x), keep)) attributes(x) <- keep
  } else {
    fail("'", name, "' must be a numeric matrix or a data frame of numeric columns (got ",
         show.value(x), ")")
  }
  if (is.null(colnames(x)) && ncol(x) > 0L) colnames(x) <- paste0("x", seq_len(ncol(x)))
  if (anyNA(colnames(x)) || any(colnames(x) == "") || anyDuplicated(colnames(x)))
    fail("'", name, "' must have distinct, non-empty column names")
  if (!allow.na && anyNA(x)) {
    bad <- which(colSums(is.na(x)) > 0)[1L]
    fail("'", name, "' must not contain NA: column '", colnames(x)[bad],
         "' has ", sum(is.na(x[, bad])), " missing value(s)")
  }
  if (!allow.na && !all.finite(x)) {
    bad <- which(colSums(is.infinite(x)) > 0)[1L]
    fail("'", name, "' must hold finite values: column '", colnames(x)[bad],
         "' has an infinite value")
  }
  x
}

# Which columns of a covariate matrix are error-prone, as names in the order
# the error model uses.
resolve.error.prone <- function(error.prone, error.model, covariates) {
  em.names <- if (is.null(error.model)) NULL else error.model$names
  if (is.null(error.prone)) {
    if (is.null(error.model)) return(character(0))
    if (is.null(em.names))
      fail("'error.prone' is missing: name the error-prone covariates, or give the ",
           "error model's means covariate names")
    error.prone <- em.names
  }
  if (is.numeric(error.prone)) {
    if (anyNA(error.prone) || any(error.prone != round(error.prone)) ||
        any(error.prone < 1) || any(error.prone > length(covariates)))
      fail("'error.prone' must be covariate names or column numbers between 1 and ",
           length(covariates))
    error.prone <- covariates[error.prone]
  }
  if (!is.character(error.prone) || anyNA(error.prone))
    fail("'error.prone' must be a character vector of covariate names (got ",
         show.value(error.prone), ")")
  if (anyDuplicated(error.prone))
    fail("'error.prone' names covariate '", error.prone[anyDuplicated(error.prone)],
         "' twice")
  missing <- setdiff(error.prone, covariates)
  if (length(missing))
    fail("'error.prone' names covariate(s) not in the data: ",
         paste0("'", missing, "'", collapse = ", "),
         " (the covariates are ", paste0("'", covariates, "'", collapse = ", "), ")")
  if (length(error.prone) && is.null(error.model))
    fail("'error.model' is missing: the error-prone covariates ",
         paste0("'", error.prone, "'", collapse = ", "), " need one")
  if (!is.null(em.names) && !setequal(em.names, error.prone))
    fail("'error.prone' (", paste(error.prone, collapse = ", "),
         ") and the error model's covariates (", paste(em.names, collapse = ", "),
         ") must be the same")
  if (!is.null(error.model) && error.model$q != length(error.prone))
    fail("'error.model' describes ", plural(error.model$q, "covariate"), " but 'error.prone' names ",
         length(error.prone))
  if (!is.null(em.names)) em.names else error.prone
}

check.weights <- function(w, n) {
  if (is.null(w)) return(rep(1, n))
  if (!is.numeric(w) || length(w) != n)
    fail("'weights' must be a numeric vector of length ", n, " (got ", show.value(w), ")")
  if (!all.finite(w))
    fail("'weights' must be finite numbers, with no NA")
  if (any(w < 0)) fail("'weights' must not be negative")
  if (sum(w) <= 0) fail("'weights' must have a positive sum")
  # The fit sums weights and weighted squares; past the double range they
  # would turn into infinities and then not-a-number values.
  if (!is.finite(10 * sum(w)))
    fail("'weights' are too large: their sum (times 10, the default penalty) overflows ",
         "double precision; rescale them")
  as.double(w)
}

# The response as doubles; under the binary response 0/1, logical or a
# two-level factor (its second level is 1).
check.response <- function(y, n, distribution) {
  if (is.null(y)) fail("'y' is missing")
  if (!is.null(dim(y)) && !(length(dim(y)) == 2L && ncol(y) == 1L))
    fail("'y' must be a vector, not ", show.value(y))
  if (is.data.frame(y)) y <- y[[1L]]
  y <- drop(y)
  if (length(y) != n)
    fail("'y' must have one value per row of 'x': ", n, " expected, got ", length(y))
  if (distribution == "poisson") return(check.counts(y))
  if (distribution == "bernoulli") {
    if (is.factor(y)) {
      if (nlevels(y) != 2L)
        fail("'y' must have two levels under distribution \"bernoulli\" (got ",
             nlevels(y), ")")
      y <- as.integer(y) - 1L
    }
    if (is.logical(y)) y <- as.numeric(y)
    if (!is.numeric(y)) fail("'y' must be 0/1, logical or a two-level factor")
    if (anyNA(y)) fail("'y' must not contain NA")
    if (any(y != 0 & y != 1))
      fail("'y' must be 0 or 1 under distribution \"bernoulli\"")
  } else {
    if (!is.numeric(y) && !is.logical(y))
      fail("'y' must be numeric (got ", class(y)[1L], ")")
    if (anyNA(y)) fail("'y' must not contain NA")
    if (!all.finite(y)) fail("'y' must hold finite values")
    if (!is.finite(sum(as.double(y)^2)))
      fail("'y' is too large: the sum of its squares overflows double precision; rescale it")
  }
  as.double(y)
}

# The settings that tork.fit and tork.calibrated both take.

# A positive finite penalty, or NULL for the default.
check.lambda <- function(lambda, name = "lambda") {
  if (!is.null(lambda) && (!is.numeric(lambda) || length(lambda) != 1L || is.na(lambda) ||
                           !is.finite(lambda) || lambda <= 0))
    fail("'", name, "' must be a single positive finite number (got ", show.value(lambda),
         "): with a penalty of 0 or less, a split with an empty child writes ",
         "not-a-number values into a tree, which spread through every later tree")
  lambda
}

# The tree counts after which the fitted values are kept, sorted, with the
# last one, n.trees.
check.keep.fitted <- function(keep.fitted, n.trees) {
  if (!is.numeric(keep.fitted) || is.object(keep.fitted) || length(keep.fitted) < 1L ||
      anyNA(keep.fitted) || any(keep.fitted != round(keep.fitted)) || any(keep.fitted < 1) ||
      any(keep.fitted > n.trees))
    fail("'keep.fitted' must be whole tree counts between 1 and n.trees = ", n.trees,
         " (got ", show.value(keep.fitted), ")")
  sort(unique(c(as.integer(keep.fitted), n.trees)))
}

# The patience of early stopping, or NULL; it needs held-out rows to watch,
# the fit's own or those of a watch handed in.
check.early.stop <- function(early.stop, validation.fraction, watched = FALSE) {
  if (is.null(early.stop)) return(NULL)
  early.stop <- check.count(early.stop, "early.stop", min = 1)
  if (validation.fraction == 0 && !watched)
    fail("'early.stop' needs held-out observations to watch: give a ",
         "'validation.fraction' above 0")
  early.stop
}

# The number of the n rows that validation.fraction holds out.
held.out.count <- function(validation.fraction, n) {
  n.valid <- if (validation.fraction > 0) max(1L, as.integer(round(validation.fraction * n)))
             else 0L
  if (n.valid > 0L && n - n.valid < 2L)
    fail("'validation.fraction' = ", validation.fraction, " leaves fewer than 2 of the ",
         n, " observations for training")
  n.valid
}
