# Checks of fitted models and error models against their own fields, run
# before any native walk or draw: the native code trusts every size, index
# and row number it is given.

# The version of the package that wrote a model; a model without one was
# written before models carried it and has the same fields.
tork.version <- function() as.character(utils::packageVersion("tork"))

check.version <- function(obj, what) {
  v <- obj$tork.version
  if (is.null(v)) return(invisible())
  if (!is.character(v) || length(v) != 1L || is.na(v) ||
      is.na(package_version(v, strict = FALSE)))
    fail(what, " has a damaged 'tork.version' field (got ", show.value(v), ")")
  if (package_version(v) > utils::packageVersion("tork"))
    fail(what, " was written by tork ", v, " (its 'tork.version'), newer than the installed ",
         tork.version(), ": update the package to read it")
  invisible()
}

is.count <- function(x, min = 0, max = Inf)
  is.numeric(x) && length(x) == 1L && !is.na(x) && x == round(x) && x >= min && x <= max

is.names <- function(x, n = length(x))
  is.character(x) && length(x) == n && !anyNA(x) && all(nzchar(x)) && !anyDuplicated(x)

# An error model: types, dimensions and ranges of every field the draws read.
validate.error.model <- function(em, what = "'error.model'") {
  if (!inherits(em, "tork.error.model") || !is.list(em))
    fail(what, " must be built with error.model() or classical.error.model() (got ",
         show.value(em), ")")
  check.version(em, what)
  bad <- function(...) fail(what, " is damaged (was it edited by hand?): ", ...)
  for (f in c("n", "q", "K"))
    if (!is.count(em[[f]], min = 1, max = .Machine$integer.max))
      bad("'", f, "' must be a whole number of at least 1 (got ", show.value(em[[f]]), ")")
  n <- em$n; q <- em$q; K <- em$K
  if (!is.numeric(em$prob) || !identical(dim(em$prob), as.integer(c(n, K))))
    bad("'prob' must be a numeric matrix of 'n' x 'K' = ", n, " x ", K, " (got ",
        show.value(em$prob), ")")
  if (!is.numeric(em$mean) || !identical(dim(em$mean), as.integer(c(n, q, K))))
    bad("'mean' must be a numeric array of 'n' x 'q' x 'K' = ", n, " x ", q, " x ", K,
        " (got ", show.value(em$mean), ")")
  if (!is.numeric(em$factor) || !identical(dim(em$factor), as.integer(c(q, q, K))))
    bad("'factor' must be a numeric array of 'q' x 'q' x 'K' = ", q, " x ", q, " x ", K,
        " (got ", show.value(em$factor), ")")
  if (!all.finite(em$prob) || min(em$prob) < 0)
    bad("'prob' must hold finite, non-negative probabilities")
  sums <- rowSums(em$prob)
  if (any(abs(sums - 1) > 1e-6))
    bad("'prob' rows must sum to 1: row ", which(abs(sums - 1) > 1e-6)[1L], " sums to ",
        format(sums[abs(sums - 1) > 1e-6][1L]))
  if (!all.finite(em$mean)) bad("'mean' must hold finite values")
  if (!all(is.finite(em$factor))) bad("'factor' must hold finite values")
  if (!is.null(em$names) && !is.names(em$names, q))
    bad("'names' must be NULL or ", plural(q, "distinct, non-empty name"),
        " (got ", show.value(em$names), ")")
  em
}

