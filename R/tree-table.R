# The flat tree table: its layout as the native code writes it (column
# positions, node markers and the rows reserved per tree, under the names of
# the native header), the checks the native walks rely on, and the
# operations on whole tables.

# Columns of node.int and node.real (1-based positions) as the native code
# writes them. A model's node.int has one more column, missing.left: 1 where
# the split sends a missing value of its covariate left, 0 where right (or a
# leaf). Tables of versions before it have none and send missing values
# right.
node.int.col <- c(id = 1L, parent.id = 2L, left.row = 3L, right.row = 4L, split.var = 5L)
missing.left.col <- 6L
node.real.col <- c(split.point = 1L, value = 2L, gain = 3L, size = 4L)

# split.var of a leaf, and of a grown tree's root that was never split.
leaf.marker <- -99L
unsplit.root.marker <- -70L
# A node is split while its split.var is at least this.
split.marker.min <- -10L

# What the training entry writes to its entry.mark argument once it has run.
train.entry.mark <- 87L

# Rows the training entry reserves per tree: a tree of depth max.depth has at
# most that many nodes.
rows.per.tree <- function(max.depth) 2^max.depth - 1

# Nodes of the training call's node pool.
pool.nodes <- function(max.depth) 2^(max.depth + 1) - 1

# The table of the first `grown` trees from the training entry's arrays of
# row.stride rows, trimmed to the rows those trees use, which keeps every
# stored row number valid.
entry.table <- function(res, row.stride, grown) {
  used <- res$tree.end[grown] + 1L
  node.int <- cbind(matrix(res$node.int, row.stride, length(node.int.col)),
                    res$missing.left)[seq_len(used), , drop = FALSE]
  node.real <- matrix(res$node.real, row.stride,
                      length(node.real.col))[seq_len(used), , drop = FALSE]
  colnames(node.int) <- c(names(node.int.col), "missing.left")
  colnames(node.real) <- names(node.real.col)
  list(node.int = node.int, node.real = node.real, tree.start = res$tree.start[seq_len(grown)],
       tree.end = res$tree.end[seq_len(grown)], row.stride = used)
}

# Each row's side for a missing value (1 left, 0 right) of a model's table
# or a training entry's result; zeros for a table without them.
missing.left.of <- function(table) {
  if (!is.null(table$missing.left)) return(as.integer(table$missing.left))
  if (is.matrix(table$node.int) && ncol(table$node.int) >= missing.left.col)
    return(table$node.int[, missing.left.col])
  integer(table$row.stride)
}

# The splits of trees 1 .. n.trees: their covariate (0-based, in the native
# order) and gain, in table order.
tree.splits <- function(object, n.trees) {
  rows <- seq_len(object$tree.end[n.trees] + 1L)
  v <- object$node.int[rows, "split.var"]
  split <- v >= 0L
  data.frame(var = v[split], gain = object$node.real[rows, "gain"][split])
}

# The first n.trees trees of a model.
truncate.trees <- function(model, n.trees) {
  if (n.trees == model$n.trees) return(model)
  rows <- seq_len(model$tree.end[n.trees] + 1L)
  model$node.int <- model$node.int[rows, , drop = FALSE]
  model$node.real <- model$node.real[rows, , drop = FALSE]
  model$tree.start <- model$tree.start[seq_len(n.trees)]
  model$tree.end <- model$tree.end[seq_len(n.trees)]
  model$row.stride <- length(rows)
  model$n.trees <- n.trees
  model$fitted <- NULL
  model$fitted.values <- NULL
  model
}

# g with its split covariates numbered in the column order `order`.
renumber.splits <- function(g, order) {
  gi <- g$node.int
  split <- gi[, "split.var"] >= 0L
  gi[split, "split.var"] <- match(g$order[gi[split, "split.var"] + 1L], order) - 1L
  g$node.int <- gi
  g
}

