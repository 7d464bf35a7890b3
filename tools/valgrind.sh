#!/bin/sh
# The R tests of the installed package under valgrind memcheck; fails on any
# memory error or definite loss. Usage: tools/valgrind.sh [test filter regex]
# (R_LIBS must point at the library holding the package).
set -e
filter=${1:-}
log=${TORK_VALGRIND_LOG:-valgrind.log}
cd "$(dirname "$0")/.."
R -d "valgrind --tool=memcheck --suppressions=tools/valgrind.supp --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=0 --log-file=$log" \
  --vanilla --slave -e "
    options(tork.threads = 1L)
    f <- Sys.getenv('TORK_VALGRIND_FILTER', '$filter')
    res <- as.data.frame(testthat::test_dir('tests/testthat', package = 'tork',
      load_package = 'installed', reporter = 'summary', stop_on_failure = FALSE,
      filter = if (nzchar(f)) f else NULL))
    cat(sprintf('testthat under valgrind: %d passed, %d failed\n', sum(res\$passed),
                sum(res\$failed) + sum(res\$error)))
    if (sum(res\$failed) + sum(res\$error) > 0) quit(status = 1)"
errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$log" | tr -d , | tail -1)
lost=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$log" | tr -d , | tail -1)
echo "valgrind: ${errors:-?} errors, ${lost:-0} bytes definitely lost (log: $log)"
[ "${errors:-1}" = 0 ] && [ "${lost:-0}" = 0 ]
