# The tables of study/study-defaults.R from its results (one row per design,
# replicate, grid point, approach and tree cap). Also usable on the cells
# saved so far: Rscript study/study-defaults-table.R out/study-defaults-cells

defaults.table <- function(res, base, elapsed, workers, cap) {
  f3 <- function(x) formatC(x, format = "f", digits = 3)
  designs <- unique(res$design)
  top <- res[res$cap == max(res$cap), ]
  mean.of <- function(d, what) tapply(d[[what]], list(d$point, d$design), mean)
  block <- function(a) {
    d <- top[top$approach == a, ]
    r <- mean.of(d, "rmse")
    r <- r[, designs[designs %in% colnames(r)], drop = FALSE]
    n <- mean.of(d, "chosen")[rownames(r), colnames(r), drop = FALSE]
    secs <- tapply(d$seconds, d$point, mean)[rownames(r)]
    # A later round without the base point has no ratios.
    ratio <- if ("base" %in% rownames(r)) sweep(r, 2L, r["base", ], "/") else r * NA
    pts <- c(intersect("base", rownames(r)), setdiff(rownames(r), "base"))
    c(paste0("| point | ", paste(colnames(r), collapse = " | "),
             " | mean ratio to base | seconds per fit |"),
      paste0("|", strrep("---|", ncol(r) + 3L)),
      vapply(pts, function(p) paste0("| ", p, " | ",
        paste0(f3(r[p, ]), " at ", round(n[p, ]), collapse = " | "), " | ",
        f3(mean(ratio[p, ])), " | ", round(secs[[p]], 1), " |"), ""))
  }
  caps <- sort(unique(res$cap))
  cap.block <- function() {
    d <- res[res$point == (if (any(res$point == "base")) "base" else res$point[1L]), ]
    out <- c(paste0("| design | approach | ", paste0("cap ", caps, collapse = " | "),
                    " | best at truth | chosen within 5% of the cap |"),
             paste0("|", strrep("---|", length(caps) + 4L)))
    for (ds in designs) for (a in unique(d$approach)) {
      x <- d[d$design == ds & d$approach == a, ]
      if (!nrow(x)) next
      v <- vapply(caps, function(k) mean(x$rmse[x$cap == k]), 0)
      at.cap <- x[x$cap == max(caps), ]
      hit <- mean(at.cap$chosen >= 0.95 * max(caps))
      out <- c(out, paste0("| ", ds, " | ", a, " | ", paste(f3(v), collapse = " | "), " | ",
                           f3(mean(at.cap$best)), " at ", round(mean(at.cap$best.n)), " | ",
                           round(100 * hit), "% |"))
    }
    out
  }
  reps <- length(unique(res$rep))
  c("# Study: the defaults of tork.fit",
    "",
    paste0(reps, " replicate(s) per design, ", round(elapsed, 1), " minutes on ", workers,
           " worker(s). Base point: depth ", base$max.depth, ", penalty ", base$penalty,
           " x the fitting rows, n.try.cov ", base$n.try.cov, ", n.try.point ",
           base$n.try.point, ", n.mc ", base$n.mc, ", fresh.draws ", base$fresh.draws,
           ", min.child.size ", base$min.child.size, ". One setting at a time is moved; ",
           "every fit grows up to ", cap, " trees and its count is chosen on 20% held-out ",
           "rows (the same rows for every fit of a replicate); n.try.cov \"third\" and ",
           "\"half\" are a third and half of the covariates, rounded up. RMSE of the fitted ",
           "function at the true covariates of test rows never used for tuning (boston: ",
           "against the test response), mean over replicates, 'at': the mean chosen count."),
    "",
    "## Error-model fit", "", block("error.model"), "",
    "## Regression calibration (settings shared by every approach)", "",
    block("calibration"), "",
    "## Naive fit (settings shared by every approach)", "", block("naive"), "",
    "## Tree cap (base point, or a round's first): RMSE at the count chosen when the fit stops at each cap", "",
    cap.block(), "")
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  res <- do.call(rbind, lapply(list.files(args[1L], full.names = TRUE), readRDS))
  base <- list(max.depth = 3L, penalty = 10, n.try.cov = "all", n.try.point = 10L,
               n.mc = 20L, fresh.draws = TRUE, min.child.size = 5L)
  cat(defaults.table(res, base, NA, NA, max(res$cap)), sep = "\n")
}
