# Every .C entry is registered with its argument count, resolves by name,
# and R rejects a call with the wrong count before native code runs.
entries <- c(torkLWC = 31L, torkLWCFast = 33L, torkLWCFastRange = 36L,
             torkLWCFastRangeNA = 37L, predictEnsembleR2_multFastNA = 14L,
             samplePredDataFastNA = 22L,
             predictEnsembleR2 = 11L, predictEnsembleR2_mult = 12L,
             predictEnsembleAll = 11L, partialDependenceR = 13L, sampleData = 10L,
             samplePredData = 19L, samplePredDataTest = 20L,
             predictEnsembleR2Fast = 12L, predictEnsembleR2_multFast = 13L,
             predictEnsembleAllFast = 12L, partialDependenceRFast = 14L, sampleDataFast = 12L,
             samplePredDataFast = 21L, torkDeconvolutionEM = 22L, torkDeconvolutionFit = 24L,
             torkDeconvolutionKMeans = 7L, torkNpmlePosterior = 18L, torkQuantiles = 7L, torkMixtureMeans = 7L,
             torkPredictDrawn = 18L, torkDrawMean = 19L, torkUniforms = 2L)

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

test_that("the library exports the documented routines and calls no stray C I/O", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  so <- getLoadedDLLs()[["tork"]][["path"]]
  header <- readLines(system.file("include", "tork.h", package = "tork"))
  documented <- sub(".*[ *](\\w+)\\(.*", "\\1", grep("^TORK_EXPORT", header, value = TRUE))
  documented <- c(documented, "R_init_tork")

  defined <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  defined <- sub("^\\S*\\s+\\S\\s+", "", defined)
  # Template code of the C++ standard library may be emitted as weak symbols,
  # and an unoptimised build (as roxygen's) keeps placement new and delete.
  ours <- defined[!grepl("^(_ZNS|_ZNK|_ZSt|_ZN9__gnu|_ZTI|_ZTS|_ZTV|_ZnwmPv$|_ZdlPvS_$|_init$|_fini$|__bss|_edata|_end$|__data)", defined)]
  expect_setequal(ours, documented)

  undefined <- system2(nm, c("-D", "--undefined-only", shQuote(so)), stdout = TRUE)
  undefined <- sub("@.*", "", sub("^\\s*U\\s+", "", undefined))
  stray <- intersect(undefined, c("printf", "puts", "putchar", "abort", "exit", "_exit",
                                  "rand", "srand", "random", "stdout", "stderr",
                                  "_ZSt4cout", "_ZSt4cerr", "fprintf", "vprintf"))
  expect_equal(stray, character(0))
})
