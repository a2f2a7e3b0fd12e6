# Toolchain: clang and lld for every target.

CLANG    ?= clang
CLANGXX  ?= clang++
LLD_LINK ?= lld-link
LD_LLD   ?= ld.lld
OBJCOPY  ?= llvm-objcopy

$(shell mkdir -p $(BUILD)/bin $(BUILD)/obj $(BUILD)/tests)

WARN := -Wall -Wextra -Werror=return-type -Wno-unused-parameter

# Freestanding C++ shared by every firmware-side image.
FREESTANDING := -std=c++20 -ffreestanding -fno-exceptions -fno-rtti \
  -fno-asynchronous-unwind-tables -fno-threadsafe-statics -nostdinc++ \
  -Iinclude -I. $(WARN) -O2 -g0

# quorind-stub: native PE32+ link.
EFI_CXXFLAGS := --target=x86_64-unknown-windows $(FREESTANDING) \
  -mno-red-zone -mno-stack-arg-probe -fshort-wchar -fstack-protector-strong
EFI_LDFLAGS  := /nologo /subsystem:efi_application /nodefaultlib /machine:x64

# IA32 test programs.
EFI32_CXXFLAGS := --target=i686-unknown-windows $(FREESTANDING) \
  -mno-stack-arg-probe -fshort-wchar -fno-stack-protector
EFI32_LDFLAGS  := /nologo /subsystem:efi_application /nodefaultlib /machine:x86

# vexal: position-independent ELF, laid out by our own builder.
ELF_CXXFLAGS := --target=x86_64-unknown-elf $(FREESTANDING) -mno-red-zone \
  -fno-stack-protector -fPIE -fvisibility=hidden -ffunction-sections -fdata-sections
ELF_LDFLAGS  := -pie --no-dynamic-linker -z norelro -z nognustack --gc-sections -nostdlib

# Host code: logic under test and the host tools.
HOST_CXX      := $(CLANGXX)
HOST_CXXFLAGS := -std=c++20 -g -O1 -Iinclude -I. -Itest $(WARN) -DHOST_TEST=1 \
  -fno-omit-frame-pointer
HOST_SAN      := -fsanitize=address,undefined -fno-sanitize-recover=undefined
TOOL_CXXFLAGS := -std=c++20 -O2 -g -Iinclude -I. $(WARN)

# Fuzz targets run for a bounded time under `make test`.
FUZZ_CXXFLAGS := $(HOST_CXXFLAGS) -fsanitize=fuzzer,address,undefined
FUZZ_SECONDS  ?= 20

# The test harness every host test links.
HARNESS_SRC := test/harness/check-main.cc
