// Host fake of the UEFI firmware for tests.
//
// A test creates one `fakefw::firmware` on its stack; it becomes the
// current firmware and offers a system table whose boot and runtime
// services work on host memory:
//
//   fakefw::firmware fw;                         // tables, ConOut, memory
//   EFI_HANDLE img = fw.add_image(bytes);        // loaded image protocol
//   fw.set_load_options(img, u"@3 quiet");       // or set_shell_arguments
//   fw.install_rng();                            // RNG protocol
//   auto *esp = fw.add_volume();                 // simple file system
//   esp->add_file(u"\\loader\\addons\\a.addon.efi", data);
//   fw.set_variable(guid, u"Name", attrs, data); // variable store
//   ... run the code under test with fw.system_table() ...
//   EXPECT(fw.console_utf8().find("text") != npos);
//   EXPECT_EQ(fw.pool_outstanding(), 0u);        // leak accounting
//
// Memory: pool allocations are host heap blocks (so the sanitizers see
// overruns) filled with 0xAF; pages come from a simulated memory map over
// a host arena (placed below 4 GiB when the host allows). `fail_allocation`
// injects failures. Everything still allocated is released when the
// firmware object goes away.
//
// Halts: the stub's halt_forever calls host_halted(), which ends the
// running test case (check::abort_case) with the console's last line,
// unless the test runs the code inside `fakefw::runs_into_halt`, which
// then returns true. ResetSystem ends the case the same way.
//
// Extending: the tables are public members (`fw.bs`, `fw.rt`, `fw.st`);
// a test or a later fake replaces any slot with its own EFIAPI function
// and reaches its state through `firmware::current()`. Slots without a
// fake implementation (LoadImage, StartImage, Exit, UnloadImage, ...)
// end the case with "not implemented" until someone installs one.
// `install(handle, guid, interface)` puts any protocol on any handle.
#pragma once

#include "uefi/uefi.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fakefw {

struct console_write {
  std::u16string text;
  UINTN attribute; // the attribute in force when the text was written
};

struct variable {
  UINT32 attributes;
  std::vector<uint8_t> data;
};

enum class alloc_kind { pool, pages };
struct alloc_request {
  alloc_kind kind;
  EFI_ALLOCATE_TYPE type; // pages only
  EFI_MEMORY_TYPE memory_type;
  uint64_t size; // bytes (pool) or pages
  uint64_t seq;  // 0 for the first allocation request since construction
};

// An in-memory FAT-like volume: case-insensitive names, backslash paths,
// directory entries returned in creation order.
struct fs_entry;
class volume {
public:
  EFI_HANDLE handle() const { return handle_; }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *protocol() { return &sfs_.proto; }
  // Creates the file (and missing parent directories) or replaces its data.
  void add_file(const std::u16string &path, const std::vector<uint8_t> &data);
  void add_file(const std::u16string &path, const std::string &text);
  void add_dir(const std::u16string &path);
  bool exists(const std::u16string &path) const;
  // The file's bytes; fails the case when it does not exist.
  std::vector<uint8_t> read_file(const std::u16string &path) const;
  size_t open_handles() const { return open_count_; }

  bool read_only = false;
  std::u16string label = u"FAKEFS";
  // Called before each operation ("open", "read", "write", "getinfo",
  // "setinfo", "delete", "setposition", "flush", "openvolume") with the
  // full path; a non-success result is returned to the caller instead.
  std::function<EFI_STATUS(const char *op, const std::u16string &path)> fault;

  volume(const volume &) = delete;
  volume &operator=(const volume &) = delete;
  ~volume();

private:
  friend class firmware;
  friend struct file_ops;
  volume();
  struct sfs_rec {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL proto; // first: the protocol pointer is the record pointer
    volume *owner;
  } sfs_;
  EFI_HANDLE handle_ = nullptr;
  std::shared_ptr<fs_entry> root_;
  size_t open_count_ = 0;
};

class firmware {
public:
  firmware();
  ~firmware();
  firmware(const firmware &) = delete;
  firmware &operator=(const firmware &) = delete;

  // The firmware object currently in charge (the most recently created).
  static firmware &current();

  EFI_SYSTEM_TABLE *system_table() { return &st; }
  EFI_SYSTEM_TABLE st;
  EFI_BOOT_SERVICES bs;
  EFI_RUNTIME_SERVICES rt;

  // ---- memory
  std::function<bool(const alloc_request &)> fail_allocation;
  size_t pool_outstanding() const { return pool_.size(); }
  uint64_t pool_bytes_outstanding() const;
  uint64_t pages_outstanding() const; // allocated pages not yet freed
  bool is_pool(const void *p) const { return pool_.count(const_cast<void *>(p)) != 0; }
  EFI_MEMORY_TYPE pool_type(const void *p) const;
  uint64_t pool_size(const void *p) const;
  uint64_t allocation_requests() const { return alloc_seq_; }
  // The arena that pages come from: [arena_base, arena_base + arena_size).
  EFI_PHYSICAL_ADDRESS arena_base() const { return arena_base_; }
  uint64_t arena_size() const { return arena_pages_ * EFI_PAGE_SIZE; }
  std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const { return map_; }
  UINTN map_key() const { return map_key_; }
  bool exited_boot_services = false;

