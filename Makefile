# The two commands of the README. Each installs what is missing, configures and builds.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: demo test build setup clean perf

setup:
	@scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/demo.sh $(BUILD)/vexa-certificate-installer

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The snapshot and verify figures of the README (needs root for its namespace).
perf: build
	scripts/perf_verify.sh $(BUILD)/vexa-certificate-installer $(BUILD)/bench/snapshot_bench

clean:
	rm -rf $(BUILD) build-asan
