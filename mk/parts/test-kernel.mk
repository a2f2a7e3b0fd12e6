# The test kernel proper: a small ELF64 kernel of our own that prints a boot
# report on COM1 and ends QEMU through isa-debug-exit (test/kernel/).
# Linked for physical 0x1000000 / virtual 0xffffffff81000000 with 2 MiB
# aligned loads and its relocations kept for the image builder.

TEST_KERNEL := $(BUILD)/bin/test-kernel.elf
TEST_KERNEL_SRCS := test/kernel/head.S test/kernel/kernel.cc test/kernel/sha256.cc
TEST_KERNEL_OBJS := $(patsubst %,$(BUILD)/obj/test-kernel/%.o,$(TEST_KERNEL_SRCS))
TEST_KERNEL_HDRS := test/kernel/sha256.h vexal/boot/bootparam.h include/arch/x86.h

# Position-independent code (it runs at its physical address before any
# mapping of its own), no SSE (nobody promised it), no red zone (exceptions
# run on the same stack).
TEST_KERNEL_CXXFLAGS := --target=x86_64-unknown-elf $(FREESTANDING) -fPIE -fvisibility=hidden \
  -mno-red-zone -mgeneral-regs-only -fno-stack-protector -ffunction-sections -fdata-sections
TEST_KERNEL_LDFLAGS := -static --no-pie --emit-relocs --no-relax -nostdlib -z max-page-size=0x200000 \
  -z noexecstack -z norelro --build-id=none

$(BUILD)/obj/test-kernel/%.cc.o: %.cc $(TEST_KERNEL_HDRS)
	@mkdir -p $(@D)
	$(CLANGXX) $(TEST_KERNEL_CXXFLAGS) -c $< -o $@

$(BUILD)/obj/test-kernel/%.S.o: %.S
	@mkdir -p $(@D)
	$(CLANG) --target=x86_64-unknown-elf -c $< -o $@

$(TEST_KERNEL): $(TEST_KERNEL_OBJS) test/kernel/kernel.lds
	$(LD_LLD) $(TEST_KERNEL_LDFLAGS) -T test/kernel/kernel.lds $(TEST_KERNEL_OBJS) -o $@

ALL += $(TEST_KERNEL)
TEST_DEPS += $(TEST_KERNEL)
TEST_CMDS += $(call test_cmd,test/kernel/check-elf.sh $(TEST_KERNEL))

# The kernel's SHA-256 against known answers and sha256sum.
$(eval $(call host_test,test-kernel-sha256,test/kernel/sha256-test.cc test/kernel/sha256.cc))
$(BUILD)/tests/test-kernel-sha256: test/kernel/sha256.h

# A UEFI test program that starts the test kernel on its own (relocated by
# the ELF's own relocation sections), the same with the 32-bit fields left
# alone and with an unmapped block address; test/kernel/boot-test boots all
# three under OVMF.
TEST_KERNEL_LOADER := $(BUILD)/tests/kernel-loader-x64.efi
TEST_KERNEL_LOADER_SKIP32 := $(BUILD)/tests/kernel-loader-skip32-x64.efi
TEST_KERNEL_LOADER_BADBLOCK := $(BUILD)/tests/kernel-loader-badblock-x64.efi
TEST_KERNEL_LOADER_HDRS := $(wildcard include/uefi/*.h include/uefi/*/*.h) test/lab/efi/labio.h \
  vexal/boot/bootparam.h include/arch/x86.h

$(BUILD)/obj/test-kernel/loader.o: test/kernel/efi-loader.cc $(TEST_KERNEL_LOADER_HDRS)
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI_CXXFLAGS) -fno-stack-protector -c $< -o $@
$(BUILD)/obj/test-kernel/loader-skip32.o: test/kernel/efi-loader.cc $(TEST_KERNEL_LOADER_HDRS)
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI_CXXFLAGS) -fno-stack-protector -DSKIP_32BIT_RELOCATIONS -c $< -o $@
$(BUILD)/obj/test-kernel/loader-badblock.o: test/kernel/efi-loader.cc $(TEST_KERNEL_LOADER_HDRS)
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI_CXXFLAGS) -fno-stack-protector -DUNMAPPED_BLOCK -c $< -o $@
$(BUILD)/obj/test-kernel/loader-embed.o: test/kernel/efi-loader-embed.S $(TEST_KERNEL)
	@mkdir -p $(@D)
	$(CLANG) --target=x86_64-unknown-windows -DKERNEL_ELF='"$(TEST_KERNEL)"' -c $< -o $@
$(BUILD)/obj/test-kernel/labrt.o: test/lab/efi/labrt.cc
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI_CXXFLAGS) -fno-stack-protector -c $< -o $@

$(TEST_KERNEL_LOADER): $(BUILD)/obj/test-kernel/loader.o $(BUILD)/obj/test-kernel/loader-embed.o $(BUILD)/obj/test-kernel/labrt.o
	@mkdir -p $(@D)
	$(LLD_LINK) $(EFI_LDFLAGS) /entry:efi_main /out:$@ $^
$(TEST_KERNEL_LOADER_SKIP32): $(BUILD)/obj/test-kernel/loader-skip32.o $(BUILD)/obj/test-kernel/loader-embed.o $(BUILD)/obj/test-kernel/labrt.o
	@mkdir -p $(@D)
	$(LLD_LINK) $(EFI_LDFLAGS) /entry:efi_main /out:$@ $^

$(TEST_KERNEL_LOADER_BADBLOCK): $(BUILD)/obj/test-kernel/loader-badblock.o $(BUILD)/obj/test-kernel/loader-embed.o $(BUILD)/obj/test-kernel/labrt.o
	@mkdir -p $(@D)
	$(LLD_LINK) $(EFI_LDFLAGS) /entry:efi_main /out:$@ $^

TEST_DEPS += $(TEST_KERNEL_LOADER) $(TEST_KERNEL_LOADER_SKIP32) $(TEST_KERNEL_LOADER_BADBLOCK)
TEST_CMDS += $(call test_cmd,test/kernel/boot-test $(TEST_KERNEL) $(TEST_KERNEL_LOADER) $(TEST_KERNEL_LOADER_SKIP32) $(TEST_KERNEL_LOADER_BADBLOCK))
