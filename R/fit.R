# Fitting: the formula and matrix interfaces, the call of the native
# training entry, and the validation curve that chooses the tree count.

#' Boosted regression trees with covariates measured with error
#'
#' Fits a boosted ensemble of regression trees when some covariates are
#' measured with error. Every observation carries an error model (see
#' \code{\link{error.model}}) of its true error-prone covariates; at every
#' boosting iteration each observation gets \code{n.mc} fresh draws from it,
#' and a tree node holds the fraction of an observation's draws that falls
#' into it. The other covariates are used as observed. The first tree is the
#' constant (weighted) mean of the response; every later tree is grown
#' breadth-first with randomized splits: \code{n.try.cov} covariates are drawn
#' for each node and, for each, \code{n.try.point} split points uniformly
#' within the node's range, each redrawn until both children have size at
#' least \code{min.child.size} (at most \code{max.tries} times). The child
#' values are ridge-penalized least-squares estimates, shrunk toward the
#' parent's value by \code{lambda}.
#'
#' \code{tork} takes a formula and a data frame, \code{tork.fit} a covariate
#' matrix (or data frame) and a response vector. The error-prone covariates
#' may be any columns, in any order; they are named by \code{error.prone} or
#' by the error model's covariate names. All random numbers come from R's
#' generator, so \code{\link{set.seed}} reproduces a fit exactly.
#'
#' @section Penalty, step size and tree count:
#' The ridge penalty \code{lambda} acts as the step size of the boosting:
#' each tree's values are shrunk toward its parent's value by \code{lambda},
#' which is added to the (weighted) node size, so a larger penalty makes
#' smaller steps and needs more trees. Good values are of the order of 10
#' times the (weighted) number of observations, the default; penalties of a
#' few hundredths of it overfit within tens of trees. With the default
#' penalty the validation error typically keeps falling for several hundred
#' trees. Use \code{validation.fraction} to hold out observations: the model
#' then keeps the validation loss after every tree and \code{predict} uses the
#' best tree count when none is given. The penalty must be positive: with a
#' penalty of 0 a split with an empty child has no defined value, and the
#' not-a-number values it writes spread through every later tree.
#'
#' @section Binary response:
#' Under \code{distribution = "bernoulli"} the trees fit the probability
#' directly: the ensemble sum is on the probability scale, and the fitted
#' values are clamped to 0.0001 .. 0.9999 after every tree.
#'
#' @section Counts:
#' Under \code{distribution = "poisson"} the response is a count (any
#' non-negative finite number: a non-integer is taken as a rate, and a rate
#' \eqn{y/e}{y / e} with weight \eqn{e} gives the same steps as the count
#' \eqn{y} with an offset \eqn{\log e}{log(e)}). The ensemble sum is the
#' log mean. The first tree is the log of the weighted mean count (from an
#' offset: \eqn{\log(\sum w y / \sum w e^{offset})}{log(sum(w y) /
#' sum(w exp(offset)))}); every later tree takes Newton steps of the
#' log-likelihood, its node values the ridge-penalized minimizers of the
#' second-order expansion (gradient \eqn{y - \mu}{y - mu}, hessian
#' \eqn{\mu}{mu}, weighted by the weights and the membership fractions of
#' the draws), and the same expansion scores the splits. The log-scale fit is
#' never clamped; the steps read the mean of the fit bounded to
#' \eqn{\pm 300}{+-300}, which keeps them finite. Sizes are weighted, as
#' under \code{"gaussian"}. The held-out loss is the mean Poisson deviance
#' \eqn{2 \sum w (y \log(y/\mu) - (y - \mu)) / \sum w}{2 sum(w (y log(y
#' / mu) - (y - mu))) / sum(w)}; \code{fitted} and \code{predict} give
#' means, \code{type = "link"} the log scale. The weighted counts must not
#' all be 0.
#'
#' @section Early stopping and progress:
#' With \code{early.stop} the fit watches the held-out loss as it grows the
#' trees, in blocks of a few trees, and stops at the end of the block in
#' which the best tree count falls \code{early.stop} trees behind the last
#' tree grown. The model keeps every tree grown: its \code{n.trees} is the
#' count grown, \code{settings$max.trees} the count asked for, and the
#' training fitted values are kept after the counts of \code{keep.fitted}
#' below it and after the last tree. Its trees and fitted values are those of
#' the fit without early stopping, cut there.
#'
#' The held-out observations' draws are made once, before the fit, from a
#' stream of R's generator of their own (seeded from the generator's state
#' without drawing from it; the state is then put back): the fit on the
#' other observations draws exactly what it would draw with nothing held out
#' after the same choice of rows, whether or not the loss is watched or the
#' fit stops early.
#'
#' A fit reports progress through the \pkg{progressr} package when a handler
#' is set (\code{progressr::handlers(global = TRUE)}, or
#' \code{progressr::with_progress()} around the call), one step per block of
#' trees; the blocks give the same trees, fitted values and state of the
#' generator as one call. Inside \code{\link{tork.cv}} and
#' \code{\link{tork.simex}} each task reports instead of its fits.
#'
#' @section Threads:
#' A call (fit, prediction, draws, partial dependence) uses \code{n.threads}
#' threads when it is given; else the option \code{tork.threads} when set;
#' else the cores the R process may use: \code{future::availableCores()}
#' when the future package is installed (it honours the option
#' \code{mc.cores}, the limit of \code{R CMD check}, cgroups and job
#' schedulers, and answers 1 inside future workers), else all cores. It
#' never uses more threads than the machine has cores.
#'
#' In a process forked from one that has loaded the package
#' (\code{parallel::mclapply}, \code{parallel::mcparallel},
#' \code{future::plan(multicore)}) every call runs on one thread, whatever
#' it asks for: GNU OpenMP's pool of threads does not survive
#' \code{fork()}, and a parallel region in the child would wait for it
#' forever.
#'
#' The fits and predictions inside the tasks of \code{\link{tork.cv}} and
#' \code{\link{tork.simex}} use the \code{n.threads} given in their
#' \code{...}, else the option \code{tork.threads}, decided in the calling
#' session and carried by the tasks to the workers; without either, one
#' thread each when the tasks run on more than one future worker (threads
#' times workers would oversubscribe the machine), else the call's count.
#'
#' The results are the same, bit for bit, for every number of threads.
#'
#' @template study
#' @section Factor, character and logical covariates:
#' A covariate may be numeric, logical (split as 0/1), an ordered factor
#' (split by the order of its levels) or an unordered factor or character
#' column. An unordered factor's level codes are arbitrary, so it is not
#' split by them: at the start of the fit its levels are ranked by the
#' weighted mean response of the training rows in each (ties in level order),
#' levels with no training rows (or no weight) come after all others in
#' their level order, and the ranks are the values the splits cut, so a split
#' separates levels of low mean from levels of high mean, as an ordered
#' covariate's split does. A character column is a factor whose levels are
#' its distinct values. The fit keeps the codes (\code{encoding}):
#' \code{predict} maps new data's levels by name, and a level the fit never
#' saw is an error naming the covariate and the level. A factor is one
#' covariate for \code{\link{relative.importance}};
#' \code{\link{partial.dependence}} over it gives one value per level. An
#' error-prone covariate must be numeric.
#'
#' @section Missing values:
#' Each kind of missing value has its own answer, in \code{tork} and
#' \code{tork.fit} alike.
#' \itemize{
#'   \item In the response (and the weights or offset): the row is handled
#'   by \code{na.action} (by default \code{getOption("na.action")}):
#'   \code{na.omit} and \code{na.exclude} drop it (\code{na.exclude} then
#'   pads \code{fitted} and \code{residuals} with \code{NA} in its place),
#'   \code{na.fail} stops. \code{tork.fit} refuses it.
#'   \item In an error-prone covariate: a value not observed, which the error
#'   model answers for (its posterior is the prior given the row's other
#'   columns, as \code{\link{classical.error.model}} builds it from \code{NA}
#'   in \code{w}); the row is kept and the fit integrates over its draws.
#'   \item In an error-free covariate (\code{NA}, or the \code{NA} level of
#'   a factor, character or logical column): the row is kept, and at every
#'   split on that covariate the fit learns where its missing values go.
#'   Both sides are scored with the node's members that miss it, and they go
#'   to the side that lowers the loss more (a split point is accepted when
#'   either side leaves both children at least \code{min.child.size}); on
#'   equal gains to the side whose other members weigh more, and right on
#'   equal weights. At a split where no training member of the node missed
#'   the covariate, missing values go to the larger child (right on equal
#'   sizes). \code{predict} (with or without an error model) sends a new
#'   row's missing value the same way, and the fitted values are those of
#'   the learned sides; partial dependence is over values, never at
#'   \code{NA}. The split points are drawn within the values present.
#' }
#' \code{na.action} therefore sees only the response, the weights and the
#' offset: rows missing a covariate are never dropped.
#'
#' @section The formula interface:
#' \code{tork} builds its model frame as \code{\link[stats]{lm}} does: the
#' variables of \code{formula}, \code{subset}, \code{weights} and
#' \code{offset} are looked up in \code{data}, then in the formula's
#' environment. With an error model, it describes the rows of \code{data}
#' and is cut to the rows kept. Terms such as \code{x1:x2} or \code{x1 * x2}
#' are not used as written (a message says so): the trees find interactions
#' themselves, and each covariate enters on its own.
#'
#' An offset (\code{offset()} terms or the \code{offset} argument) is the
#' start of the ensemble on the fitted scale: under \code{"gaussian"} the
#' trees fit \code{y - offset} and the model's fitted values and predictions
#' add the offset back; \code{predict} evaluates it on \code{newdata}, as
#' \code{\link[stats]{predict.lm}} does. Partial dependence and importance
#' describe the trees alone. Under \code{"poisson"} the offset is on the log
#' scale (\code{offset(log(exposure))}): the fit boosts from it, and
#' \code{predict} adds the new data's offset before taking the exp (in
#' \code{tork.cv}, \code{tork.simex} and \code{tork.calibrated} too, whose
#' held-out losses use each row's offset). Under \code{"bernoulli"} an offset is refused:
#' the trees fit the probability itself, clamped after every tree, which has
#' no additive scale for one.
#'
#' @param formula a formula \code{response ~ covariates}; the covariates are
#'   the variables of the right-hand side (see the section on the formula
#'   interface).
#' @param data a data frame holding the variables of \code{formula}.
#' @param subset an optional expression, evaluated in \code{data}, selecting
#'   the rows to fit (as in \code{\link[stats]{lm}}).
#' @param na.action what to do with rows holding missing values: a function
#'   such as \code{\link[stats]{na.omit}}, \code{na.exclude} or
#'   \code{na.fail}; by default \code{getOption("na.action")}.
#' @param offset an optional offset added to the ensemble on its fitted
#'   scale (not under \code{"bernoulli"}; see the section on the formula
#'   interface): for \code{tork}, evaluated in \code{data}; for
#'   \code{tork.fit}, one value per row of \code{x}, the fit's start (its
#'   fitted values include it; \code{predict} on new rows of a \code{tork.fit}
#'   model does not know their offset, so add it to the link scale yourself).
#' @param x for \code{tork.fit}: a matrix or data frame of covariates, one
#'   row per observation (numeric, logical, factor or character columns).
#' @param y for \code{tork.fit}: the response, one value per row of \code{x};
#'   under \code{"bernoulli"} 0/1, logical or a two-level factor; under
#'   \code{"poisson"} non-negative counts (see Counts).
#' @param error.model the error model of the error-prone covariates, one row
#'   per observation (from \code{\link{error.model}} or
#'   \code{\link{classical.error.model}}); \code{NULL} when every covariate is
#'   observed without error.
#' @param error.prone names (or column numbers) of the error-prone
#'   covariates; by default the error model's covariate names. When the error
#'   model has names, they must be the same covariates.
#' @param weights optional non-negative observation weights (for \code{tork}
#'   evaluated in \code{data}, like \code{\link[stats]{lm}}'s).
#' @param distribution \code{"gaussian"} (squared error),
#'   \code{"bernoulli"} (binary response fitted on the probability scale) or
#'   \code{"poisson"} (counts, log link; see Counts).
#' @param n.trees number of boosting iterations, counting the constant first
#'   tree.
#' @param lambda ridge penalty of the node values, the step size (see
#'   below); by default 10 times the sum of the training weights. Must be
#'   positive.
#' @param max.depth depth limit of the trees (the root has depth 1): a tree
#'   has at most \eqn{2^{max.depth} - 1}{2^max.depth - 1} nodes. At least 2.
#' @param n.try.cov number of covariates drawn for each split search; by
#'   default all of them.
#' @param n.try.point number of random split points sought per drawn
#'   covariate, at most 10,000.
#' @param max.tries number of draws of one split point before it is given up
#'   (a point is redrawn while a child would be smaller than
#'   \code{min.child.size}), at most 1,000. Every try draws from R's
#'   generator, also in a node too small for two children of
#'   \code{min.child.size}: the stream of draws, and so the fit, is the same
#'   as if the node could split, which costs \code{n.try.point} times
#'   \code{max.tries} draws per covariate in such a node. The bounds keep
#'   that within reach; a long search still answers Ctrl-C.
#' @param min.split.size a node is split further only if its size (the sum
#'   of its observations' weights times their membership probabilities under
#'   \code{"gaussian"} and \code{"poisson"}, the sum of the probabilities under
#'   \code{"bernoulli"})
#'   is at least this.
#' @param min.child.size a split is accepted only if both children have at
#'   least this size.
#' @param n.mc Monte Carlo draws per observation and iteration; by default 1
#'   (fresh at every iteration: more draws per iteration fitted worse; see the
#'   section on the study). A fit's memory, in bytes, for n fitting rows, p
#'   covariates of which q are error-prone, M = \code{n.mc}, T threads and
#'   P = \eqn{2^{max.depth + 1} - 1}: n M (8q + 21), plus 8q n M with
#'   \code{fresh.draws}, plus P (16p + 152) + n (68 + 4T) + 8M, plus
#'   64 max(8192, M (1 + 2q)) for the draw buffers and about 300 kB, plus 8n
#'   for each error-free covariate with missing values, besides the tree
#'   table and the kept fitted values. On three threads or more, with R's
#'   normals by inversion (the default), the uniforms drawn ahead take at
#'   most 32 n M (1 + 2q) bytes and at most 64 MB.
#' @param fresh.draws if \code{TRUE}, the fitted values are updated with a
#'   second, independent set of draws at every iteration rather than with the
#'   draws the tree was grown on.
#' @param keep.fitted tree counts after which the training fitted values are
#'   kept (the last one, \code{n.trees}, always is).
#' @param validation.fraction fraction of the observations, drawn at random,
#'   held out of the fit to choose the tree count; 0 for none. With a few
#'   hundred observations the held-out curve is too noisy to choose the count
#'   well (in the study, Boston's 76 held-out rows chose counts that cost the
#'   calibrated start 3\% against its best count); \code{\link{tork.cv}}
#'   uses every row for it.
#' @param n.mc.valid Monte Carlo draws per held-out observation for its
#'   validation predictions (used when there are error-prone covariates).
#'   The draws are made once and kept for the whole fit: 8 q bytes per draw.
#' @param early.stop \code{NULL} (the default) to grow all \code{n.trees}
#'   trees, or a patience in trees: the fit stops once the held-out loss has
#'   not improved for that many trees (see the section on early stopping).
#'   Needs a \code{validation.fraction} above 0.
#' @param n.threads number of threads the fit may use; the fit is the same
#'   for any number. By default the option \code{tork.threads}, or else the
#'   cores available (see the section on threads).
#' @param ... for \code{tork}: the settings of \code{tork.fit}; an argument
#'   that is not one (\code{family}, for instance) is an error naming it.
#' @return An object of class \code{"tork"}: a list holding the flat tree
#'   table (\code{node.int}, whose column \code{missing.left} holds each
#'   split's side for a missing value, \code{node.real}, \code{tree.start},
#'   \code{tree.end}, \code{row.stride}), the \code{settings}, \code{n.trees},
#'   the covariate names (\code{var.names}, in the user's order, and
#'   \code{error.prone}), the \code{call}, the training \code{fitted.values}
#'   (\code{fitted}: one column per kept tree count), and with a validation
#'   fraction the \code{valid.loss} curve (the held-out observations' weighted
#'   mean squared error, or under \code{"bernoulli"} and \code{"poisson"}
#'   their weighted mean deviance, after every tree; with error-prone covariates their
#'   predictions average \code{n.mc.valid} draws from their error model) and
#'   \code{best.n.trees}, its minimum; a fit that stopped early has
#'   \code{n.trees} below the count asked for, which is kept as
#'   \code{settings$max.trees}. It also keeps the training response
#'   \code{y} (for \code{\link[=fitted.tork]{residuals}}; the held-out rows'
#'   response and predictions are \code{valid.y} and \code{valid.fitted}),
#'   the codes of the factor covariates (\code{encoding}), the \code{formula}
#'   and \code{na.action} of a fit by \code{tork}, and \code{tork.version}, the version of the
#'   package that fitted it. Every function that reads a model first checks
#'   these fields against each other, so an edited or truncated model is
#'   refused with a message naming the field.
#'
#'   A fit whose values leave the range of double precision (responses,
#'   weights or \code{lambda} too extreme) ends with an error that says so,
#'   never with a model of not-a-number values.
#' @seealso \code{\link{predict.tork}}, \code{\link{partial.dependence}},
#'   \code{\link{relative.importance}}, \code{\link{classical.error.model}}
#' @examples
#' set.seed(1)
#' n <- 300
#' x <- matrix(runif(2 * n), n, dimnames = list(NULL, c("x1", "x2")))
#' d <- data.frame(y = sin(2 * pi * x[, 1]) + x[, 2] + rnorm(n, sd = 0.2),
#'                 w1 = x[, 1] + rnorm(n, sd = 0.1), x2 = x[, 2])
#' em <- classical.error.model(d["w1"], error.cov = 0.01, n.comp = 2)
#' fit <- tork(y ~ w1 + x2, data = d, error.model = em, n.trees = 50,
#'             n.mc = 5, n.try.point = 3)
#' fit
#' head(predict(fit, d))
#' # grow trees until 20 in a row bring no held-out improvement
#' es <- tork(y ~ w1 + x2, data = d, error.model = em, n.trees = 1000, lambda = 300,
#'            n.mc = 5, n.try.point = 3, validation.fraction = 0.25, early.stop = 20)
#' c(grown = es$n.trees, best = es$best.n.trees)
#' @export
tork <- function(formula, data, error.model = NULL, error.prone = NULL, weights = NULL,
                 subset, na.action, offset, ...) {
  formula.dispatch(tork.fit, "tork", match.call(), parent.frame(), environment(), "formula",
                   data = if (!missing(data)) data, ...)
}

