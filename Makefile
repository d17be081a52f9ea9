# The one entry point: make deps | build | test | crash-test | run | bench | fuzz | fuzz-regress
JOBS       ?= $(shell nproc)
RELEASE    := build/release
ASAN       := build/asan
TSAN       := build/tsan
BENCHDIR   := build/bench
FUZZDIR    := build/fuzz
# make fuzz: how long each libFuzzer program runs (JOBS of them side by side).
FUZZ_SECONDS ?= 60
CMAKE_GEN  := -G Ninja
# The test programs carry their sanitizer run-time options (tests/support/main); options given in
# the environment still override them.
# The OpenGL tests and benchmarks draw on an X display: make test and make bench run inside one
# virtual X server (servers started per test would race for display numbers).
XVFB       := xvfb-run -a -s "-screen 0 1280x1024x24"
# The sanitizer builds of make test carry line tables only (-g1): a sanitizer report still names the
# file and line of every frame, and the test programs compile in about 7 % less time than with full
# debug information (which a debugger needs for local variables: configure a build of your own).
SANFLAGS   := -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
# make test records the wall time of each phase here and prints them at the end, with the slowest
# tests, every skipped test and ctest's closing lines (tools/test-report.py); a test skipped for a
# reason the README does not list fails the run.
PHASES     := build/test-phases.txt
PHASE      := tools/phase.sh $(PHASES)
# Each test program's entries carry their own limits (a suite 300 s, long folders and windowed
# programs 600 s); --timeout is the limit of the other entries.
# ctest's output is kept beside its JUnit report for the closing report.
CTEST      := ctest --output-on-failure -j $(JOBS) --timeout 600 --output-junit ctest-results.xml 2>&1 | tee ctest-output.txt

.PHONY: all deps build test test-asan test-tsan crash-test run bench fuzz fuzz-regress fuzz-build clean

all: build

deps:
	@tools/install-deps.sh

build: deps
	@cmake -S . -B $(RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)

test:
	@mkdir -p build && rm -f $(PHASES)
	@# Reports of an earlier run never reach this run's closing report.
	@rm -rf $(ASAN)/test-results $(TSAN)/test-results $(ASAN)/ctest-results.xml $(TSAN)/ctest-results.xml \
	    $(ASAN)/ctest-output.txt $(TSAN)/ctest-output.txt
	@$(PHASE) "packages" tools/install-deps.sh
	@status=0; $(XVFB) $(MAKE) --no-print-directory test-asan test-tsan || status=$$?; \
	    tools/test-report.py build 15 || status=$$((status ? status : 1)); exit $$status

test-asan:
	@$(PHASE) "ASan build" sh -c 'cmake -S . -B $(ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=address -DQM_CRASH_TEST=ON $(SANFLAGS) >/dev/null && \
	    cmake --build $(ASAN) -j $(JOBS)'
	@rm -rf $(ASAN)/test-results
	@$(PHASE) "ASan tests" bash -o pipefail -c 'cd $(ASAN) && $(CTEST)'

test-tsan:
	@$(PHASE) "TSan build" sh -c 'cmake -S . -B $(TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=thread $(SANFLAGS) >/dev/null && \
	    cmake --build $(TSAN) -j $(JOBS) --target qm_all_tests'
	@rm -rf $(TSAN)/test-results
	@$(PHASE) "TSan tests" bash -o pipefail -c 'cd $(TSAN) && $(CTEST)'

# The kill loop (tests/crash): the sanitizer build's headless node killed 30 times while 8 simulated
# cameras shoot, then its folders and catalogue checked; a few minutes.
crash-test: deps
	@cmake -S . -B $(ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=address $(SANFLAGS) >/dev/null
	@cmake --build $(ASAN) -j $(JOBS) --target qm_crash_loop
	@cd $(ASAN)/tests && ./qm_crash_loop

run: build
	@tools/run.sh $(RELEASE)

bench: deps
	@cmake -S . -B $(BENCHDIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BENCHDIR) -j $(JOBS)
	@$(XVFB) tools/run-bench.sh $(BENCHDIR)

# The libFuzzer programs: a clang build with every library instrumented (QM_SANITIZE=fuzzer).
fuzz-build: deps
	@cmake -S . -B $(FUZZDIR) $(CMAKE_GEN) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
		-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
		-DQM_SANITIZE=fuzzer >/dev/null
	@cmake --build $(FUZZDIR) -j $(JOBS) --target qm_fuzzers

fuzz: fuzz-build
	@JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) tools/run-fuzz.sh $(FUZZDIR) fuzz

fuzz-regress: fuzz-build
	@JOBS=$(JOBS) tools/run-fuzz.sh $(FUZZDIR) regress

clean:
	rm -rf build
