# QEMU lab: EFI test programs, the boot-protocol test image, the lab's
# self-tests, the stub's boot tests and `make demo`.
#
# Scripts (usage in test/lab/README.md): test/lab/mkdisk, test/lab/boot-efi,
# test/lab/boot-kernel, test/lab/sb-setup, test/lab/demo.

LAB_OUT := $(BUILD)/lab
LAB_EFI_X64  := $(LAB_OUT)/hello-x64.efi $(LAB_OUT)/enroll-keys-x64.efi $(LAB_OUT)/chain-x64.efi
LAB_EFI_IA32 := $(LAB_OUT)/hello-ia32.efi $(LAB_OUT)/chain-ia32.efi
LAB_KERNEL16 := $(LAB_OUT)/kernel16.bin
LAB_HEADERS  := $(wildcard include/uefi/*.h include/uefi/*/*.h) include/arch/x86.h $(wildcard test/lab/efi/*.h)
# The lab's programs are small and need no stack protector runtime.
LAB_EFI_FLAGS := -fno-stack-protector

.PRECIOUS: $(LAB_OUT)/obj/x64/%.o $(LAB_OUT)/obj/ia32/%.o

$(LAB_OUT)/obj/x64/%.o: test/lab/efi/%.cc $(LAB_HEADERS)
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI_CXXFLAGS) $(LAB_EFI_FLAGS) -c $< -o $@

$(LAB_OUT)/obj/ia32/%.o: test/lab/efi/%.cc $(LAB_HEADERS)
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI32_CXXFLAGS) $(LAB_EFI_FLAGS) -c $< -o $@

$(LAB_OUT)/%-x64.efi: $(LAB_OUT)/obj/x64/%.o $(LAB_OUT)/obj/x64/labrt.o
	$(LLD_LINK) $(EFI_LDFLAGS) /entry:efi_main /out:$@ $^

$(LAB_OUT)/%-ia32.efi: $(LAB_OUT)/obj/ia32/%.o $(LAB_OUT)/obj/ia32/labrt.o
	$(LLD_LINK) $(EFI32_LDFLAGS) /entry:efi_main /out:$@ $^

$(LAB_OUT)/obj/kernel16.o: test/lab/kernel16/kernel16.S
	@mkdir -p $(@D)
	$(CLANG) --target=i386-unknown-elf -c $< -o $@

$(LAB_KERNEL16): $(LAB_OUT)/obj/kernel16.o
	$(LD_LLD) -Ttext=0 --oformat binary -e _start $< -o $@

ALL += $(LAB_KERNEL16)
TEST_DEPS += $(LAB_KERNEL16)
TEST_CMDS += $(call test_cmd,test/lab/selftest disk)
TEST_CMDS += $(call test_cmd,test/lab/selftest seabios)

# The EFI programs need our UEFI layer.
LAB_UEFI_NEEDS := include/uefi/tables.h include/uefi/guids.h include/uefi/protocols/console.h \
  include/uefi/protocols/tcg2.h
ifeq ($(wildcard $(LAB_UEFI_NEEDS)),$(LAB_UEFI_NEEDS))
ALL += $(LAB_EFI_X64) $(LAB_EFI_IA32)
TEST_DEPS += $(LAB_EFI_X64) $(LAB_EFI_IA32)
TEST_CMDS += $(call test_cmd,test/lab/selftest x64)
TEST_CMDS += $(call test_cmd,test/lab/selftest chain)
TEST_CMDS += $(call test_cmd,test/lab/selftest tpm)
TEST_CMDS += $(call test_cmd,test/lab/selftest ia32)
TEST_CMDS += $(call test_cmd,test/lab/selftest secboot)
endif

# Boot tests of the stub and the demo, once the stub has a build fragment
# (mk/parts/stub.mk builds $(BUILD)/bin/quorind-stub.efi).
LAB_STUB := $(BUILD)/bin/quorind-stub.efi
ifneq ($(wildcard mk/parts/stub.mk),)
TEST_DEPS += $(LAB_STUB)
TEST_CMDS += $(call test_cmd,test/lab/stub-boot bare $(LAB_STUB))
TEST_CMDS += $(call test_cmd,test/lab/stub-boot profile $(LAB_STUB))
TEST_CMDS += $(call test_cmd,test/lab/stub-boot loadopts $(LAB_STUB))
# make demo: a unified image with the kernel image and the test kernel
# (tools/demo).
DEMO_DEPS += $(LAB_STUB) $(BUILD)/bin/vexal.efi $(BUILD)/bin/mkunified
DEMO_CMD := tools/demo $(BUILD)
else
DEMO_DEPS += $(LAB_OUT)/hello-x64.efi
DEMO_CMD := test/lab/demo $(LAB_OUT)/hello-x64.efi
endif
