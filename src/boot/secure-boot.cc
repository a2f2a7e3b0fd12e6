#include "secure-boot.h"

#include "device-path-util.h"
#include "log.h"
#include "util.h"

struct security_override security_override;

void security_override_install(security_validator validator, const void *context) {
  security_override = {};
  security_override.validator = validator;
  security_override.validator_context = context;

  EFI_SECURITY_ARCH_PROTOCOL *security = nullptr;
  if (BS->LocateProtocol(&EFI_SECURITY_ARCH_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&security)) ==
          EFI_SUCCESS &&
      security) {
    security_override.security = security;
    security_override.original_hook = security->FileAuthenticationState;
    security->FileAuthenticationState = security_hook;
  }

  EFI_SECURITY2_ARCH_PROTOCOL *security2 = nullptr;
  if (BS->LocateProtocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&security2)) ==
          EFI_SUCCESS &&
      security2) {
    security_override.security2 = security2;
    security_override.original_hook2 = security2->FileAuthentication;
    security2->FileAuthentication = security2_hook;
  }
}

void security_override_uninstall() {
  if (security_override.original_hook)
    security_override.security->FileAuthenticationState = security_override.original_hook;
  if (security_override.original_hook2)
    security_override.security2->FileAuthentication = security_override.original_hook2;
}

EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32 AuthenticationStatus,
                                const EFI_DEVICE_PATH_PROTOCOL *File) {
  assert(security_override.validator);
  assert(security_override.security);
  assert(security_override.original_hook);

  if (security_override.validator(security_override.validator_context, File, nullptr, 0)) return EFI_SUCCESS;
  return security_override.original_hook(security_override.security, AuthenticationStatus, File);
}

EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                 VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  assert(security_override.validator);
  assert(security_override.security2);
  assert(security_override.original_hook2);

  if (security_override.validator(security_override.validator_context, DevicePath, FileBuffer, FileSize))
    return EFI_SUCCESS;
  return security_override.original_hook2(security_override.security2, DevicePath, FileBuffer, FileSize, BootPolicy);
}

bool validate_payload(const void *context, const EFI_DEVICE_PATH *device_path, const void *file_buffer,
                      uint64_t file_size) {
  assert(context);
  const payload_validator_context *payload = static_cast<const payload_validator_context *>(context);

  // The very path the launch passed to LoadImage, not an equal one.
  if (device_path != payload->device_path) return false;
  if (!file_buffer) return true;
  if (file_buffer != payload->addr) return false;
  return file_size == payload->len;
}

// The shim's Verify takes a 32-bit size.
static constexpr uint64_t SHIM_VERIFY_SIZE_MAX = UINT32_MAX;

// Reads the file that device_path names: its volume's handle, the rest of
// the path as text below that volume's root.
static bool read_file_of_device_path(const EFI_DEVICE_PATH *device_path, char **ret, uint64_t *ret_size) {
  if (!device_path) return false;

  EFI_DEVICE_PATH *rest = const_cast<EFI_DEVICE_PATH *>(device_path);
  EFI_HANDLE volume = nullptr;
  if (BS->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &volume) != EFI_SUCCESS || !rest)
    return false;

  EFI_FILE_PROTOCOL *root = nullptr;
  if (open_volume(volume, &root) != EFI_SUCCESS) return false;

  CHAR16 *path = nullptr;
  bool ok = false;
  if (device_path_to_str(rest, &path) == EFI_SUCCESS && path)
    ok = file_read(root, path, ret, ret_size, SHIM_VERIFY_SIZE_MAX) == EFI_SUCCESS;

  free_pool(path);
  root->Close(root);
  return ok;
}

bool shim_lock_validator(const void *context, const EFI_DEVICE_PATH *device_path, const void *file_buffer,
                         uint64_t file_size) {
  char *contents = nullptr;
  if (!file_buffer) {
    uint64_t size = 0;
    if (!read_file_of_device_path(device_path, &contents, &size)) return false;
    file_buffer = contents;
    file_size = size;
  }

  bool accepted = false;
  SHIM_LOCK_PROTOCOL *shim_lock = nullptr;
  if (BS->LocateProtocol(&SHIM_LOCK_GUID, nullptr, reinterpret_cast<void **>(&shim_lock)) == EFI_SUCCESS &&
      shim_lock && file_size <= SHIM_VERIFY_SIZE_MAX)
    accepted = shim_lock->Verify(file_buffer, uint32_t(file_size)) == EFI_SUCCESS;

  free_pool(contents);
  return accepted;
}