  // ---- handles and protocols
  EFI_HANDLE new_handle();
  // Installs guid on handle (a new handle when NULL); returns the handle.
  EFI_HANDLE install(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  void uninstall(EFI_HANDLE handle, const EFI_GUID &guid);
  void *protocol(EFI_HANDLE handle, const EFI_GUID &guid) const;
  bool has_protocol(EFI_HANDLE handle, const EFI_GUID &guid) const;
  std::vector<EFI_HANDLE> handles_with(const EFI_GUID &guid) const;
  std::vector<EFI_HANDLE> handles_with_any() const; // every handle with a protocol
  bool handle_exists(EFI_HANDLE handle) const;

  // ---- images
  // A handle with a loaded image protocol whose image is a copy of bytes
  // (page-aligned host memory, ImageSize = bytes.size()).
  EFI_HANDLE add_image(const std::vector<uint8_t> &bytes, EFI_HANDLE device = nullptr);
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image(EFI_HANDLE image);
  // Load options as char16 text with its NUL counted, or raw bytes.
  void set_load_options(EFI_HANDLE image, const std::u16string &text);
  void set_load_options_raw(EFI_HANDLE image, const std::vector<uint8_t> &bytes);
  // Shell parameters protocol on the image (argument 0 is the program).
  void set_shell_arguments(EFI_HANDLE image, const std::vector<std::u16string> &args);

  // ---- console
  std::u16string console;                   // everything written to ConOut
  std::vector<console_write> console_writes; // each OutputString call
  std::vector<UINTN> attribute_changes;     // each SetAttribute call
  SIMPLE_TEXT_OUTPUT_MODE con_mode;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in;
  std::string console_utf8() const;
  // The console text without "\r".
  std::string console_plain() const;
  // The last non-empty line of the console.
  std::string console_last_line() const;
  void clear_console();

  // ---- time
  uint64_t stalled_us = 0;   // sum of all Stall calls
  std::vector<UINTN> stalls; // each Stall call
  EFI_TIME time;             // what GetTime answers
  EFI_STATUS get_time_status = EFI_SUCCESS;
  uint64_t monotonic_count = 0x100000000ull;

  // ---- variables
  std::map<std::pair<std::string, std::u16string>, variable> variables;
  std::function<EFI_STATUS(bool set, const EFI_GUID &guid, const std::u16string &name)> variable_fault;
  void set_variable(const EFI_GUID &guid, const std::u16string &name, UINT32 attributes,
                    const std::vector<uint8_t> &data);
  const variable *get_variable(const EFI_GUID &guid, const std::u16string &name) const;
  void delete_variable(const EFI_GUID &guid, const std::u16string &name);

  // ---- RNG
  EFI_RNG_PROTOCOL rng;
  EFI_HANDLE install_rng();
  // Produces the bytes GetRNG returns (default: a fixed counting pattern).
  std::function<void(uint8_t *buf, UINTN len)> rng_source;
  EFI_STATUS rng_status = EFI_SUCCESS;
  std::vector<UINTN> rng_requests; // length of each GetRNG call

  // ---- file systems
  volume *add_volume(EFI_HANDLE device = nullptr);

  // ---- configuration tables
  void *configuration_table(const EFI_GUID &guid) const;
  void set_configuration_table(const EFI_GUID &guid, void *table);

  // ---- events and misc records
  std::vector<UINTN> watchdog_timeouts;

  // ---- internals (used by the EFIAPI implementations)
  struct handle_rec;
  struct event_rec;
  handle_rec *find_handle(EFI_HANDLE h) const;
  EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **out);
  EFI_STATUS free_pool(void *p);
  EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mem, UINTN pages, EFI_PHYSICAL_ADDRESS *addr);
  EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS addr, UINTN pages);
  void output(const CHAR16 *s);

private:
  struct pool_block {
    uint64_t size;
    EFI_MEMORY_TYPE type;
  };
  std::map<void *, pool_block> pool_;
  std::map<EFI_PHYSICAL_ADDRESS, uint64_t> page_allocs_;
  uint8_t *arena_ = nullptr;
  EFI_PHYSICAL_ADDRESS arena_base_ = 0;
  uint64_t arena_pages_ = 0;
  std::vector<EFI_MEMORY_DESCRIPTOR> map_;
  UINTN map_key_ = 1;
  uint64_t alloc_seq_ = 0;
  bool take_range(EFI_PHYSICAL_ADDRESS start, uint64_t pages, EFI_MEMORY_TYPE type, bool must_be_free);
  void merge_map();

  std::vector<std::unique_ptr<handle_rec>> handles_;
  std::vector<EFI_CONFIGURATION_TABLE> config_;
  std::vector<std::unique_ptr<volume>> volumes_;

  struct image_rec {
    EFI_LOADED_IMAGE_PROTOCOL li;
    uint8_t *mem = nullptr;
    size_t mem_size = 0;
    std::vector<uint8_t> options;
    std::vector<std::u16string> args;
    std::vector<CHAR16 *> argv;
    EFI_SHELL_PARAMETERS_PROTOCOL shell;
  };
  std::map<EFI_HANDLE, std::unique_ptr<image_rec>> images_;

public:
  std::vector<std::unique_ptr<event_rec>> events_;
};

// Runs fn; returns true when the code under test halted (halt_forever or
// ResetSystem) instead of failing the case.
bool runs_into_halt(const std::function<void()> &fn);

// UTF-8/ASCII <-> char16 helpers for tests.
std::u16string u16(const std::string &s);
std::string u8(const std::u16string &s);
std::string u8(const CHAR16 *s);

std::string guid_key(const EFI_GUID &g);

// File names as the FAT-like volumes compare them (ASCII case folded), and a
// path cut at its backslashes or slashes (empty components dropped).
bool fs_names_equal(const std::u16string &a, const std::u16string &b);
std::vector<std::u16string> fs_path_components(const std::u16string &path);

} // namespace fakefw

// Called by the stub's halt_forever in host builds.
[[noreturn]] void host_halted();
