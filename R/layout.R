# The flat tree table as the native code writes it: column positions, node
# markers and the rows reserved per tree, under the names of the native header.

# Columns of node.int and node.real (1-based positions).
node.int.col <- c(id = 1L, parent.id = 2L, left.row = 3L, right.row = 4L, split.var = 5L)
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
