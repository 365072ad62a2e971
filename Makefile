# Set-up commands. Build output goes to build/ (and build-asan/, build-tsan/ for sanitizer runs).
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=

.PHONY: all deps build test test-unit test-asan test-tsan demo bench fuzz format clean

all: build

deps:
	@scripts/deps.sh

build: deps
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

# Every test: the normal build, then AddressSanitizer + UndefinedBehaviorSanitizer, then
# ThreadSanitizer on the tests labelled "threaded".
test: test-unit test-asan test-tsan

test-unit: build
	ctest --test-dir build --output-on-failure -j $(JOBS) --timeout 300

test-asan: deps
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address -DQUARNDB_BENCH=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 600

test-tsan: deps
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread -DQUARNDB_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target threaded_tests
	TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp" ctest --test-dir build-tsan -L threaded --output-on-failure -j $(JOBS) --timeout 600 --no-tests=ignore

demo: build
	@scripts/demo.sh

bench: build
	@scripts/bench.sh

fuzz: deps
	@CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNDB_FUZZ=ON -DQUARNDB_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target jsonpath_fuzz jsonvalid_fuzz asdoc_fuzz resultstream_fuzz
	@echo "Fuzz targets in build-fuzz/fuzz/; run one (new inputs go to the first directory): mkdir -p build-fuzz/new && build-fuzz/fuzz/jsonpath_fuzz -max_total_time=60 build-fuzz/new fuzz/corpus/jsonpath"

format:
	@git ls-files '*.h' '*.cc' | xargs -r clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz
