// Loading a program of the lab from the volume this program came from:
// the path comes from fw_cfg ("opt/lab/chain-path", ASCII, e.g.
// \EFI\quorind\stub.efi) and the program is loaded through its full device
// path (this volume's path plus a file-path node), so it sees a normal
// loaded image. Shared by the lab's chain programs.
#pragma once

#include "test/lab/efi/fwcfg.h"
#include "test/lab/efi/labio.h"
#include "uefi/protocols/device-path.h"
#include "uefi/protocols/loaded-image.h"

namespace lab {

inline constexpr uint32_t chain_max_path = 512;
inline char chain_path[chain_max_path + 1];

// Reads the path from fw_cfg and loads the program. On failure `what` names
// the step that failed and the firmware's status is returned.
inline EFI_STATUS chain_load(EFI_HANDLE image, EFI_HANDLE *ret_child, const char **what) {
  EFI_BOOT_SERVICES *bs = st->BootServices;
  *what = "no fw_cfg device,";
  if (!fw_cfg::present()) return EFI_UNSUPPORTED;
  uint32_t n = fw_cfg::load("opt/lab/chain-path", chain_path, chain_max_path);
  *what = "no usable opt/lab/chain-path,";
  if (n == 0 || n == UINT32_MAX) return EFI_NOT_FOUND;
  while (n > 0 && (chain_path[n - 1] == '\n' || chain_path[n - 1] == '\r' || chain_path[n - 1] == 0)) n--;
  chain_path[n] = 0;

  EFI_LOADED_IMAGE_PROTOCOL *self = nullptr;
  *what = "own LoadedImage:";
  EFI_STATUS s = bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&self));
  if (s != EFI_SUCCESS) return s;
  EFI_DEVICE_PATH_PROTOCOL *dev = nullptr;
  *what = "volume device path:";
  s = bs->HandleProtocol(self->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<VOID **>(&dev));
  if (s != EFI_SUCCESS) return s;

  // The volume's path without its end node, a file-path node, an end node.
  UINTN dev_len = 0;
  for (auto *p = reinterpret_cast<const uint8_t *>(dev);;) {
    auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p);
    if (node->Type == END_DEVICE_PATH_TYPE) break;
    uint16_t len = uint16_t(node->Length[0] | node->Length[1] << 8);
    *what = "malformed volume device path,";
    if (len < 4) return EFI_INVALID_PARAMETER;
    dev_len += len;
    p += len;
  }
  UINTN file_len = 4 + (UINTN(n) + 1) * 2;
  uint8_t *dp = nullptr;
  *what = "AllocatePool";
  s = bs->AllocatePool(EfiLoaderData, dev_len + file_len + 4, reinterpret_cast<VOID **>(&dp));
  if (s != EFI_SUCCESS) return s;
  memcpy(dp, dev, dev_len);
  uint8_t *f = dp + dev_len;
  f[0] = MEDIA_DEVICE_PATH;
  f[1] = MEDIA_FILEPATH_DP;
  f[2] = uint8_t(file_len);
  f[3] = uint8_t(file_len >> 8);
  for (uint32_t i = 0; i <= n; i++) {  // UTF-16LE, NUL included
    f[4 + 2 * i] = uint8_t(chain_path[i]);
    f[5 + 2 * i] = 0;
  }
  uint8_t *end = f + file_len;
  end[0] = END_DEVICE_PATH_TYPE;
  end[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  end[2] = 4;
  end[3] = 0;

  *what = "LoadImage";
  s = bs->LoadImage(EFI_FALSE, image, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp), nullptr, 0, ret_child);
  bs->FreePool(dp);
  return s;
}

}  // namespace lab
