# Release targets. `install` puts the binary, man page and shell completions
# below $(DESTDIR)$(PREFIX), building only the binary; `uninstall` removes
# them again from the same $(DESTDIR)$(PREFIX); `static` builds a fully static binary in its own
# tree; `deb` builds the Debian package (a Release build of its own, placed
# in $(DEB_BUILD)); `bench` runs every benchmark under bench/ and prints one
# table of ratios against their targets; `release-test` runs the release
# checks (man page, completions, install layout, static binary, package).
PREFIX       ?= /usr/local
DESTDIR      ?=
STATIC_BUILD ?= build-static
DEB_BUILD    ?= build-release

.PHONY: install uninstall static deb bench release-test

install: build-deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target kestrune
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

uninstall: $(BUILD)/build.ninja
	DESTDIR="$(DESTDIR)" KESTRUNE_PREFIX="$(PREFIX)" cmake --build $(BUILD) --target uninstall

static: build-deps
	cmake -S . -B $(STATIC_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_STATIC=ON \
	  -DKESTRUNE_TESTS=OFF -DKESTRUNE_WERROR=$(if $(CI),ON,OFF)
	cmake --build $(STATIC_BUILD) -j $(JOBS) --target kestrune

deb: build-deps
	@$(DEPS) deb
	cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF \
	  -DKESTRUNE_WERROR=$(if $(CI),ON,OFF)
	cmake --build $(DEB_BUILD) -j $(JOBS) --target kestrune
	rm -f $(DEB_BUILD)/kestrune_*.deb
	cd $(DEB_BUILD) && cpack -G DEB
	@ls $(DEB_BUILD)/kestrune_*.deb

bench: build static
	@$(DEPS) bench
	bench/run-all.sh $(BUILD) $(STATIC_BUILD)

release-test: build
	@$(DEPS) test release deb
	tests/release/run.sh $(BUILD)
