# Hardening runs beyond the ordinary tests (scripts/hardening-tests.sh, which
# installs what each part needs):
#   asan-test   the tree built with AddressSanitizer and UBSan, every test run there
#   fuzz-short  every fuzz target for a few seconds from its corpus, as `make test` does
#   fuzz        every fuzz target for a minute
.PHONY: asan-test fuzz-short fuzz

asan-test:
	HARDENING_PARTS=asan scripts/hardening-tests.sh $(BUILD)

fuzz-short:
	HARDENING_PARTS=fuzz scripts/hardening-tests.sh $(BUILD)

fuzz:
	HARDENING_PARTS=fuzz FUZZ_SECONDS=60 scripts/hardening-tests.sh $(BUILD)
