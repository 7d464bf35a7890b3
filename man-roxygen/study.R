#' @section Study:
#' Measured by the study in the package's sources (study/study.R, full mode:
#' \code{make study STUDY_MODE=full}), with tork.fit's defaults (up to 2000
#' trees, the count chosen on 20\% held-out rows; the calibrated start: 2000
#' trees for the start and 1000 for the correction) and error models from
#' classical.error.model with the components chosen by BIC, conditioned on the
#' error-free covariates (exact). RMSE of the fitted function at the true
#' covariates of test rows never used for tuning, mean over the replicates
#' (their number in brackets); simulated designs (Friedman-1 and a smooth
#' additive function on 10 covariates, classical error on 3; binary: the true
#' probability) against the true function, the real tables (MASS's Boston,
#' carData's SLID, with simulated error) against the test response. 'peer':
#' gbm tuned by cross-validation on the training rows (depth, shrinkage,
#' trees), on W or on E[X|W].
#'
#' \tabular{lrrrrrrr}{
#'   design \tab naive \tab calibration \tab error model \tab calibrated start \tab true X \tab peer on W \tab peer on E[X|W] \cr
#'   friedman, n = 100,000, rel. 0.8 (1) \tab 0.797 \tab 0.483 \tab 0.559 \tab 0.418 \tab 0.341 \tab - \tab - \cr
#'   friedman, n = 20,000, rel. 0.8 (2) \tab 0.814 \tab 0.509 \tab 0.603 \tab 0.457 \tab 0.371 \tab - \tab - \cr
#'   friedman, n = 20,000, rel. 0.5 (2) \tab 1.309 \tab 0.831 \tab 0.851 \tab 0.636 \tab 0.369 \tab - \tab - \cr
#'   additive, n = 20,000, rel. 0.8 (2) \tab 1.088 \tab 0.668 \tab 0.568 \tab 0.470 \tab 0.277 \tab - \tab - \cr
#'   friedman, n = 500, rel. 0.9 (3) \tab 0.940 \tab 0.933 \tab 0.929 \tab 0.928 \tab 0.722 \tab - \tab - \cr
#'   friedman, n = 500, rel. 0.8 (3) \tab 1.096 \tab 1.234 \tab 1.128 \tab 1.158 \tab 0.742 \tab - \tab - \cr
#'   friedman, n = 500, rel. 0.5 (3) \tab 1.518 \tab 1.453 \tab 1.490 \tab 1.492 \tab 0.724 \tab - \tab - \cr
#'   friedman, n = 2,000, rel. 0.9 (3) \tab 0.738 \tab 0.627 \tab 0.621 \tab 0.606 \tab 0.510 \tab - \tab - \cr
#'   friedman, n = 2,000, rel. 0.8 (3) \tab 0.950 \tab 0.791 \tab 0.718 \tab 0.728 \tab 0.498 \tab - \tab - \cr
#'   friedman, n = 2,000, rel. 0.5 (3) \tab 1.381 \tab 1.227 \tab 1.148 \tab 1.131 \tab 0.484 \tab - \tab - \cr
#'   friedman, n = 5,000, rel. 0.9 (3) \tab 0.658 \tab 0.523 \tab 0.537 \tab 0.491 \tab 0.440 \tab - \tab - \cr
#'   friedman, n = 5,000, rel. 0.8 (3) \tab 0.878 \tab 0.597 \tab 0.642 \tab 0.558 \tab 0.430 \tab - \tab - \cr
#'   friedman, n = 5,000, rel. 0.5 (3) \tab 1.331 \tab 0.979 \tab 0.872 \tab 0.765 \tab 0.413 \tab - \tab - \cr
#'   additive, n = 2,000, rel. 0.8 (3) \tab 1.215 \tab 0.950 \tab 0.768 \tab 0.854 \tab 0.431 \tab - \tab - \cr
#'   additive, n = 5,000, rel. 0.8 (3) \tab 1.132 \tab 0.742 \tab 0.657 \tab 0.616 \tab 0.338 \tab - \tab - \cr
#'   additive, n = 5,000, rel. 0.5 (3) \tab 1.549 \tab 1.183 \tab 0.995 \tab 0.981 \tab 0.325 \tab - \tab - \cr
#'   friedman-binary, n = 2,000, rel. 0.8 (3) \tab 0.104 \tab 0.108 \tab 0.099 \tab - \tab 0.089 \tab - \tab - \cr
#'   friedman-binary, n = 5,000, rel. 0.8 (3) \tab 0.098 \tab 0.094 \tab 0.092 \tab - \tab 0.078 \tab - \tab - \cr
#'   friedman-binary, n = 5,000, rel. 0.5 (3) \tab 0.117 \tab 0.122 \tab 0.114 \tab - \tab 0.078 \tab - \tab - \cr
#'   boston, n = 380, rel. 0.8 (5) \tab 3.730 \tab 3.991 \tab 4.204 \tab 4.111 \tab 3.367 \tab 3.639 \tab 4.021 \cr
#'   boston, n = 380, rel. 0.5 (5) \tab 4.197 \tab 3.979 \tab 4.338 \tab 4.075 \tab 2.938 \tab 3.833 \tab 3.966 \cr
#'   slid, n = 2,990, rel. 0.8 (5) \tab 0.395 \tab 0.392 \tab 0.394 \tab 0.392 \tab 0.387 \tab 0.396 \tab 0.393 \cr
#'   slid, n = 2,990, rel. 0.5 (5) \tab 0.424 \tab 0.405 \tab 0.405 \tab 0.402 \tab 0.389 \tab 0.426 \tab 0.403 \cr
#' }
#'
#' On Friedman-1 at n = 20,000 and reliability 0.8 the error-model fit scores
#' 1.184 times calibration and closes 48\% of the gap between the naive fit
#' and the fit on the true covariates; the calibrated start 0.897 times and
#' 81\%, which meets the aims of at most 0.9 times and at least 70\% here,
#' though not once every fit has enough trees (below). On the simulated
#' designs the error-model fit alone is 0.808 to 1.184 times calibration
#' (worse on 6 of 19; it does best on the smooth additive function), the
#' calibrated start 0.703 to 1.027 times on the Gaussian ones. On the real
#' tables the error-model fit averages 1.037 times the peer booster on E[X|W]
#' and the calibrated start 1.011 times (the aim: at most 0.9); 2 of their 8
#' error-model and calibrated-start figures are worse than the naive fit by
#' more than twice the standard error over the replicates (boston, n = 380,
#' reliability 0.8, error model; boston, n = 380, reliability 0.8, calibrated
#' start). The defaults themselves come from a grid around the earlier ones
#' (study/study-defaults.R, with error models on the error-prone columns
#' alone): one draw per observation and iteration fitted the error-model fit
#' better than 5, 10, 20 or 40 (8\% lower error than 20 on average over five
#' designs, and six times faster); the tree cap is 2,000 instead of 500 (at
#' 500 the error-model fit was 14\% worse). A penalty of 3 x n, a third or
#' half of the covariates tried, 5 or 20 points and fitted values from the
#' training draws changed it by less than 2\% and the earlier values were kept
#' (a penalty of 30 x n was 9\% worse; with one draw, 3 x n was 4\% worse).
#' Depth 4 instead of 3, run through the whole study (error models on the
#' error-prone columns) on the same data, lowered the error of every approach
#' but the naive fit by 1 to 18\% at n = 20,000 and 100,000, but raised it on
#' several designs of up to 5,000 rows (the calibrated start by up to 12\%;
#' 1.006 times on average over the designs), so the default depth stays 3:
#' give max.depth = 4 for large samples.
#'
#' The figures above cap every fit at 2,000 trees, and at n = 20,000 each
#' stops there still improving (the calibrated start grows up to 3,000). With
#' a cap of 10,000 trees and early.stop = 500 for every fit (\code{make study
#' STUDY_MODE=target STUDY_TREES=10000 STUDY_SETTINGS='list(early.stop =
#' 500)'}, 2 replicates; the calibrated start up to 10,000 + 5,000 trees, each
#' part stopping early), Friedman-1 at n = 20,000 and reliability 0.8 gives
#' naive 0.817, calibration 0.439, error model 0.488, calibrated start 0.410
#' and true X 0.255: the calibrated start is 0.934 times calibration, short of
#' the aim, and closes 72\% of the gap (reliability 0.5: 0.804 times and
#' 66\%); calibration gains as much from the extra trees. With the error model
#' on the error-prone columns alone (STUDY_CONDITION=columns) calibration and
#' both error-model approaches are worse at these sizes (reliability 0.8:
#' calibration 0.561 and the calibrated start 0.511 at the defaults, 0.912
#' times; 0.497 and 0.466 with early stopping, 0.939 times), but better on the
#' smallest samples (n = 500, reliability 0.8: calibration 1.066 against
#' 1.234), where the joint mixture of ten covariates costs more than it gives.
#' Changes to the calibrated start tried with that model (a penalty of 3 or 30
#' x n for the correction, depth 4 against calibration at depth 4, fitted
#' values from the training draws, four draws per observation) left it between
#' 0.928 and 0.951 times calibration. For large samples give n.trees = 10000
#' with a validation.fraction and early.stop.
