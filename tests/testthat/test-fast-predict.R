# The threaded entries against the plain ones through .C with R's generator:
# a model fitted by the package, every output identical, the generator left
# in the same state, under the default normal kind and under Box-Muller.

fast_fixture <- function() {
  set.seed(31)
  n <- 160
  x <- data.frame(a = rnorm(n), b = runif(n), c = rnorm(n), d = runif(n))
  y <- sin(2 * x$a) + x$b * x$c + (x$d > 0.5) + rnorm(n, sd = 0.2)
  mu <- array(c(x$a, x$c, x$a + 0.3, x$c - 0.2), c(n, 2, 2),
              dimnames = list(NULL, c("a", "c"), NULL))
  em <- tork::error.model(prob = c(0.6, 0.4), mean = mu,
                          cov = array(c(0.1, 0.02, 0.02, 0.2, 0.05, 0, 0, 0.05), c(2, 2, 2)))
  fit <- tork::tork.fit(x, y, error.model = em, n.trees = 60, n.mc = 3, n.try.point = 3,
                        max.depth = 5, lambda = 50)
  # Native column order: the error-prone covariates first.
  xn <- as.matrix(x[fit$order])
  xn[c(3, 7), 2] <- NA
  xn[5, 1] <- Inf
  xn[9, 3] <- -Inf
  tab <- list(nodeInt = as.vector(fit$node.int), nodeReal = as.vector(fit$node.real),
              treeStart = fit$tree.start, treeEnd = fit$tree.end, rowStride = fit$row.stride)
  flat <- list(prob = as.double(t(em$prob)), mean = as.double(aperm(em$mean, c(2, 3, 1))),
               factor = as.double(aperm(em$factor, c(2, 1, 3))))
  # Ties: covariates equal to split points.
  var <- fit$node.int[, "split.var"]
  splits <- which(var >= 0)
  for (r in splits[1:5]) xn[r, var[r] + 1] <- fit$node.real[r, "split.point"]
  list(fit = fit, x = xn, tab = tab, em = em, flat = flat, nTrees = fit$n.trees)
}

# .C of an entry and of its Fast twin with the extra arguments appended.
call_both <- function(name, args, extra) {
  plain <- do.call(.C, c(list(name), args, list(NAOK = TRUE, PACKAGE = "tork")))
  fast <- do.call(.C, c(list(paste0(name, "Fast")), args, extra,
                        list(NAOK = TRUE, PACKAGE = "tork")))
  list(plain = plain, fast = fast)
}

thread_counts <- c(1L, 2L, 3L, 8L)

test_that("prediction, segments, running sums and partial dependence are identical", {
  s <- fast_fixture()
  x <- s$x; tab <- s$tab; n <- nrow(x); T <- s$nTrees
  tables <- list(tab$nodeInt, tab$nodeReal, tab$treeStart, tab$treeEnd, tab$rowStride)
  for (threads in thread_counts) {
    for (r in list(c(1L, T), c(5L, 40L), c(T, T), c(3L, 2L))) {
      res <- call_both("predictEnsembleR2",
                       c(list(as.double(t(x)), n, ncol(x), r[1], r[2]), tables,
                         list(out = double(n))), list(threads))
      expect_identical(res$fast$out, res$plain$out, info = paste(threads, r))
      nT <- max(r[2] - r[1] + 1L, 0L)
      res <- call_both("predictEnsembleAll",
                       c(list(as.double(t(x)), n, ncol(x), r[1], r[2]), tables,
                         list(out = double(max(n * nT, 1)))), list(threads))
      expect_identical(res$fast$out, res$plain$out, info = paste(threads, r))
    }
    segs <- c(10L, 10L, 30L, 5L, T)
    res <- call_both("predictEnsembleR2_mult",
                     c(list(as.double(t(x)), n, ncol(x), 1L, segs, length(segs)), tables,
                       list(out = double(n * length(segs)))), list(threads))
    expect_identical(res$fast$out, res$plain$out, info = threads)
    for (vars in list(0L, c(2L, 0L), integer(0))) {
      grid <- as.matrix(expand.grid(lapply(seq_along(vars), function(k) c(seq(-2, 2, 0.25), NA))))
      if (!length(vars)) grid <- matrix(0, 3, 0)
      res <- call_both("partialDependenceR",
                       c(list(as.double(t(grid)), nrow(grid), length(vars), 0L, vars, 1L, T),
                         tables, list(out = double(nrow(grid)))), list(threads))
      expect_identical(res$fast$out, res$plain$out, info = paste(threads, length(vars)))
    }
  }
})

