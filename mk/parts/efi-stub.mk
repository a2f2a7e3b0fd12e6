# The kernel image's EFI stub (vexal/efi-stub/) with the boot path's CPU
# features and entropy (vexal/boot/cpufeatures, kaslr). The image link
# (mk/parts/vexal.mk) takes VEXAL_EFI_STUB_OBJS.

EFI_STUB_SRCS := vexal/efi-stub/firmware.cc vexal/efi-stub/log.cc vexal/efi-stub/options.cc \
  vexal/efi-stub/memory.cc vexal/efi-stub/exit-boot.cc vexal/efi-stub/entry.cc vexal/efi-stub/pending.cc \
  vexal/efi-stub/initrd.cc vexal/efi-stub/measure.cc
EFI_STUB_BOOT_SRCS := vexal/boot/cpufeatures.cc vexal/boot/kaslr.cc
EFI_STUB_HDRS := $(wildcard vexal/efi-stub/*.h) vexal/boot/cpufeatures.h vexal/boot/kaslr.h \
  vexal/boot/bootparam.h vexal/boot/payload.h vexal/boot/string.h vexal/boot/cmdline.h \
  vexal/boot/console.h $(wildcard include/uefi/*.h include/uefi/protocols/*.h) include/arch/x86.h

EFI_STUB_ELF_DIR := $(BUILD)/obj/efi-stub-elf
VEXAL_EFI_STUB_OBJS := $(patsubst %.cc,$(EFI_STUB_ELF_DIR)/%.o,$(EFI_STUB_SRCS) $(EFI_STUB_BOOT_SRCS)) \
  $(EFI_STUB_ELF_DIR)/vexal/efi-stub/entry-asm.o

$(EFI_STUB_ELF_DIR)/%.o: %.cc $(EFI_STUB_HDRS)
	@mkdir -p $(@D)
	$(CLANGXX) $(ELF_CXXFLAGS) -c $< -o $@

$(EFI_STUB_ELF_DIR)/vexal/efi-stub/entry-asm.o: vexal/efi-stub/entry.S
	@mkdir -p $(@D)
	$(CLANG) --target=x86_64-unknown-elf -c $< -o $@

# ---------------------------------------------------------------------------
# Host tests against the fake firmware of test/efi-stub/kfw.*.

EFI_STUB_HOST_SRCS := $(EFI_STUB_SRCS) vexal/boot/cmdline.cc vexal/boot/numbers.cc vexal/boot/string.cc \
  vexal/boot/boot-block.cc vexal/boot/console.cc test/efi-stub/kfw.cc
EFI_STUB_TEST_HDRS := $(EFI_STUB_HDRS) test/efi-stub/kfw.h

$(eval $(call host_test,efi-stub-log,test/efi-stub/log.cc $(EFI_STUB_HOST_SRCS)))
$(eval $(call host_test,efi-stub-options,test/efi-stub/options.cc $(EFI_STUB_HOST_SRCS)))
$(eval $(call host_test,efi-stub-memory,test/efi-stub/memory.cc $(EFI_STUB_HOST_SRCS)))
$(eval $(call host_test,efi-stub-exit-boot,test/efi-stub/exit-boot.cc $(EFI_STUB_HOST_SRCS)))
$(eval $(call host_test,efi-stub-entry,test/efi-stub/entry.cc $(EFI_STUB_HOST_SRCS)))
$(eval $(call host_test,efi-stub-firmware32,test/efi-stub/firmware32.cc $(EFI_STUB_HOST_SRCS)))
$(eval $(call host_test,efi-stub-cpu-kaslr,test/efi-stub/cpu-kaslr.cc $(EFI_STUB_BOOT_SRCS) vexal/boot/boot-block.cc \
  vexal/boot/console.cc vexal/boot/cmdline.cc vexal/boot/numbers.cc vexal/boot/string.cc))
$(BUILD)/tests/efi-stub-log $(BUILD)/tests/efi-stub-options $(BUILD)/tests/efi-stub-memory \
  $(BUILD)/tests/efi-stub-exit-boot $(BUILD)/tests/efi-stub-entry $(BUILD)/tests/efi-stub-cpu-kaslr \
  $(BUILD)/tests/efi-stub-firmware32: $(EFI_STUB_TEST_HDRS)

$(eval $(call fuzz_target,efi-stub-format,test/efi-stub/format-fuzz.cc vexal/efi-stub/log.cc vexal/efi-stub/firmware.cc))
$(BUILD)/fuzz/efi-stub-format: $(EFI_STUB_TEST_HDRS)

ALL += $(VEXAL_EFI_STUB_OBJS)

# Boots under OVMF: the kernel image from the UEFI shell up to the test
# kernel proper's report, and once inside a unified image started by
# quorind-stub (test/efi-stub/ovmf-boot, seven boots, three at a time).
EFI_STUB_UNIFIED := $(BUILD)/tests/efi-stub/unified-vexal.efi
$(EFI_STUB_UNIFIED): $(BUILD)/bin/mkunified $(BUILD)/bin/quorind-stub.efi $(BUILD)/bin/vexal.efi
	@mkdir -p $(@D)
	$(BUILD)/bin/mkunified --stub $(BUILD)/bin/quorind-stub.efi --kernel $(BUILD)/bin/vexal.efi \
	  --cmdline "console=ttyS0 unified=1" --output $@
TEST_DEPS += $(BUILD)/bin/vexal.efi $(EFI_STUB_UNIFIED)
TEST_CMDS += $(call test_cmd,test/efi-stub/ovmf-boot $(BUILD)/bin/vexal.efi $(EFI_STUB_UNIFIED))

$(eval $(call fuzz_target,efi-stub-load-options,test/efi-stub/load-options-fuzz.cc vexal/efi-stub/options.cc \
  vexal/efi-stub/log.cc vexal/efi-stub/firmware.cc vexal/efi-stub/pending.cc vexal/efi-stub/measure.cc \
  vexal/boot/cmdline.cc vexal/boot/string.cc vexal/boot/numbers.cc vexal/boot/boot-block.cc))
$(BUILD)/fuzz/efi-stub-load-options: $(EFI_STUB_TEST_HDRS)
