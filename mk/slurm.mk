# make slurm-test: jobs under a single-node Slurm that the tests start and
# stop themselves (tests/slurm/run.sh); needs root.
.PHONY: slurm-test
slurm-test: build
	@$(DEPS) test
	tests/slurm/run.sh $(BUILD)
