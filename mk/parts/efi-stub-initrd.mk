# The EFI stub's initrd loading and PCR 9 measurements (vexal/efi-stub/
# initrd.cc, measure.cc): host tests against the fake firmware with its TCG2
# fake, and OVMF boots (test/efi-stub-initrd/ovmf-initrd).

EFI_STUB_INITRD_TEST_SRCS := test/efi-stub-initrd/initrd.cc test/fakefw/tcg2-fake.cc $(FAKEFW_SRCS) \
  vexal/efi-stub/initrd.cc vexal/efi-stub/measure.cc vexal/efi-stub/firmware.cc vexal/efi-stub/log.cc \
  vexal/efi-stub/memory.cc vexal/efi-stub/options.cc vexal/boot/cmdline.cc vexal/boot/numbers.cc \
  vexal/boot/string.cc vexal/boot/boot-block.cc vexal/boot/console.cc vexal/efi-stub/pending.cc
$(eval $(call host_test,efi-stub-initrd,$(EFI_STUB_INITRD_TEST_SRCS)))
$(BUILD)/tests/efi-stub-initrd: vexal/efi-stub/initrd.h vexal/efi-stub/efistub.h test/fakefw/tcg2-fake.h $(FAKEFW_HDRS)
