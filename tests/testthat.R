library(testthat)
library(tork)

test_check("tork")
