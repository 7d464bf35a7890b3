# Progress of long work through progressr, when it is installed: the handler
# the user has chosen shows it (also from future workers), and nothing is
# shown without one. Reporting never draws random numbers and never changes
# how the work is split, so results are the same with and without it.

# Calls fun(p) with p() to be called once per finished step of n; p does
# nothing when progressr is absent. Work inside it (a fit within a
# cross-validation task) reports no steps of its own: one bar at a time.
with.progress <- function(n, fun) {
  if (n < 1L || !requireNamespace("progressr", quietly = TRUE))
    return(fun(function(...) invisible(NULL)))
  p <- progressr::progressor(steps = n)
  old <- progress.state$active
  progress.state$active <- TRUE
  on.exit(progress.state$active <- old)
  fun(p)
}

progress.state <- new.env(parent = emptyenv())
progress.state$active <- FALSE

# Whether progress would be shown: a progressr handler is set, globally or by
# with_progress() around the call, and no progress of the package's own is
# under way. Work that reports only then (a fit in blocks of trees instead
# of one call) gives the same results either way.
progress.wanted <- function() {
  if (progress.state$active || !requireNamespace("progressr", quietly = TRUE)) return(FALSE)
  if (isTRUE(tryCatch(progressr::handlers(global = NA), error = function(e) FALSE)))
    return(TRUE)
  wp <- progressr::with_progress
  for (i in seq_len(sys.nframe())) if (identical(sys.function(i), wp)) return(TRUE)
  FALSE
}

# Native walks per block of rows: large enough that the calls' fixed costs
# (copying the trees, starting the threads) stay small, small enough that a
# block takes a fraction of a second.
progress.block.work <- 4e6
progress.max.blocks <- 100L

# Consecutive blocks of 1..n for work of `cost` native walks per row. The
# split depends on the sizes only.
progress.blocks <- function(n, cost) {
  n.blocks <- min(progress.max.blocks, n, floor(as.double(n) * cost / progress.block.work))
  if (n.blocks <= 1) return(list(seq_len(n)))
  size <- ceiling(n / n.blocks)
  split(seq_len(n), (seq_len(n) - 1L) %/% size)
}

# fun(rows) on each block of rows in order, reporting every block; the
# blocks' results (vectors or matrices with one row per row) are stacked.
# Row-wise work gives the same values in blocks, and work that draws takes
# its draws observation by observation, so the generator runs through the
# same sequence as in one call.
by.row.blocks <- function(n, cost, fun) {
  blocks <- progress.blocks(n, cost)
  if (length(blocks) == 1L) return(fun(blocks[[1L]]))
  parts <- with.progress(length(blocks), function(p) {
    lapply(blocks, function(rows) {
      r <- fun(rows)
      p()
      r
    })
  })
  if (is.matrix(parts[[1L]])) do.call(rbind, parts) else unlist(parts, use.names = FALSE)
}
