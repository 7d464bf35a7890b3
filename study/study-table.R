# The tables of study/study.R from its cells' results.

study.table <- function(results, info) {
  keys <- vapply(results, function(r) design.label(r$design), "")
  # Designs in the order of the mode's list.
  order.key <- unique(vapply(info$cfg$designs, design.label, ""))
  order.key <- c(order.key[order.key %in% keys], setdiff(unique(keys), order.key))
  f3 <- function(x) if (length(x) == 0L || all(is.na(x))) "-" else
    formatC(mean(x), format = "f", digits = 3)
  fn <- function(x) if (length(x) == 0L || all(is.na(x))) "-" else format(round(mean(x)))
  get <- function(rs, a, what) unlist(lapply(rs, function(r) r$res[[a]][[what]]))
  pct <- function(x) paste0(round(100 * x), "%")
  approaches <- c("naive", "calibration", "error.model", "calibrated.start", "true.x")
  cfg <- info$cfg
  changed <- if (length(cfg$changed)) paste0(" except ", paste(names(cfg$changed),
    vapply(cfg$changed, as.character, ""), sep = " = ", collapse = ", ")) else ""
  settings <- if (!is.null(cfg$penalty)) {
    b <- cfg$boost
    paste0("Settings shared by every fit: depth ", b$max.depth, ", n.try.cov ", b$n.try.cov,
           ", n.try.point ", b$n.try.point, ", min.child.size ", b$min.child.size,
           ", fresh.draws ", b$fresh.draws, ", penalty ", cfg$penalty,
           " x the fitting rows, up to ", info$cap, " trees, ", info$n.mc,
           " draws per observation")
  } else {
    dflt <- formals(tork::tork.fit)
    paste0("Every fit uses tork.fit's defaults", changed, " (depth ", dflt$max.depth, ", penalty ",
           "10 x the fitting rows, n.try.cov all, n.try.point ", dflt$n.try.point,
           ", min.child.size ", dflt$min.child.size, ", fresh.draws ", dflt$fresh.draws,
           ", up to ", info$cap, " trees, ", if (is.null(info$n.mc)) "its default" else
             info$n.mc, " draws per observation)")
  }
  reps <- range(vapply(results, function(r) r$rep, 0L))
  lines <- c(
    "# Study: the fitted function at the true covariates",
    "",
    paste0("Mode ", info$mode, ", ", reps[2L], " replicate(s) per design at most (the ",
           "table's 'reps'), ", length(results), " cells",
           if (is.na(info$elapsed)) "" else paste0(", ", round(info$elapsed, 1),
                                                   " minutes on ", info$workers, " worker(s)"),
           ". ", settings, "; the calibrated ",
           "start: up to ", info$cap, " trees for the start, ", info$cap %/% 2L,
           " for the correction. Error model from classical.error.model on the ",
           "error-prone columns", if (identical(cfg$condition, "columns")) " (" else
             ", conditioned on the error-free ones (exact; ",
           if (is.null(cfg$n.comp)) "components by BIC" else
             paste(cfg$n.comp, "components"), "). Every fit holds out 20% of the ",
           "training rows (the same rows for every fit of a cell) and chooses its tree ",
           "count on them."),
    "",
    paste0("RMSE on test rows never used for tuning, at the true covariates, mean over ",
           "replicates. 'chosen': tree count chosen by the fit's held-out prediction of y ",
           "from what was observed; in brackets the best tree count at the true test ",
           "covariates (not available in practice; a reference). Simulated designs: ",
           "against the true function (binary: the true probability); real tables ",
           "(boston: MASS, slid: carData) against the test response. 'peer': gbm with depth ",
           "2, 3 or 5, shrinkage 0.1 or 0.02 and the tree count chosen by 5-fold ",
           "cross-validation on the training rows, fitted on W (naive) or on E[X|W] ",
           "(calibration)."),
    "",
    "| design | reps | naive chosen (best) | calibration chosen (best) | error model chosen (best) | calibrated start chosen (best) | true X chosen (best) | peer on W | peer on E[X|W] |",
    "|---|---|---|---|---|---|---|---|---|")
  for (key in order.key) {
    rs <- results[keys == key]
    cellv <- vapply(approaches, function(a) {
      v <- get(rs, a, "valid")
      if (is.null(v)) return("-")
      paste0(f3(v), " (", f3(get(rs, a, "best")), ")")
    }, "")
    peer <- vapply(c("peer.naive", "peer.calibration"), function(a) f3(get(rs, a, "valid")), "")
    lines <- c(lines, paste0("| ", key, " | ", length(rs), " | ",
                             paste(c(cellv, peer), collapse = " | "), " |"))
  }

  # Against calibration, and how much of the naive to true-X gap is closed.
  lines <- c(lines, "", "## Against regression calibration (chosen counts)", "",
             paste0("Ratios of mean RMSE; 'gap closed': (naive - fit) / (naive - true X). ",
                    "Real tables: also against the peer on E[X|W], and the difference ",
                    "from the naive fit with twice its standard error over the replicates ",
                    "(the paired differences; the noise)."), "",
             "| design | error model / calibration | calibrated start / calibration | gap closed: error model | calibrated start | error model / peer on E[X|W] | calibrated start / peer on E[X|W] | error model - naive | calibrated start - naive |",
             "|---|---|---|---|---|---|---|---|---|")
  diff.se <- function(a, b) {
    if (is.null(a) || is.null(b)) return("-")
    d <- a - b
    se <- if (length(d) > 1L) stats::sd(d) / sqrt(length(d)) else NA
    paste0(formatC(mean(d), format = "f", digits = 3), " +- ",
           if (is.na(se)) "-" else formatC(2 * se, format = "f", digits = 3))
  }
  for (key in order.key) {
    rs <- results[keys == key]
    m <- function(a) { v <- get(rs, a, "valid"); if (is.null(v)) NA else mean(v) }
    nv <- m("naive"); cal <- m("calibration"); em <- m("error.model")
    cs <- m("calibrated.start"); tx <- m("true.x"); pc <- m("peer.calibration")
    r3 <- function(x) if (is.na(x)) "-" else formatC(x, format = "f", digits = 3)
    real <- !is.na(pc)
    lines <- c(lines, paste0("| ", key, " | ", r3(em / cal), " | ", r3(cs / cal), " | ",
      if (real) "-" else pct((nv - em) / (nv - tx)), " | ",
      if (real || is.na(cs)) "-" else pct((nv - cs) / (nv - tx)), " | ",
      if (real) r3(em / pc) else "-", " | ", if (real) r3(cs / pc) else "-", " | ",
      if (real) diff.se(get(rs, "error.model", "valid"), get(rs, "naive", "valid")) else "-",
      " | ",
      if (real) diff.se(get(rs, "calibrated.start", "valid"), get(rs, "naive", "valid"))
      else "-", " |"))
  }
  real.keys <- order.key[vapply(order.key, function(k)
    !is.null(get(results[keys == k], "peer.calibration", "valid")), TRUE)]
  if (length(real.keys)) {
    avg <- function(a, b) mean(vapply(real.keys, function(k) {
      rs <- results[keys == k]
      mean(get(rs, a, "valid")) / mean(get(rs, b, "valid"))
    }, 0))
    lines <- c(lines, "", paste0("Real tables on average: error model / peer on E[X|W] ",
      formatC(avg("error.model", "peer.calibration"), format = "f", digits = 3),
      ", calibrated start / peer on E[X|W] ",
      formatC(avg("calibrated.start", "peer.calibration"), format = "f", digits = 3),
      ", calibration / peer on E[X|W] ",
      formatC(avg("calibration", "peer.calibration"), format = "f", digits = 3),
      ", peer on W / peer on E[X|W] ",
      formatC(avg("peer.naive", "peer.calibration"), format = "f", digits = 3), "."))
    peers <- unlist(lapply(results[keys %in% real.keys], function(r)
      r$res$peer.calibration$setting))
    lines <- c(lines, "", paste0("Peer settings chosen on E[X|W]: ",
      paste(names(table(sub(", [0-9]+ trees$", "", peers))), table(sub(", [0-9]+ trees$", "",
            peers)), sep = " x", collapse = "; "), "."))
  }

  # Tree counts: held-out choice, the truth subsample and added error.
  lines <- c(lines, "", "## Tree count choices (error-model fit and calibrated start)", "",
    paste0("Mean tree counts and the test RMSE at them. 'truth subsample': the count ",
           "minimising the error of y at the true covariates of the held-out 20% ",
           "(a validation subsample with known true values); 'added error': tork.simex ",
           "with its two schemes (2 levels, linear extrapolation of the log count; run on ",
           "some designs only), the levels' best counts per replicate in brackets. A ",
           "chosen count at the cap means the fit was still improving."),
    "",
    "| design | fit | cap | best at truth | held-out y from W | truth subsample | added error, nested | added error, matched |",
    "|---|---|---|---|---|---|---|---|")
  for (key in order.key) {
    rs <- results[keys == key]
    for (a in c("error.model", "calibrated.start")) {
      if (is.null(get(rs, a, "valid"))) next
      cnt <- function(what, n) paste0(f3(get(rs, a, what)), " at ", fn(get(rs, a, n)))
      sim <- function(sc) if (a == "error.model" && !is.null(get(rs, a, sc)))
        paste0(cnt(sc, paste0(sc, ".n")), " [",
               paste(get(rs, a, paste0(sc, ".levels")), collapse = ", "), "]") else "-"
      lines <- c(lines, paste0("| ", key, " | ", a, " | ", fn(get(rs, a, "n.trees")), " | ",
                               cnt("best", "best.n"), " | ", cnt("valid", "valid.n"), " | ",
                               cnt("truth", "truth.n"), " | ", sim("nested"), " | ",
                               sim("matched"), " |"))
    }
  }

  # Early stopping, emulated on each fit's held-out curve: the fit stops at
  # the first count that is `patience` trees past the best count so far.
  stop.at <- function(vl, patience) {
    best <- cummin(vl)
    at <- match(best, vl)
    t <- which(seq_along(vl) - at >= patience)[1L]
    if (is.na(t)) t <- length(vl)
    c(grown = t, chosen = which.min(vl[seq_len(t)]))
  }
  patience <- c(50L, 100L, 250L, 500L)
  lines <- c(lines, "", "## Early stopping", "",
    paste0("Emulated on each fit's held-out curve (early.stop = patience): RMSE at the ",
           "count chosen among the trees grown, as a ratio to the fit that grows all ",
           info$cap, " trees, and in brackets the trees grown as a share of them; ",
           "mean over replicates."), "",
    paste0("| design | fit | ", paste0("patience ", patience, collapse = " | "), " |"),
    paste0("|", strrep("---|", length(patience) + 2L)))
  for (key in order.key) {
    rs <- results[keys == key]
    for (a in c("naive", "calibration", "error.model")) {
      if (is.null(rs[[1L]]$res[[a]]$valid.loss)) next
      v <- vapply(patience, function(P) {
        x <- vapply(rs, function(r) {
          q <- r$res[[a]]
          s <- stop.at(q$valid.loss, P)
          c(q$curve[s[["chosen"]]] / q$valid, s[["grown"]] / length(q$valid.loss))
        }, c(0, 0))
        paste0(formatC(mean(x[1L, ]), format = "f", digits = 3), " (",
               round(100 * mean(x[2L, ])), "%)")
      }, "")
      lines <- c(lines, paste0("| ", key, " | ", a, " | ", paste(v, collapse = " | "), " |"))
    }
  }

  # Run times.
  tnames <- c("naive", "calibration", "error.model", "calibrated.start", "true.x",
              "peer.calibration", "peer.naive", "simex")
  lines <- c(lines, "", "## Run times", "",
             paste0("Mean seconds per fit on ", if (is.null(info$threads) || info$threads == 1L)
                      "one thread" else paste(info$threads, "threads"),
                    " (peer: the whole tuning, on one thread; simex: both schemes)."),
             "",
             paste0("| design | ", paste(tnames, collapse = " | "), " |"),
             paste0("|", strrep("---|", length(tnames) + 1L)))
  for (key in order.key) {
    rs <- results[keys == key]
    v <- vapply(tnames, function(a) {
      x <- unlist(lapply(rs, function(r) r$fit.seconds[[a]]))
      if (is.null(x)) "-" else format(round(mean(x), 1), nsmall = 1)
    }, "")
    lines <- c(lines, paste0("| ", key, " | ", paste(v, collapse = " | "), " |"))
  }
  c(lines, "")
}

