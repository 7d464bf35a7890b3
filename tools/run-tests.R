# The R tests of the installed package; ends with a one-line count.
res <- as.data.frame(testthat::test_dir("tests/testthat", package = "tork",
                                        load_package = "installed", reporter = "summary",
                                        stop_on_failure = FALSE))
failed <- sum(res$failed) + sum(res$error)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", sum(res$passed), failed,
            sum(res$skipped)))
if (failed > 0) quit(status = 1)
