# Stub libraries: SHA-256/SHA-1, the cpio newc writer, confidential-VM
# detection. Their image-side objects are built with the stub's own rule,
# so a change that breaks the freestanding build fails `make`.

LIBS_SRCS := src/fundamental/sha256-fundamental.cc src/boot/cpio.cc src/boot/confidential-vm.cc
LIBS_EFI_OBJS := $(patsubst %.cc,$(BUILD)/obj/efi/%.o,$(LIBS_SRCS))
ALL += $(LIBS_EFI_OBJS)

LIBS_HOST_LIB := $(STUB_RUNTIME_SRCS) $(FAKEFW_SRCS)
LIBS_TEST_HDRS := src/fundamental/sha256-fundamental.h src/boot/cpio.h $(FAKEFW_HDRS)

# Host tests: SHA and cpio run on the stub's runtime over the fake
# firmware; the confidential-VM test plays CPUs with the fake CPU.
$(eval $(call host_test,libs-sha,test/libs/sha-test.cc src/fundamental/sha256-fundamental.cc $(LIBS_HOST_LIB),$(STUB_HOST_FLAGS)))
$(eval $(call host_test,libs-cpio,test/libs/cpio-test.cc src/boot/cpio.cc $(LIBS_HOST_LIB),$(STUB_HOST_FLAGS)))
$(eval $(call host_test,libs-confidential-vm,test/libs/confidential-vm-test.cc src/boot/confidential-vm.cc))
$(BUILD)/tests/libs-sha $(BUILD)/tests/libs-cpio: $(LIBS_TEST_HDRS)
$(BUILD)/tests/libs-confidential-vm: src/boot/confidential-vm.h include/arch/x86.h

# Archives for GNU cpio and bsdtar (test/libs/cpio-tools.sh).
$(BUILD)/tests/libs-cpio-writer: test/libs/cpio-writer.cc src/boot/cpio.cc $(LIBS_HOST_LIB) $(LIBS_TEST_HDRS) $(HARNESS_OBJS)
	@mkdir -p $(@D)
	$(HOST_CXX) $(HOST_CXXFLAGS) $(HOST_SAN) $(STUB_HOST_FLAGS) test/libs/cpio-writer.cc src/boot/cpio.cc \
	  $(LIBS_HOST_LIB) $(HARNESS_OBJS) -o $@
TEST_DEPS += $(BUILD)/tests/libs-cpio-writer
TEST_CMDS += $(call test_cmd,test/libs/cpio-tools.sh $(BUILD)/tests/libs-cpio-writer)

# SHA-256 benchmark against OpenSSL (not part of `make test`): optimised,
# no sanitizers, on the stub's runtime for its memcpy and assertions.
$(BUILD)/bin/bench-sha256: tools/bench-sha256.cc src/fundamental/sha256-fundamental.cc $(STUB_RUNTIME_SRCS) \
    src/fundamental/sha256-fundamental.h
	@mkdir -p $(@D)
	$(HOST_CXX) $(TOOL_CXXFLAGS) -DHOST_TEST=1 tools/bench-sha256.cc src/fundamental/sha256-fundamental.cc \
	  $(STUB_RUNTIME_SRCS) -o $@

.PHONY: bench-sha256
bench-sha256: $(BUILD)/bin/bench-sha256
	@tools/bench-sha256 $(BUILD)/bin/bench-sha256
