# The kernel launch: host tests and the kernel-image fixtures of its boot tests.
LAUNCH_SRCS := src/boot/vexal.cc src/boot/vexal_x86.cc
LAUNCH_TEST_LIB := $(LAUNCH_SRCS) src/boot/stub.cc src/boot/confidential-vm.cc src/boot/secure-boot.cc src/boot/efivars.cc src/boot/export-vars.cc src/boot/device-path-util.cc src/boot/pe.cc $(STUB_RUNTIME_SRCS) $(FAKEFW_SRCS)

$(eval $(call host_test,launch-test,test/launch/launch-test.cc $(LAUNCH_TEST_LIB),$(STUB_HOST_FLAGS)))

# kernel-fixture.efi: a plain EFI application in the place of the kernel image.
LAUNCH_OUT := $(BUILD)/launch
LAUNCH_FIXTURE_HDRS := $(wildcard include/uefi/*.h include/uefi/protocols/*.h test/lab/efi/*.h test/kernel/sha256.h vexal/boot/bootparam.h)

$(LAUNCH_OUT)/obj/%.o: test/launch/efi/%.cc $(LAUNCH_FIXTURE_HDRS)
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI_CXXFLAGS) -fno-stack-protector -c $< -o $@
$(LAUNCH_OUT)/obj/sha256.o: test/kernel/sha256.cc test/kernel/sha256.h
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI_CXXFLAGS) -fno-stack-protector -c $< -o $@
# A non-zero MajorImageVersion: the stub takes the LoadImage route.
$(LAUNCH_OUT)/kernel-fixture.efi: $(LAUNCH_OUT)/obj/kernel-fixture.o $(LAUNCH_OUT)/obj/sha256.o $(LAB_OUT)/obj/x64/labrt.o
	$(LLD_LINK) $(EFI_LDFLAGS) /version:1.0 /entry:efi_main /out:$@ $^

# handover-fixture.img: position-independent code behind a setup header, for
# the 64-bit hand-over route.
$(LAUNCH_OUT)/obj/handover-fixture.o: test/launch/handover/handover-fixture.cc $(LAUNCH_FIXTURE_HDRS)
	@mkdir -p $(@D)
	$(CLANGXX) $(ELF_CXXFLAGS) -c $< -o $@
$(LAUNCH_OUT)/obj/handover-sha256.o: test/kernel/sha256.cc test/kernel/sha256.h
	@mkdir -p $(@D)
	$(CLANGXX) $(ELF_CXXFLAGS) -c $< -o $@
# The lab's runtime routines (memset, memcpy), built position-independent.
$(LAUNCH_OUT)/obj/handover-labrt.o: test/lab/efi/labrt.cc
	@mkdir -p $(@D)
	$(CLANGXX) $(ELF_CXXFLAGS) -c $< -o $@
$(LAUNCH_OUT)/handover-fixture.elf: $(LAUNCH_OUT)/obj/handover-fixture.o $(LAUNCH_OUT)/obj/handover-sha256.o \
  $(LAUNCH_OUT)/obj/handover-labrt.o test/launch/handover/handover.lds
	$(LD_LLD) $(ELF_LDFLAGS) -z text -T test/launch/handover/handover.lds $(filter %.o,$^) -o $@
	@if llvm-readobj -r $@ | grep -q R_X86_64; then echo "$@: has dynamic relocations" >&2; rm -f $@; exit 1; fi
$(LAUNCH_OUT)/handover-fixture.bin: $(LAUNCH_OUT)/handover-fixture.elf
	$(OBJCOPY) -O binary $< $@
$(LAUNCH_OUT)/handover-fixture.img: $(LAUNCH_OUT)/handover-fixture.bin test/launch/handover/mkhandover.py
	test/launch/handover/mkhandover.py $< $@

LAUNCH_FIXTURES := $(LAUNCH_OUT)/kernel-fixture.efi $(LAUNCH_OUT)/handover-fixture.img
TEST_DEPS += $(LAUNCH_FIXTURES)
TEST_DEPS += $(BUILD)/bin/mkunified $(BUILD)/bin/quorind-stub.efi $(BUILD)/lab/enroll-keys-x64.efi
TEST_CMDS += $(call test_cmd,test/launch/boot-tests loadimage)
TEST_CMDS += $(call test_cmd,test/launch/boot-tests handover)
TEST_CMDS += $(call test_cmd,test/launch/boot-tests secureboot)