#' @rdname tork
#' @export
tork.fit <- function(x, y, error.model = NULL, error.prone = NULL, weights = NULL,
                     distribution = c("gaussian", "bernoulli", "poisson"), n.trees = 2000,
                     lambda = NULL, max.depth = 3, n.try.cov = NULL, n.try.point = 10,
                     max.tries = 10, min.split.size = 10, min.child.size = 5,
                     n.mc = NULL, fresh.draws = TRUE, keep.fitted = n.trees,
                     validation.fraction = 0, n.mc.valid = 50, early.stop = NULL,
                     n.threads = getOption("tork.threads"),
                     approach = c("calibrated.start", "error.model", "calibration"),
                     offset = NULL) {
  cl <- match.call()
  if (missing(x)) fail("'x' is missing")
  if (missing(y)) fail("'y' is missing")
  # The calibrated start needs an error model, and the study behind its
  # default had neither counts nor offsets: there the default stays the
  # error-model fit.
  distribution <- check.choice(distribution, "distribution", distributions)
  if (missing(approach) && (is.null(error.model) || !is.null(offset) ||
                            distribution == "poisson"))
    approach <- "error.model"
  approach <- check.choice(approach, "approach",
                           c("error.model", "calibration", "calibrated.start"))
  check.offset.distribution(offset, distribution)
  args <- mget(names(formals(tork.fit)))
  if (is.null(offset)) args$offset <- NULL
  if (approach != "error.model") return(fit.by.approach(approach, args, cl))
  args$approach <- NULL
  do.call(grow.fit, c(args, list(call = cl)), quote = TRUE)
}

