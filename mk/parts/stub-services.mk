# The stub's firmware services: variables and exported variables, device
# paths, the Secure Boot override (files and directories live in util.cc).
# Their tests, the fake firmware's extensions for them, a fuzz target and
# the QEMU boots that check the variables and Secure Boot.

STUB_SERVICES_SRCS := src/boot/efivars.cc src/boot/export-vars.cc src/boot/device-path-util.cc \
  src/boot/secure-boot.cc
# Part of the image: stub.mk (included after this fragment) builds every
# runtime source into it.
STUB_RUNTIME_SRCS += $(STUB_SERVICES_SRCS)

FAKEFW_EXT_SRCS := test/fakefw/services-ext.cc
SERVICES_TEST_HDRS := test/stub-services/services-test.h test/fakefw/services-ext.h
SERVICES_TEST_LIB = $(STUB_RUNTIME_SRCS) $(FAKEFW_SRCS) $(FAKEFW_EXT_SRCS)

$(eval $(call host_test,stub-services-device-path-test,test/stub-services/device-path-test.cc $(SERVICES_TEST_LIB),$(STUB_HOST_FLAGS)))
$(eval $(call host_test,stub-services-efivars-test,test/stub-services/efivars-test.cc $(SERVICES_TEST_LIB) src/boot/stub.cc src/boot/pe.cc,$(STUB_HOST_FLAGS)))

$(eval $(call host_test,stub-services-files-test,test/stub-services/files-test.cc $(SERVICES_TEST_LIB),$(STUB_HOST_FLAGS)))
$(eval $(call host_test,stub-services-secure-boot-test,test/stub-services/secure-boot-test.cc $(SERVICES_TEST_LIB),$(STUB_HOST_FLAGS)))
SERVICES_TESTS := stub-services-device-path-test stub-services-efivars-test stub-services-files-test stub-services-secure-boot-test
$(foreach t,$(SERVICES_TESTS),$(eval $(BUILD)/tests/$(t): $(SERVICES_TEST_HDRS) $(STUB_HDRS) $(STUB_TEST_HDRS)))

$(eval $(call fuzz_target,fuzz-device-path,test/stub-services/fuzz-device-path.cc $(STUB_RUNTIME_SRCS) $(FAKEFW_SRCS) $(FAKEFW_EXT_SRCS),$(STUB_HOST_FLAGS)))
$(BUILD)/fuzz/fuzz-device-path: $(SERVICES_TEST_HDRS) $(STUB_HDRS)

# The test suite's EFI program that prints the exported variables (built
# like the lab's programs, with the lab's runtime routines).
SERVICES_EFI := $(BUILD)/stub-services/printvars-x64.efi
$(BUILD)/stub-services/obj/printvars.o: test/stub-services/efi/printvars.cc $(wildcard test/lab/efi/*.h) $(STUB_HDRS)
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI_CXXFLAGS) -fno-stack-protector -c $< -o $@
$(SERVICES_EFI): $(BUILD)/stub-services/obj/printvars.o $(BUILD)/lab/obj/x64/labrt.o
	$(LLD_LINK) $(EFI_LDFLAGS) /entry:efi_main /out:$@ $^
ALL += $(SERVICES_EFI)

# QEMU boots: a unified image (the stub with a stand-in .vexal section made
# by mkunified) publishes its variables, which the test suite's program
# prints; and the Secure Boot firmware with new test keys starts the signed
# image and refuses the unsigned one.
SERVICES_QEMU_DEPS := $(BUILD)/bin/quorind-stub.efi $(BUILD)/bin/mkunified $(BUILD)/lab/hello-x64.efi \
  $(BUILD)/lab/enroll-keys-x64.efi $(SERVICES_EFI)
TEST_DEPS += $(SERVICES_QEMU_DEPS)
TEST_CMDS += $(call test_cmd,test/stub-services/qemu-boot vars $(BUILD)/bin/quorind-stub.efi $(BUILD)/bin/mkunified $(BUILD)/lab/hello-x64.efi $(SERVICES_EFI))
TEST_CMDS += $(call test_cmd,test/stub-services/qemu-boot secboot $(BUILD)/bin/quorind-stub.efi $(BUILD)/bin/mkunified $(BUILD)/lab/hello-x64.efi $(BUILD)/lab/enroll-keys-x64.efi)
