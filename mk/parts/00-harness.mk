# Shared host-test support: the harness and the fake CPU.
HARNESS_OBJS := $(BUILD)/obj/host/harness/check-main.o $(BUILD)/obj/host/fakecpu/fakecpu.o

$(BUILD)/obj/host/harness/%.o: test/harness/%.cc test/harness/check.h
	@mkdir -p $(@D)
	$(HOST_CXX) $(HOST_CXXFLAGS) $(HOST_SAN) -c $< -o $@

$(BUILD)/obj/host/fakecpu/%.o: test/fakecpu/%.cc test/fakecpu/fakecpu.h include/arch/x86.h
	@mkdir -p $(@D)
	$(HOST_CXX) $(HOST_CXXFLAGS) $(HOST_SAN) -c $< -o $@

# $(call host_test,NAME,SOURCES) builds $(BUILD)/tests/NAME from SOURCES plus
# the harness, with sanitizers, and registers it with `make test`.
define host_test
$(BUILD)/tests/$(1): $(2) $(HARNESS_OBJS)
	@mkdir -p $$(@D)
	$$(HOST_CXX) $$(HOST_CXXFLAGS) $$(HOST_SAN) $(2) $(HARNESS_OBJS) -o $$@ $(3)
TEST_DEPS += $(BUILD)/tests/$(1)
TEST_CMDS += $(BUILD)/tests/$(1)
endef

# $(call fuzz_target,NAME,SOURCES) builds a libFuzzer target and runs it for
# FUZZ_SECONDS under `make test`; a crash is a failure.
define fuzz_target
$(BUILD)/fuzz/$(1): $(2)
	@mkdir -p $$(@D)
	$$(HOST_CXX) $$(FUZZ_CXXFLAGS) $(2) -o $$@ $(3)
TEST_DEPS += $(BUILD)/fuzz/$(1)
TEST_CMDS += $(call test_cmd,tools/run-fuzz $(BUILD)/fuzz/$(1) $(FUZZ_SECONDS))
endef