# The error-model fit of tork.fit, with its arguments and defaults (its
# formals are tork.fit's but `approach`, set below the body), boosted from
# the fitted values `offset` (one per row of x) instead of zero when given,
# and stopping early on `watch` (a held.out.watch of rows outside x) when
# given.
grow.fit <- function(x, y, ..., watch = NULL, call = NULL) {
  enc <- encode.fit(x, "x", allow.na = TRUE)
  x <- enc$x
  n <- nrow(x); p <- ncol(x)
  if (n < 1L) fail("'x' must have at least one row")
  if (p < 1L) fail("'x' must have at least one covariate column")
  distribution <- check.choice(distribution, "distribution", distributions)
  y <- check.response(y, n, distribution)
  w <- check.weights(weights, n)
  if (distribution == "poisson") check.count.sum(y, w)
  n.threads <- check.threads(n.threads)
  if (!is.null(error.model)) check.error.model(error.model, n, data = "'x'")
  err <- resolve.error.prone(error.prone, error.model, colnames(x))
  check.numeric.error.prone(err, enc$encoding)
  x <- fill.unobserved(x, err, error.model)
  q <- length(err)

  n.trees <- check.count(n.trees, "n.trees", min = 1)
  max.depth <- check.count(max.depth, "max.depth", min = 2, max = 16)
  n.try.cov <- if (is.null(n.try.cov)) p else check.count(n.try.cov, "n.try.cov", 1, p)
  # Every try draws, even in a node that cannot split: the bounds keep a
  # fit's draws, and its time, within reach.
  n.try.point <- check.count(n.try.point, "n.try.point", min = 1, max = n.try.point.limit)
  max.tries <- check.count(max.tries, "max.tries", min = 1, max = max.tries.limit)
  min.split.size <- check.count(min.split.size, "min.split.size", min = 0)
  min.child.size <- check.count(min.child.size, "min.child.size", min = 0)
  n.mc <- if (is.null(n.mc)) 1L else check.count(n.mc, "n.mc", min = 1)
  fresh.draws <- check.flag(fresh.draws, "fresh.draws")
  validation.fraction <- check.fraction(validation.fraction, "validation.fraction")
  n.mc.valid <- check.count(n.mc.valid, "n.mc.valid", min = 1)
  early.stop <- check.early.stop(early.stop, validation.fraction, watched = !is.null(watch))
  keep.fitted <- check.keep.fitted(keep.fitted, n.trees)
  if (!is.null(offset) && (!is.double(offset) || length(offset) != n || !all(is.finite(offset))))
    fail("the start values must be ", plural(n, "finite number"))

  n.valid <- held.out.count(validation.fraction, n)
  check.lambda(lambda)
  if (rows.per.tree(max.depth) * n.trees > .Machine$integer.max / length(node.int.col))
    fail("'n.trees' = ", n.trees, " with 'max.depth' = ", max.depth,
         " makes a tree table too large for the native code; use fewer trees or less depth")
  n.train <- n - n.valid
  pool.bytes <- pool.nodes(max.depth) * (n.train + 2 * p) * 8
  if (pool.bytes > 4e9)
    fail("'max.depth' = ", max.depth, " needs a node pool of ", format(pool.bytes / 1e9,
         digits = 3), " GB for ", n.train, " observations; use a smaller depth")
  # Sizes in doubles: their integer products overflow long before memory does.
  if (as.double(n.train) * n.mc * max(q, 1) > .Machine$integer.max)
    fail("'n.mc' = ", n.mc, " makes more draws than the native code can hold for ",
         plural(n.train, "observation"))
  if (as.double(n.train) * length(keep.fitted) > .Machine$integer.max)
    fail("'keep.fitted' keeps more fitted values than the native code can hold for ",
         plural(n.train, "observation"))
  if (n.valid > 0L && ((q > 0L && as.double(n.valid) * n.mc.valid * p > .Machine$integer.max) ||
                       as.double(n.valid) * n.trees > .Machine$integer.max))
    fail("'n.mc.valid' = ", n.mc.valid, " with ", plural(n.valid, "held-out observation"),
         " and ", plural(n.trees, "tree"), " makes more values than the native code can hold")

  # The native code needs the error-prone covariates first.
  col.order <- native.order(err, colnames(x))
  em <- if (q > 0L) reorder.error.model(error.model, err) else NULL

  held <- draw.held.out(n, n.valid, w)
  seed <- held$seed; valid <- held$valid; train <- held$train
  if (distribution == "poisson")
    restoring.seed(seed, check.count.sum(y[train], w[train], " over the training observations"))
  if (is.null(lambda)) lambda <- 10 * sum(w[train])
  if (length(enc$encoding)) {
    # the covariates with their unobserved error-prone cells filled
    enc$x <- x
    enc <- rank.levels(enc, y, w, train)
    x <- enc$x
  }

  settings <- list(distribution = distribution, lambda = as.double(lambda),
                   max.depth = max.depth, n.try.cov = n.try.cov, n.try.point = n.try.point,
                   max.tries = max.tries, min.split.size = min.split.size,
                   min.child.size = min.child.size, n.mc = n.mc, fresh.draws = fresh.draws,
                   validation.fraction = validation.fraction, n.mc.valid = n.mc.valid)
  if (!is.null(early.stop)) settings$early.stop <- early.stop
  # Every row trains when none is held out: no copies of the table and the
  # error model at a million rows.
  all.train <- n.valid == 0L
  xi <- if (all.train && identical(col.order, seq_len(p))) x else x[train, col.order, drop = FALSE]
  em.train <- if (q > 0L) if (all.train) em else em[train]
  blocks <- fit.blocks(n.trees, settings, early.stop)
  # A watch handed in (its curve may begin with trees grown before these)
  # serves the early stopping; the fit's own held-out rows, the model.
  own <- if (n.valid > 0L)
    held.out.watch(x[valid, col.order, drop = FALSE], if (q > 0L) em[valid] else NULL,
                   y[valid], w[valid], n.mc.valid, distribution, n.threads,
                   keep = keep.fitted, start = if (!is.null(offset)) offset[valid])
  if (is.null(watch)) watch <- own
  # Blocks of trees only when someone watches: one call is the cheapest.
  chunked <- !is.null(early.stop) || progress.wanted()
  res <- native.train(y[train], xi, w[train], q, n.trees, settings,
                      em.train, keep.fitted, n.threads,
                      offset = if (!is.null(offset)) offset[train],
                      blocks = if (chunked) blocks,
                      after.block = if (!is.null(early.stop)) function(table, t0, t1) {
                        curve <- watch$add(table, t0, t1)
                        length(curve) - which.min(curve) >= early.stop
                      })
  # Refused as if before the draws: the generator is put back.
  restoring.seed(seed, check.finite.fit(res, y[train], w[train], lambda))
  # Without early stopping the curve is made after the fit, in one sweep of
  # all trees.
  if (!is.null(own) && is.null(early.stop)) own$add(res, 0L, res$n.trees)
  if (res$n.trees < n.trees) settings$max.trees <- n.trees

  model <- list(call = call, distribution = distribution, n.trees = res$n.trees,
                settings = settings, var.names = colnames(x), error.prone = err,
                order = col.order, n.obs = n.train, weight.sum = sum(w[train]),
                node.int = res$node.int, node.real = res$node.real,
                tree.start = res$tree.start, tree.end = res$tree.end,
                row.stride = res$row.stride,
                fitted = res$fitted, fitted.values = res$fitted[, ncol(res$fitted)],
                train.index = train, valid.index = valid,
                x.quantiles = covariate.quantiles(xi, em.train, match(err, colnames(xi)),
                                                  n.threads)[, order(col.order), drop = FALSE],
                terms = NULL, y = y[train], encoding = enc$encoding,
                tork.version = tork.version())
  class(model) <- "tork"
  if (n.valid > 0L) {
    model$valid.loss <- own$curve()
    model$best.n.trees <- which.min(model$valid.loss)
    model$valid.fitted <- own$kept(as.integer(colnames(res$fitted)))
    model$valid.y <- y[valid]
  }
  model
}
formals(grow.fit) <- c(formals(tork.fit)[names(formals(tork.fit)) != "approach"],
                       formals(grow.fit)[c("watch", "call")])

