// The kernel EFI stub's one way to the firmware.
//
// Every boot service, protocol function and system-table field the stub
// uses goes through the wrappers below. Each wrapper calls the 64-bit
// firmware directly when native_firmware_flag is set and otherwise hands
// the call to invoke_firmware_32 (the 32-bit call gate) with the table or
// protocol, the slot of the function in its 32-bit layout and the
// arguments, so that 32-bit firmware needs a gate and no change to any
// caller. Outputs that the firmware writes with 32-bit UINTNs are cleared
// first, as the gate widens them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi/dxe-services.h"
#include "uefi/guids.h"
#include "uefi/protocols/console.h"
#include "uefi/protocols/loaded-image.h"
#include "uefi/protocols/misc.h"
#include "uefi/tables.h"

namespace vexal::efi {

// ---------------------------------------------------------------------------
// Process-wide state of the EFI stub (zero-initialised data).

extern EFI_SYSTEM_TABLE *efi_system_table;
extern EFI_LOADED_IMAGE_PROTOCOL *efi_loaded_image;
extern EFI_DXE_SERVICES *dxe_services;
extern EFI_MEMORY_ATTRIBUTE_PROTOCOL *memattr_protocol;
// 1 on 64-bit firmware, 0 on 32-bit firmware; set by the entry points.
extern uint8_t native_firmware_flag;

inline bool firmware_is_native() { return native_firmware_flag != 0; }

// ---------------------------------------------------------------------------
// The 32-bit call gate. `table` is the 32-bit address of the table or
// protocol, `slot` the byte offset of the function pointer in its 32-bit
// layout; the arguments are passed as 64-bit values and narrowed by the
// gate. Returns the status widened to 64 bits.
EFI_STATUS invoke_firmware_32(uint32_t table, uint32_t slot, uint32_t argc, const uint64_t *argv);

// Byte offsets of the functions in the 32-bit layouts (24-byte header,
// then 4-byte pointers).
inline constexpr uint32_t bs32_slot(uint32_t index) { return 24 + 4 * index; }

// ---------------------------------------------------------------------------
// System-table fields (64-bit or 32-bit layout).

uint64_t st_signature();
uint32_t st_revision();
// The firmware vendor text, or null. On 32-bit firmware the pointer is
// widened.
const CHAR16 *st_firmware_vendor();
uint64_t st_table_count();
// Entry i of the configuration-table array: its GUID and its table.
const EFI_GUID *st_config_guid(uint64_t i);
uint64_t st_config_table(uint64_t i);
// Address of the system table as handed to the kernel proper.
inline uint64_t st_address() { return uint64_t(uintptr_t(efi_system_table)); }

// ---------------------------------------------------------------------------
// Boot services.

EFI_STATUS bs_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, uint64_t pages,
                             uint64_t *address);
EFI_STATUS bs_free_pages(uint64_t address, uint64_t pages);
// descriptor_size and map_key are cleared (all 64 bits) before the call.
EFI_STATUS bs_get_memory_map(uint64_t *map_size, void *map, uint64_t *map_key, uint64_t *descriptor_size,
                             uint32_t *descriptor_version);
EFI_STATUS bs_allocate_pool(EFI_MEMORY_TYPE type, uint64_t size, void **buffer);
EFI_STATUS bs_free_pool(void *buffer);
EFI_STATUS bs_handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface);
EFI_STATUS bs_locate_protocol(const EFI_GUID *guid, void **interface);
EFI_STATUS bs_install_configuration_table(const EFI_GUID *guid, void *table);
EFI_STATUS bs_exit(EFI_HANDLE handle, EFI_STATUS status);
EFI_STATUS bs_exit_boot_services(EFI_HANDLE handle, uint64_t map_key);

// ---------------------------------------------------------------------------
// Console and protocols.

void conout_output_string(const CHAR16 *text);
EFI_STATUS memattr_set(uint64_t base, uint64_t length, uint64_t attributes);
EFI_STATUS memattr_clear(uint64_t base, uint64_t length, uint64_t attributes);
EFI_STATUS dxe_get_memory_space_descriptor(uint64_t address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor);
EFI_STATUS dxe_set_memory_space_attributes(uint64_t base, uint64_t length, uint64_t attributes);
EFI_STATUS rng_get(EFI_RNG_PROTOCOL *rng, uint64_t length, uint8_t *out);
// The first function of a protocol, called with the protocol as its only
// argument.
EFI_STATUS protocol_call_first(void *protocol);

// Loaded-image fields (64-bit or 32-bit layout).
uint32_t loaded_image_options_size(const EFI_LOADED_IMAGE_PROTOCOL *image);
const void *loaded_image_options(const EFI_LOADED_IMAGE_PROTOCOL *image);

}  // namespace vexal::efi
