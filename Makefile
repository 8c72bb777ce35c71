# Entry points for people and CI. Every target first installs the Debian
# packages it needs and is missing (scripts/install-deps.sh with the groups
# the target names; apt-get as root or with sudo, and only when something is
# missing), then uses CMake and Ninja.

BUILD       ?= build
CMAKE_FLAGS ?=
JOBS        ?= $(shell nproc)
DEMO_HOME   := $(CURDIR)/$(BUILD)/demo-store
DEPS        := scripts/install-deps.sh

PREFIX       ?= /usr/local
DESTDIR      ?=
STATIC_BUILD ?= build-static
STATIC_ARM64_BUILD ?= build-static-arm64
DEB_BUILD    ?= build-release

.PHONY: all build test demo deps build-deps clean
.PHONY: install uninstall static static-arm64 deb bench release-test slurm-test lint asan-test fuzz-short fuzz

all: build

# What every target needs.
deps:
	@$(DEPS)

build-deps:
	@$(DEPS) build

$(BUILD)/build.ninja: | build-deps
	cmake -S . -B $(BUILD) -G Ninja -DKESTRUNE_WERROR=$(if $(CI),ON,OFF) $(CMAKE_FLAGS)

build: build-deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Every stage of the tests as one CTest run (scripts/run-tests.sh); the
# release checks build the static binary and the package too.
test: build
	@$(DEPS) test lint fuzz release deb arm64
	scripts/run-tests.sh $(BUILD)

demo: build
	@$(DEPS) demo
	scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)

# Release targets. `install` puts the binary, man page and shell completions
# below $(DESTDIR)$(PREFIX), and the Slurm plugin where it is built, building
# only those two; `uninstall` removes
# them again from the same $(DESTDIR)$(PREFIX); `static` builds a fully static binary in its own
# tree, and `static-arm64` the same for aarch64 on an x86-64 host, with
# Debian's cross compiler and arm64 libraries (cmake/aarch64-linux-gnu.cmake); `deb` builds the Debian package (a Release build of its own, placed
# in $(DEB_BUILD)); `bench` runs every benchmark under bench/ and prints one
# table of ratios against their targets; `release-test` runs the release
# checks (man page, completions, install layout, static binary, package).
install: build-deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target installed
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

uninstall: $(BUILD)/build.ninja
	DESTDIR="$(DESTDIR)" KESTRUNE_PREFIX="$(PREFIX)" cmake --build $(BUILD) --target uninstall

static: build-deps
	cmake -S . -B $(STATIC_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_STATIC=ON \
	  -DKESTRUNE_TESTS=OFF -DKESTRUNE_WERROR=$(if $(CI),ON,OFF)
	cmake --build $(STATIC_BUILD) -j $(JOBS) --target kestrune

static-arm64: build-deps
	@$(DEPS) arm64
	cmake -S . -B $(STATIC_ARM64_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_STATIC=ON -DKESTRUNE_TESTS=OFF -DKESTRUNE_WERROR=$(if $(CI),ON,OFF)
	cmake --build $(STATIC_ARM64_BUILD) -j $(JOBS) --target kestrune

deb: build-deps
	@$(DEPS) deb
	cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF \
	  -DKESTRUNE_WERROR=$(if $(CI),ON,OFF)
	cmake --build $(DEB_BUILD) -j $(JOBS) --target installed deb_recommends
	rm -f $(DEB_BUILD)/kestrune_*.deb
	cd $(DEB_BUILD) && cpack -G DEB
	@ls $(DEB_BUILD)/kestrune_*.deb

bench: build static
	@$(DEPS) bench
	bench/run-all.sh $(BUILD) $(STATIC_BUILD)

release-test: build
	@$(DEPS) test release deb
	tests/release/run.sh $(BUILD) || [ $$? -eq 77 ]

# Only the Slurm tests: jobs under a single-node Slurm that the tests start
# and stop themselves (tests/slurm/run.sh); needs root, and is skipped
# (saying why) without it.
slurm-test: build
	@$(DEPS) test
	tests/slurm/run.sh $(BUILD) || [ $$? -eq 77 ]

# clang-format and clang-tidy over the tree (scripts/lint.sh).
lint: build-deps $(BUILD)/build.ninja
	@$(DEPS) lint
	scripts/lint.sh $(BUILD)

# Hardening runs beyond the ordinary tests (scripts/hardening-tests.sh, which
# installs what each part needs):
#   asan-test   the tree built with AddressSanitizer and UBSan, every test run there
#   fuzz-short  every fuzz target for a few seconds from its corpus, as `make test` does
#   fuzz        every fuzz target for a minute
asan-test:
	HARDENING_PARTS=asan scripts/hardening-tests.sh $(BUILD)

fuzz-short:
	HARDENING_PARTS=fuzz scripts/hardening-tests.sh $(BUILD)

fuzz:
	HARDENING_PARTS=fuzz FUZZ_SECONDS=60 scripts/hardening-tests.sh $(BUILD)
