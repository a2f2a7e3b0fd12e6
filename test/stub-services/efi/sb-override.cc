// sb-override: the stub's Secure Boot override against the real firmware.
// Linked with the stub's own runtime, file reading, device-path and
// secure-boot code; signed with the test db key and started by the Secure
// Boot firmware, it reads the unsigned PE "\EFI\test\payload.efi" from its
// own volume with file_read and loads it from memory with LoadImage under a
// vendor media device path:
//
//   plain      no override: the firmware refuses it
//   override   validate_payload with this buffer, length and path: loaded
//   restored   after the uninstall: refused again
//   short      an override whose length is one byte short: refused
//   copy       an override naming an equal copy of the path: refused
//   shim-abi   shim_lock_validator calls a shim lock protocol installed here
//              whose Verify (System V) sees the very buffer and size
//   shim-buffer   LoadImage of the buffer with the shim lock override: loaded
//   shim-file     LoadImage of the file's path (make_file_device_path) with
//              the shim lock override: loaded, Verify saw the file's bytes
//   file-plain the same path without the override: refused
//
// Each result goes to ConOut and debugcon as "sb-override: NAME 0xSTATUS";
// then "sb-override: done" and the machine powers off.
#include "test/lab/efi/labio.h"

#include "src/boot/device-path-util.h"
#include "src/boot/secure-boot.h"
#include "src/boot/util.h"

// The vendor media node the kernel launch loads its image under.
static constexpr const EFI_GUID &payload_vendor = kernel_image_media_guid;

struct __attribute__((packed)) vendor_path {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH end;
};
static_assert(sizeof(vendor_path) == 24, "vendor node and end node");

static vendor_path make_path() {
  vendor_path p;
  p.vendor.Header.Type = MEDIA_DEVICE_PATH;
  p.vendor.Header.SubType = MEDIA_VENDOR_DP;
  device_path_set_node_length(&p.vendor.Header, sizeof(VENDOR_DEVICE_PATH));
  p.vendor.Guid = payload_vendor;
  p.end.Type = END_DEVICE_PATH_TYPE;
  p.end.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  device_path_set_node_length(&p.end, sizeof(EFI_DEVICE_PATH));
  return p;
}

static vendor_path path, path_copy;

// A shim lock protocol of our own: its Verify is a System V function, so a
// call made in the firmware's convention would show other arguments.
static const void *verify_buffer;
static UINT32 verify_size, verify_calls;
static EFI_STATUS EFI_SYSV fake_verify(const VOID *buffer, UINT32 size) {
  verify_buffer = buffer;
  verify_size = size;
  verify_calls++;
  return EFI_SUCCESS;
}
static SHIM_LOCK_PROTOCOL fake_shim = {fake_verify, nullptr, nullptr};

static void report(const char *what, EFI_STATUS status) {
  lab::put("sb-override: ");
  lab::put(what);
  lab::put(" ");
  lab::put_hex(status);
  lab::put("\n");
}

static EFI_STATUS load(EFI_HANDLE parent, void *buf, uint64_t size) {
  EFI_HANDLE child = nullptr;
  EFI_STATUS st = BS->LoadImage(EFI_FALSE, parent, &path.vendor.Header, buf, size, &child);
  if (st == EFI_SUCCESS) BS->UnloadImage(child);
  return st;
}

static EFI_STATUS load_with(EFI_HANDLE parent, void *buf, uint64_t size, const payload_validator_context *ctx) {
  security_override_install(validate_payload, ctx);
  EFI_STATUS st = load(parent, buf, size);
  security_override_uninstall();
  return st;
}

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  lab::st = system_table;
  stub_globals.system_table = system_table;
  stub_globals.boot_services = system_table->BootServices;
  stub_globals.runtime_services = system_table->RuntimeServices;
  path = make_path();
  path_copy = make_path();

  EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
  EFI_STATUS st = BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&li));
  EFI_FILE_PROTOCOL *root = nullptr;
  if (st == EFI_SUCCESS) st = open_volume(li->DeviceHandle, &root);
  char *buf = nullptr;
  uint64_t size = 0;
  if (st == EFI_SUCCESS) {
    st = file_read(root, u"\\EFI\\test\\payload.efi", &buf, &size);
    root->Close(root);
  }
  report("read", st);
  if (st != EFI_SUCCESS) lab::power_off(st);
  lab::put("sb-override: payload ");
  lab::put_dec(uint32_t(size));
  lab::put(" bytes\n");

  payload_validator_context exact{buf, size, &path.vendor.Header};
  payload_validator_context shorter{buf, size - 1, &path.vendor.Header};
  payload_validator_context copy{buf, size, &path_copy.vendor.Header};

  report("plain", load(image, buf, size));
  report("override", load_with(image, buf, size, &exact));
  report("restored", load(image, buf, size));
  report("short", load_with(image, buf, size, &shorter));
  report("copy", load_with(image, buf, size, &copy));

  EFI_HANDLE shim_handle = nullptr;
  st = BS->InstallProtocolInterface(&shim_handle, &SHIM_LOCK_GUID, EFI_NATIVE_INTERFACE, &fake_shim);
  report("shim-install", st);
  bool accepted = shim_lock_validator(nullptr, nullptr, buf, size);
  report("shim-abi", accepted && verify_buffer == buf && verify_size == size && verify_calls == 1 ? 0 : 1);

  security_override_install(shim_lock_validator, nullptr);
  st = load(image, buf, size);
  security_override_uninstall();
  report("shim-buffer", st);

  EFI_DEVICE_PATH *file_path = nullptr;
  st = make_file_device_path(li->DeviceHandle, u"\\EFI\\test\\payload.efi", &file_path);
  report("file-path", st);
  if (st == EFI_SUCCESS) {
    verify_calls = 0;
    verify_size = 0;
    EFI_HANDLE child = nullptr;
    security_override_install(shim_lock_validator, nullptr);
    st = BS->LoadImage(EFI_FALSE, image, file_path, nullptr, 0, &child);
    security_override_uninstall();
    if (st == EFI_SUCCESS) BS->UnloadImage(child);
    report("shim-file", st == EFI_SUCCESS && verify_calls >= 1 && verify_size == size ? 0 : st | 1);
    child = nullptr;
    BS->UninstallProtocolInterface(shim_handle, &SHIM_LOCK_GUID, &fake_shim);
    st = BS->LoadImage(EFI_FALSE, image, file_path, nullptr, 0, &child);
    if (st == EFI_SUCCESS) BS->UnloadImage(child);
    report("file-plain", st);
    free_pool(file_path);
  }

  free_pool(buf);
  lab::put("sb-override: done\n");
  lab::power_off(EFI_SUCCESS);
}
