#' @section Study:
#' Measured by the study in the package's sources (tools/study.R, full mode:
#' \code{make study STUDY_MODE=full}), with tork.fit's defaults (up to 2000
#' trees, the count chosen on 20\% held-out rows; the calibrated start: 2000
#' trees for the start and 1000 for the correction) and error models from
#' classical.error.model with the components chosen by BIC. RMSE of the fitted
#' function at the true covariates of test rows never used for tuning, mean
#' over the replicates (their number in brackets); simulated designs
#' (Friedman-1 and a smooth additive function on 10 covariates, classical
#' error on 3; binary: the true probability) against the true function, the
#' real tables (MASS's Boston, carData's SLID, with simulated error) against
#' the test response. 'peer': gbm tuned by cross-validation on the training
#' rows (depth, shrinkage, trees), on W or on E[X|W].
#'
#' \tabular{lrrrrrrr}{
#'   design \tab naive \tab calibration \tab error model \tab calibrated start \tab true X \tab peer on W \tab peer on E[X|W] \cr
#'   friedman, n = 100,000, rel. 0.8 (1) \tab 0.797 \tab 0.522 \tab 0.576 \tab 0.460 \tab 0.341 \tab - \tab - \cr
#'   friedman, n = 20,000, rel. 0.8 (2) \tab 0.814 \tab 0.561 \tab 0.606 \tab 0.511 \tab 0.371 \tab - \tab - \cr
#'   friedman, n = 20,000, rel. 0.5 (2) \tab 1.309 \tab 0.828 \tab 0.852 \tab 0.695 \tab 0.369 \tab - \tab - \cr
#'   additive, n = 20,000, rel. 0.8 (2) \tab 1.088 \tab 0.690 \tab 0.613 \tab 0.507 \tab 0.277 \tab - \tab - \cr
#'   friedman, n = 500, rel. 0.9 (3) \tab 0.940 \tab 0.919 \tab 0.884 \tab 0.917 \tab 0.722 \tab - \tab - \cr
#'   friedman, n = 500, rel. 0.8 (3) \tab 1.096 \tab 1.066 \tab 1.063 \tab 1.037 \tab 0.742 \tab - \tab - \cr
#'   friedman, n = 500, rel. 0.5 (3) \tab 1.518 \tab 1.508 \tab 1.449 \tab 1.412 \tab 0.724 \tab - \tab - \cr
#'   friedman, n = 2,000, rel. 0.9 (3) \tab 0.738 \tab 0.649 \tab 0.652 \tab 0.627 \tab 0.510 \tab - \tab - \cr
#'   friedman, n = 2,000, rel. 0.8 (3) \tab 0.950 \tab 0.799 \tab 0.739 \tab 0.753 \tab 0.498 \tab - \tab - \cr
#'   friedman, n = 2,000, rel. 0.5 (3) \tab 1.381 \tab 1.163 \tab 1.165 \tab 1.110 \tab 0.484 \tab - \tab - \cr
#'   friedman, n = 5,000, rel. 0.9 (3) \tab 0.658 \tab 0.544 \tab 0.565 \tab 0.512 \tab 0.440 \tab - \tab - \cr
#'   friedman, n = 5,000, rel. 0.8 (3) \tab 0.878 \tab 0.635 \tab 0.640 \tab 0.596 \tab 0.430 \tab - \tab - \cr
#'   friedman, n = 5,000, rel. 0.5 (3) \tab 1.331 \tab 0.960 \tab 0.902 \tab 0.801 \tab 0.413 \tab - \tab - \cr
#'   additive, n = 2,000, rel. 0.8 (3) \tab 1.215 \tab 0.977 \tab 0.826 \tab 0.788 \tab 0.431 \tab - \tab - \cr
#'   additive, n = 5,000, rel. 0.8 (3) \tab 1.132 \tab 0.773 \tab 0.700 \tab 0.657 \tab 0.338 \tab - \tab - \cr
#'   additive, n = 5,000, rel. 0.5 (3) \tab 1.549 \tab 1.225 \tab 1.217 \tab 1.091 \tab 0.325 \tab - \tab - \cr
#'   friedman-binary, n = 2,000, rel. 0.8 (3) \tab 0.104 \tab 0.097 \tab 0.099 \tab - \tab 0.089 \tab - \tab - \cr
#'   friedman-binary, n = 5,000, rel. 0.8 (3) \tab 0.098 \tab 0.089 \tab 0.093 \tab - \tab 0.078 \tab - \tab - \cr
#'   friedman-binary, n = 5,000, rel. 0.5 (3) \tab 0.117 \tab 0.107 \tab 0.105 \tab - \tab 0.078 \tab - \tab - \cr
#'   boston, n = 380, rel. 0.8 (5) \tab 3.730 \tab 3.887 \tab 3.997 \tab 3.978 \tab 3.367 \tab 3.639 \tab 3.838 \cr
#'   boston, n = 380, rel. 0.5 (5) \tab 4.197 \tab 3.976 \tab 4.769 \tab 4.451 \tab 2.938 \tab 3.833 \tab 3.970 \cr
#'   slid, n = 2,990, rel. 0.8 (5) \tab 0.395 \tab 0.391 \tab 0.393 \tab 0.391 \tab 0.387 \tab 0.396 \tab 0.391 \cr
#'   slid, n = 2,990, rel. 0.5 (5) \tab 0.424 \tab 0.406 \tab 0.404 \tab 0.400 \tab 0.389 \tab 0.426 \tab 0.403 \cr
#' }
#'
#' On Friedman-1 at n = 20,000 and reliability 0.8 the error-model fit scores
#' 1.081 times calibration and closes 47\% of the gap between the naive fit
#' and the fit on the true covariates; the calibrated start 0.912 times and
#' 68\%, short of the aims of at most 0.9 times and at least 70\%. On the
#' simulated designs the error-model fit alone is 0.845 to 1.103 times
#' calibration (worse on 9 of 19; it does best on the smooth additive
#' function), the calibrated start 0.734 to 0.997 times on the Gaussian ones.
#' On the real tables the error-model fit averages 1.062 times the peer
#' booster on E[X|W] and the calibrated start 1.038 times (the aim: at most
#' 0.9); 1 of their 8 error-model and calibrated-start figures is worse than
#' the naive fit by more than twice the standard error over the replicates
#' (boston, n = 380, reliability 0.8, calibrated start). The defaults
#' themselves come from a grid around the earlier ones
#' (tools/study-defaults.R): one draw per observation and iteration fitted the
#' error-model fit better than 5, 10, 20 or 40 (8\% lower error than 20 on
#' average over five designs, and six times faster); the tree cap is 2,000
#' instead of 500 (at 500 the error-model fit was 14\% worse). A penalty of 3
#' x n, a third or half of the covariates tried, 5 or 20 points and fitted
#' values from the training draws changed it by less than 2\% and the earlier
#' values were kept (a penalty of 30 x n was 9\% worse; with one draw, 3 x n
#' was 4\% worse). Depth 4 instead of 3, run through this whole study on the
#' same data, lowered the error of every approach but the naive fit by 1 to
#' 18\% at n = 20,000 and 100,000, but raised it on several designs of up to
#' 5,000 rows (the calibrated start by up to 12\%; 1.006 times on average over
#' the designs), so the default depth stays 3: give max.depth = 4 for large
#' samples.
#'
#' At n = 20,000 every fit above stops at the 2,000-tree cap still improving,
#' calibration and the fit on the true covariates the most. With a cap of
#' 10,000 trees and early.stop = 500 for every fit (\code{make study
#' STUDY_MODE=target STUDY_TREES=10000 STUDY_SETTINGS='list(early.stop =
#' 500)'}, 2 replicates; the calibrated start: up to 10,000 trees for the
#' start and 5,000 for the correction, each part stopping early), Friedman-1
#' at reliability 0.8 gives naive 0.817, calibration 0.497, error model 0.527,
#' calibrated start 0.466 and true X 0.255: the calibrated start is 0.939
#' times calibration and closes 62\% of the gap (reliability 0.5: 0.847 times
#' and 61\%), further from the aims than the capped figures, since calibration
#' gains as much from the extra trees. Changes to the calibrated start tried
#' on the same data (a penalty of 3 or 30 x n for the correction, depth 4
#' against calibration at depth 4, fitted values from the training draws) left
#' it between 0.928 and 0.951 times calibration. For large samples give
#' n.trees = 10000 with a validation.fraction and early.stop.