# One table holding the trees of g, then those of h, in h's column order:
# g's split covariates are renumbered and h's child rows moved down.
append.trees <- function(g, h) {
  gi <- renumber.splits(g, h$order)$node.int
  hi <- h$node.int
  split <- hi[, "split.var"] >= 0L
  hi[split, c("left.row", "right.row")] <- hi[split, c("left.row", "right.row")] +
    g$row.stride
  model <- h
  model$node.int <- rbind(gi, hi)
  model$node.real <- rbind(g$node.real, h$node.real)
  model$tree.start <- c(g$tree.start, h$tree.start + g$row.stride)
  model$tree.end <- c(g$tree.end, h$tree.end + g$row.stride)
  model$row.stride <- g$row.stride + h$row.stride
  model$n.trees <- g$n.trees + h$n.trees
  model
}

# Why the native walks could not trust the table, or NULL: every tree's
# rows lie within the table, packed in order; every split names a covariate
# and sends both children to later rows of its own tree (so each walk ends
# and reads nothing outside the arrays); the values a walk returns are
# finite.
table.problem <- function(m) {
  ni <- m$node.int; nr <- m$node.real
  rs <- m$row.stride; nt <- m$n.trees
  ts <- m$tree.start; te <- m$tree.end
  p <- length(m$var.names)
  if (!is.integer(ni) || !is.matrix(ni) ||
      !(ncol(ni) %in% c(length(node.int.col), missing.left.col)))
    return(paste0("'node.int' must be an integer matrix with ", missing.left.col,
                  " columns (", length(node.int.col), " in a model of a version before ",
                  "missing values were routed)"))
  if (!is.double(nr) || !is.matrix(nr) || ncol(nr) != length(node.real.col))
    return(paste0("'node.real' must be a numeric matrix with ", length(node.real.col),
                  " columns"))
  if (!is.integer(rs) || length(rs) != 1L || is.na(rs) || rs < 1L)
    return("'row.stride' must be a positive integer")
  if (nrow(ni) != rs || nrow(nr) != rs)
    return(paste0("'node.int' and 'node.real' must have row.stride = ", rs, " rows"))
  if (!is.integer(ts) || !is.integer(te) || length(ts) != nt || length(te) != nt ||
      anyNA(ts) || anyNA(te))
    return(paste0("'tree.start' and 'tree.end' must hold one row number for each of the ",
                  "n.trees = ", format(nt, scientific = FALSE), " trees"))
  if (anyNA(ni)) return("'node.int' must not hold NA")
  if (ncol(ni) == missing.left.col && !all(ni[, missing.left.col] %in% 0:1))
    return("'node.int' column 'missing.left' must hold 0 or 1")
  if (ts[1L] != 0L || te[nt] != rs - 1L || any(te < ts) ||
      (nt > 1L && any(ts[-1L] != te[-nt] + 1L)))
    return("the trees' row ranges must cover the table in order")
  row <- seq_len(rs) - 1L
  end <- te[findInterval(row, ts)]
  v <- ni[, node.int.col[["split.var"]]]
  split <- v >= split.marker.min
  if (any(split & (v >= p | v < 0L)))
    return(paste0("a split must name a covariate between 0 and ", p - 1L))
  kids <- ni[split, node.int.col[c("left.row", "right.row")], drop = FALSE]
  if (!all(kids > row[split] & kids <= end[split]))
    return("a split's child rows must lie later in its own tree")
  if (!all(is.finite(nr[, node.real.col[["value"]]]))) return("the node values must be finite")
  if (anyNA(nr[split, node.real.col[["split.point"]]]))
    return("the split points must not be NA")
  size <- nr[, node.real.col[["size"]]]
  if (!all(is.finite(size)) || any(size < 0))
    return("the node sizes must be finite and non-negative")
  # Partial dependence shares a node's weight by child size over node size.
  parent <- size[split]
  if (any(abs(size[kids[, 1L] + 1L] + size[kids[, 2L] + 1L] - parent) > 1e-6 * parent))
    return("a split's child sizes must add up to its node size")
  NULL
}
