# Set-up commands. Build output goes to build/ (and build-asan/, build-tsan/ for sanitizer runs).
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=
# Every build dir of this Makefile compiles in unity batches (several sources per compiler run, so
# the shared headers are parsed once per batch): about half the CPU time of a cold build.
# UNITY=OFF builds file by file, as a consumer's build of the library does.
UNITY ?= ON
CONFIGURE = -DCMAKE_UNITY_BUILD=$(UNITY)

.PHONY: all deps build test test-unit test-asan test-tsan test-locking docs demo bench fuzz load load-tsan install package package-check format clean

all: build

deps:
	@scripts/deps.sh

# Tests and benchmarks are on in every build dir of this repository; a consumer's build of the
# library leaves them off (QUARNDB_BUILD_TESTS, QUARNDB_BUILD_BENCH, QUARNDB_BUILD_FUZZ).
build: deps
	@cmake -S . -B build $(CONFIGURE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNDB_BUILD_TESTS=ON -DQUARNDB_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

# Every test: the normal build, then AddressSanitizer + UndefinedBehaviorSanitizer, then
# ThreadSanitizer on the tests labelled "threaded", then clang's check of the locking annotations,
# then the API reference (a few seconds; any Doxygen warning fails it).
test: test-unit test-asan test-tsan test-locking docs

test-unit: build
	ctest --test-dir build --output-on-failure -j $(JOBS) --timeout 300

# Locking annotations checked by clang's -Wthread-safety (syntax only: about a minute).
test-locking: build
	@scripts/check-locking.sh $(JOBS)

# The API reference from include/quarndb/ into build/docs/html (warnings are errors), and the
# picture of docs/architecture.md drawn again from docs/architecture.dot.
docs: deps
	@cmake -S . -B build $(CONFIGURE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNDB_BUILD_TESTS=ON -DQUARNDB_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build --target docs
	@dot -Tsvg docs/architecture.dot -o docs/architecture.svg

test-asan: deps
	@cmake -S . -B build-asan $(CONFIGURE) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address -DQUARNDB_BUILD_TESTS=ON -DQUARNDB_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 600

test-tsan: deps
	@cmake -S . -B build-tsan $(CONFIGURE) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread -DQUARNDB_BUILD_TESTS=ON -DQUARNDB_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target threaded_tests
	TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp" ctest --test-dir build-tsan -L threaded --output-on-failure -j $(JOBS) --timeout 600 --no-tests=ignore

# The demo builds only the three programs it needs, not the tests and benchmarks of `build`
# (same build dir and settings, so a later `make build` goes on from there).
DEMO_TARGETS = quarndb-server quarndb-dump quarndb
demo: deps
	@cmake -S . -B build $(CONFIGURE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNDB_BUILD_TESTS=ON -DQUARNDB_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS) --target $(DEMO_TARGETS)
	@scripts/demo.sh

bench: build
	@scripts/bench.sh

fuzz: deps
	@CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNDB_BUILD_FUZZ=ON -DQUARNDB_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target jsonpath_fuzz jsonvalid_fuzz asdoc_fuzz cond_fuzz envelope_fuzz restore_fuzz walreplay_fuzz jsonset_fuzz atomicapply_fuzz resultstream_fuzz
	@echo "Fuzz targets in build-fuzz/fuzz/; run one (new inputs go to the first directory): mkdir -p build-fuzz/new && build-fuzz/fuzz/jsonpath_fuzz -max_total_time=60 build-fuzz/new fuzz/corpus/jsonpath"

# Load test: 32 threads of mixed calls against one quarndb-server for 60 s (LOAD_FLAGS to change
# that, e.g. LOAD_FLAGS="--seconds 10"); load-tsan runs both programs built with ThreadSanitizer.
LOAD_FLAGS ?=
load: deps
	@cmake -S . -B build $(CONFIGURE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNDB_BUILD_TESTS=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS) --target quarndb-server quarndb-load
	build/bin/quarndb-load --server build/bin/quarndb-server $(LOAD_FLAGS)

load-tsan: deps
	@cmake -S . -B build-tsan $(CONFIGURE) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread -DQUARNDB_BUILD_TESTS=ON -DQUARNDB_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target quarndb-server quarndb-load
	TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp" build-tsan/bin/quarndb-load --server build-tsan/bin/quarndb-server $(LOAD_FLAGS)

# Installs what `make build` built under PREFIX (default /usr/local): the programs, the library,
# its headers, CMake package and quarndb.pc, the man pages and the bash completion of quarndb.
PREFIX ?= /usr/local
install: build
	cmake --install build --prefix $(PREFIX)

# The Debian package quarndb_<version>_amd64.deb in build/ (binaries, library, headers, CMake
# package, quarndb.pc, man pages, bash completion).
package: build
	cd build && cpack -G DEB

# Installs that package with dpkg, lists it, builds an example against it, and removes it again.
package-check: package
	scripts/package_check.sh build

format:
	@git ls-files '*.h' '*.cc' | xargs -r clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz
