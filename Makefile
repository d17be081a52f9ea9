# The one entry point: make deps | build | test | run | bench | fuzz | fuzz-regress
JOBS       ?= $(shell nproc)
RELEASE    := build/release
ASAN       := build/asan
TSAN       := build/tsan
BENCHDIR   := build/bench
FUZZDIR    := build/fuzz
# make fuzz: how long each libFuzzer program runs (JOBS of them side by side).
FUZZ_SECONDS ?= 60
CMAKE_GEN  := -G Ninja
# Sanitizer run-time options for the test runs.
export ASAN_OPTIONS  := allocator_may_return_null=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS := print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS  := halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1
# The OpenGL tests and benchmarks draw on an X display: make test and make bench run inside one
# virtual X server (servers started per test would race for display numbers).
XVFB       := xvfb-run -a -s "-screen 0 1280x1024x24"

.PHONY: all deps build test test-asan test-tsan run bench fuzz fuzz-regress fuzz-build clean

all: build

deps:
	@tools/install-deps.sh

build: deps
	@cmake -S . -B $(RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)

test: deps
	@$(XVFB) $(MAKE) --no-print-directory test-asan test-tsan

test-asan:
	@cmake -S . -B $(ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=address >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)
	@cd $(ASAN) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-tsan:
	@cmake -S . -B $(TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN) -j $(JOBS) --target qm_all_tests
	@cd $(TSAN) && ctest --output-on-failure -j $(JOBS) --timeout 600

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
