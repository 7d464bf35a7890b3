# make demo: the main job.  make test: every test (C++, sanitizers, R).
RLIB      := $(CURDIR)/.lib
RSCRIPT   := R_LIBS=$(RLIB) Rscript
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
# carData and AER hold the real tables of the R tests.
R_DEPS    := r-base-dev r-cran-testthat r-cran-future r-cran-future.apply r-cran-callr \
             r-cran-progressr r-cran-cardata r-cran-aer
CPP_DEPS  := g++ make cmake libgtest-dev libbenchmark-dev clang libomp-dev libclang-rt-dev
# xgboost (Debian's Python package) is the hist reference of bench/large.R.
BENCH_DEPS := r-cran-gbm python3-xgboost
STUDY_DEPS := r-cran-mass r-cran-mlbench r-cran-cardata r-cran-gbm r-cran-future.apply \
              r-cran-ggplot2
# The vignette: knitr, rmarkdown and pandoc build it, MASS and carData hold its data;
# qpdf and checkbashisms (devscripts) complete R CMD check --as-cran.
DOC_DEPS  := r-cran-knitr r-cran-rmarkdown pandoc r-cran-mass r-cran-cardata qpdf devscripts
# make study STUDY_MODE=quick|medium|full [STUDY_WORKERS=n]
STUDY_MODE ?= quick
STUDY_WORKERS ?=
# e.g. make bench BENCH_ARGS="--quick --runs=1"; LARGE_ARGS for bench/large.R
# (a million rows end to end; "--quick" takes 10^5)
BENCH_ARGS ?=
LARGE_ARGS ?=

.PHONY: test-fuzz fuzz test-valgrind
.PHONY: demo test deps-r deps-cpp deps-doc install test-cpp test-sanitize test-tsan test-r bench \
        readme check clean

demo: install
	$(RSCRIPT) tools/demo.R

test: test-cpp test-sanitize test-tsan test-r test-fuzz

deps-r:
	@tools/install-deps.sh $(R_DEPS)

deps-cpp: deps-r
	@tools/install-deps.sh $(CPP_DEPS)

deps-doc: deps-r
	@tools/install-deps.sh $(DOC_DEPS)

install: deps-r
	@mkdir -p $(RLIB)
	R CMD INSTALL --no-test-load --library=$(RLIB) . >$(RLIB)/install.log 2>&1 \
	  || (cat $(RLIB)/install.log; exit 1)
	@./cleanup

test-cpp: deps-cpp
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS)
	cd build && ctest --output-on-failure

test-sanitize: deps-cpp
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORK_SANITIZE=ON >/dev/null
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure

# ThreadSanitizer over the C++ tests: clang with libomp, whose archer tool
# shows TSan OpenMP's own synchronisation (GCC's libgomp would look racy).
test-tsan: deps-cpp
	CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTORK_TSAN=ON >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure

# NOT_CRAN: the slower tests (interrupting a running fit, parallel backends)
# are skipped only on CRAN, not here.
test-r: install
	NOT_CRAN=true $(RSCRIPT) tools/run-tests.R

# Randomized bad and edge calls of the R functions, in child processes: fails
# on a crash, a hang, a silent non-finite result or a message that does not
# name the argument. make fuzz is the long run.
test-fuzz: install
	$(RSCRIPT) tools/fuzz.R 1500 1 5

fuzz: install
	$(RSCRIPT) tools/fuzz.R 30000 2 20

# The R tests of the native entries and the model functions under valgrind
# memcheck: no error, no definite loss. The workflow tests (fits of hundreds
# of trees, cross-validation) would take hours there and are left out.
VALGRIND_TESTS ?= model-|^predict|sampling|^train|registration
test-valgrind: install
	@tools/install-deps.sh valgrind
	R_LIBS=$(RLIB) NOT_CRAN=true TORK_VALGRIND_LOG=$(RLIB)/valgrind.log \
	  tools/valgrind.sh "$(VALGRIND_TESTS)"

bench: deps-cpp install
	@tools/install-deps.sh $(BENCH_DEPS)
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS) --target tork_bench
	./build/tork_bench
	$(RSCRIPT) bench/bench.R $(BENCH_ARGS)
	$(RSCRIPT) bench/deconvolution.R
	$(RSCRIPT) bench/large.R $(LARGE_ARGS)

# The study behind the workflow's choices: quick takes minutes, full about
# an hour on four workers. Writes out/study.md. study-defaults: the grid
# behind tork.fit's defaults (out/study-defaults.md, about half an hour).
# study-approaches: the approach, prior and conditioning defaults
# (out/study-approaches.md, about half an hour on five workers).
.PHONY: study study-defaults study-approaches
study: install
	@tools/install-deps.sh $(STUDY_DEPS)
	@mkdir -p out
	$(RSCRIPT) study/study.R $(STUDY_MODE) $(STUDY_WORKERS)

study-defaults: install
	@tools/install-deps.sh $(STUDY_DEPS)
	@mkdir -p out
	$(RSCRIPT) study/study-defaults.R $(or $(STUDY_WORKERS),4)

study-approaches: install
	@tools/install-deps.sh $(STUDY_DEPS)
	@mkdir -p out
	$(RSCRIPT) study/study-approaches.R $(or $(STUDY_WORKERS),5)

# The README's figure (from the demo) and its table (from the benchmark and
# study reports in out/, where they exist).
readme: install
	@mkdir -p man/figures
	TORK_DEMO_DIR=out TORK_README_FIGURE=man/figures/README-pd.png $(RSCRIPT) tools/demo.R
	$(RSCRIPT) tools/readme-table.R README.md out/bench.md out/study.md

# The package as CRAN checks it, vignette included; tarball and log in out/.
check: deps-doc
	@mkdir -p out
	cd out && R CMD build --no-manual .. && \
	  _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
	  R_RD4PDF=times,hyper R CMD check --as-cran --no-manual tork_*.tar.gz
	@! grep "^Status:.*\(WARNING\|ERROR\)" out/tork.Rcheck/00check.log

clean:
	rm -rf build build-sanitize build-tsan $(RLIB) && ./cleanup
