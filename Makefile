# Thin front end over CMake: the README's two Quick start commands.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build test soak asan tsan fuzz demo bench package clean

all: build

build:
	@bash scripts/deps.sh
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_RULE_MESSAGES=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE soak

# The long forms: the many-node network, the whole fault matrix, the kill runs, 500 hostile calls
# against a running networker (test names with Soak, FaultMatrix, KillRun, HostileCalls; make test
# runs a short form of each).
soak: build
	cd $(BUILD) && KVN_SOAK=1 ctest --output-on-failure -j $(JOBS) \
	  -R 'Soak|FaultMatrix|KillRun|HostileCalls'

# The unit tests (every folder of tests/ but e2e) built and run under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build directory of their own.
ASAN_BUILD ?= build-asan
asan:
	@bash scripts/deps.sh
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVN_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -LE 'e2e|soak'

# The calls that run both ends in one process (two threads), under ThreadSanitizer, in a build
# directory of their own; any report fails the run.
TSAN_BUILD ?= build-tsan
tsan:
	@bash scripts/deps.sh
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target test_networker kvnhost PeeKLeDGeR
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ./bin/test_networker \
	  --gtest_filter='OneProcessCall*:TwoHosts*'

# The libFuzzer targets of tests/fuzz (clang), each for FUZZ_TIME seconds or FUZZ_RUNS runs.
FUZZ_BUILD ?= build-fuzz
fuzz:
	@JOBS=$(JOBS) bash scripts/fuzz.sh $(FUZZ_BUILD)

demo: build
	@bash scripts/demo_call.sh $(BUILD)

# The Debian package of the five programs, their manual pages and the service units, in $(BUILD).
package: build
	@cd $(BUILD) && cpack -G DEB

bench: build
	@bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
