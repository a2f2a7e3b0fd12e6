# vexal: the kernel image. The protected-mode part is linked as a
# position-independent ELF (vexal/boot/vexal.lds); mkvexal lays out the file
# around it and packs the kernel proper as its payload.

VEXAL_OBJ := $(BUILD)/obj/vexal
VEXAL_BOOT_SRCS := vexal/boot/boot-block.cc vexal/boot/console.cc vexal/boot/heap.cc \
  vexal/boot/payload.cc vexal/boot/runtime.cc vexal/boot/zstd-guard.cc vexal/boot/zstd-support.cc
VEXAL_BOOT_ASM := vexal/boot/head-placeholders.S vexal/boot/efi-entry-placeholders.S vexal/boot/image-constants.S
VEXAL_BOOT_HDRS := $(wildcard vexal/boot/*.h) include/arch/x86.h
VEXAL_BOOT_OBJS := $(patsubst %.cc,$(VEXAL_OBJ)/%.o,$(VEXAL_BOOT_SRCS)) \
  $(patsubst %.S,$(VEXAL_OBJ)/%.o,$(VEXAL_BOOT_ASM))
LIBZSTD_A := /usr/lib/x86_64-linux-gnu/libzstd.a
VEXAL_ZSTD_CFLAGS := -idirafter /usr/include

$(VEXAL_OBJ)/%.o: %.cc $(VEXAL_BOOT_HDRS)
	@mkdir -p $(@D)
	$(CLANGXX) $(ELF_CXXFLAGS) $(VEXAL_ZSTD_CFLAGS) -c $< -o $@

$(VEXAL_OBJ)/%.o: %.S
	@mkdir -p $(@D)
	$(CLANG) --target=x86_64-unknown-elf -c $< -o $@

# The protected-mode part as linked, its relocations kept so that mkvexal
# can open the gap for the payload. The script refuses any dynamic
# relocation or GOT entry.
VEXAL_BODY := $(VEXAL_OBJ)/vexal-body.elf
VEXAL_BODY_ROOTS := -u unpack_kernel_payload -u setup_early_serial
# Other parts of the image (the EFI stub) add their objects in
# VEXAL_EFI_STUB_OBJS.
$(VEXAL_BODY): $(VEXAL_BOOT_OBJS) $(VEXAL_HELPER_ELF_OBJS) $(VEXAL_EFI_STUB_OBJS) vexal/boot/vexal.lds $(LIBZSTD_A)
	$(LD_LLD) $(ELF_LDFLAGS) --emit-relocs -T vexal/boot/vexal.lds $(VEXAL_BODY_ROOTS) \
	  $(VEXAL_BOOT_OBJS) $(VEXAL_HELPER_ELF_OBJS) $(VEXAL_EFI_STUB_OBJS) $(LIBZSTD_A) -o $@.tmp
	tools/mkvexal/check-body $@.tmp
	mv $@.tmp $@

# 16-bit setup code, a flat binary placed behind the setup header.
VEXAL_SETUP_BIN := $(VEXAL_OBJ)/setup.bin
$(VEXAL_OBJ)/setup-entry.o: vexal/boot/setup-entry.S
	@mkdir -p $(@D)
	$(CLANG) --target=i386-unknown-elf -c $< -o $@
$(VEXAL_SETUP_BIN): $(VEXAL_OBJ)/setup-entry.o
	$(LD_LLD) -nostdlib --no-dynamic-linker -static -Ttext=0x26c -e setup_entry $< -o $@.elf
	$(OBJCOPY) -O binary -j .text $@.elf $@

# The zstd workspace must hold the installed library's decoding context.
VEXAL_ZSTD_CHECK := $(VEXAL_OBJ)/zstd-workspace.ok
$(VEXAL_OBJ)/zstd-dctx-size: tools/mkvexal/zstd-dctx-size.cc
	@mkdir -p $(@D)
	$(HOST_CXX) $(TOOL_CXXFLAGS) $< -o $@ $(LIBZSTD_A)
$(VEXAL_ZSTD_CHECK): $(VEXAL_OBJ)/zstd-dctx-size vexal/boot/payload.h
	@need=$$($(VEXAL_OBJ)/zstd-dctx-size); \
	have=$$(sed -n 's/.*zstd_workspace_size = \([0-9]*\);.*/\1/p' vexal/boot/payload.h); \
	if [ -z "$$have" ] || [ "$$need" -gt "$$have" ]; then \
	  echo "zstd needs a $$need-byte decoding context, the image reserves $$have" >&2; exit 1; fi; \
	echo "zstd decoding context $$need bytes fits the $$have-byte workspace" > $@

# The image builder, with the body and setup code built in.
MKVEXAL := $(BUILD)/bin/mkvexal
$(VEXAL_OBJ)/mkvexal-embedded.o: tools/mkvexal/embedded.S $(VEXAL_BODY) $(VEXAL_SETUP_BIN)
	$(CLANG) -c -DVEXAL_BODY_ELF='"$(VEXAL_BODY)"' -DVEXAL_SETUP_BIN='"$(VEXAL_SETUP_BIN)"' $< -o $@
$(MKVEXAL): tools/mkvexal/mkvexal.cc tools/mkvexal/elf64.h vexal/boot/bootparam.h $(VEXAL_OBJ)/mkvexal-embedded.o $(VEXAL_ZSTD_CHECK)
	$(HOST_CXX) $(TOOL_CXXFLAGS) tools/mkvexal/mkvexal.cc $(VEXAL_OBJ)/mkvexal-embedded.o -o $@ -lzstd

# Kernel proper fixtures of our own (test/vexal/fixture-kernel.*).
VEXAL_FIXTURE := $(BUILD)/tests/vexal/fixture-kernel.elf
$(BUILD)/tests/vexal/fixture-kernel.o: test/vexal/fixture-kernel.S
	@mkdir -p $(@D)
	$(CLANG) --target=x86_64-unknown-elf -c $< -o $@
$(VEXAL_FIXTURE): $(BUILD)/tests/vexal/fixture-kernel.o test/vexal/fixture-kernel.lds
	$(LD_LLD) -nostdlib -static --emit-relocs -z max-page-size=0x200000 -T test/vexal/fixture-kernel.lds $< -o $@

VEXAL_FIXTURE_LARGE := $(BUILD)/tests/vexal/fixture-kernel-large.elf
$(BUILD)/tests/vexal/fixture-kernel-large.o: test/vexal/fixture-kernel.S
	@mkdir -p $(@D)
	$(CLANG) --target=x86_64-unknown-elf -DLARGE_FIXTURE -c $< -o $@
$(VEXAL_FIXTURE_LARGE): $(BUILD)/tests/vexal/fixture-kernel-large.o test/vexal/fixture-kernel.lds
	$(LD_LLD) -nostdlib -static --emit-relocs -z max-page-size=0x200000 -T test/vexal/fixture-kernel.lds $< -o $@

# The default image packs the test kernel proper when it is part of the
# build, else the fixture.
ifneq ($(wildcard mk/parts/test-kernel.mk),)
VEXAL_KERNEL ?= $(BUILD)/bin/test-kernel.elf
else
VEXAL_KERNEL ?= $(VEXAL_FIXTURE)
endif
$(BUILD)/bin/vexal.efi: $(MKVEXAL) $(VEXAL_KERNEL)
	$(MKVEXAL) --kernel $(VEXAL_KERNEL) --output $@

VEXAL_FIXTURE_IMAGE := $(BUILD)/tests/vexal/fixture-vexal.efi
$(VEXAL_FIXTURE_IMAGE): $(MKVEXAL) $(VEXAL_FIXTURE)
	$(MKVEXAL) --kernel $(VEXAL_FIXTURE) --output $@

VEXAL_FIXTURE_LARGE_IMAGE := $(BUILD)/tests/vexal/fixture-large-vexal.efi
$(VEXAL_FIXTURE_LARGE_IMAGE): $(MKVEXAL) $(VEXAL_FIXTURE_LARGE)
	$(MKVEXAL) --kernel $(VEXAL_FIXTURE_LARGE) --output $@

ALL += $(MKVEXAL) $(BUILD)/bin/vexal.efi
TEST_DEPS += $(VEXAL_FIXTURE) $(VEXAL_FIXTURE_IMAGE) $(VEXAL_FIXTURE_LARGE_IMAGE)

# Host tests of the unpacker (with the host's libzstd).
VEXAL_UNPACK_SRCS := vexal/boot/payload.cc vexal/boot/heap.cc vexal/boot/zstd-guard.cc
$(eval $(call host_test,vexal-unpack,test/vexal/unpack.cc $(VEXAL_UNPACK_SRCS),-lzstd))
$(BUILD)/tests/vexal-unpack: $(VEXAL_BOOT_HDRS) test/vexal/unpack-support.h

$(eval $(call host_test,vexal-console,test/vexal/console.cc vexal/boot/console.cc vexal/boot/boot-block.cc vexal/boot/cmdline.cc vexal/boot/numbers.cc vexal/boot/string.cc))
$(BUILD)/tests/vexal-console: $(VEXAL_BOOT_HDRS)

# Checks of built images by outside tools and independent computation.
# The image's own unpacker run in place on the host (no sanitizers: it
# runs the image's code, which brings its own zstd).
VEXAL_RUN_IMAGE_UNPACK := $(BUILD)/tests/vexal-run-image-unpack
$(VEXAL_RUN_IMAGE_UNPACK): test/vexal/run-image-unpack.cc vexal/boot/bootparam.h
	@mkdir -p $(@D)
	$(HOST_CXX) $(HOST_CXXFLAGS) $< -o $@
TEST_DEPS += $(VEXAL_RUN_IMAGE_UNPACK)

VEXAL_UNPACK_IMAGE := $(BUILD)/tests/vexal-unpack-image
$(VEXAL_UNPACK_IMAGE): test/vexal/unpack-image.cc $(VEXAL_UNPACK_SRCS) $(VEXAL_BOOT_HDRS) test/vexal/unpack-support.h $(HARNESS_OBJS)
	$(HOST_CXX) $(HOST_CXXFLAGS) $(HOST_SAN) test/vexal/unpack-image.cc $(VEXAL_UNPACK_SRCS) $(BUILD)/obj/host/fakecpu/fakecpu.o -o $@ -lzstd
TEST_DEPS += $(VEXAL_UNPACK_IMAGE) $(BUILD)/bin/vexal.efi
TEST_CMDS += $(call test_cmd,/usr/bin/python3 test/vexal/image-check.py $(VEXAL_FIXTURE_IMAGE) $(VEXAL_FIXTURE) $(VEXAL_BODY) $(VEXAL_UNPACK_IMAGE) $(VEXAL_RUN_IMAGE_UNPACK))
TEST_CMDS += $(call test_cmd,/usr/bin/python3 test/vexal/image-check.py $(VEXAL_FIXTURE_LARGE_IMAGE) $(VEXAL_FIXTURE_LARGE) $(VEXAL_BODY) $(VEXAL_UNPACK_IMAGE) $(VEXAL_RUN_IMAGE_UNPACK))
TEST_CMDS += $(call test_cmd,/usr/bin/python3 test/vexal/image-check.py $(BUILD)/bin/vexal.efi $(VEXAL_KERNEL) $(VEXAL_BODY) $(VEXAL_UNPACK_IMAGE) $(VEXAL_RUN_IMAGE_UNPACK))
TEST_CMDS += $(call test_cmd,/usr/bin/python3 test/vexal/mkvexal-errors.py $(MKVEXAL) $(VEXAL_FIXTURE))
TEST_CMDS += $(call test_cmd,tools/mkvexal/check-body $(VEXAL_BODY) && echo "PASS: image body has no dynamic relocations")
TEST_CMDS += $(call test_cmd,test/vexal/qemu-legacy-load.sh $(BUILD)/bin/vexal.efi $(VEXAL_FIXTURE_LARGE_IMAGE))

# The link refusal test takes the image's compile and link commands from a
# file the build writes.
VEXAL_LINK_ENV := $(VEXAL_OBJ)/link-test.env
$(VEXAL_LINK_ENV): mk/parts/vexal.mk mk/toolchain.mk
	@mkdir -p $(@D)
	@printf 'cxx=(%s)\nld=(%s)\n' '$(CLANGXX) $(ELF_CXXFLAGS)' '$(LD_LLD) $(ELF_LDFLAGS)' > $@
TEST_DEPS += $(VEXAL_LINK_ENV)
TEST_CMDS += $(call test_cmd,test/vexal/link-refuses-absolute.sh $(VEXAL_LINK_ENV) vexal/boot/vexal.lds $(VEXAL_OBJ)/vexal/boot/head-placeholders.o $(VEXAL_OBJ)/vexal/boot/image-constants.o)
$(eval $(call fuzz_target,vexal-unpack,test/vexal/unpack-fuzz.cc $(VEXAL_UNPACK_SRCS) test/fakecpu/fakecpu.cc,-lzstd))
$(BUILD)/fuzz/vexal-unpack: $(VEXAL_BOOT_HDRS) test/vexal/unpack-support.h


$(eval $(call host_test,vexal-runtime,test/vexal/runtime.cc vexal/boot/runtime.cc vexal/boot/console.cc vexal/boot/boot-block.cc vexal/boot/cmdline.cc vexal/boot/numbers.cc vexal/boot/string.cc))

# The shared records on each target that includes them.
VEXAL_BOOTPARAM_CHECKS := $(foreach t,x86_64-unknown-elf x86_64-unknown-windows i686-unknown-windows,$(VEXAL_OBJ)/bootparam-$(t).o)
$(VEXAL_OBJ)/bootparam-%.o: test/vexal/bootparam-targets.cc vexal/boot/bootparam.h
	@mkdir -p $(@D)
	$(CLANGXX) --target=$* $(FREESTANDING) -c $< -o $@
ALL += $(VEXAL_BOOTPARAM_CHECKS)

# OVMF loads the image as a PE application and starts its PE entry: the EFI
# stub takes it to the test kernel proper, whose checks pass (exit 33).
TEST_CMDS += $(call test_cmd,test/lab/boot-efi --name vexal-pe-entry-starts --efi $(BUILD)/bin/vexal.efi --expect report:.checks.passed --forbid Unsupported --forbid Load.Error --forbid Access.Denied --exit-code 33 --timeout 30)

$(eval $(call fuzz_target,mkvexal-kernel,test/vexal/mkvexal-fuzz.cc $(VEXAL_OBJ)/mkvexal-embedded.o,-lzstd))
$(BUILD)/fuzz/mkvexal-kernel: tools/mkvexal/mkvexal.cc tools/mkvexal/elf64.h vexal/boot/bootparam.h
# QEMU's loader under OVMF (fw_cfg) needs the boot-protocol header for an
# initrd and passes the image to the firmware, which starts its PE entry.
TEST_CMDS += $(call test_cmd,test/lab/boot-kernel --firmware x64 --name vexal-ovmf-kernel-with-initrd --kernel $(BUILD)/bin/vexal.efi --initrd test/vexal/fixture-kernel.lds --append quiet --expect report:.cmdline=.quiet. --expect report:.checks.passed --forbid Unsupported --exit-code 33 --timeout 30)
