# The README's speed and accuracy table, from the repository's own reports:
# out/bench.md (make bench) and out/study.md (make study). Replaces the text
# between the readme-table markers of the README; a missing report leaves
# its part marked as pending.
# Usage: Rscript tools/readme-table.R README.md out/bench.md out/study.md

args <- commandArgs(trailingOnly = TRUE)
readme <- if (length(args) >= 1L) args[1L] else "README.md"
bench <- if (length(args) >= 2L) args[2L] else file.path("out", "bench.md")
study <- if (length(args) >= 3L) args[3L] else file.path("out", "study.md")
start.mark <- "<!-- readme-table: start -->"
end.mark <- "<!-- readme-table: end -->"

# The first pipe table of a markdown file: its lines, header and rule
# included.
first.table <- function(lines) {
  is.row <- grepl("^\\|", lines)
  if (!any(is.row)) return(character(0))
  from <- which(is.row)[1L]
  to <- from
  while (to < length(lines) && is.row[to + 1L]) to <- to + 1L
  lines[from:to]
}
cells <- function(row) trimws(strsplit(sub("^\\|(.*)\\|\\s*$", "\\1", row), "|", fixed = TRUE)[[1L]])
as.row <- function(x) paste0("| ", paste(x, collapse = " | "), " |")

speed.part <- function() {
  if (!file.exists(bench))
    return(c("Speed: pending (`make bench` writes `out/bench.md`; then `make readme`)."))
  lines <- readLines(bench)
  tab <- first.table(lines)
  if (length(tab) < 3L) return(c("Speed: `out/bench.md` holds no table."))
  head <- cells(tab[1L])
  keep <- head %in% c("figure", "plain") | grepl("^fast", head)
  rows <- Filter(function(r) grepl("^\\((a|b|c)\\)", r[1L]), lapply(tab[-(1:2)], cells))
  notes <- sub("^<!-- (.*) -->$", "\\1", grep("^<!-- ", lines, value = TRUE))
  about <- paste(c(grep("^tork", notes, value = TRUE)[1L], grep("busy", notes, value = TRUE)),
                 collapse = "; ")
  c(paste0("Speed (`make bench`; ", about, "). Ratios of times, below 1x when tork is ",
           "faster: (a) a fit with an error model against R's generator making that fit's ",
           "draws alone, (b) a fit without error model against gbm growing as many trees; ",
           "(c) prediction in nanoseconds per row and tree."), "",
    as.row(head[keep]), as.row(rep("---", sum(keep))),
    vapply(rows, function(r) as.row(r[keep]), ""))
}

accuracy.part <- function() {
  if (!file.exists(study))
    return(c("Accuracy: pending (`make study` writes `out/study.md`; then `make readme`)."))
  lines <- readLines(study)
  tab <- first.table(lines)
  if (length(tab) < 3L) return(c("Accuracy: `out/study.md` holds no table."))
  mode <- regmatches(lines, regexpr("^Mode [a-z]+, [0-9]+ replicate\\(s\\) per design", lines))
  # The large designs and the real tables, when the run has others too.
  rows <- tab[-(1:2)]
  large <- grepl("n = (20|100),000|boston|slid", rows)
  some <- any(large) && !all(large)
  if (some) rows <- rows[large]
  c(paste0("Accuracy (`make study`", if (length(mode)) paste0("; ", mode[1L]) else "",
           "): RMSE at the true covariates of test rows, against the true function ",
           "(the real tables: against the test response), at the tree count each fit ",
           "chose (in brackets at the best count, known only in a simulation)",
           if (some) "; the largest designs and the real tables, every design in `?tork`",
           "."), "", tab[1:2], rows)
}

text <- readLines(readme)
s <- match(start.mark, text); e <- match(end.mark, text)
if (is.na(s) || is.na(e) || e < s) stop("the README lacks the readme-table markers")
table <- c(speed.part(), "", accuracy.part())
writeLines(c(text[seq_len(s)], "", table, "", text[e:length(text)]), readme)
cat("table written to", readme, "\n")
