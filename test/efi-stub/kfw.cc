/*
 * Plays the UEFI boot services inside an ordinary host process so that the stub can run against
 * them. Constructing a firmware makes it current, fills its tables with the functions here and
 * resets the stub's globals; each service then takes its answers from the current object and
 * records requests there for the test to inspect. Exit, the halt and the jump into the kernel
 * throw, and run() turns the exception into an outcome. Calls for 32-bit firmware bypass the
 * tables and are answered by gate_hook.
 */
#include "efi-stub/kfw.h"

#include <cstdlib>
#include <cstring>

#include "harness/check.h"
#include "vexal/boot/kaslr.h"
#include "vexal/boot/payload.h"

namespace kfw {

namespace {

// The services are plain function pointers without a context argument, so they find their state
// here. It is null when no firmware exists, and destroying a firmware does not bring back an
// earlier one that is still alive.
firmware *current_fw = nullptr;

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  std::u16string s;
  for (const CHAR16 *p = text; *p; p++) s += *p;
  current_fw->console += s;
  current_fw->pieces.push_back(s);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *buffer, UINTN *key, UINTN *dsize,
                                 UINT32 *version) {
  firmware &fw = *current_fw;
  // Numbered from 0, probes included. The hook runs before anything is computed, so a change it
  // makes to the map, stride or key already shows in this answer.
  int call = fw.get_memory_map_calls++;
  if (fw.before_get_memory_map) fw.before_get_memory_map(call);
  uint64_t need = fw.map.size() * fw.descriptor_size;
  *dsize = fw.descriptor_size;
  *version = fw.descriptor_version;
  // A probe or a short buffer still gets the needed size, stride and version, but not the map key.
  if (!buffer || *size < need) {
    *size = need;
    return buffer ? EFI_BUFFER_TOO_SMALL : fw.probe_status;
  }
  auto *out = reinterpret_cast<uint8_t *>(buffer);
  // The stride may exceed the descriptor, as with 48 against 40 bytes; the gap is cleared here. A
  // smaller stride cuts the copy short so that it stays within the needed size.
  memset(out, 0, need);
  for (size_t i = 0; i < fw.map.size(); i++)
    memcpy(out + i * fw.descriptor_size, &fw.map[i],
           fw.descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) ? fw.descriptor_size : sizeof(EFI_MEMORY_DESCRIPTOR));
  *size = need;
  *key = fw.map_key;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  firmware &fw = *current_fw;
  // Refused requests are counted too, so the numbers that fail_pool sees have no gaps.
  int request = fw.pool_requests++;
  if (fw.fail_pool && fw.fail_pool(request, type, size)) return EFI_OUT_OF_RESOURCES;
  void *p = malloc(size ? size : 1);
  // A nonzero fill exposes code that expects pool memory to arrive cleared.
  memset(p, 0xaf, size);
  fw.pool[p] = {size, type};
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pool(VOID *buffer) {
  firmware &fw = *current_fw;
  auto it = fw.pool.find(buffer);
  // A double free or a foreign pointer ends the case instead of corrupting the host heap.
  if (it == fw.pool.end()) check::abort_case("FreePool of a block that is not pool memory");
  free(buffer);
  fw.pool.erase(it);
  fw.pool_frees++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *address) {
  firmware &fw = *current_fw;
  // Copied before the address is overwritten, so the record keeps the caller's ceiling or
  // requested address.
  page_call call{type, memory_type, pages, *address};
  fw.page_calls.push_back(call);
  if (fw.allocate_pages) return fw.allocate_pages(call, address);
  // Only this case returns memory that can be written to. The block is kept in host_pages for the
  // destructor, because free_pages merely records its calls.
  if (type == AllocateMaxAddress && *address == ~uint64_t(0)) {
    void *p = aligned_alloc(4096, pages * 4096);
    memset(p, 0xcd, pages * 4096);
    fw.host_pages.push_back(p);
    *address = reinterpret_cast<uintptr_t>(p);
    return EFI_SUCCESS;
  }
  // Takes the highest fit below the ceiling: for 0xffffffff and 16 pages, 0x100000000 - 0x10000 =
  // 0xffff0000. Other request types keep the address they came with.
  if (type == AllocateMaxAddress) *address = ((*address + 1) & ~uint64_t(0xfff)) - pages * 4096;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS address, UINTN pages) {
  current_fw->freed_pages.push_back({address, pages});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **interface) {
  firmware &fw = *current_fw;
  if (handle != fw.image_handle) return EFI_INVALID_PARAMETER;
  auto it = fw.image_protocols.find(key(*guid));
  if (it == fw.image_protocols.end()) return EFI_UNSUPPORTED;
  *interface = it->second;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *guid, VOID *, VOID **interface) {
  firmware &fw = *current_fw;
  auto it = fw.protocols.find(key(*guid));
  if (it == fw.protocols.end()) {
    *interface = nullptr;
    return EFI_NOT_FOUND;
  }
  *interface = it->second;
  return EFI_SUCCESS;
}

// No device here offers a protocol by device path (no initrd provider).
EFI_STATUS EFIAPI locate_device_path(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *) { return EFI_NOT_FOUND; }

// A known GUID has its table replaced in place, or removed when the new pointer is null. Removing
// an unknown GUID is an error.
EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID *guid, VOID *table) {
  firmware &fw = *current_fw;
  for (size_t i = 0; i < fw.tables.size(); i++) {
    if (fw.tables[i].VendorGuid == *guid) {
      if (table) fw.tables[i].VendorTable = table;
      else fw.tables.erase(fw.tables.begin() + long(i));
      fw.sync_tables();
      return EFI_SUCCESS;
    }
  }
  if (!table) return EFI_NOT_FOUND;
  fw.tables.push_back({*guid, table});
  fw.sync_tables();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI exit(EFI_HANDLE, EFI_STATUS status, UINTN, CHAR16 *) {
  current_fw->exit_calls.push_back(status);
  // Unwinds through the stub's frames up to run(), so Exit does not return to its caller here.
  throw exited{status};
}

EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE, UINTN key) {
  firmware &fw = *current_fw;
  fw.exit_boot_services_keys.push_back(key);
  size_t n = fw.exit_boot_services_keys.size();
  // Call n gets answer n - 1, since the key was recorded just before.
  if (n <= fw.exit_boot_services_answers.size()) return fw.exit_boot_services_answers[n - 1];
  return EFI_SUCCESS;
}

}  // namespace