# The n.valid held-out rows, drawn at random, the fitting rows, and the
# generator's state before the draw (to put back if a later check fails).
# Which rows are held out is known only once drawn: a draw that leaves a
# part without weight w is undone before the call fails.
draw.held.out <- function(n, n.valid, w) {
  seed <- saved.seed()
  valid <- if (n.valid > 0L) sort(sample.int(n, n.valid)) else integer(0)
  train <- if (length(valid)) seq_len(n)[-valid] else seq_len(n)
  restoring.seed(seed, {
    if (sum(w[train]) <= 0)
      fail("'weights' of the training observations must have a positive sum: the ",
           plural(n.valid, "observation"), " held out by 'validation.fraction' hold all ",
           "the weight")
    if (n.valid > 0L && sum(w[valid]) <= 0)
      fail("'weights' of the held-out observations must have a positive sum, or their ",
           "loss is undefined: ", plural(n.valid, "observation"), " drawn by ",
           "'validation.fraction' all have weight 0")
  })
  list(seed = seed, valid = valid, train = train)
}

# The native code's column order: the error-prone covariates first.
native.order <- function(err, names) {
  at <- match(err, names)
  c(at, setdiff(seq_along(names), at))
}

# Blocks of trees [t0, t1) for a fit in steps. A further native call costs
# about 50 ns a draw (the arrays copied in and out, the draws' buffers and
# member lists made again): a sixth of a tree with the default search at
# 20,000 observations and 20 draws, whatever their number, since a tree's
# cost grows with the draws too, times the points tried. So a block holds
# enough trees to keep that near 1%; at most a twentieth of them, so that
# progress has steps; and a quarter of early.stop trees at most, so that a
# fit stops soon after its patience runs out. The split depends on the
# settings only. An early-stopping fit forms its held-out sums block by
# block, so the last bits of its curve may differ from those of the same fit
# without early stopping (made in one sweep); progress and threads change
# nothing.
fit.blocks <- function(n.trees, s, early.stop = NULL) {
  size <- min(ceiling(3000 / (as.double(s$n.try.cov) * s$n.try.point * (s$max.depth - 1))),
              ceiling(n.trees / 20))
  if (!is.null(early.stop)) size <- min(size, ceiling(early.stop / 4))
  size <- as.integer(max(1, size))
  starts <- seq(0L, n.trees - 1L, by = size)
  lapply(starts, function(s) as.integer(c(s, min(s + size, n.trees))))
}

