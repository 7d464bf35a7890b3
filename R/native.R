# The calls into the native entries: the thread count, the normal-draw flag,
# the choice between the plain and the threaded entries, and errors raised
# inside them reported against the user's call.

# n.threads: a count of at least 1; NULL means the machine's cores (at most 2
# where R CMD check limits them). More threads than cores gain nothing, and
# asking the runtime for millions of them fails.
check.threads <- function(n.threads) {
  if (is.null(n.threads)) {
    n.threads <- machine.cores()
    if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) n.threads <- min(n.threads, 2L)
  }
  min(check.count(n.threads, "n.threads", min = 1), machine.cores())
}

# detectCores() asks the system each time, at the cost of a process.
machine.cores <- local({
  cores <- NULL
  function() {
    if (is.null(cores)) {
      cores <<- parallel::detectCores()
      if (is.na(cores) || cores < 1L) cores <<- 1L
    }
    cores
  }
})

# 1 when R's normals come from inversion of two uniforms, which the threaded
# entries may then form from uniforms drawn in order.
inversion.normals <- function() as.integer(RNGkind()[2L] == "Inversion")

# The registered .C entries, looked up once: the lookup costs about as much
# as a small prediction.
registered.entries <- local({
  entries <- NULL
  function() {
    if (is.null(entries)) entries <<- names(getDLLRegisteredRoutines("tork")$.C)
    entries
  }
})

# The threaded entry of a plain one once it is registered, else NULL.
fast.entry <- function(name) {
  fast <- paste0(name, "Fast")
  if (fast %in% registered.entries()) fast else NULL
}

# .C of a plain entry, or of its threaded twin with the thread count (and,
# for the entries that draw, the normal-draw flag) appended. An error raised
# inside (an interrupt, a failed allocation) names the user's call.
native.C <- function(name, args, n.threads = 1L, draws = FALSE, NAOK = FALSE) {
  fast <- fast.entry(name)
  if (!is.null(fast)) {
    name <- fast
    args <- c(args, list(n.threads = as.integer(n.threads)))
    if (draws) args <- c(args, list(inversion = inversion.normals()))
  }
  call.entry(name, args, NAOK)
}

call.entry <- function(name, args, NAOK = FALSE)
  tryCatch(do.call(.C, c(list(name), args, list(NAOK = NAOK, PACKAGE = "tork"))),
           error = function(e) stop(simpleError(without.entry(conditionMessage(e)),
                                                user.call())))

# The training entry over iterations t0..t1-1: torkLWC's arguments, the
# thread count and normal-draw flag, the range, and the fitted values before
# it (returned as `state`, those after it).
native.range.C <- function(args, t0, t1, state, n.threads)
  call.entry("torkLWCFastRange",
             c(args, list(n.threads = as.integer(n.threads), inversion = inversion.normals(),
                          as.integer(t0), as.integer(t1), state = as.double(state))))

# A native message starts with its entry's name, which the user never called.
without.entry <- function(msg) {
  entries <- registered.entries()
  for (e in entries[order(-nchar(entries))]) {
    prefix <- paste0(e, ": ")
    if (startsWith(msg, prefix)) return(substring(msg, nchar(prefix) + 1L))
  }
  msg
}

# The outermost call of one of the package's user functions on the stack.
user.call <- function() {
  ns <- asNamespace("tork")
  users <- mget(c(getNamespaceExports("tork"),
                  grep("\\.tork(\\.pd|\\.error\\.model)?$", ls(ns), value = TRUE)),
                envir = ns, inherits = FALSE, ifnotfound = list(NULL))
  users <- Filter(is.function, users)
  n <- sys.nframe()
  for (i in seq_len(n)) {
    f <- sys.function(i)
    if (any(vapply(users, identical, logical(1), f))) return(sys.call(i))
  }
  NULL
}
