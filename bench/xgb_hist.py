# One-thread reference for bench/large.R: xgboost's hist method on the rows
# bench/large.R wrote (float64, x column-major then y), same tree size.
#
#   python3 bench/xgb_hist.py FILE N P TREES DEPTH
import sys
import time

import numpy as np
import xgboost as xgb

path, n, p, trees, depth = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
raw = np.fromfile(path, dtype=np.float64)
x = raw[: n * p].reshape((p, n)).T.copy()
y = raw[n * p : n * p + n]
t0 = time.perf_counter()
d = xgb.DMatrix(x, label=y, nthread=1)
params = {"tree_method": "hist", "max_depth": depth, "eta": 0.1,
          "min_child_weight": 5, "nthread": 1, "objective": "reg:squarederror"}
xgb.train(params, d, num_boost_round=trees)
print("%.3f" % (time.perf_counter() - t0))
