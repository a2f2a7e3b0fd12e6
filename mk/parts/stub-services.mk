# The stub's firmware services: variables and exported variables, device
# paths, the Secure Boot override (files and directories live in util.cc).
# Their host tests with the fake firmware's extensions, a fuzz target, two
# small EFI test programs and the QEMU boots.

# The image (mk/parts/stub.mk) and every test that links stub.cc take these
# sources; the files and directories are in util.cc, part of the runtime.
STUB_SERVICES_SRCS := src/boot/efivars.cc src/boot/export-vars.cc src/boot/device-path-util.cc \
  src/boot/secure-boot.cc

# Headers the objects here depend on (stub.mk's lists are defined later).
SERVICES_HDRS := $(wildcard src/boot/*.h src/fundamental/*.h include/uefi/*.h include/uefi/protocols/*.h \
  test/fakefw/*.h test/stub/*.h test/stub-services/*.h test/harness/*.h)

# ---------------------------------------------------------------------------
# Host tests and fuzzing

FAKEFW_EXT_SRCS := test/fakefw/services-ext.cc
SERVICES_TEST_LIB = $(STUB_SERVICES_SRCS) $(STUB_RUNTIME_SRCS) $(FAKEFW_SRCS) $(FAKEFW_EXT_SRCS)

$(eval $(call host_test,stub-services-device-path-test,test/stub-services/device-path-test.cc $(SERVICES_TEST_LIB),$(STUB_HOST_FLAGS)))
$(eval $(call host_test,stub-services-efivars-test,test/stub-services/efivars-test.cc $(SERVICES_TEST_LIB) src/boot/stub.cc src/boot/pe.cc src/boot/vexal.cc src/boot/vexal_x86.cc src/boot/confidential-vm.cc,$(STUB_HOST_FLAGS)))
$(eval $(call host_test,stub-services-files-test,test/stub-services/files-test.cc $(SERVICES_TEST_LIB),$(STUB_HOST_FLAGS)))
$(eval $(call host_test,stub-services-secure-boot-test,test/stub-services/secure-boot-test.cc $(SERVICES_TEST_LIB),$(STUB_HOST_FLAGS)))
$(eval $(call fuzz_target,fuzz-device-path,test/stub-services/fuzz-device-path.cc $(SERVICES_TEST_LIB),$(STUB_HOST_FLAGS)))
$(eval $(call fuzz_target,fuzz-file-read,test/stub-services/fuzz-file-read.cc $(SERVICES_TEST_LIB),$(STUB_HOST_FLAGS)))

$(BUILD)/tests/stub-services-device-path-test $(BUILD)/tests/stub-services-efivars-test \
$(BUILD)/tests/stub-services-files-test $(BUILD)/tests/stub-services-secure-boot-test \
$(BUILD)/fuzz/fuzz-device-path $(BUILD)/fuzz/fuzz-file-read: $(SERVICES_HDRS)

# ---------------------------------------------------------------------------
# EFI test programs

# Prints the exported variables (built like the lab's programs, with the
# lab's runtime routines).
SERVICES_PRINTVARS := $(BUILD)/stub-services/printvars-x64.efi
$(BUILD)/stub-services/obj/printvars.o: test/stub-services/efi/printvars.cc $(wildcard test/lab/efi/*.h) $(SERVICES_HDRS)
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI_CXXFLAGS) -fno-stack-protector -c $< -o $@
$(SERVICES_PRINTVARS): $(BUILD)/stub-services/obj/printvars.o $(BUILD)/lab/obj/x64/labrt.o
	$(LLD_LINK) $(EFI_LDFLAGS) /entry:efi_main /out:$@ $^

# The override against the real firmware: linked with the stub's own
# objects, signed and started under Secure Boot.
SERVICES_SB_OVERRIDE := $(BUILD)/stub-services/sb-override-x64.efi
SERVICES_SB_OVERRIDE_OBJS := $(BUILD)/stub-services/obj/sb-override.o \
  $(patsubst %.cc,$(BUILD)/obj/efi/%.o,src/boot/util.cc src/boot/log.cc src/boot/efi-string.cc \
    src/boot/device-path-util.cc src/boot/secure-boot.cc)
$(BUILD)/stub-services/obj/sb-override.o: test/stub-services/efi/sb-override.cc $(wildcard test/lab/efi/*.h) $(SERVICES_HDRS)
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI_CXXFLAGS) $(STUB_HOST_FLAGS) -c $< -o $@
$(SERVICES_SB_OVERRIDE): $(SERVICES_SB_OVERRIDE_OBJS)
	$(LLD_LINK) $(EFI_LDFLAGS) /entry:efi_main /out:$@ $^

ALL += $(SERVICES_PRINTVARS) $(SERVICES_SB_OVERRIDE)

# ---------------------------------------------------------------------------
# QEMU boots: a unified image (the stub with a stand-in .vexal section made
# by mkunified) publishes its variables, which printvars shows; the Secure
# Boot firmware with new test keys starts the signed image, refuses the
# unsigned one, and accepts an unsigned buffer only through the override.
SERVICES_STANDIN_KERNEL := $(BUILD)/lab/hello-x64.efi
TEST_DEPS += $(BUILD)/bin/quorind-stub.efi $(BUILD)/bin/mkunified $(SERVICES_STANDIN_KERNEL) \
  $(BUILD)/lab/enroll-keys-x64.efi $(SERVICES_PRINTVARS) $(SERVICES_SB_OVERRIDE)
TEST_CMDS += $(call test_cmd,test/stub-services/qemu-boot vars $(BUILD)/bin/quorind-stub.efi $(BUILD)/bin/mkunified $(SERVICES_STANDIN_KERNEL) $(SERVICES_PRINTVARS))
TEST_CMDS += $(call test_cmd,test/stub-services/qemu-boot secboot $(BUILD)/bin/quorind-stub.efi $(BUILD)/bin/mkunified $(SERVICES_STANDIN_KERNEL) $(BUILD)/lab/enroll-keys-x64.efi $(SERVICES_SB_OVERRIDE))
