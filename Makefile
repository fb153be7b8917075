# The two commands of the README. Each installs what is missing, configures and builds.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: demo test build setup clean deb release-deb deb-test

setup:
	@scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/demo.sh $(BUILD)/vexa-certificate-installer

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) build-asan

# Debian packages, built in a clean copy under $(BUILD)/deb and checked with lintian;
# the results land in DEB_OUT (by default beside the checkout).
DEB_OUT ?= ..
# The test suite runs through `make test` (as root, system-scope cases included); the
# package build skips it unless asked: make deb DEB_BUILD_OPTIONS="parallel=2".
DEB_BUILD_OPTIONS ?= nocheck
deb release-deb: export DEB_BUILD_OPTIONS := $(DEB_BUILD_OPTIONS)

deb: setup
	WORKDIR=$(abspath $(BUILD))/deb packaging/build-deb.sh $(DEB_OUT)

# A release package for one publisher's catalog: make release-deb CATALOG_DIR=dir
release-deb: setup
	@test -n "$(CATALOG_DIR)" || { echo "usage: make release-deb CATALOG_DIR=dir" >&2; exit 1; }
	WORKDIR=$(abspath $(BUILD))/deb packaging/build-deb.sh $(DEB_OUT) $(CATALOG_DIR)

# Installs the package built by `make deb` inside a private mount namespace
# (needs root) and runs the installer from it; the machine stays untouched.
# DEB=path/to/package.deb tests that package instead of building one.
deb-test: $(if $(DEB),,deb)
	WORKDIR=$(abspath $(BUILD))/deb-test packaging/deb-test.sh $(or $(DEB),$(DEB_OUT))
