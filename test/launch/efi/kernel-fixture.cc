// kernel-fixture: stands in for the kernel image on the LoadImage route.
// It prints its load options, fetches the initrd from the LoadFile2
// provider on the initrd device path and prints its size and SHA-256, then
// returns the status its command line asks for ("status=N": N with the
// error bit set; none: EFI_SUCCESS).
#include "test/kernel/sha256.h"
#include "test/lab/efi/labio.h"
#include "uefi/protocols/device-path.h"
#include "uefi/protocols/loaded-image.h"
#include "uefi/protocols/misc.h"

namespace {

#pragma pack(push, 1)
// Packed so the end node follows the 20-byte vendor node directly: firmware walks a device path by
// each node's Length, and a padding gap would be read as a node.
struct initrd_path {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)

// Prints 64 lowercase digits and no newline; the caller supplies the prefix and the line end.
void put_sha256(const uint8_t *data, uint64_t size) {
  uint8_t digest[32];
  test_kernel::sha256_state ctx;
  test_kernel::sha256_init(&ctx);
  test_kernel::sha256_update(&ctx, data, size);
  test_kernel::sha256_final(&ctx, digest);
  char hex[65];
  for (int i = 0; i < 32; i++) {
    hex[2 * i] = "0123456789abcdef"[digest[i] >> 4];
    hex[2 * i + 1] = "0123456789abcdef"[digest[i] & 15];
  }
  hex[64] = 0;
  lab::put(hex);
}

// "status=N" anywhere in the options (ASCII digits).
EFI_STATUS requested_status(const CHAR16 *opts, uint32_t units) {
  static const char key[] = "status=";
  // The bound keeps all seven compared units inside the options, and with 0 units nothing is read,
  // so a null opts is fine here.
  for (uint32_t i = 0; i + 7 <= units; i++) {
    uint32_t k = 0;
    while (k < 7 && opts[i + k] == CHAR16(key[k])) k++;
    if (k < 7) continue;
    uint64_t v = 0;
    for (uint32_t j = i + 7; j < units && opts[j] >= '0' && opts[j] <= '9'; j++) v = v * 10 + (opts[j] - '0');
    // The first match decides. "status=14 quiet" stops at the space and gives EFIERR(14);
    // "status=0" or a key with no digits gives EFI_SUCCESS.
    return v ? EFIERR(v) : EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

} // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  lab::st = system_table;
  EFI_BOOT_SERVICES *bs = system_table->BootServices;
  lab::put("kernel-fixture: started\n");

  EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  if (bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&li)) != EFI_SUCCESS) {
    lab::put("kernel-fixture: no loaded image\n");
    return EFI_LOAD_ERROR;
  }
  lab::put("kernel-fixture: load options size ");
  lab::put_dec(li->LoadOptionsSize);
  lab::put("\nkernel-fixture: load options \"");
  const CHAR16 *opts = static_cast<const CHAR16 *>(li->LoadOptions);
  // The size is in bytes and includes the terminator: "quiet" is 12 bytes, 6 units. Null options
  // count as 0 units, which keeps both the loop below and requested_status off the pointer.
  uint32_t units = opts ? li->LoadOptionsSize / 2 : 0;
  char one[2] = {0, 0};
  for (uint32_t i = 0; i < units && opts[i]; i++) {
    one[0] = opts[i] >= 0x20 && opts[i] < 0x7f ? char(opts[i]) : '?';
    lab::put(one);
  }
  lab::put("\"\n");
  // Kept apart from s, so the outcome of the initrd steps below never changes the status returned.
  status = requested_status(opts, units);

  initrd_path path = {
      {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
       EFI_GUID_INIT(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68)},
      {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
  };
  // LocateDevicePath moves dp past the part it matched, here to the end node. The LoadFile calls
  // therefore pass path.vendor.Header again and not dp.
  EFI_DEVICE_PATH_PROTOCOL *dp = &path.vendor.Header;
  EFI_HANDLE handle = nullptr;
  EFI_LOAD_FILE2_PROTOCOL *lf2 = nullptr;
  EFI_STATUS s = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &handle);
  if (s == EFI_SUCCESS)
    s = bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<VOID **>(&lf2));
  if (s != EFI_SUCCESS) {
    lab::put("kernel-fixture: no initrd provider, status ");
    lab::put_hex(s);
    lab::put("\n");
  } else {
    UINTN size = 0;
    // With no buffer this only asks for the size. The useful answer is EFI_BUFFER_TOO_SMALL with
    // size filled in; on another status the block below is skipped and only this query is
    // reported.
    s = lf2->LoadFile(lf2, &path.vendor.Header, false, &size, nullptr);
    lab::put("kernel-fixture: initrd size query status ");
    lab::put_hex(s);
    lab::put(" size ");
    lab::put_dec(uint32_t(size));
    lab::put("\n");
    VOID *buf = nullptr;
    if (s == EFI_BUFFER_TOO_SMALL && bs->AllocatePool(EfiLoaderData, size, &buf) == EFI_SUCCESS) {
      s = lf2->LoadFile(lf2, &path.vendor.Header, false, &size, buf);
      if (s == EFI_SUCCESS) {
        lab::put("kernel-fixture: initrd sha256 ");
        put_sha256(static_cast<const uint8_t *>(buf), size);
        lab::put("\n");
      } else {
        lab::put("kernel-fixture: initrd load failed\n");
      }
      bs->FreePool(buf);
    }
  }
  lab::put("kernel-fixture: returning ");
  lab::put_hex(status);
  lab::put("\n");
  return status;
}
