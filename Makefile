# Thin front end over CMake: the README's two Quick start commands.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build test soak demo bench package clean

all: build

build:
	@bash scripts/deps.sh
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_RULE_MESSAGES=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The long forms of the many-node tests.
soak: build
	KVN_SOAK=1 $(BUILD)/bin/test_e2e --gtest_filter='*Soak*'

demo: build
	@bash scripts/demo_call.sh $(BUILD)

# The Debian package of the five programs, their manual pages and the service units, in $(BUILD).
package: build
	@cd $(BUILD) && cpack -G DEB

bench: build
	@bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
