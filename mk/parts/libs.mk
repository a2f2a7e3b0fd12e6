# Stub libraries: SHA-256/SHA-1, the cpio newc writer, confidential-VM
# detection. Their image-side objects are built here too, so a change that
# breaks the freestanding build fails `make`.

LIBS_EFI_OBJ := $(BUILD)/obj/libs/efi
LIBS_SHA_SRC := src/fundamental/sha256-fundamental.cc

LIBS_EFI_OBJS := $(LIBS_EFI_OBJ)/sha256-fundamental.o $(LIBS_EFI_OBJ)/cpio.o $(LIBS_EFI_OBJ)/confidential-vm.o

$(LIBS_EFI_OBJ)/sha256-fundamental.o: src/fundamental/sha256-fundamental.cc src/fundamental/sha256-fundamental.h \
    src/boot/util.h src/boot/log.h
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI_CXXFLAGS) -c $< -o $@
$(LIBS_EFI_OBJ)/cpio.o: src/boot/cpio.cc src/boot/cpio.h src/boot/util.h src/boot/log.h src/boot/efi-string.h
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI_CXXFLAGS) -c $< -o $@
$(LIBS_EFI_OBJ)/confidential-vm.o: src/boot/confidential-vm.cc src/boot/confidential-vm.h include/arch/x86.h
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI_CXXFLAGS) -c $< -o $@

ALL += $(LIBS_EFI_OBJS)


$(eval $(call host_test,libs-confidential-vm,test/libs/confidential-vm-test.cc src/boot/confidential-vm.cc))

# The stub's runtime that SHA and cpio use (memcpy, pool memory,
# assertions), built for the host.
LIBS_RUNTIME_SRC := src/boot/util.cc src/boot/log.cc src/boot/efi-string.cc src/fundamental/string-util-fundamental.cc

# Host tests of SHA and cpio run the real runtime over the fake firmware.
ifneq ($(wildcard test/fakefw/fakefw.cc),)
LIBS_HOST_RUNTIME := $(LIBS_RUNTIME_SRC) $(wildcard test/fakefw/*.cc)

$(eval $(call host_test,libs-sha,test/libs/sha-test.cc $(LIBS_SHA_SRC) $(LIBS_HOST_RUNTIME)))
$(eval $(call host_test,libs-cpio,test/libs/cpio-test.cc src/boot/cpio.cc $(LIBS_HOST_RUNTIME)))

# Archives for GNU cpio and bsdtar.
$(BUILD)/tests/libs-cpio-writer: test/libs/cpio-writer.cc src/boot/cpio.cc $(LIBS_HOST_RUNTIME) \
    src/boot/cpio.h test/libs/stub-host.h $(HARNESS_OBJS)
	@mkdir -p $(@D)
	$(HOST_CXX) $(HOST_CXXFLAGS) $(HOST_SAN) test/libs/cpio-writer.cc src/boot/cpio.cc $(LIBS_HOST_RUNTIME) \
	  $(HARNESS_OBJS) -o $@
TEST_DEPS += $(BUILD)/tests/libs-cpio-writer
TEST_CMDS += $(call test_cmd,test/libs/cpio-tools.sh $(BUILD)/tests/libs-cpio-writer)
endif

# SHA-256 benchmark against OpenSSL (not part of `make test`).
$(BUILD)/bin/bench-sha256: tools/bench-sha256.cc $(LIBS_SHA_SRC) src/fundamental/sha256-fundamental.h $(LIBS_RUNTIME_SRC)
	@mkdir -p $(@D)
	$(HOST_CXX) $(TOOL_CXXFLAGS) -DHOST_TEST=1 tools/bench-sha256.cc $(LIBS_SHA_SRC) $(LIBS_RUNTIME_SRC) -o $@

.PHONY: bench-sha256
bench-sha256: $(BUILD)/bin/bench-sha256
	@tools/bench-sha256 $(BUILD)/bin/bench-sha256
