# Stub libraries: SHA-256/SHA-1, the cpio newc writer, confidential-VM
# detection. Their image-side objects are built here too, so a change that
# breaks the freestanding build fails `make`.

LIBS_EFI_OBJ := $(BUILD)/obj/libs/efi
LIBS_SHA_SRC := src/fundamental/sha256-fundamental.cc

LIBS_EFI_OBJS := $(LIBS_EFI_OBJ)/sha256-fundamental.o

$(LIBS_EFI_OBJ)/sha256-fundamental.o: src/fundamental/sha256-fundamental.cc src/fundamental/sha256-fundamental.h
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI_CXXFLAGS) -c $< -o $@

ALL += $(LIBS_EFI_OBJS)

$(eval $(call host_test,libs-sha,test/libs/sha-test.cc $(LIBS_SHA_SRC)))

$(LIBS_EFI_OBJ)/confidential-vm.o: src/boot/confidential-vm.cc src/boot/confidential-vm.h include/arch/x86.h
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI_CXXFLAGS) -c $< -o $@
LIBS_EFI_OBJS += $(LIBS_EFI_OBJ)/confidential-vm.o
ALL += $(LIBS_EFI_OBJ)/confidential-vm.o

$(eval $(call host_test,libs-confidential-vm,test/libs/confidential-vm-test.cc src/boot/confidential-vm.cc))

# SHA-256 benchmark against OpenSSL (not part of `make test`).
$(BUILD)/bin/bench-sha256: tools/bench-sha256.cc $(LIBS_SHA_SRC) src/fundamental/sha256-fundamental.h
	@mkdir -p $(@D)
	$(HOST_CXX) $(TOOL_CXXFLAGS) tools/bench-sha256.cc $(LIBS_SHA_SRC) -o $@

.PHONY: bench-sha256
bench-sha256: $(BUILD)/bin/bench-sha256
	@tools/bench-sha256 $(BUILD)/bin/bench-sha256