test_that("draws and Monte Carlo predictions are identical and leave the same generator", {
  s <- fast_fixture()
  x <- s$x; tab <- s$tab; n <- nrow(x); p <- ncol(x); em <- s$em; f <- s$flat
  tables <- list(tab$nodeInt, tab$nodeReal, tab$treeStart, tab$treeEnd, tab$rowStride)
  kind <- RNGkind()
  on.exit(RNGkind(normal.kind = kind[2]), add = TRUE)
  for (normal in c("Inversion", "Box-Muller")) {
    RNGkind(normal.kind = normal)
    inversion <- as.integer(RNGkind()[2] == "Inversion")
    for (threads in thread_counts) {
      info <- paste(normal, threads)
      args <- list(as.double(t(x)), n, 7L, p, em$q, em$K, f$prob, f$mean, f$factor,
                   out = double(n * 7 * p))
      set.seed(5); plain <- do.call(.C, c(list("sampleData"), args, list(NAOK = TRUE, PACKAGE = "tork")))
      after <- .Random.seed
      set.seed(5); fast <- do.call(.C, c(list("sampleDataFast"), args, list(threads, inversion),
                                         list(NAOK = TRUE, PACKAGE = "tork")))
      expect_identical(fast$out, plain$out, info = info)
      expect_identical(.Random.seed, after, info = info)
      for (method in c(1L, 3L)) {
        segs <- c(20L, s$nTrees)
        args <- c(list(method, as.double(t(x)), n, 5L, p, em$q, em$K, f$prob, f$mean,
                       f$factor, 1L, segs, length(segs)), tables,
                  list(result = double(n * length(segs))))
        set.seed(6)
        out <- capture.output(plain <- do.call(.C, c(list("samplePredData"), args,
                                                     list(NAOK = TRUE, PACKAGE = "tork"))))
        after <- .Random.seed
        set.seed(6)
        outFast <- capture.output(fast <- do.call(.C, c(list("samplePredDataFast"), args,
                                                        list(threads, inversion),
                                                        list(NAOK = TRUE, PACKAGE = "tork"))))
        expect_identical(fast$result, plain$result, info = paste(info, method))
        expect_identical(.Random.seed, after, info = paste(info, method))
        expect_identical(outFast, out)
      }
    }
  }
  expect_identical(RNGkind()[2], "Box-Muller")
})

test_that("a bad thread count or normal flag is an error before anything is drawn", {
  s <- fast_fixture()
  x <- s$x; tab <- s$tab; n <- nrow(x); f <- s$flat
  set.seed(7)
  seed <- .Random.seed
  for (case in list(list(0L, 1L, "'nThreads' must be at least 1"),
                    list(2L, 2L, "'inversionNormals' must be between 0 and 1"))) {
    expect_error(.C("sampleDataFast", as.double(t(x)), n, 2L, ncol(x), 2L, 2L, f$prob, f$mean,
                    f$factor, out = double(n * 2 * ncol(x)), case[[1]], case[[2]],
                    NAOK = TRUE, PACKAGE = "tork"),
                 paste0("sampleDataFast: ", case[[3]]), fixed = TRUE)
    expect_identical(.Random.seed, seed)
  }
  expect_error(.C("predictEnsembleR2Fast", as.double(t(x)), n, ncol(x), 1L, 2L, tab$nodeInt,
                  tab$nodeReal, tab$treeStart, tab$treeEnd, tab$rowStride, out = double(n),
                  -1L, NAOK = TRUE, PACKAGE = "tork"),
               "predictEnsembleR2Fast: 'nThreads' must be at least 1 (got -1)", fixed = TRUE)
})
