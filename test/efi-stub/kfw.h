// A small fake firmware for the kernel EFI stub's host tests.
//
// The stub is tested where the firmware's answers matter: memory maps of
// any shape (descriptors need not be backed by host memory), allocation
// failures, ExitBootServices that asks for a retry, protocols and tables.
// One `kfw::firmware` on a test's stack is the current firmware; its
// system table goes to the code under test.
//
// The stub's ways out end a test case's call with a C++ exception:
// Exit throws kfw::exited, the halt throws kfw::halted and the jump into the
// kernel proper throws kfw::entered. kfw::run() catches them and says how
// the call ended.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "uefi/uefi.h"
#include "vexal/efi-stub/efistub.h"

namespace kfw {

struct exited {
  EFI_STATUS status;
};
struct halted {};
struct entered {
  uint64_t entry;
  vexal::boot_parameter_block *block;
};

struct page_call {
  EFI_ALLOCATE_TYPE type;
  EFI_MEMORY_TYPE memory_type;
  uint64_t pages;
  uint64_t address_in;
};

struct firmware {
  firmware();
  ~firmware();
  static firmware &current();

  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
  std::u16string vendor = u"EDK II";

  // Console: the text and each OutputString call.
  std::u16string console;
  std::vector<std::u16string> pieces;
  std::string console_utf8() const;  // CR removed

  // Memory map answered by GetMemoryMap (stride descriptor_size).
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  uint64_t descriptor_size = 48;
  uint32_t descriptor_version = 1;
  uint64_t map_key = 0x1234;
  EFI_STATUS probe_status = EFI_BUFFER_TOO_SMALL;
  int get_memory_map_calls = 0;
  std::function<void(int call)> before_get_memory_map;  // may change map etc.

  // Pool: host blocks. fail_pool(n) is asked with the pool request number.
  std::map<void *, std::pair<uint64_t, EFI_MEMORY_TYPE>> pool;
  std::function<bool(int request, EFI_MEMORY_TYPE type, uint64_t size)> fail_pool;
  int pool_requests = 0;
  int pool_frees = 0;

  // Pages. AllocateMaxAddress with an all-ones ceiling gets host memory;
  // other requests only record and answer (the address is not backed).
  std::vector<page_call> page_calls;
  std::vector<std::pair<uint64_t, uint64_t>> freed_pages;  // address, pages
  std::function<EFI_STATUS(const page_call &, uint64_t *address)> allocate_pages;
  std::vector<void *> host_pages;

  // Protocols by GUID (LocateProtocol) and on the image handle
  // (HandleProtocol).
  std::map<std::string, void *> protocols;
  std::map<std::string, void *> image_protocols;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  std::vector<uint8_t> options;
  void set_load_options(const std::u16string &text);  // NUL counted
  void set_load_options_raw(const std::vector<uint8_t> &bytes);

  // Configuration tables (InstallConfigurationTable edits them).
  std::vector<EFI_CONFIGURATION_TABLE> tables;
  void *table(const EFI_GUID &guid) const;
  void sync_tables();

  // ExitBootServices answers, in order (success when the list runs out).
  std::vector<EFI_STATUS> exit_boot_services_answers;
  std::vector<uint64_t> exit_boot_services_keys;

  EFI_HANDLE image_handle = reinterpret_cast<EFI_HANDLE>(0x1000);
  std::vector<EFI_STATUS> exit_calls;
};

std::string key(const EFI_GUID &guid);

enum class ending { returned, exited, halted, entered };
struct outcome {
  ending how = ending::returned;
  EFI_STATUS status = 0;
  uint64_t entry = 0;
  vexal::boot_parameter_block *block = nullptr;
};
outcome run(const std::function<void()> &fn);

// A descriptor.
EFI_MEMORY_DESCRIPTOR desc(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute = 0);

// The boot path as the main flow sees it: the unpacker (default: entry
// offset 0x1234) and the entropy routine (returns `entropy`, records the
// block pointer it found).
extern std::function<uint64_t(uint64_t output, uint64_t virtual_base, void (*)(const char *))> unpack_hook;
extern uint64_t entropy;
extern std::vector<vexal::boot_parameter_block *> entropy_blocks;

// Calls that reached the 32-bit call gate (native_firmware_flag 0).
struct gate_call {
  uint32_t table, slot;
  std::vector<uint64_t> args;
};
extern std::vector<gate_call> gate_calls;
extern std::function<EFI_STATUS(const gate_call &)> gate_hook;

// Resets the stub's process-wide state to its load-time values.
void reset_stub_state();

}  // namespace kfw
