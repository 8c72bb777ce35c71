# make lint: clang-format and clang-tidy over the tree (scripts/lint.sh).
.PHONY: lint
lint: build-deps $(BUILD)/build.ninja
	@$(DEPS) lint
	scripts/lint.sh $(BUILD)
