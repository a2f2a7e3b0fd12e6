# Command-line, number and copy helpers of the kernel boot path
# (vexal/boot/{cmdline,numbers,string}.cc). The image link takes the
# sources from VEXAL_HELPER_SRCS.

VEXAL_HELPER_SRCS := vexal/boot/cmdline.cc vexal/boot/numbers.cc vexal/boot/string.cc
VEXAL_HELPER_HDRS := vexal/boot/cmdline.h vexal/boot/numbers.h vexal/boot/string.h vexal/boot/bootparam.h

# Freestanding objects for the image target, checked for absolute
# relocations and self-calls.
VEXAL_HELPER_ELF_OBJS := $(patsubst %.cc,$(BUILD)/obj/helpers-elf/%.o,$(VEXAL_HELPER_SRCS))

$(BUILD)/obj/helpers-elf/%.o: %.cc $(VEXAL_HELPER_HDRS)
	@mkdir -p $(@D)
	$(CLANGXX) $(ELF_CXXFLAGS) -c $< -o $@

ALL += $(VEXAL_HELPER_ELF_OBJS)
TEST_DEPS += $(VEXAL_HELPER_ELF_OBJS)
TEST_CMDS += $(call test_cmd,test/vexal/helpers-objcheck.sh $(VEXAL_HELPER_ELF_OBJS))

$(eval $(call host_test,vexal-helpers,test/vexal/helpers.cc $(VEXAL_HELPER_SRCS)))
$(BUILD)/tests/vexal-helpers: $(VEXAL_HELPER_HDRS)

$(eval $(call fuzz_target,vexal-cmdline,test/vexal/helpers-fuzz.cc $(VEXAL_HELPER_SRCS)))
$(BUILD)/fuzz/vexal-cmdline: $(VEXAL_HELPER_HDRS)
