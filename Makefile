# The two commands of the README. Each installs what is missing, configures and builds.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: demo test build setup clean perf deb release-deb deb-test

setup:
	@scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/publish_demo.sh $(BUILD)/vexa-certificate-catalog $(BUILD)/vexa-certificate-installer $(BUILD)/vexa-certificate-probe \
		$(BUILD)/vexa-certificate-follow

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The verify figures of the README against the reference program (needs root
# for its namespace). PERF_ROUNDS interleaved rounds per bundle size.
PERF_ROUNDS ?= 5
perf: build
	scripts/perf_verify.sh $(BUILD)/vexa-certificate-installer $(BUILD)/bench/bundle_floor $(PERF_ROUNDS)

clean:
	rm -rf $(BUILD) build-asan build-fuzz

# The Ansible collection (ansible/): lint and module unit tests, no hosts needed.
# fleet-test builds throwaway Debian 12 hosts (needs root; see README, Fleets): 24 by
# default, each with its own sshd, reached over SSH as an operator with sudo
# (FLEET_HOSTS=N for another number, FLEET_CONNECTION=chroot for the quick mode without
# SSH); with DEB=path/to/package.deb the hosts get the installer from that package.
COLLECTION = ansible/ansible_collections/vexa/trust
.PHONY: ansible-check fleet-test

# The trailing slash matters: Debian's ansible-lint 6.13 looks for collections in the
# parent of ANSIBLE_COLLECTIONS_PATH, and without it cannot resolve vexa.trust's module.
ansible-check:
	@scripts/fleet/setup.sh
	cd $(COLLECTION) && ANSIBLE_COLLECTIONS_PATH=$(CURDIR)/ansible/ ansible-lint --offline
	ANSIBLE_COLLECTIONS_PATH=$(CURDIR)/ansible/ ansible-lint --offline ansible/fleet/site.yml ansible/fleet/rolling.yml
	PYTHONPATH=$(CURDIR)/ansible /usr/bin/python3 -m pytest -q -p no:cacheprovider $(COLLECTION)/tests/unit

# Only the installer, the probe and the follow writer are built for the fleet, not the
# C++ test suite; the probe and the follow writer are taken from beside the installer
# (or from the package with DEB).
fleet-test: setup
	@scripts/fleet/setup.sh
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target vexa-certificate-installer vexa-certificate-probe vexa-certificate-follow
	scripts/fleet/fleet-test.sh $(if $(DEB),--deb $(DEB),$(BUILD)/vexa-certificate-installer)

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

# Fuzzing (fuzz/, see fuzz/run.sh): installs clang 16 and libc++, builds the
# libFuzzer targets with the sanitizers in their own folder, and runs each for
# FUZZ_SECONDS on a scratch copy of its corpus; fails with the failing input's path.
# fuzz-corpus regenerates the committed seeds from the fixtures and vectors.
FUZZ_SECONDS ?= 60
BUILD_FUZZ ?= build-fuzz
.PHONY: fuzz fuzz-corpus

fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) BUILD_FUZZ=$(abspath $(BUILD_FUZZ)) JOBS=$(JOBS) fuzz/run.sh

fuzz-corpus:
	fuzz/make_corpus.py

# The crash and error sweep (scripts/crash_sweep.py; needs root and strace):
# install and cleanup at both scopes, killed (SIGKILL) or failed (EIO, ENOSPC,
# EINTR, EAGAIN) at every system call they make, with O_TMPFILE and with it
# refused (scripts/sweep/no_tmpfile.c, a seccomp wrapper built only here),
# and the system scope once more through sudo as an operator who is not root,
# inside a private mount namespace. SWEEP_SAMPLE=K takes every K-th point
# from a random offset; SWEEP_SEED=N repeats a sample. The table lands in
# $(BUILD)/sweep/table.md.
SWEEP_SAMPLE ?= 1
SWEEP_SEED ?=
.PHONY: crash-sweep

crash-sweep: build
	mkdir -p $(BUILD)/sweep
	$(CC) -O2 -Wall -Wextra -Werror -o $(BUILD)/sweep/no-tmpfile scripts/sweep/no_tmpfile.c
	scripts/crash_sweep.py --binary $(BUILD)/vexa-certificate-installer --no-tmpfile $(BUILD)/sweep/no-tmpfile \
		--sample $(SWEEP_SAMPLE) $(if $(SWEEP_SEED),--seed $(SWEEP_SEED)) --table $(BUILD)/sweep/table.md

# Source checks (scripts/lint.sh): format rewrites every C++ file in the layout
# of .clang-format; format-check only reports what it would change; lint runs
# clang-tidy with .clang-tidy over src/ and tools/, on the compile commands of
# $(BUILD), shellcheck over the shell scripts and flake8 over the Python files.
.PHONY: format format-check lint

format: setup
	scripts/lint.sh format

format-check: setup
	scripts/lint.sh format-check

lint: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	BUILD=$(BUILD) JOBS=$(JOBS) scripts/lint.sh lint

# Real clients as the judge (tests/consumer/consumer_test.py; needs root): curl,
# gnutls-cli, Python, node, Java, Firefox ESR and Chromium fetch a page signed under
# a catalog's root before its install, after it and after a cleanup, inside a private
# mount namespace with a loopback-only network; the probe's verdict for each must
# match the client's answer. The table, the probe's reports and the browsers'
# screenshots land in $(BUILD)/consumer-test.
.PHONY: consumer-test

consumer-test: build
	@scripts/setup.sh firefox-esr chromium gnutls-bin curl python3-requests nodejs default-jre-headless \
		ca-certificates-java libnss3-tools p11-kit-modules iproute2 util-linux openssl
	/usr/bin/python3 tests/consumer/consumer_test.py --build $(BUILD)
