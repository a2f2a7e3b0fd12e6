# Instruction decoder of the #VC handler (vexal/boot/insn-decoder.*).
#
# The attribute tables are generated from the opcode map text at build time.

DECODER_MAP := vexal/boot/insn-opcode-map.txt
DECODER_GEN := tools/gen-opcode-tables.py
DECODER_INC := $(BUILD)/gen/insn-decoder-tables.inc
DECODER_SRC := vexal/boot/insn-decoder.cc
DECODER_HDR := vexal/boot/insn-decoder.h
DECODER_ELF_OBJ := $(BUILD)/obj/elf/vexal/boot/insn-decoder.o
DECODER_ELF_CHECK := $(BUILD)/obj/elf/decoder-link-check.elf

$(DECODER_INC): $(DECODER_MAP) $(DECODER_GEN)
	@mkdir -p $(@D)
	/usr/bin/python3 $(DECODER_GEN) $(DECODER_MAP) $@

# Kernel-image object: freestanding, position-independent.
$(DECODER_ELF_OBJ): $(DECODER_SRC) $(DECODER_HDR) $(DECODER_INC)
	@mkdir -p $(@D)
	$(CLANGXX) $(ELF_CXXFLAGS) -I$(BUILD)/gen -c $< -o $@

# A position-independent link of the object alone: shows that it needs no
# dynamic relocation and no outside symbol (test/decoder/check-elf.sh).
$(DECODER_ELF_CHECK): $(DECODER_ELF_OBJ)
	$(LD_LLD) $(ELF_LDFLAGS) --no-gc-sections -z text --no-undefined -e _Z19decoder_tables_initv $< -o $@

ALL += $(DECODER_ELF_OBJ) $(DECODER_ELF_CHECK)

DECODER_TEST_SRCS := test/decoder/decoder-test.cc $(DECODER_SRC)
$(eval $(call host_test,decoder,$(DECODER_TEST_SRCS)))
$(BUILD)/tests/decoder: $(DECODER_INC) $(DECODER_HDR)
$(BUILD)/tests/decoder: HOST_CXXFLAGS += -I$(BUILD)/gen

DECODER_DIFF_SRCS := test/decoder/differential.cc $(DECODER_SRC)
$(eval $(call host_test,decoder-differential,$(DECODER_DIFF_SRCS),-lcapstone))
$(BUILD)/tests/decoder-differential: $(DECODER_INC) $(DECODER_HDR)
$(BUILD)/tests/decoder-differential: HOST_CXXFLAGS += -I$(BUILD)/gen

$(eval $(call fuzz_target,fuzz-decoder,test/decoder/fuzz-decoder.cc $(DECODER_SRC)))
$(BUILD)/fuzz/fuzz-decoder: $(DECODER_INC) $(DECODER_HDR)
$(BUILD)/fuzz/fuzz-decoder: FUZZ_CXXFLAGS += -I$(BUILD)/gen

TEST_DEPS += $(DECODER_ELF_OBJ) $(DECODER_ELF_CHECK)
TEST_CMDS += $(call test_cmd,test/decoder/check-elf.sh $(DECODER_ELF_OBJ) $(DECODER_ELF_CHECK))

DECODER_OBJDUMP_SRCS := test/decoder/objdump-diff.cc $(DECODER_SRC)
$(eval $(call host_test,decoder-objdump,$(DECODER_OBJDUMP_SRCS)))
$(BUILD)/tests/decoder-objdump: $(DECODER_INC) $(DECODER_HDR)
$(BUILD)/tests/decoder-objdump: HOST_CXXFLAGS += -I$(BUILD)/gen