# The main table as a roxygen section for the help page of tork (Rd markup:
# the package's roxygen runs without markdown), with the figures the
# targets are stated in.
study.help <- function(results, info) {
  keys <- vapply(results, function(r) design.label(r$design), "")
  order.key <- unique(vapply(info$cfg$designs, design.label, ""))
  order.key <- order.key[order.key %in% keys]
  get <- function(rs, a) unlist(lapply(rs, function(r) r$res[[a]]$valid))
  m <- function(k, a) { v <- get(results[keys == k], a); if (is.null(v)) NA else mean(v) }
  f3 <- function(x) if (is.na(x)) "-" else formatC(x, format = "f", digits = 3)
  cols <- c("naive", "calibration", "error.model", "calibrated.start", "true.x",
            "peer.naive", "peer.calibration")
  reps <- vapply(order.key, function(k) sum(keys == k), 0L)
  rows <- vapply(seq_along(order.key), function(i) {
    k <- order.key[i]
    paste0("#'   ", sub(", reliability ", ", rel. ", k), " (", reps[i], ") \\tab ",
           paste(vapply(cols, function(a) f3(m(k, a)), ""), collapse = " \\tab "), " \\cr")
  }, "")
  pct <- function(x) paste0(round(100 * x), "\\%")
  ratio <- function(k, a, b) m(k, a) / m(k, b)
  target <- grep("^friedman, n = 20,000, reliability 0.8$", order.key, value = TRUE)
  tgt <- if (length(target)) {
    nv <- m(target, "naive"); tx <- m(target, "true.x"); cal <- m(target, "calibration")
    em <- m(target, "error.model"); cs <- m(target, "calibrated.start")
    met <- cs / cal <= 0.9 && (nv - cs) / (nv - tx) >= 0.7
    paste0("On Friedman-1 at n = 20,000 and reliability 0.8 the error-model fit scores ",
           f3(em / cal), " times calibration and closes ", pct((nv - em) / (nv - tx)),
           " of the gap between the naive fit and the fit on the true covariates; the ",
           "calibrated start ", f3(cs / cal), " times and ", pct((nv - cs) / (nv - tx)),
           if (met) paste0(", which meets the aims of at most 0.9 times and at least 70\\% ",
                           "here, though not once every fit has enough trees (below).") else
             ", short of the aims of at most 0.9 times and at least 70\\%.")
  } else ""
  real <- order.key[!is.na(vapply(order.key, function(k) m(k, "peer.calibration"), 0))]
  sim <- setdiff(order.key, real)
  gauss <- sim[!grepl("-binary", sim)]
  rl <- if (length(real)) {
    r1 <- mean(vapply(real, function(k) ratio(k, "error.model", "peer.calibration"), 0))
    r2 <- mean(vapply(real, function(k) ratio(k, "calibrated.start", "peer.calibration"), 0))
    # Worse than the naive fit beyond twice the standard error of the paired
    # differences over the replicates.
    pairs <- expand.grid(a = c("error.model", "calibrated.start"), k = real,
                         stringsAsFactors = FALSE)
    worse <- stats::setNames(vapply(seq_len(nrow(pairs)), function(i) {
      d <- get(results[keys == pairs$k[i]], pairs$a[i]) -
        get(results[keys == pairs$k[i]], "naive")
      mean(d) > 2 * stats::sd(d) / sqrt(length(d))
    }, TRUE), paste0(pairs$k, ", ", sub(".", " ", pairs$a, fixed = TRUE)))
    paste0("On the real tables the error-model fit averages ", f3(r1), " times the peer ",
           "booster on E[X|W] and the calibrated start ", f3(r2), " times (the aim: at ",
           "most 0.9); ", if (any(worse)) paste0(sum(worse), " of their ", length(worse),
           " error-model and calibrated-start figures ", if (sum(worse) == 1) "is" else "are",
           " worse than the naive fit by more than twice the standard error over the ",
           "replicates (", paste(names(worse)[worse], collapse = "; "),
           ").") else
           "none is worse than the naive fit by more than twice the standard error.")
  } else ""
  em.cal <- vapply(sim, function(k) ratio(k, "error.model", "calibration"), 0)
  cs.cal <- vapply(gauss, function(k) ratio(k, "calibrated.start", "calibration"), 0)
  ls <- paste0("On the simulated designs the error-model fit alone is ",
               f3(min(em.cal)), " to ", f3(max(em.cal)), " times calibration (worse on ",
               sum(em.cal > 1), " of ", length(em.cal), "; it does best on the smooth ",
               "additive function), the calibrated start ",
               f3(min(cs.cal)), " to ", f3(max(cs.cal)), " times on the Gaussian ones.")
  c("#' @section Study:",
    paste0("#' ", strwrap(paste0(
      "Measured by the study in the package's sources (study/study.R, full mode: ",
      "\\code{make study STUDY_MODE=full}), with tork.fit's defaults (up to ", info$cap,
      " trees, the count chosen on 20\\% held-out rows; the calibrated start: ", info$cap,
      " trees for the start and ", info$cap %/% 2L, " for the correction) and error ",
      "models from classical.error.model with the components chosen by BIC",
      if (identical(info$cfg$condition, "columns")) "" else
        ", conditioned on the error-free covariates (exact)", ". RMSE of ",
      "the fitted function at the true covariates of test rows never used for tuning, ",
      "mean over the replicates (their number in brackets); simulated designs (Friedman-1 and a smooth ",
      "additive function on 10 covariates, classical error on 3; binary: the true ",
      "probability) against the true function, the real tables (MASS's Boston, ",
      "carData's SLID, with simulated error) against the test response. 'peer': gbm ",
      "tuned by cross-validation on the training rows (depth, shrinkage, trees), on W ",
      "or on E[X|W]."), 76)),
    "#'", "#' \\tabular{lrrrrrrr}{",
    "#'   design \\tab naive \\tab calibration \\tab error model \\tab calibrated start \\tab true X \\tab peer on W \\tab peer on E[X|W] \\cr",
    rows, "#' }", "#'",
    paste0("#' ", strwrap(paste(tgt, ls, rl, "The defaults themselves come from a grid",
      "around the earlier ones (study/study-defaults.R, with error models on the",
      "error-prone columns alone): one draw per observation and",
      "iteration fitted the error-model fit better than 5, 10, 20 or 40 (8\\% lower",
      "error than 20 on average over five designs, and six times faster); the tree cap",
      "is 2,000 instead of 500 (at 500 the error-model fit was 14\\% worse). A penalty",
      "of 3 x n, a third or half of the covariates tried, 5 or 20 points and fitted",
      "values from the training draws changed it by less than 2\\% and the earlier",
      "values were kept (a penalty of 30 x n was 9\\% worse; with one draw, 3 x n was",
      "4\\% worse). Depth 4 instead of 3, run through the whole study (error models",
      "on the error-prone columns) on the same data, lowered the error of every approach but the naive fit by 1 to 18\\% at",
      "n = 20,000 and 100,000, but raised it on several designs of up to 5,000 rows (the",
      "calibrated start by up to 12\\%; 1.006 times on average over the designs), so",
      "the default depth stays 3: give max.depth = 4 for large samples."), 76)),
    "#'", paste0("#' ", strwrap(paste(
      "The figures above cap every fit at 2,000 trees, and at n = 20,000 each stops",
      "there still improving (the calibrated start grows up to 3,000). With a cap of",
      "10,000 trees and early.stop = 500 for every fit (\\code{make study",
      "STUDY_MODE=target STUDY_TREES=10000 STUDY_SETTINGS='list(early.stop = 500)'},",
      "2 replicates; the calibrated start up to 10,000 + 5,000 trees, each part",
      "stopping early), Friedman-1 at n = 20,000 and reliability 0.8 gives naive 0.817,",
      "calibration 0.439, error model 0.488, calibrated start 0.410 and true X 0.255:",
      "the calibrated start is 0.934 times calibration, short of the aim, and closes",
      "72\\% of the gap (reliability 0.5: 0.804 times and 66\\%); calibration gains",
      "as much from the extra trees. With the error model on the error-prone columns",
      "alone (STUDY_CONDITION=columns) calibration and both error-model approaches",
      "are worse at these sizes (reliability 0.8: calibration 0.561 and",
      "the calibrated start 0.511 at the defaults, 0.912 times; 0.497 and 0.466 with",
      "early stopping, 0.939 times), but better on the smallest samples (n = 500,",
      "reliability 0.8: calibration 1.066 against 1.234), where the joint mixture of",
      "ten covariates costs more than it gives. Changes to the calibrated start tried",
      "with that model (a penalty of 3 or 30 x n for the correction, depth 4 against",
      "calibration at depth 4, fitted values from the training draws, four draws per",
      "observation) left it between 0.928 and 0.951 times calibration. For large",
      "samples give n.trees = 10000 with a validation.fraction and early.stop."), 76)))
}
