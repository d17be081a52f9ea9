# The one entry point: make deps | build | test | run | bench
JOBS       ?= $(shell nproc)
RELEASE    := build/release
ASAN       := build/asan
TSAN       := build/tsan
BENCHDIR   := build/bench
CMAKE_GEN  := -G Ninja

.PHONY: all deps build test test-asan test-tsan run bench clean

all: build

deps:
	@tools/install-deps.sh

build: deps
	@cmake -S . -B $(RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)

test: deps test-asan test-tsan

test-asan:
	@cmake -S . -B $(ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=address >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)
	@cd $(ASAN) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-tsan:
	@cmake -S . -B $(TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=thread -DQM_TEST_FOLDERS=core >/dev/null
	@cmake --build $(TSAN) -j $(JOBS)
	@cd $(TSAN) && ctest --output-on-failure -j $(JOBS) --timeout 600 -L threaded

run: build
	@tools/run.sh $(RELEASE)

bench: deps
	@cmake -S . -B $(BENCHDIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BENCHDIR) -j $(JOBS)
	@tools/run-bench.sh $(BENCHDIR)

clean:
	rm -rf build