// The GUID's 16 raw bytes serve as a map key, which needs an ordering that the GUID type is not
// asked for.
std::string key(const EFI_GUID &guid) { return std::string(reinterpret_cast<const char *>(&guid), sizeof guid); }

firmware::firmware() {
  current_fw = this;
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  st.Hdr.HeaderSize = sizeof st;
  // This and the pointers below lead into the object itself, so a copied or moved firmware would
  // still refer to the old one.
  st.FirmwareVendor = vendor.data();
  st.ConOut = &con_out;
  st.BootServices = &bs;
  con_out.OutputString = output_string;
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.GetMemoryMap = get_memory_map;
  bs.AllocatePool = allocate_pool;
  bs.FreePool = free_pool;
  bs.AllocatePages = fake_allocate_pages;
  bs.FreePages = free_pages;
  bs.HandleProtocol = handle_protocol;
  bs.LocateProtocol = locate_protocol;
  bs.InstallConfigurationTable = install_configuration_table;
  bs.LocateDevicePath = locate_device_path;
  bs.Exit = exit;
  bs.ExitBootServices = exit_boot_services;
  loaded_image.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded_image.SystemTable = &st;
  image_protocols[key(EFI_LOADED_IMAGE_PROTOCOL_GUID)] = &loaded_image;
  // Comes after current_fw is set, because the reset points the stub at the current system table.
  reset_stub_state();
}

firmware::~firmware() {
  // Releases whatever the stub did not free, so a test may end with live allocations.
  for (auto &p : pool) free(p.first);
  for (void *p : host_pages) free(p);
  current_fw = nullptr;
}

firmware &firmware::current() { return *current_fw; }

std::string firmware::console_utf8() const {
  std::string out;
  for (size_t i = 0; i < console.size(); i++) {
    uint32_t u = console[i];
    if (u == '\r') continue;
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < console.size()) {
      // Joins a surrogate pair: d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. The low
      // half is consumed here, and the result takes the four-byte branch.
      u = 0x10000 + ((u - 0xd800) << 10) + (console[++i] - 0xdc00);
    }
    if (u < 0x80) {
      out += char(u);
    } else if (u < 0x800) {
      out += char(0xc0 | (u >> 6));
      out += char(0x80 | (u & 0x3f));
    } else if (u < 0x10000) {
      out += char(0xe0 | (u >> 12));
      out += char(0x80 | ((u >> 6) & 0x3f));
      out += char(0x80 | (u & 0x3f));
    } else {
      out += char(0xf0 | (u >> 18));
      out += char(0x80 | ((u >> 12) & 0x3f));
      out += char(0x80 | ((u >> 6) & 0x3f));
      out += char(0x80 | (u & 0x3f));
    }
  }
  return out;
}

void firmware::set_load_options(const std::u16string &text) {
  // One extra unit for the terminator, two bytes per unit; the reported size includes it.
  options.resize((text.size() + 1) * 2);
  memcpy(options.data(), text.c_str(), options.size());
  loaded_image.LoadOptions = options.data();
  loaded_image.LoadOptionsSize = uint32_t(options.size());
}

void firmware::set_load_options_raw(const std::vector<uint8_t> &bytes) {
  options = bytes;
  // Nothing is appended, so tests can pass text without a terminator or with an odd byte count. No
  // bytes at all means a null pointer.
  loaded_image.LoadOptions = options.empty() ? nullptr : options.data();
  loaded_image.LoadOptionsSize = uint32_t(options.size());
}

void *firmware::table(const EFI_GUID &guid) const {
  for (auto &t : tables)
    if (t.VendorGuid == guid) return t.VendorTable;
  return nullptr;
}

// Must follow each change to the vector, which may move its storage and leave the system table
// with a stale pointer.
void firmware::sync_tables() {
  st.NumberOfTableEntries = tables.size();
  st.ConfigurationTable = tables.empty() ? nullptr : tables.data();
}

// Exceptions other than the three endings pass through to the caller.
outcome run(const std::function<void()> &fn) {
  outcome o;
  try {
    fn();
  } catch (const exited &e) {
    o.how = ending::exited;
    o.status = e.status;
  } catch (const halted &) {
    o.how = ending::halted;
  } catch (const entered &e) {
    o.how = ending::entered;
    o.entry = e.entry;
    o.block = e.block;
  }
  return o;
}

EFI_MEMORY_DESCRIPTOR desc(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute) {
  EFI_MEMORY_DESCRIPTOR d{};
  d.Type = type;
  d.PhysicalStart = start;
  d.NumberOfPages = pages;
  d.Attribute = attribute;
  return d;
}

// Needs a current firmware, as it takes the address of its system table. Recorded gate calls and
// the hook are dropped too, so a test sets its hook after creating the firmware.
void reset_stub_state() {
  using namespace vexal::efi;
  efi_system_table = &current_fw->st;
  efi_loaded_image = nullptr;
  dxe_services = nullptr;
  memattr_protocol = nullptr;
  native_firmware_flag = 1;
  stub_loglevel = 5;
  stub_options = {};
  kaslr_blocking_hit = nullptr;
  load_option_warnings = 0;
  vexal::boot_block_pointer = nullptr;
  gate_calls.clear();
  gate_hook = nullptr;
}

}  // namespace kfw

// The stub's two ways that do not return, as the host sees them.
namespace vexal::efi {
[[noreturn]] void stub_halt() { throw kfw::halted{}; }
[[noreturn]] void enter_kernel(uint64_t entry, boot_parameter_block *block) { throw kfw::entered{entry, block}; }
}  // namespace vexal::efi

// The image's build constants and the boot path's routines the main flow
// calls, as a test sets them up.
extern "C" {
uint32_t payload_input_length = 0x10dfe57;
uint32_t payload_output_length = 0x43f47f4;
vexal::image_layout_constants image_layout_constants = {0x3a30000, 0xa9000, 0x30ce000, 0x1a00000};
}

namespace kfw {
std::function<uint64_t(uint64_t output, uint64_t virtual_base, vexal::error_callback)> unpack_hook;
uint64_t entropy = 0;
std::vector<vexal::boot_parameter_block *> entropy_blocks;
}  // namespace kfw

extern "C" uint64_t unpack_kernel_payload(uint64_t output, uint64_t virtual_base, vexal::error_callback on_error) {
  if (kfw::unpack_hook) return kfw::unpack_hook(output, virtual_base, on_error);
  return 0x1234;
}

uint64_t vexal::kaslr_random_u64(const char *) {
  // Notes the global block pointer as it is at this moment, so a test can check that it was set
  // before entropy was requested.
  kfw::entropy_blocks.push_back(vexal::boot_block_pointer);
  return kfw::entropy;
}

// The 32-bit call gate as the host sees it: every call is recorded and
// answered by gate_hook (EFI_UNSUPPORTED without one).
namespace kfw {
std::vector<gate_call> gate_calls;
std::function<EFI_STATUS(const gate_call &)> gate_hook;
}  // namespace kfw

EFI_STATUS vexal::efi::invoke_firmware_32(uint32_t table, uint32_t slot, uint32_t argc, const uint64_t *argv) {
  // The arguments are copied, so the record stays valid after the caller's array is gone. It is
  // stored before the hook runs, so the hook already finds its own call in gate_calls.
  kfw::gate_call call{table, slot, std::vector<uint64_t>(argv, argv + argc)};
  kfw::gate_calls.push_back(call);
  return kfw::gate_hook ? kfw::gate_hook(call) : EFI_UNSUPPORTED;
}
