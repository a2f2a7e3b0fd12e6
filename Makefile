# Top-level build. Every component lives in its own fragment under mk/;
# each fragment appends to the lists below.
#
#   ALL          files `make` builds
#   TEST_CMDS    test commands run by `make test` (each prints PASS:/FAIL: lines);
#                one word per command: add a command with arguments as
#                TEST_CMDS += $(call test_cmd,SCRIPT ARG ARG...)
#   TEST_DEPS    files the tests need built first
#   DEMO_DEPS    files `make demo` needs

BUILD ?= build
JOBS ?= $(shell nproc)
export BUILD

ALL :=
space := $(subst ,, )
# A command with its arguments as one word; tools/run-tests turns ^ back into spaces.
test_cmd = $(subst $(space),^,$(strip $(1)))
TEST_CMDS :=
TEST_DEPS :=
DEMO_DEPS :=

.DEFAULT_GOAL := all

include mk/toolchain.mk
include $(sort $(wildcard mk/parts/*.mk))

.PHONY: all test demo deps clean

all: $(ALL)

deps:
	@scripts/install-deps

# The test list is written out so the runner can schedule the commands.
test: deps
	@$(MAKE) --no-print-directory -j$(JOBS) all $(TEST_DEPS)
	$(file >$(BUILD)/tests.list,$(foreach t,$(TEST_CMDS),$(t)$(newline)))
	@tools/run-tests $(BUILD)/tests.list

demo: deps
	@$(MAKE) --no-print-directory -j$(JOBS) all $(DEMO_DEPS)
	@$(DEMO_CMD)

clean:
	rm -rf $(BUILD)

define newline


endef
