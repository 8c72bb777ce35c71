# Entry points for people and CI. Every target first installs the Debian
# packages it needs and is missing (scripts/install-deps.sh with the groups
# the target names; apt-get as root or with sudo, and only when something is
# missing), then uses CMake and Ninja.

BUILD       ?= build
CMAKE_FLAGS ?=
JOBS        ?= $(shell nproc)
DEMO_HOME   := $(CURDIR)/$(BUILD)/demo-store
DEPS        := scripts/install-deps.sh

.PHONY: all build test demo deps build-deps clean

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

# The release checks build the static binary and the package too.
test: build
	@$(DEPS) test lint fuzz release deb
	scripts/run-tests.sh $(BUILD)

demo: build
	@$(DEPS) demo
	scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)

# Further targets live in mk/*.mk, one file per concern.
-include mk/*.mk
