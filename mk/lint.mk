# make lint: clang-format and clang-tidy over the tree (scripts/lint.sh).
.PHONY: lint
lint: deps $(BUILD)/build.ninja
	scripts/lint.sh $(BUILD)
