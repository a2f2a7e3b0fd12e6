// The Secure Boot override: for one LoadImage at a time, the firmware's
// image authentication functions are replaced by hooks that first ask a
// validator and hand everything it rejects on to the firmware.
#pragma once

#include <stdint.h>

#include "uefi/uefi.h"

// (context, device path, file buffer or NULL, file size) -> accept.
typedef bool (*security_validator)(const void *context, const EFI_DEVICE_PATH *device_path, const void *file_buffer,
                                   uint64_t file_size);

struct security_override {
  EFI_SECURITY_ARCH_PROTOCOL *security;
  EFI_SECURITY2_ARCH_PROTOCOL *security2;
  EFI_SECURITY_FILE_AUTHENTICATION_STATE original_hook;
  EFI_SECURITY2_FILE_AUTHENTICATION original_hook2;
  security_validator validator;
  const void *validator_context;
};

// The one override of the process.
extern struct security_override security_override;

void security_override_install(security_validator validator, const void *context);
void security_override_uninstall();

EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32 AuthenticationStatus,
                                const EFI_DEVICE_PATH_PROTOCOL *File);
EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                 VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

// What the kernel launch hands to validate_payload.
struct payload_validator_context {
  const void *addr;
  uint64_t len;
  const EFI_DEVICE_PATH *device_path;
};

// Accepts exactly the launch's own buffer under the launch's own device
// path (the same pointer, not an equal copy).
bool validate_payload(const void *context, const EFI_DEVICE_PATH *device_path, const void *file_buffer,
                      uint64_t file_size);
// Asks the shim lock protocol of an earlier boot stage; reads the file
// from its volume when no buffer is given.
bool shim_lock_validator(const void *context, const EFI_DEVICE_PATH *device_path, const void *file_buffer,
                         uint64_t file_size);
