# Entry points for people and CI. Every target installs what it needs that is
# missing (apt-get, when run as root or with sudo), then uses CMake and Ninja.

BUILD       ?= build
CMAKE_FLAGS ?=
JOBS        ?= $(shell nproc)
DEMO_HOME   := $(CURDIR)/$(BUILD)/demo-store

.PHONY: all build test demo deps clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DKESTRUNE_WERROR=$(if $(CI),ON,OFF) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	scripts/run-tests.sh $(BUILD)

demo: build
	scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)
