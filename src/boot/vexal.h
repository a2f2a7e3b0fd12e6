// Starting the kernel image carried in the unified image's .vexal section:
// the LoadImage route (with its .compat fallback), the 64-bit hand-over
// route, and the LoadFile2 provider that publishes the combined initrd.
#pragma once

#include "uefi/uefi.h"

#include "efi-string.h"
#include "util.h"

// The kernel image buffer is loaded under a vendor media node with
// kernel_image_media_guid, the initrd published on one with
// VEXAL_EFI_INITRD_MEDIA_GUID (both in uefi/guids.h).

#pragma pack(push, 1)
struct vendor_media_device_path {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)
static_assert(sizeof(vendor_media_device_path) == 24, "one vendor node and the end node");

extern const vendor_media_device_path initrd_media_device_path;

// The LoadFile2 instance: LoadFile must stay first, it is the protocol.
struct initrd_loader {
  EFI_LOAD_FILE LoadFile;
  const void *address;
  uint64_t length;
};
static_assert(offsetof(initrd_loader, LoadFile) == 0, "the protocol's only member leads the instance");
static_assert(sizeof(initrd_loader) == 24, "function pointer, address, 64-bit length");

EFI_STATUS vexal_exec(EFI_HANDLE parent, const CHAR16 *cmdline, iovec kernel, iovec initrd);
EFI_STATUS vexal_exec_efi_handover(EFI_HANDLE parent, const CHAR16 *cmdline, iovec kernel, iovec initrd);

EFI_STATUS EFIAPI initrd_loader_load_file(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                          BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer);

#if defined(HOST_TEST)
// Host tests cannot jump into a kernel image: they watch the hand-over call here.
extern void (*vexal_handover_call_hook)(uintptr_t entry, EFI_HANDLE parent, EFI_SYSTEM_TABLE *system_table,
                                        void *block);
#endif
