# The EFI stub's initrd loading and PCR 9 measurements (vexal/efi-stub/
# initrd.cc, measure.cc): host tests against the fake firmware with its TCG2
# fake, and OVMF boots (test/efi-stub-initrd/ovmf-initrd).

EFI_STUB_INITRD_TEST_SRCS := test/efi-stub-initrd/initrd.cc test/fakefw/tcg2-fake.cc $(FAKEFW_SRCS) \
  vexal/efi-stub/initrd.cc vexal/efi-stub/measure.cc vexal/efi-stub/firmware.cc vexal/efi-stub/log.cc \
  vexal/efi-stub/memory.cc vexal/efi-stub/options.cc vexal/boot/cmdline.cc vexal/boot/numbers.cc \
  vexal/boot/string.cc vexal/boot/boot-block.cc vexal/boot/console.cc vexal/efi-stub/pending.cc
$(eval $(call host_test,efi-stub-initrd,$(EFI_STUB_INITRD_TEST_SRCS)))
$(BUILD)/tests/efi-stub-initrd: vexal/efi-stub/initrd.h vexal/efi-stub/efistub.h test/fakefw/tcg2-fake.h $(FAKEFW_HDRS)

# The OVMF boots: unified images and the kernel image from the shell, with
# the lab program that dumps the TPM event log when ExitBootServices comes.
EFI_STUB_INITRD_EBS := $(BUILD)/lab/ebs-eventlog-x64.efi
$(BUILD)/lab/obj/x64/ebs-eventlog.o: test/efi-stub-initrd/ebs-eventlog.cc $(LAB_HEADERS)
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI_CXXFLAGS) -fno-stack-protector -c $< -o $@
$(EFI_STUB_INITRD_EBS): $(BUILD)/lab/obj/x64/ebs-eventlog.o $(BUILD)/lab/obj/x64/labrt.o
	$(LLD_LINK) $(EFI_LDFLAGS) /entry:efi_main /out:$@ $^
ALL += $(EFI_STUB_INITRD_EBS)
TEST_DEPS += $(EFI_STUB_INITRD_EBS) $(BUILD)/bin/vexal.efi $(BUILD)/bin/quorind-stub.efi $(BUILD)/bin/mkunified
TEST_CMDS += $(call test_cmd,test/efi-stub-initrd/ovmf-initrd)

# The "initrd=" search over arbitrary load options.
$(eval $(call fuzz_target,efi-stub-initrd-options,test/efi-stub-initrd/initrd-options-fuzz.cc $(FAKEFW_SRCS) \
  vexal/efi-stub/initrd.cc vexal/efi-stub/measure.cc vexal/efi-stub/firmware.cc vexal/efi-stub/log.cc \
  vexal/efi-stub/memory.cc vexal/efi-stub/options.cc vexal/efi-stub/pending.cc vexal/boot/cmdline.cc \
  vexal/boot/numbers.cc vexal/boot/string.cc vexal/boot/boot-block.cc vexal/boot/console.cc test/fakecpu/fakecpu.cc))
$(BUILD)/fuzz/efi-stub-initrd-options: vexal/efi-stub/initrd.h vexal/efi-stub/efistub.h $(FAKEFW_HDRS) test/stub/fuzz-shim.h
