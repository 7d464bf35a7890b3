# Hand-built flat tree tables and thin .C wrappers for the prediction,
# partial-dependence and sampling entries. Covariate matrices are
# observation-by-covariate and travel observation after observation.

leaf_node <- function(value, size = 1) list(var = -99L, point = -99, value = value, size = size)
split_node <- function(var, point, left, right, size = 1)
  list(var = as.integer(var), point = point, value = -5, size = size, left = left, right = right)

# trees: a list of node lists in breadth-first order, children given as
# 1-based positions within the tree; starts: optional first row per tree.
flat_table <- function(trees, rowStride = 64L, starts = NULL) {
  nodeInt <- rep(-1000L, 5 * rowStride)
  nodeReal <- rep(1e6, 4 * rowStride)
  treeStart <- treeEnd <- integer(length(trees))
  nextRow <- 0L
  for (t in seq_along(trees)) {
    s <- if (is.null(starts)) nextRow else as.integer(starts[t])
    nodes <- trees[[t]]
    for (k in seq_along(nodes)) {
      nd <- nodes[[k]]
      r <- s + k - 1L + 1L  # R index of row s + k - 1
      nodeInt[r] <- k
      nodeInt[rowStride + r] <- if (k == 1) 0L else 1L
      nodeInt[2 * rowStride + r] <- if (is.null(nd$left)) -99L else s + nd$left - 1L
      nodeInt[3 * rowStride + r] <- if (is.null(nd$right)) -99L else s + nd$right - 1L
      nodeInt[4 * rowStride + r] <- nd$var
      nodeReal[r] <- nd$point
      nodeReal[rowStride + r] <- nd$value
      nodeReal[2 * rowStride + r] <- -99
      nodeReal[3 * rowStride + r] <- nd$size
    }
    treeStart[t] <- s
    treeEnd[t] <- s + length(nodes) - 1L
    nextRow <- treeEnd[t] + 1L
  }
  list(nodeInt = as.integer(nodeInt), nodeReal = as.double(nodeReal),
       treeStart = as.integer(treeStart), treeEnd = as.integer(treeEnd),
       rowStride = as.integer(rowStride), nTrees = length(trees))
}

# The table of a train_fit() result.
fitted_table <- function(res)
  list(nodeInt = res$nodeInt, nodeReal = res$nodeReal, treeStart = res$treeStart,
       treeEnd = res$treeEnd, rowStride = res$rowStride, nTrees = res$nTrees)

pred_r2 <- function(tab, x, from, to, stride = ncol(x)) {
  .C("predictEnsembleR2", as.double(t(x)), as.integer(nrow(x)), as.integer(stride),
     as.integer(from), as.integer(to), tab$nodeInt, tab$nodeReal, tab$treeStart,
     tab$treeEnd, tab$rowStride, out = rep(-777, nrow(x)), NAOK = TRUE,
     PACKAGE = "tork")$out
}

pred_all <- function(tab, x, from, to) {
  nT <- max(to - from + 1, 0)
  out <- .C("predictEnsembleAll", as.double(t(x)), as.integer(nrow(x)), as.integer(ncol(x)),
            as.integer(from), as.integer(to), tab$nodeInt, tab$nodeReal, tab$treeStart,
            tab$treeEnd, tab$rowStride, out = rep(-777, max(nrow(x) * nT, 1)), NAOK = TRUE,
            PACKAGE = "tork")$out
  if (nT == 0) out else matrix(out, nrow = nT)  # column i: observation i
}

pred_mult <- function(tab, x, from, segEnd) {
  out <- .C("predictEnsembleR2_mult", as.double(t(x)), as.integer(nrow(x)),
            as.integer(ncol(x)), as.integer(from), as.integer(segEnd),
            as.integer(length(segEnd)), tab$nodeInt, tab$nodeReal, tab$treeStart,
            tab$treeEnd, tab$rowStride, out = rep(-777, nrow(x) * length(segEnd)),
            NAOK = TRUE, PACKAGE = "tork")$out
  matrix(out, nrow = nrow(x))
}

# grid: a point-by-chosen-covariate matrix; vars 0-based.
pd_r <- function(tab, grid, vars, from, to) {
  grid <- as.matrix(grid)
  .C("partialDependenceR", as.double(t(grid)), as.integer(nrow(grid)),
     as.integer(length(vars)), 0L, as.integer(vars), as.integer(from), as.integer(to),
     tab$nodeInt, tab$nodeReal, tab$treeStart, tab$treeEnd, tab$rowStride,
     out = rep(-777, nrow(grid)), NAOK = TRUE, PACKAGE = "tork")$out
}

# An error model: n observations, K components over q covariates, given as
# an n x K probability matrix, means[i, k, l] and factors[k, l, m].
error_model <- function(prob, means, factors) {
  list(n = nrow(prob), K = ncol(prob), q = dim(means)[3],
       compProb = as.double(t(prob)),
       compMean = as.double(aperm(means, c(3, 2, 1))),
       compChol = as.double(aperm(factors, c(3, 2, 1))))
}

sample_data <- function(x, em, M, p = ncol(x), n = em$n, q = em$q, K = em$K) {
  res <- .C("sampleData", as.double(t(x)), as.integer(n), as.integer(M), as.integer(p),
            as.integer(q), as.integer(K), em$compProb, em$compMean, em$compChol,
            out = rep(-777, max(n * M * p, 1)), NAOK = TRUE, PACKAGE = "tork")$out
  if (n * M * p == 0) res else matrix(res, ncol = p, byrow = TRUE)
}

# With test = TRUE calls samplePredDataTest and also returns its rows.
sample_pred <- function(tab, x, em, M, method, from, segEnd, test = FALSE, p = ncol(x),
                        n = em$n, q = em$q, K = em$K) {
  args <- list(as.integer(method), as.double(t(x)), as.integer(n), as.integer(M),
               as.integer(p), as.integer(q), as.integer(K), em$compProb, em$compMean,
               em$compChol, as.integer(from), as.integer(segEnd),
               as.integer(length(segEnd)), tab$nodeInt, tab$nodeReal, tab$treeStart,
               tab$treeEnd, tab$rowStride, result = rep(-777, max(n * length(segEnd), 1)))
  if (test) args$rows <- rep(-777, max(n * M * p, 1))
  res <- do.call(.C, c(list(if (test) "samplePredDataTest" else "samplePredData"), args,
                       list(NAOK = TRUE, PACKAGE = "tork")))
  out <- list(result = res$result)
  if (test) out$rows <- matrix(res$rows, ncol = p, byrow = TRUE)
  out
}

# The generator use of n observations with M draws of q covariates each.
draw_stream <- function(n, M, q) {
  for (i in seq_len(n)) {
    runif(M)
    rnorm(M * q)
  }
}