# A fitted model: every field that prediction, partial dependence,
# importance and the methods read.
validate.model <- function(object, what = "'object'") {
  if (!inherits(object, "tork") || !is.list(object))
    fail(what, " must be a model fitted by tork() or tork.fit() (got ",
         show.value(object), ")")
  check.version(object, what)
  bad <- function(...) fail(what, " is damaged (was the model edited by hand?): ", ...)
  m <- object
  if (!is.character(m$distribution) || length(m$distribution) != 1L ||
      !(m$distribution %in% distributions))
    bad("'distribution' must be one of ", paste0('"', distributions, '"', collapse = ", "),
        " (got ",
        show.value(m$distribution), ")")
  if (!is.count(m$n.trees, min = 1, max = .Machine$integer.max))
    bad("'n.trees' must be a whole number of at least 1 (got ", show.value(m$n.trees), ")")
  nt <- m$n.trees
  if (!is.names(m$var.names) || length(m$var.names) < 1L)
    bad("'var.names' must be distinct, non-empty covariate names (got ",
        show.value(m$var.names), ")")
  p <- length(m$var.names)
  err <- m$error.prone
  if (!is.character(err) || anyNA(err) || anyDuplicated(err) ||
      !all(err %in% m$var.names))
    bad("'error.prone' must name distinct covariates of 'var.names' (got ",
        show.value(err), ")")
  if (!is.integer(m$order) || !identical(sort(m$order), seq_len(p)) ||
      !identical(m$order[seq_along(err)], match(err, m$var.names)))
    bad("'order' must be a permutation of 1..", p,
        " starting with the error-prone covariates (got ", show.value(m$order), ")")
  if (!is.list(m$settings) || !is.numeric(m$settings$lambda) ||
      length(m$settings$lambda) != 1L || !is.finite(m$settings$lambda) ||
      m$settings$lambda <= 0)
    bad("'settings' must be a list holding a positive finite 'lambda'")
  if (!is.count(m$settings$max.depth, min = 2, max = 16) ||
      !is.count(m$settings$n.mc, min = 1, max = .Machine$integer.max))
    bad("'settings' must hold a 'max.depth' between 2 and 16 and an 'n.mc' of at least 1")
  if (!is.null(m$settings$max.trees) && !is.count(m$settings$max.trees, min = nt))
    bad("'settings$max.trees' (the tree count asked for when a fit stops early) must be a ",
        "whole number of at least n.trees = ", nt, " (got ", show.value(m$settings$max.trees),
        ")")
  if (!is.null(m$settings$early.stop) && !is.count(m$settings$early.stop, min = 1))
    bad("'settings$early.stop' must be a whole number of at least 1 (got ",
        show.value(m$settings$early.stop), ")")
  if (!is.count(m$n.obs, min = 1, max = .Machine$integer.max))
    bad("'n.obs' must be a whole number of at least 1 (got ", show.value(m$n.obs), ")")
  reason <- table.problem(m)
  if (!is.null(reason))
    fail(what, " holds a damaged tree table: ", reason, " (was the model edited by hand?)")
  if (!is.null(m$best.n.trees) && !is.count(m$best.n.trees, min = 1, max = nt))
    bad("'best.n.trees' must be a whole number between 1 and n.trees = ", nt, " (got ",
        show.value(m$best.n.trees), ")")
  if (!is.null(m$valid.loss) && (!is.double(m$valid.loss) || length(m$valid.loss) != nt))
    bad("'valid.loss' must hold one loss per tree, ", nt, " (got ",
        show.value(m$valid.loss), ")")
  if (!is.null(m$valid.loss) && is.null(m$best.n.trees))
    bad("'best.n.trees' is missing but the model has a validation curve")
  q <- m$x.quantiles
  if (!is.double(q) || !identical(dim(q), c(101L, p)) ||
      (!is.null(colnames(q)) && !identical(colnames(q), m$var.names)))
    bad("'x.quantiles' must be a numeric 101 x ", p,
        " matrix, one column per covariate (got ", show.value(q), ")")
  f <- m$fitted
  if (!is.null(f)) {
    counts <- suppressWarnings(as.integer(colnames(f)))
    if (!is.double(f) || !is.matrix(f) || nrow(f) != m$n.obs || ncol(f) < 1L ||
        !all(is.finite(f)) ||
        anyNA(counts) || any(counts < 1L | counts > nt) || is.unsorted(counts))
      bad("'fitted' must be a finite numeric matrix with ", plural(m$n.obs, "row"),
          " and columns named by tree counts up to ", nt, " (got ", show.value(f), ")")
  }
  if (!is.null(m$fitted.values) &&
      (!is.double(m$fitted.values) || length(m$fitted.values) != m$n.obs ||
       !all(is.finite(m$fitted.values))))
    bad("'fitted.values' must hold ", plural(m$n.obs, "finite value"), " (got ",
        show.value(m$fitted.values), ")")
  if (!is.null(m$y) && (!is.double(m$y) || length(m$y) != m$n.obs || !all(is.finite(m$y))))
    bad("'y' must hold the ", plural(m$n.obs, "finite training response"), " (got ",
        show.value(m$y), ")")
  if (!is.null(m$terms) && !inherits(m$terms, "terms"))
    bad("'terms' must be NULL or a terms object (got ", show.value(m$terms), ")")
  object
}
