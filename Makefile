# Thin wrapper over CMake. `make` builds build/pagelinks; `make run` starts it;
# `make test` runs every test, in the normal build and under ASan + UBSan.
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build run test test-build test-sanitize format-check deps fuzz bench format clean

all: build

deps:
	@tools/deps.sh

build: deps
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

run: build
	@build/pagelinks

test-build: build
	cd build && ctest --output-on-failure --no-tests=error -j $(JOBS)

test-sanitize: deps
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	  -DPAGELINKS_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure --no-tests=error -j $(JOBS)

test: test-build test-sanitize format-check

# The sources follow .clang-format.
format-check: deps
	@clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h' '*.c')
	@echo "clang-format: sources are formatted"

FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DPAGELINKS_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@tools/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

bench: deps
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPAGELINKS_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-asan build-fuzz build-bench