# One training call, or calls over the blocks of trees (each block's table
# and fitted values handed to the next, and after.block(table, t0, t1) asked
# after each whether to stop); from the fitted values `offset` when given.
# The table is trimmed to the rows the grown trees use, which keeps every
# stored row number valid.
native.train <- function(y, x, w, q, n.trees, s, em, keep.fitted, n.threads = 1L,
                         offset = NULL, blocks = NULL, after.block = NULL) {
  n <- nrow(x)
  row.stride <- as.integer(rows.per.tree(s$max.depth) * n.trees)
  args <- train.args(y, x, w, q, n.trees, s, em, keep.fitted, row.stride)
  # The entry that routes missing values; from zeros its results are those
  # of the one-call entry, bit for bit.
  if (is.null(blocks)) blocks <- list(c(0L, n.trees))
  res <- with.progress(if (length(blocks) > 1L) length(blocks) else 0L, function(step) {
    res <- list(state = if (is.null(offset)) double(n) else as.double(offset))
    for (b in blocks) {
      res <- native.range.C(args, b[1L], b[2L], res$state, n.threads)
      for (a in c("node.int", "node.real", "tree.start", "tree.end", "saved", "missing.left"))
        args[[a]] <- res[[a]]
      step()
      if (!is.null(after.block) && after.block(res, b[1L], b[2L])) break
    }
    c(res, list(grown = b[2L]))
  })
  grown <- res$grown
  if (res$entry.mark != train.entry.mark || res$row.stride != row.stride)
    fail("the native training entry did not run as expected")
  fitted <- matrix(res$saved, n, length(keep.fitted),
                   dimnames = list(NULL, as.character(keep.fitted)))
  if (grown < n.trees) {
    # Stopped early: the counts kept so far, and the fit after the last tree.
    fitted <- fitted[, keep.fitted < grown, drop = FALSE]
    fitted <- cbind(fitted, res$state)
    colnames(fitted)[ncol(fitted)] <- as.character(grown)
  }
  c(entry.table(res, row.stride, grown), list(fitted = fitted, n.trees = grown))
}

