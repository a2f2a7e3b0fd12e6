// The LoadImage route to the kernel image, its .compat fallback, and the
// LoadFile2 provider of the initrd.
#include "vexal.h"

#include "efivars.h"
#include "pe.h"
#include "secure-boot.h"

namespace {

constexpr uint16_t machine_x86_64 = 0x8664;
constexpr uint8_t compat_type_entry = 1;

constexpr vendor_media_device_path media_path(const EFI_GUID &guid) {
  return {
      {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, guid},
      {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
  };
}

uint16_t read16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t read32(const uint8_t *p) { return uint32_t(read16(p)) | uint32_t(read16(p + 2)) << 16; }

// The kernel image's headers, located and checked against the buffer.
struct kernel_headers {
  const uint8_t *pe;
  uint16_t machine;
  uint16_t major_image_version;
  const pe_section_header *section_table;
  uint16_t n_sections;
};

// The header walk checks that the headers and the section table lie inside
// the buffer; the optional header must also reach MajorImageVersion.
bool locate_kernel_headers(const iovec &kernel, kernel_headers *out) {
  const uint8_t *base = static_cast<const uint8_t *>(kernel.iov_base);
  const pe_section_header *table;
  size_t n_sections;
  if (!pe_header_walk(base, kernel.iov_len, /* allow_compatibility= */ true, &table, &n_sections)) return false;
  const uint8_t *pe = base + read32(base + 0x3c);
  if (read16(pe + 20) < 46) return false;
  *out = {pe, read16(pe + 4), read16(pe + 24 + 44), table, uint16_t(n_sections)};
  return true;
}

// The x86-64 entry named by the .compat section, or 0.
uint32_t compat_entry_point(const iovec &kernel, const kernel_headers &h) {
  static const char *const compat_names[] = {".compat", nullptr};
  pe_section_location compat = {};
  pe_locate_sections(h.section_table, h.n_sections, compat_names, POINTER_TO_PHYSICAL_ADDRESS(kernel.iov_base),
                     kernel.iov_len, &compat);
  // The records are read only where the section lies inside the buffer.
  if (compat.memory_size < 8 || compat.memory_offset > kernel.iov_len ||
      compat.memory_size > kernel.iov_len - compat.memory_offset)
    return 0;
  const uint8_t *p = static_cast<const uint8_t *>(kernel.iov_base) + compat.memory_offset;
  uint64_t left = compat.memory_size;
  while (left >= 8) {
    uint8_t type = p[0], size = p[1];
    if (type == 0 || size == 0 || size > left) break;
    if (type == compat_type_entry && size >= 8 && read16(p + 2) == machine_x86_64) return read32(p + 4);
    p += size;
    left -= size;
  }
  return 0;
}

typedef EFI_STATUS(EFIAPI *image_entry_point)(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

EFI_STATUS load_image(EFI_HANDLE parent, const CHAR16 *cmdline, const iovec &kernel, const iovec &initrd,
                            uint32_t compat_entry) {
  EFI_STATUS status;
  EFI_HANDLE child = nullptr, initrd_handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
  initrd_loader *provider = nullptr;

  // Its address, not its contents, tells validate_payload this load apart.
  vendor_media_device_path kernel_path = media_path(kernel_image_media_guid);
  payload_validator_context context = {kernel.iov_base, kernel.iov_len, &kernel_path.vendor.Header};

  if (secure_boot_is_enabled()) security_override_install(validate_payload, &context);
  status = BS->LoadImage(false, parent, &kernel_path.vendor.Header, kernel.iov_base, kernel.iov_len, &child);
  security_override_uninstall();
  if (EFI_ERROR(status)) {
    log_error(status, "Error loading kernel image: %m");
    goto cleanup;
  }

  status = BS->HandleProtocol(child, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&loaded_image));
  if (EFI_ERROR(status)) {
    log_error(status, "Error getting kernel loaded image protocol: %m");
    goto cleanup;
  }

  if (cmdline) {
    loaded_image->LoadOptions = const_cast<CHAR16 *>(cmdline);
    loaded_image->LoadOptionsSize = uint32_t((strlen16(cmdline) + 1) * sizeof(CHAR16));
  }

  if (initrd.iov_base && initrd.iov_len != 0) {
    EFI_DEVICE_PATH_PROTOCOL *path =
        const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&initrd_media_device_path.vendor.Header);
    EFI_HANDLE existing = nullptr;
    status = BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &existing);
    if (status != EFI_NOT_FOUND) {
      status = log_error(EFI_ALREADY_STARTED, "Error registering initrd: %m");
      goto cleanup;
    }
    provider = xnew<initrd_loader>(1);
    *provider = {initrd_loader_load_file, initrd.iov_base, initrd.iov_len};
    status = BS->InstallMultipleProtocolInterfaces(
        &initrd_handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &initrd_media_device_path, &EFI_LOAD_FILE2_PROTOCOL_GUID,
        provider, nullptr);
    if (EFI_ERROR(status)) {
      free_pool(provider);
      provider = nullptr;
      initrd_handle = nullptr;
      log_error(status, "Error registering initrd: %m");
      goto cleanup;
    }
  }

