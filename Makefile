# Thin wrapper over CMake. `make` builds build/pagelinks and its manual page; `make run`
# starts it; `make test` builds the tests too and runs every one, in the normal build and
# under ASan + UBSan, and the helper-thread tests under TSan; `make install`, `make
# uninstall` and `make deb` install what `make` built or pack it
# (build/pagelinks_<version>_amd64.deb). Building needs only a compiler, CMake and make;
# the test tools are checked by `make test`.
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
# Tests at a time: twice the jobs, because the end-to-end tests spend much of their time
# waiting on their servers and pipes, where a second test can use the core.
TEST_JOBS ?= $(shell echo $$(($(JOBS) * 2)))
CMAKE_FLAGS ?=
# GNU conventions: DESTDIR stages an installation, PREFIX is where it will live.
PREFIX ?= /usr/local
DESTDIR ?=
# The tree that `make`, `make run`, `make install` and `make deb` build and use.
BUILD_DIR ?= build

.PHONY: all configure build run test test-build test-sanitize configure-sanitize test-tsan tidy format-check deps \
  deps-build deps-run deps-deb install uninstall deb fuzz fuzz-build fuzz-smoke bench format clean

all: build

# `deps` is the whole tool chain (tests, sanitizers, fuzzing, benchmarks); the others only
# what their step needs.
deps:
	@tools/deps.sh test

deps-build:
	@tools/deps.sh build

deps-run:
	@tools/deps.sh run

deps-deb:
	@tools/deps.sh deb

# Configures a build tree only when it has no cache yet or when its configure line (say, the
# CMAKE_FLAGS) differs from the one it was made with: a build runs CMake again by itself when
# a CMakeLists.txt or another file it was made from changes, and a configure with nothing to
# do still takes seconds.
#   $(call configure_tree,DIRECTORY,ARGUMENTS)
define configure_tree
	@line='$(subst ','\'',cmake -S . -B $(1) $(2))'; \
	if [ ! -f $(1)/CMakeCache.txt ] || [ "$$(cat $(1)/configured-by-make 2>/dev/null)" != "$$line" ]; then \
	  eval "$$line" >/dev/null && printf '%s\n' "$$line" >$(1)/configured-by-make; \
	fi
endef

# What `make`, `make run`, `make install` and `make deb` need: the program and its documents.
# The tests and the fuzz replays are built by `make test` alone.
PROGRAM_TARGETS = --target pagelinks manpage deb-changelog

configure: deps-build
	$(call configure_tree,$(BUILD_DIR),-DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS))

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) $(PROGRAM_TARGETS)

# The build's progress lines go; its errors and warnings, on standard error, stay. The line
# before the program's prompt goes to standard error too, so that what the program prints
# is all that reaches standard output.
run: deps-run configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) $(PROGRAM_TARGETS) >/dev/null
	@echo "Starting $(BUILD_DIR)/pagelinks: type a web address after its URL: prompt" >&2
	@exec $(BUILD_DIR)/pagelinks

# What install puts in place, for uninstall to take away again; the CMake install rules of
# the `program` component name the same files.
INSTALLED = $(DESTDIR)$(PREFIX)/bin/pagelinks $(DESTDIR)$(PREFIX)/share/man/man1/pagelinks.1.gz

# Installs what `make` built, stripped as `install -s` strips, and never builds: run as root,
# a build would write root's files into the user's tree and might install packages. A
# build older than the sources is refused as well, rather than installed as if it were new.
install:
	@tools/check-built.sh $(BUILD_DIR)
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" --component program \
	  --strip

# Directories stay: they may hold other programs' files.
uninstall:
	rm -f $(INSTALLED)

deb: deps-deb build
	@cd $(BUILD_DIR) && cpack -G DEB >/dev/null
	@ls $(BUILD_DIR)/pagelinks_*_amd64.deb

test-build: deps build
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -j $(TEST_JOBS)

# The clang build: the sanitizer tests run in it, and clang-tidy takes its compile commands.
# One target configures it, so that `make -j test` does not run two configures in one tree.
configure-sanitize: deps
	$(call configure_tree,build-asan,-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	  -DPAGELINKS_SANITIZE=ON $(CMAKE_FLAGS))

test-sanitize: configure-sanitize
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure --no-tests=error -j $(TEST_JOBS)

# The tests of what runs on helper threads (base/helpers.h and its users), under
# ThreadSanitizer: the concept itself, the ordered block stream, the prefault and arrival
# helpers, the read-ahead, the href copier, the parallel printer, and the end-to-end signal,
# memory and output-failure cases.
TSAN_TESTS = Helpers|BlockStream|Prefault|Arrival|ParseAhead|LinkReport|HrefCopies|ParallelRender|e2e\.test_helpers|e2e\.test_console\.StandardOutput
test-tsan: deps
	$(call configure_tree,build-tsan,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DPAGELINKS_TSAN=ON $(CMAKE_FLAGS))
	@cmake --build build-tsan -j $(JOBS) --target pagelinks test_base test_driver test_tree
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure --no-tests=error \
	  -j $(TEST_JOBS) -R '$(TSAN_TESTS)'

test: test-build test-sanitize test-tsan tidy fuzz-smoke format-check

# The checks of .clang-tidy over the sources, unit tests and fuzz targets; any finding fails.
# A file is checked again only when it, a header it reads, its flags or the checks changed.
tidy: configure-sanitize
	@tools/tidy.sh build-asan $(JOBS)

# The sources follow .clang-format.
format-check: deps
	@clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h' '*.c')
	@echo "clang-format: sources are formatted"

FUZZ_SECONDS ?= 60
fuzz-build: deps
	$(call configure_tree,build-fuzz,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DPAGELINKS_FUZZ=ON)
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers

# Every target at once (as many as there are cores), FUZZ_SECONDS each.
fuzz: fuzz-build
	@tools/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

# A short run of every target for `make test` (about 80 s in all); any finding fails it. It
# is skipped while the targets and corpora are those of its last clean run.
fuzz-smoke: fuzz-build
	@tools/run-fuzzers.sh build-fuzz --smoke

# pagelinks beside other tools on pages served by a loopback nginx, then the micro-benchmarks.
ROUNDS ?= 5
bench: deps
	$(call configure_tree,build-bench,-DCMAKE_BUILD_TYPE=Release -DPAGELINKS_BENCH=ON)
	@cmake --build build-bench -j $(JOBS)
	@bench/side_by_side.py build-bench/pagelinks build-bench/bench/bench_real_pages --rounds $(ROUNDS)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench
