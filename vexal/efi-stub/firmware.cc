/*
 * Gives the stub one set of calls into UEFI firmware, whether its tables have the 64-bit or the
 * 32-bit layout. On native firmware a wrapper calls through the typed table; otherwise it reads
 * 32-bit pointers at fixed offsets and hands a table, a slot and widened arguments to
 * invoke_firmware_32 by way of gate(). The wrappers share the global pointers below, so
 * efi_system_table has to be set before any of them runs, and the protocol and DXE pointers before
 * the calls that use them.
 */
#include "vexal/efi-stub/firmware.h"

namespace vexal::efi {

// These pointers have the native types even under 32-bit firmware, where they serve as plain
// addresses and must not be dereferenced past the common table header.
EFI_SYSTEM_TABLE *efi_system_table;
EFI_LOADED_IMAGE_PROTOCOL *efi_loaded_image;
EFI_DXE_SERVICES *dxe_services;
EFI_MEMORY_ATTRIBUTE_PROTOCOL *memattr_protocol;
uint8_t native_firmware_flag;

namespace {

// Offsets in the 32-bit system table.
constexpr uint32_t st32_firmware_vendor = 24;
// Follows from 4-byte pointers: a 24-byte header, the vendor pointer at 24, the revision at 28,
// then console input handle, input and output handle at 32, 36 and 40.
constexpr uint32_t st32_con_out = 44;
constexpr uint32_t st32_boot_services = 60;
constexpr uint32_t st32_table_count = 64;
constexpr uint32_t st32_tables = 68;
// A 16-byte GUID and a 4-byte pointer; the native entry has an 8-byte pointer and takes 24 bytes.
constexpr uint32_t config32_entry_size = 20;
// Offsets in the 32-bit loaded-image protocol.
constexpr uint32_t li32_options_size = 24;
// Six 4-byte fields come first and then the size at 24, so the pointer to the options sits at 28.
constexpr uint32_t li32_options = 28;

// Slots of the 32-bit boot services table.
constexpr uint32_t bs_index_allocate_pages = 2;
// These are positions counted in function pointers after the table header, not byte offsets;
// bs32_slot turns them into what the gate takes.
constexpr uint32_t bs_index_free_pages = 3;
constexpr uint32_t bs_index_get_memory_map = 4;
constexpr uint32_t bs_index_allocate_pool = 5;
constexpr uint32_t bs_index_free_pool = 6;
constexpr uint32_t bs_index_handle_protocol = 16;
constexpr uint32_t bs_index_install_configuration_table = 21;
constexpr uint32_t bs_index_exit = 24;
constexpr uint32_t bs_index_exit_boot_services = 26;
constexpr uint32_t bs_index_locate_protocol = 37;

uint32_t read32(uint64_t address) { return *reinterpret_cast<const volatile uint32_t *>(uintptr_t(address)); }

uint64_t st32() { return uint64_t(uintptr_t(efi_system_table)); }
// Reads the boot services pointer afresh on each call and keeps no copy.
uint32_t bs32() { return read32(st32() + st32_boot_services); }

uint64_t arg(const void *p) { return uint64_t(uintptr_t(p)); }

// Widens each value to 64 bits and passes the count along. The extra array element keeps the array
// valid when there are no values. Pointers have to go through arg() first, as they do not convert
// to an integer by themselves.
template <typename... T> EFI_STATUS gate(uint32_t table, uint32_t slot, T... values) {
  const uint64_t argv[sizeof...(T) + 1] = {uint64_t(values)...};
  return invoke_firmware_32(table, slot, sizeof...(T), argv);
}

EFI_BOOT_SERVICES *bs() { return efi_system_table->BootServices; }

}  // namespace

// ---------------------------------------------------------------------------

uint64_t st_signature() { return efi_system_table->Hdr.Signature; }
// Needs no branch on the firmware's width: the table header consists of fixed-size fields and is
// the same in both layouts.
uint32_t st_revision() { return efi_system_table->Hdr.Revision; }

const CHAR16 *st_firmware_vendor() {
  if (firmware_is_native()) return efi_system_table->FirmwareVendor;
  return reinterpret_cast<const CHAR16 *>(uintptr_t(read32(st32() + st32_firmware_vendor)));
}

uint64_t st_table_count() {
  if (firmware_is_native()) return efi_system_table->NumberOfTableEntries;
  return read32(st32() + st32_table_count);
}

const EFI_GUID *st_config_guid(uint64_t i) {
  if (firmware_is_native()) return &efi_system_table->ConfigurationTable[i].VendorGuid;
  // Steps by the 32-bit entry size, so entry 2 lies 40 bytes into the array. The index is not
  // checked; callers stay below st_table_count().
  return reinterpret_cast<const EFI_GUID *>(uintptr_t(read32(st32() + st32_tables) + i * config32_entry_size));
}

uint64_t st_config_table(uint64_t i) {
  if (firmware_is_native()) return uint64_t(uintptr_t(efi_system_table->ConfigurationTable[i].VendorTable));
  // Reads twice: first the address of the array, then the 4-byte pointer behind the entry's
  // 16-byte GUID.
  return read32(read32(st32() + st32_tables) + i * config32_entry_size + 16);
}

// ---------------------------------------------------------------------------

EFI_STATUS bs_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, uint64_t pages,
                             uint64_t *address) {
  if (firmware_is_native()) return bs()->AllocatePages(type, memory_type, UINTN(pages), address);
  return gate(bs32(), bs32_slot(bs_index_allocate_pages), type, memory_type, pages, arg(address));
}

EFI_STATUS bs_free_pages(uint64_t address, uint64_t pages) {
  if (firmware_is_native()) return bs()->FreePages(address, UINTN(pages));
  return gate(bs32(), bs32_slot(bs_index_free_pages), address, pages);
}

EFI_STATUS bs_get_memory_map(uint64_t *map_size, void *map, uint64_t *map_key, uint64_t *descriptor_size,
                             uint32_t *descriptor_version) {
  *map_key = 0;
  *descriptor_size = 0;
  if (firmware_is_native()) {
    // The firmware works on UINTN copies, which are written back even on failure: when the buffer
    // is too small, the size returned is the one needed.
    UINTN size = UINTN(*map_size), key = 0, dsize = 0;
    EFI_STATUS status = bs()->GetMemoryMap(&size, static_cast<EFI_MEMORY_DESCRIPTOR *>(map), &key, &dsize,
                                           descriptor_version);
    *map_size = size;
    *map_key = key;
    *descriptor_size = dsize;
    return status;
  }
  // 32-bit firmware stores only 4 bytes through each size and key pointer. The clearing at the top
  // leaves the upper halves of the key and the descriptor size zero; map_size relies on the caller
  // passing a value below 4 GiB.
  return gate(bs32(), bs32_slot(bs_index_get_memory_map), arg(map_size), arg(map), arg(map_key),
              arg(descriptor_size), arg(descriptor_version));
}

EFI_STATUS bs_allocate_pool(EFI_MEMORY_TYPE type, uint64_t size, void **buffer) {
  if (firmware_is_native()) return bs()->AllocatePool(type, UINTN(size), buffer);
  *buffer = nullptr;
  // The buffer pointer is cleared first for the same reason: the firmware fills in just its lower
  // 4 bytes, and the upper ones must already be zero.
  return gate(bs32(), bs32_slot(bs_index_allocate_pool), type, size, arg(buffer));
}

EFI_STATUS bs_free_pool(void *buffer) {
  if (firmware_is_native()) return bs()->FreePool(buffer);
  return gate(bs32(), bs32_slot(bs_index_free_pool), arg(buffer));
}

EFI_STATUS bs_handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) {
  *interface = nullptr;
  if (firmware_is_native()) return bs()->HandleProtocol(handle, guid, interface);
  return gate(bs32(), bs32_slot(bs_index_handle_protocol), arg(handle), arg(guid), arg(interface));
}

EFI_STATUS bs_locate_protocol(const EFI_GUID *guid, void **interface) {
  *interface = nullptr;
  if (firmware_is_native()) return bs()->LocateProtocol(guid, nullptr, interface);
  // The zero is the optional registration key, left out here as in the native call, so the first
  // matching protocol is returned.
  return gate(bs32(), bs32_slot(bs_index_locate_protocol), arg(guid), 0, arg(interface));
}

EFI_STATUS bs_install_configuration_table(const EFI_GUID *guid, void *table) {
  if (firmware_is_native()) return bs()->InstallConfigurationTable(guid, table);
  return gate(bs32(), bs32_slot(bs_index_install_configuration_table), arg(guid), arg(table));
}

EFI_STATUS bs_exit(EFI_HANDLE handle, EFI_STATUS status) {
  if (firmware_is_native()) return bs()->Exit(handle, status, 0, nullptr);
  // The last two zeros mean no exit data. Exit comes back only when it fails, and stub_exit halts
  // in that case.
  return gate(bs32(), bs32_slot(bs_index_exit), arg(handle), status, 0, 0);
}

EFI_STATUS bs_exit_boot_services(EFI_HANDLE handle, uint64_t map_key) {
  if (firmware_is_native()) return bs()->ExitBootServices(handle, UINTN(map_key));
  // The key is a UINTN, 32 bits wide in this firmware, so nothing is lost by the cast.
  return gate(bs32(), bs32_slot(bs_index_exit_boot_services), arg(handle), uint32_t(map_key));
}

// ---------------------------------------------------------------------------

void conout_output_string(const CHAR16 *text) {
  if (firmware_is_native()) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = efi_system_table->ConOut;
    // A system without a console has a null pointer here, and the text is dropped without an
    // error.
    if (out) out->OutputString(out, text);
    return;
  }
  uint32_t out = read32(st32() + st32_con_out);
  // The protocol's address appears twice: as the table that holds the function and as the
  // function's own first argument.
  if (out) gate(out, 4, out, arg(text));  // OutputString: second slot of the protocol
}

EFI_STATUS memattr_set(uint64_t base, uint64_t length, uint64_t attributes) {
  // Callers must check memattr_protocol for null first, since the firmware may not offer it.
  if (firmware_is_native()) return memattr_protocol->SetMemoryAttributes(memattr_protocol, base, length, attributes);
  // A protocol has no table header, so slots are plain byte offsets of 4-byte pointers: get at 0,
  // set at 4 and clear at 8.
  return gate(uint32_t(arg(memattr_protocol)), 4, arg(memattr_protocol), base, length, attributes);
}

EFI_STATUS memattr_clear(uint64_t base, uint64_t length, uint64_t attributes) {
  if (firmware_is_native())
    return memattr_protocol->ClearMemoryAttributes(memattr_protocol, base, length, attributes);
  return gate(uint32_t(arg(memattr_protocol)), 8, arg(memattr_protocol), base, length, attributes);
}

EFI_STATUS dxe_get_memory_space_descriptor(uint64_t address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor) {
  if (firmware_is_native()) return dxe_services->GetMemorySpaceDescriptor(address, descriptor);
  // The DXE services table does start with a header, hence bs32_slot here in place of a bare
  // offset.
  return gate(uint32_t(arg(dxe_services)), bs32_slot(4), address, arg(descriptor));
}

EFI_STATUS dxe_set_memory_space_attributes(uint64_t base, uint64_t length, uint64_t attributes) {
  if (firmware_is_native()) return dxe_services->SetMemorySpaceAttributes(base, length, attributes);
  return gate(uint32_t(arg(dxe_services)), bs32_slot(5), base, length, attributes);
}

EFI_STATUS rng_get(EFI_RNG_PROTOCOL *rng, uint64_t length, uint8_t *out) {
  // The null algorithm asks for the firmware's default generator.
  if (firmware_is_native()) return rng->GetRNG(rng, nullptr, UINTN(length), out);
  return gate(uint32_t(arg(rng)), 4, arg(rng), 0, length, arg(out));
}

EFI_STATUS protocol_call_first(void *protocol) {
  if (firmware_is_native()) {
    using first_fn = EFI_STATUS(EFIAPI *)(void *);
    // Takes the function pointer stored at the very start of the protocol, so this suits only
    // protocols whose first member is a method with the protocol as its sole argument.
    first_fn fn = *static_cast<first_fn *>(protocol);
    return fn(protocol);
  }
  return gate(uint32_t(arg(protocol)), 0, arg(protocol));
}

uint32_t loaded_image_options_size(const EFI_LOADED_IMAGE_PROTOCOL *image) {
  if (firmware_is_native()) return image->LoadOptionsSize;
  // The size is in bytes, not characters, in both layouts.
  return read32(arg(image) + li32_options_size);
}

const void *loaded_image_options(const EFI_LOADED_IMAGE_PROTOCOL *image) {
  if (firmware_is_native()) return image->LoadOptions;
  return reinterpret_cast<const void *>(uintptr_t(read32(arg(image) + li32_options)));
}

#if !defined(HOST_TEST)
// The 32-bit gate switches to the firmware's compatibility mode and comes
// with the mixed-mode entries. Until then no entry sets the firmware to
// 32-bit, and a call that gets here fails cleanly. (Host tests provide a
// recording gate.)
EFI_STATUS invoke_firmware_32(uint32_t, uint32_t, uint32_t, const uint64_t *) { return EFI_UNSUPPORTED; }
#endif

}  // namespace vexal::efi
