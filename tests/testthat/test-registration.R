# Every .C entry is registered with its argument count, resolves by name,
# and R rejects a call with the wrong count before native code runs.
entries <- c(torkLWC = 31L, predictEnsembleR2 = 11L, predictEnsembleR2_mult = 12L,
             predictEnsembleAll = 11L, partialDependenceR = 13L, sampleData = 10L,
             samplePredData = 19L, samplePredDataTest = 20L)

test_that("every entry is registered with its argument count", {
  registered <- getDLLRegisteredRoutines("tork")$.C
  expect_setequal(names(registered), names(entries))
  for (name in names(entries)) {
    expect_equal(registered[[name]]$numParameters, entries[[name]], info = name)
    info <- getNativeSymbolInfo(name, "tork")
    expect_equal(info$numParameters, entries[[name]], info = name)
  }
})

test_that("R rejects a call with the wrong count or type", {
  expect_error(.C("predictEnsembleR2", 1, PACKAGE = "tork"), "11")
  expect_error(.C("sampleData", 1L, 1L, 1L, 1L, 1L, 1L, 1, 1, 1, 1, PACKAGE = "tork"),
               "type|argument 1")
})

test_that("unregistered symbols are not reachable", {
  expect_error(.C("meanW", 1, PACKAGE = "tork"))
})
