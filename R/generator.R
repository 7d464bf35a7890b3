# The caller's generator: its state saved and put back around draws that a
# later check may undo, and streams of its own, seeded from its state
# without drawing from it.

# The generator state, to undo a draw made before a check that needs it.
saved.seed <- function() get0(".Random.seed", envir = globalenv(), inherits = FALSE)

restore.seed <- function(seed) {
  if (is.null(seed)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", seed, envir = globalenv())
  }
}

# expr's value; when it fails, the generator is put back to `seed` first, as
# if nothing had been drawn, and the error goes on (its message after
# `prefix` when given).
restoring.seed <- function(seed, expr, prefix = NULL)
  tryCatch(expr, error = function(e) {
    restore.seed(seed)
    if (is.null(prefix)) stop(e)
    fail(prefix, conditionMessage(e))
  })

# A seed for a stream of R's generator from its state, without a draw: a
# hash of the state, exact in doubles (h * 69069 stays below 2^53).
stream.seed <- function(state) {
  h <- 0
  for (v in as.double(state)) h <- (h * 69069 + v %% 2147483647) %% 2147483647
  as.integer(h)
}

# fun() on the stream of R's generator (of the kind in use) that the seed
# starts; the generator's state is put back after.
on.stream <- function(seed, fun) {
  state <- saved.seed()
  on.exit(restore.seed(state))
  set.seed(seed)
  fun()
}
