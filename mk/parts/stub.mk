# quorind-stub: the UEFI application and its host tests.

STUB_SRCS := src/boot/stub.cc src/boot/pe.cc src/boot/vexal.cc src/boot/vexal_x86.cc src/boot/confidential-vm.cc \
  src/boot/efivars.cc src/boot/secure-boot.cc src/boot/device-path-util.cc $(STUB_RUNTIME_SRCS)
STUB_HDRS := $(wildcard src/boot/*.h src/fundamental/*.h include/uefi/*.h include/uefi/protocols/*.h)
STUB_OBJS := $(patsubst %.cc,$(BUILD)/obj/efi/%.o,$(STUB_SRCS))

# Log lines name their source as "../src/boot/....cc".
$(BUILD)/obj/efi/%.o: %.cc $(STUB_HDRS)
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI_CXXFLAGS) $(STUB_HOST_FLAGS) -c $< -o $@

$(BUILD)/bin/quorind-stub.efi: $(STUB_OBJS)
	@mkdir -p $(@D)
	$(LLD_LINK) $(EFI_LDFLAGS) /entry:efi_entry /out:$@ $(STUB_OBJS)

ALL += $(BUILD)/bin/quorind-stub.efi

# The UEFI layer must compile for every target that uses it.
UEFI_CHECK_TARGETS := x86_64-unknown-windows i686-unknown-windows x86_64-unknown-elf
UEFI_CHECK_OBJS := $(foreach t,$(UEFI_CHECK_TARGETS),$(BUILD)/obj/uefi-check/$(t).o)
$(BUILD)/obj/uefi-check/%.o: test/stub/uefi-layout.cc $(STUB_HDRS)
	@mkdir -p $(@D)
	$(CLANGXX) --target=$* $(FREESTANDING) -fshort-wchar -c $< -o $@
ALL += $(UEFI_CHECK_OBJS)

STUB_TEST_HDRS := test/stub/stub-test.h test/stub/pe-builder.h $(FAKEFW_HDRS)
STUB_TEST_LIB := $(STUB_SRCS) $(FAKEFW_SRCS)

$(eval $(call host_test,uefi-test,test/stub/uefi-test.cc test/stub/uefi-layout.cc))
$(eval $(call host_test,fakefw-test,test/stub/fakefw-test.cc $(FAKEFW_SRCS)))
$(eval $(call host_test,stub-format-test,test/stub/format-test.cc $(STUB_TEST_LIB),$(STUB_HOST_FLAGS)))
$(eval $(call host_test,stub-util-test,test/stub/util-test.cc $(STUB_TEST_LIB),$(STUB_HOST_FLAGS)))
$(eval $(call host_test,stub-log-test,test/stub/log-test.cc $(STUB_TEST_LIB),$(STUB_HOST_FLAGS)))
$(eval $(call host_test,stub-args-test,test/stub/args-test.cc $(STUB_TEST_LIB),$(STUB_HOST_FLAGS)))
$(eval $(call host_test,stub-pe-test,test/stub/pe-test.cc $(STUB_TEST_LIB),$(STUB_HOST_FLAGS)))
$(eval $(call host_test,stub-run-test,test/stub/run-test.cc $(STUB_TEST_LIB),$(STUB_HOST_FLAGS)))

# The built image, checked by tools we did not write.
TEST_CMDS += $(call test_cmd,test/stub/check-stub-image $(BUILD)/bin/quorind-stub.efi $(BUILD)/obj/efi)
TEST_DEPS += $(BUILD)/bin/quorind-stub.efi

$(eval $(call fuzz_target,fuzz-pe-sections,test/stub/fuzz-pe-sections.cc $(STUB_TEST_LIB) test/fakecpu/fakecpu.cc,$(STUB_HOST_FLAGS)))
$(eval $(call fuzz_target,fuzz-load-options,test/stub/fuzz-load-options.cc $(STUB_TEST_LIB) test/fakecpu/fakecpu.cc,$(STUB_HOST_FLAGS)))
