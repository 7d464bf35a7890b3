# The tables of study/study-approaches.R from its results (one row per fit).
# Also on the cells saved so far:
#   Rscript study/study-approaches-table.R out/study-approaches-cells [out.md]

approaches.table <- function(res, elapsed = NA, workers = NA) {
  f3 <- function(x) ifelse(is.na(x), "-", formatC(x, format = "f", digits = 3))
  pm <- function(x) if (all(is.na(x))) "-" else if (sum(!is.na(x)) < 2L) f3(mean(x)) else
    paste0(f3(mean(x, na.rm = TRUE)), " ± ", f3(stats::sd(x, na.rm = TRUE) /
                                                  sqrt(sum(!is.na(x)))))
  res$key <- paste0(res$design, ", rel ", res$rel)
  keys <- unique(res$key)
  models <- c("mixture", "npmle", "exact")
  approaches <- c("error.model", "calibration", "calibrated.start")
  configs <- expand.grid(approach = approaches, model = models, stringsAsFactors = FALSE)
  real <- c("boston", "slid", "diamonds", "pima")
  # One value per replicate of a design, in the order of the replicates.
  val <- function(k, fit) {
    x <- res[res$key == k & res$fit == fit, ]
    stats::setNames(x$rmse, x$rep)
  }
  per.rep <- function(k, a, b) {
    x <- val(k, a); y <- val(k, b)
    r <- intersect(names(x), names(y))
    x[r] / y[r]
  }
  mean.of <- function(k, fit) { v <- val(k, fit); if (length(v)) mean(v) else NA }
  gap <- function(k, fit) {
    nv <- mean.of(k, "naive"); tx <- mean.of(k, "true X")
    (nv - mean.of(k, fit)) / (nv - tx)
  }
  # Worse than the naive fit by more than twice the standard error of the
  # paired differences.
  worse <- function(k, fit) {
    x <- val(k, fit); y <- val(k, "naive")
    r <- intersect(names(x), names(y))
    d <- x[r] - y[r]
    length(d) > 1L && mean(d) > 2 * stats::sd(d) / sqrt(length(d))
  }
  better <- function(k, fit, ref) {
    x <- val(k, fit); y <- val(k, ref)
    r <- intersect(names(x), names(y))
    d <- x[r] - y[r]
    length(d) > 1L && -mean(d) > 2 * stats::sd(d) / sqrt(length(d))
  }
  reps <- vapply(keys, function(k) length(val(k, "naive")), 0L)
  nrows <- vapply(keys, function(k) round(mean(res$n[res$key == k])), 0)

  lines <- c("# Study: approaches, priors and conditioning",
    "",
    paste0("study/study-approaches.R", if (!is.na(elapsed)) paste0(", ", round(elapsed, 1),
           " minutes on ", workers, " worker(s) of one thread"), ". Every tork fit at the ",
           "package's defaults (up to 2,000 trees, n.mc 1, depth 3; the calibrated start ",
           "2,000 + 2,000 trees), its tree count chosen on 20% held-out training rows ",
           "(the same for every fit of a replicate). Error models by classical.error.model ",
           "on the error-prone columns: 'mixture' (normal mixture, components by BIC), ",
           "'npmle' (the discrete prior), 'exact' (the mixture conditioned on all ",
           "error-free columns, the discrete ones by level). 'RC + gbm': gbm (depth 2, 3 ",
           "or 5, shrinkage 0.1 or 0.03, trees by 5-fold cross-validation on the training ",
           "rows) on E[X|W] under that model. RMSE of the fitted function at the true ",
           "covariates of the test rows, never used for tuning: simulated designs ",
           "(Friedman-1 and a smooth additive function of 10 covariates, error on x1 ",
           "and x2, 5,000 test rows) against the true function (binary: the true ",
           "probability); real tables (a quarter of the rows for testing, a new split per ",
           "replicate) against the test response (pima: the probability against 0/1). ",
           "Reliability 'rel' of each error-prone column. ± one standard error over the ",
           "replicates."),
    "",
    "## Mean RMSE", "",
    "| design | rows | reps | model | naive | RC + gbm | calibration | error.model | calibrated.start | true X |",
    "|---|---|---|---|---|---|---|---|---|---|")
  for (k in keys) for (m in models) {
    v <- c(mean.of(k, "naive"), mean.of(k, paste("RC + gbm", m)),
           vapply(c("calibration", "error.model", "calibrated.start"), function(a)
             mean.of(k, paste(a, m)), 0), mean.of(k, "true X"))
    if (m != "mixture") v[c(1L, 6L)] <- NA
    lines <- c(lines, paste0("| ", if (m == "mixture") k else "", " | ",
                             if (m == "mixture") format(nrows[[k]], big.mark = ",") else "",
                             " | ", if (m == "mixture") reps[[k]] else "", " | ", m, " | ",
                             paste(ifelse(is.na(v), "", f3(v)), collapse = " | "), " |"))
  }

  lines <- c(lines, "", "## Ratios", "",
    paste0("Per replicate, then mean ± standard error: the fit against RC + gbm on the ",
           "mixture's E[X|W] (the reference of the aims), against RC + gbm on its own ",
           "model's E[X|W], against the naive fit; 'gap closed': (naive - fit) / (naive - ",
           "true X) of the mean RMSEs. '*' marks a fit worse than the naive one by more ",
           "than twice the standard error of the paired differences."),
    "",
    "| design | model | approach | / RC + gbm (mixture) | / RC + gbm (own model) | / naive | gap closed |",
    "|---|---|---|---|---|---|---|")
  for (k in keys) for (j in seq_len(nrow(configs))) {
    fit <- paste(configs$approach[j], configs$model[j])
    if (!length(val(k, fit))) next
    lines <- c(lines, paste0("| ", k, " | ", configs$model[j], " | ", configs$approach[j],
      " | ", pm(per.rep(k, fit, "RC + gbm mixture")), " | ",
      pm(per.rep(k, fit, paste("RC + gbm", configs$model[j]))), " | ",
      pm(per.rep(k, fit, "naive")), if (worse(k, fit)) " *" else "", " | ",
      paste0(round(100 * gap(k, fit)), "%"), " |"))
  }

  # Each setting's aims, averaged over the real tables (table and
  # reliability) and over the simulated designs.
  summary.over <- function(ks, title) {
    out <- c(paste0("### ", title, " (", length(ks), " designs)"), "",
      "| model | approach | / RC + gbm (mixture) | / RC + gbm (own) | / naive | worst / naive | worse than naive beyond noise | gap closed | better than RC + gbm (mixture) beyond noise | worse beyond noise |",
      "|---|---|---|---|---|---|---|---|---|---|")
    for (j in seq_len(nrow(configs))) {
      fit <- paste(configs$approach[j], configs$model[j])
      ks2 <- ks[vapply(ks, function(k) length(val(k, fit)) > 0L, TRUE)]
      if (!length(ks2)) next
      r.peer <- vapply(ks2, function(k) mean(per.rep(k, fit, "RC + gbm mixture")), 0)
      r.own <- vapply(ks2, function(k) mean(per.rep(k, fit, paste("RC + gbm",
                                                                   configs$model[j]))), 0)
      r.naive <- vapply(ks2, function(k) mean(per.rep(k, fit, "naive")), 0)
      w <- vapply(ks2, function(k) worse(k, fit), TRUE)
      b <- vapply(ks2, function(k) better(k, fit, "RC + gbm mixture"), TRUE)
      l <- vapply(ks2, function(k) better(k, "RC + gbm mixture", fit), TRUE)
      out <- c(out, paste0("| ", configs$model[j], " | ", configs$approach[j], " | ",
        f3(mean(r.peer)), " | ", f3(mean(r.own)), " | ", f3(mean(r.naive)), " | ",
        f3(max(r.naive)), " (", sub(",.*", "", ks2[which.max(r.naive)]), " ",
        sub(".*rel ", "", ks2[which.max(r.naive)]), ") | ",
        if (any(w)) paste(sum(w), ":", paste(ks2[w], collapse = "; ")) else "0", " | ",
        paste0(round(100 * mean(vapply(ks2, function(k) gap(k, fit), 0))), "%"), " | ",
        sum(b), " | ", sum(l), " |"))
    }
    c(out, "")
  }
  is.real <- sub(",.*", "", keys) %in% real
  lines <- c(lines, "", "## Averages (the aims)", "",
    paste0("Means over designs of the per-design mean ratios and of the gaps closed ",
           "(aims on the real tables: at most 0.9 times RC + gbm, never worse than the ",
           "naive fit beyond noise, at least 50% of the gap closed). The last two columns ",
           "count the designs where the fit is better (worse) than RC + gbm on the ",
           "mixture's E[X|W] by more than twice the standard error of the paired ",
           "differences."), "",
    summary.over(keys[is.real], "Real tables"),
    summary.over(keys[!is.real], "Simulated designs"))

  em <- res[grepl("^error model ", res$fit), ]
  lines <- c(lines, "## Error models", "",
    "Mean seconds on one thread and components per row (npmle: the most points a row keeps); warnings or errors seen.",
    "", "| design | mixture | npmle | exact | notes |", "|---|---|---|---|---|")
  for (k in keys) {
    e <- em[em$key == k, ]
    cellv <- vapply(models, function(m) {
      x <- e[e$model == m, ]
      paste0(formatC(mean(x$seconds), format = "f", digits = 1), " s, K ",
             paste(range(x$n.trees), collapse = "-"))
    }, "")
    notes <- unique(unlist(strsplit(e$note[nzchar(e$note)], "; ")))
    notes <- substr(gsub("\\|", "/", notes), 1L, 90L)
    lines <- c(lines, paste0("| ", k, " | ", paste(cellv, collapse = " | "), " | ",
                             paste(unique(notes), collapse = "; "), " |"))
  }
  c(lines, "")
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  res <- do.call(rbind, lapply(list.files(args[1L], pattern = "\\.rds$", full.names = TRUE),
                               readRDS))
  lines <- approaches.table(res)
  if (length(args) >= 2L) writeLines(lines, args[2L])
  cat(lines, sep = "\n")
}
