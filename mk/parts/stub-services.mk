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