  pause_for_log_reading();
  status = BS->StartImage(child, nullptr, nullptr);
  if (status == EFI_UNSUPPORTED && compat_entry != 0) {
    image_entry_point entry = reinterpret_cast<image_entry_point>(
        reinterpret_cast<uintptr_t>(loaded_image->ImageBase) + compat_entry);
    status = entry(child, ST);
  }
  log_error(status, "Error starting kernel image: %m");

cleanup:
  if (initrd_handle) {
    void *instance = nullptr;
    if (!EFI_ERROR(BS->HandleProtocol(initrd_handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &instance)) &&
        !EFI_ERROR(BS->UninstallMultipleProtocolInterfaces(initrd_handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                           &initrd_media_device_path,
                                                           &EFI_LOAD_FILE2_PROTOCOL_GUID, instance, nullptr)))
      free_pool(instance);
    else {
      // The provider stays installed: let it answer "no initrd" from now on
      // rather than point at the caller's buffer, which is about to go.
      provider->address = nullptr;
      provider->length = 0;
    }
  }
  if (child) BS->UnloadImage(child);
  return status;
}

} // namespace

const vendor_media_device_path initrd_media_device_path = media_path(VEXAL_EFI_INITRD_MEDIA_GUID);

EFI_STATUS EFIAPI initrd_loader_load_file(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                          BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer) {
  if (!BufferSize || !FilePath) return EFI_INVALID_PARAMETER;
  if (!This) return EFI_INVALID_PARAMETER;
  if (BootPolicy) return EFI_UNSUPPORTED;
  const initrd_loader *loader = reinterpret_cast<const initrd_loader *>(This);
  if (loader->length == 0 || !loader->address) return EFI_NOT_FOUND;
  if (!Buffer || *BufferSize < loader->length) {
    *BufferSize = loader->length;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(Buffer, loader->address, loader->length);
  *BufferSize = loader->length;
  return EFI_SUCCESS;
}

EFI_STATUS vexal_exec(EFI_HANDLE parent, const CHAR16 *cmdline, iovec kernel, iovec initrd) {
  assert(parent);
  assert(iovec_is_set(kernel));
  assert(iovec_is_valid(initrd));

  kernel_headers h;
  if (!locate_kernel_headers(kernel, &h)) return log_error(EFI_LOAD_ERROR, "Bad kernel image: %m");

  if (h.major_image_version == 0) return vexal_exec_efi_handover(parent, cmdline, kernel, initrd);
  if (h.machine == machine_x86_64) return load_image(parent, cmdline, kernel, initrd, 0);

  uint32_t entry = compat_entry_point(kernel, h);
  if (entry == 0) return vexal_exec_efi_handover(parent, cmdline, kernel, initrd);
  return load_image(parent, cmdline, kernel, initrd, entry);
}
