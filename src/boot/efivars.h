// EFI variables: reading, the Secure Boot state and the writers the stub
// publishes its variables with.
#pragma once

#include <stdint.h>

#include "uefi/uefi.h"

// loader_vendor_guid (uefi/guids.h) is the vendor of every variable the stub
// writes and of the loader variables it reads.

// Every write: boot service and runtime access, never non-volatile.
inline constexpr UINT32 EFIVAR_WRITE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
static_assert(EFIVAR_WRITE_ATTRIBUTES == 6, "volatile, boot service and runtime access");

// Reads a variable into pool memory (when ret_data is given; the caller
// frees it) and its size (when ret_size is given). Nothing is appended.
EFI_STATUS efivar_get_raw(const EFI_GUID *vendor, const CHAR16 *name, void **ret_data, uint64_t *ret_size);

// SecureBoot is readable, at least one byte long and its first byte is not 0.
bool secure_boot_is_enabled();

// Writes value with its NUL; NULL deletes the variable.
EFI_STATUS efivar_set_str16(const EFI_GUID *vendor, const CHAR16 *name, const CHAR16 *value);
// Writes value as decimal text.
EFI_STATUS efivar_set_uint64_str16(const EFI_GUID *vendor, const CHAR16 *name, uint64_t value);
EFI_STATUS efivar_set_raw(const EFI_GUID *vendor, const CHAR16 *name, const void *buf, uint64_t size);