# The held-out rows' loss after every tree, added block by block of trees as
# they are grown (add(table, t0, t1) takes trees t0+1..t1 and returns the
# curve so far). With an error model a row is predicted by the mean over
# n.mc draws from it, made once here on a stream of their own (every block
# predicts from the same draws), and the user's generator is left as it
# was, so the fit draws the same whether or not anyone watches. A
# row's prediction after a block's tree is its prediction before the block
# plus the mean over its draws of their sums over the block's trees so far.
# Counts with an error model average exp of the draws' sums, which do not
# add up over blocks: their draws are made once and each draw's sum is
# carried. start: the held-out rows' fitted values before the first tree.
# The predictions kept at the tree counts `keep` are on the fitted scale
# (for counts the log of the mean).
held.out.watch <- function(x, em, y, w, n.mc, distribution, n.threads, keep = integer(0),
                           start = NULL) {
  n <- nrow(x)
  draws <- distribution == "poisson" && !is.null(em)
  drawn <- NULL
  if (!is.null(em)) {
    stream <- stream.seed(saved.seed())
    if (draws) x <- on.stream(stream, function() poisson.rows(x, em, n.mc, n.threads))
    else drawn <- on.stream(stream, function()
      native.draws(matrix(0, n, em$q), em, n.mc, n.threads))
  }
  m <- nrow(x)
  before <- if (is.null(start)) double(m) else rep(start, each = m %/% n)
  curve <- double(0)
  kept <- matrix(0, n, 0L)
  last <- if (is.null(start)) double(n) else start
  add <- function(table, t0, t1) {
    if (draws && t1 - t0 > 1L && as.double(m) * (t1 - t0) > 4e6) {
      mid <- t0 + as.integer(max(1, floor(4e6 / m)))
      add(table, t0, mid)
      return(add(table, mid, t1))
    }
    nt <- t1 - t0
    trees <- (t0 + 1L):t1
    out <- if (is.null(em) || draws) {
      native.predict(table, x, trees, n.threads, first = t0 + 1L)
    } else {
      native.predict.drawn(table, x, drawn, n.mc, em$q, trees, code = 1L,
                           n.threads = n.threads, first = t0 + 1L)
    }
    pred <- matrix(out, m, nt) + before
    before <<- pred[, nt]
    if (draws) pred <- poisson.mean.over.draws(pred, n, n.mc)
    else if (distribution == "poisson") pred <- exp(pred)
    k <- keep[keep > t0 & keep <= t1]
    if (length(k)) {
      pk <- pred[, k - t0, drop = FALSE]
      if (distribution == "poisson") pk <- log(pk)
      colnames(pk) <- as.character(k)
      kept <<- cbind(kept, pk)
    }
    last <<- if (distribution == "poisson") log(pred[, nt]) else pred[, nt]
    curve <<- c(curve, apply(pred, 2L, loss, y = y, w = w, distribution = distribution))
    curve
  }
  # The held-out predictions at the kept tree counts `counts`; the last
  # count grown (an early stop) is the prediction after the last tree.
  kept.at <- function(counts) {
    out <- cbind(kept, last)
    colnames(out) <- c(colnames(kept), as.character(length(curve)))
    out <- out[, !duplicated(colnames(out), fromLast = TRUE), drop = FALSE]
    out <- out[, match(as.character(counts), colnames(out)), drop = FALSE]
    if (distribution == "bernoulli") out[] <- pmin(pmax(out, 1e-4), 1 - 1e-4)
    out
  }
  list(add = add, curve = function() curve, kept = kept.at)
}

