# The unified image builder and its checks.
ALL += $(BUILD)/bin/mkunified

$(BUILD)/bin/mkunified: tools/mkunified/mkunified.cc
	$(CLANGXX) $(TOOL_CXXFLAGS) $< -o $@

# Small EFI applications that stand in for the stub in the builder's tests.
$(BUILD)/obj/unified/fixture-app.o: test/unified/fixture-app.cc include/uefi/*.h
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI_CXXFLAGS) -c $< -o $@
$(BUILD)/tests/unified/fixture-app.efi: $(BUILD)/obj/unified/fixture-app.o
	@mkdir -p $(@D)
	$(LLD_LINK) $(EFI_LDFLAGS) /entry:efi_main /out:$@ $<
$(BUILD)/obj/unified/fixture-app32.o: test/unified/fixture-app.cc include/uefi/*.h
	@mkdir -p $(@D)
	$(CLANGXX) $(EFI32_CXXFLAGS) -c $< -o $@
$(BUILD)/tests/unified/fixture-app32.efi: $(BUILD)/obj/unified/fixture-app32.o
	@mkdir -p $(@D)
	$(LLD_LINK) $(EFI32_LDFLAGS) /entry:efi_main /out:$@ $<

TEST_DEPS += $(BUILD)/bin/mkunified $(BUILD)/tests/unified/fixture-app.efi $(BUILD)/tests/unified/fixture-app32.efi
TEST_CMDS += $(call test_cmd,test/unified/check-mkunified.py $(BUILD)/bin/mkunified $(BUILD)/tests/unified/fixture-app.efi $(BUILD)/tests/unified/fixture-app32.efi)