# The bounds of n.try.point and max.tries (see grow.fit).
n.try.point.limit <- 10000L
max.tries.limit <- 1000L

# A fit whose values left the double range is refused, with the inputs that
# made it so.
check.finite.fit <- function(res, y, w, lambda) {
  value <- res$node.real[, node.real.col[["value"]]]
  if (all(is.finite(value)) && all(is.finite(res$fitted))) return(invisible())
  row <- which(!is.finite(value))[1L] - 1L
  tree <- if (is.na(row)) NA else findInterval(row, res$tree.start)
  fail("the fit came out non-finite",
       if (!is.na(tree)) paste0(" from tree ", tree) else " in its fitted values",
       ": the response, weights or 'lambda' are too extreme for double precision ",
       "(weights sum to ", format(sum(w), digits = 3), ", largest |y| is ",
       format(max(abs(y)), digits = 3), ", lambda = ", format(lambda, digits = 3),
       "); rescale them")
}

# Percentiles of every covariate, for partial dependence grids; an
# error-prone covariate's come from the error model's means of its true value
# (the observed values are spread wider by the error). quantile()'s values
# (missing ones left out), from the order statistics they need (quantile
# sorts each column whole).
covariate.quantiles <- function(x, em, err, n.threads = 1L) {
  probs <- seq(0, 1, by = 0.01)
  if (!is.double(x) || !nrow(x)) {
    if (!is.null(em))
      for (l in seq_len(em$q))
        x[, err[l]] <- rowSums(em$prob * matrix(em$mean[, l, ], em$n, em$K))
    return(apply(x, 2L, stats::quantile, probs = probs, names = FALSE, na.rm = TRUE))
  }
  # The posterior means apart: writing them into x would copy the table.
  out <- native.quantiles(x, probs, n.threads)
  if (!is.null(em)) {
    out[, err] <- native.quantiles(posterior.means(em, n.threads), probs, n.threads)
  }
  out
}

# The held-out loss of predictions on the response scale.
loss <- function(pred, y, w, distribution) {
  if (distribution == "poisson") return(poisson.deviance(pred, y, w))
  if (distribution == "bernoulli") {
    p <- pmin(pmax(pred, 1e-4), 1 - 1e-4)
    -2 * sum(w * (y * log(p) + (1 - y) * log(1 - p))) / sum(w)
  } else {
    sum(w * (y - pred)^2) / sum(w)
  }
}
