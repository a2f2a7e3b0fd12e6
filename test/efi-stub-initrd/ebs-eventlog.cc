// ebs-eventlog: starts a program from the ESP (path in fw_cfg
// "opt/lab/chain-path", as lab-chain takes it) with ExitBootServices wrapped,
// so that the TCG2 event log and the SHA-256 PCRs are dumped on debugcon
// (test/lab/efi/tpmdump.h) at the last moment boot services exist: when a
// kernel image's EFI stub leaves them after all its measurements. The
// firmware's own ExitBootServices then runs (a changed memory map makes the
// caller retry, as it must be able to).
//
//   "ebs-eventlog: starting PATH"      before StartImage
//   "ebs-eventlog: ExitBootServices"   once, before the dump
//   "ebs-eventlog: returned 0x..."     when the program returns instead
#include "test/lab/efi/fwcfg.h"
#include "test/lab/efi/labio.h"
#include "test/lab/efi/tpmdump.h"
#include "uefi/protocols/device-path.h"
#include "uefi/protocols/loaded-image.h"

namespace {

constexpr uint32_t max_path = 512;
char path_buf[max_path + 1];
EFI_EXIT_BOOT_SERVICES firmware_exit_boot_services;

uint16_t node_length(const EFI_DEVICE_PATH_PROTOCOL *n) { return uint16_t(n->Length[0] | n->Length[1] << 8); }

[[noreturn]] void fail(const char *what, EFI_STATUS s) {
  lab::put("ebs-eventlog: ");
  lab::put(what);
  lab::put(" status ");
  lab::put_hex(s);
  lab::put("\n");
  lab::power_off(s);
}

EFI_STATUS EFIAPI exit_boot_services_tap(EFI_HANDLE image, UINTN map_key) {
  EFI_BOOT_SERVICES *bs = lab::st->BootServices;
  bs->ExitBootServices = firmware_exit_boot_services;
  lab::put_debugcon("ebs-eventlog: ExitBootServices\n");
  EFI_TCG2_PROTOCOL *tcg2 = nullptr;
  if (bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&tcg2)) == EFI_SUCCESS && tcg2) {
    lab::dump_event_log(tcg2);
    lab::dump_pcrs(tcg2);
  } else {
    lab::put_debugcon("ebs-eventlog: no TCG2 protocol\n");
  }
  return firmware_exit_boot_services(image, map_key);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  lab::st = system_table;
  EFI_BOOT_SERVICES *bs = system_table->BootServices;
  if (!lab::fw_cfg::present()) fail("no fw_cfg device,", EFI_UNSUPPORTED);
  uint32_t n = lab::fw_cfg::load("opt/lab/chain-path", path_buf, max_path);
  if (n == 0 || n == UINT32_MAX) fail("no usable opt/lab/chain-path,", EFI_NOT_FOUND);
  while (n > 0 && (path_buf[n - 1] == '\n' || path_buf[n - 1] == '\r' || path_buf[n - 1] == 0)) n--;
  path_buf[n] = 0;

  EFI_LOADED_IMAGE_PROTOCOL *self = nullptr;
  EFI_STATUS s = bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&self));
  if (s != EFI_SUCCESS) fail("own LoadedImage:", s);
  EFI_DEVICE_PATH_PROTOCOL *dev = nullptr;
  s = bs->HandleProtocol(self->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<VOID **>(&dev));
  if (s != EFI_SUCCESS) fail("volume device path:", s);

  // The volume's path without its end node, a file-path node, an end node.
  UINTN dev_len = 0;
  for (auto *p = reinterpret_cast<const uint8_t *>(dev);;) {
    auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p);
    if (node->Type == END_DEVICE_PATH_TYPE) break;
    uint16_t len = node_length(node);
    if (len < 4) fail("malformed volume device path,", EFI_INVALID_PARAMETER);
    dev_len += len;
    p += len;
  }
  UINTN file_len = 4 + (UINTN(n) + 1) * 2;
  uint8_t *dp = nullptr;
  s = bs->AllocatePool(EfiLoaderData, dev_len + file_len + 4, reinterpret_cast<VOID **>(&dp));
  if (s != EFI_SUCCESS) fail("AllocatePool", s);
  memcpy(dp, dev, dev_len);
  uint8_t *f = dp + dev_len;
  f[0] = MEDIA_DEVICE_PATH;
  f[1] = MEDIA_FILEPATH_DP;
  f[2] = uint8_t(file_len);
  f[3] = uint8_t(file_len >> 8);
  for (uint32_t i = 0; i <= n; i++) {
    f[4 + 2 * i] = uint8_t(path_buf[i]);
    f[5 + 2 * i] = 0;
  }
  uint8_t *end = f + file_len;
  end[0] = END_DEVICE_PATH_TYPE;
  end[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  end[2] = 4;
  end[3] = 0;

  lab::put("ebs-eventlog: starting ");
  lab::put(path_buf);
  lab::put("\n");
  EFI_HANDLE child = nullptr;
  s = bs->LoadImage(EFI_FALSE, image, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp), nullptr, 0, &child);
  if (s != EFI_SUCCESS) fail("LoadImage", s);
  firmware_exit_boot_services = bs->ExitBootServices;
  bs->ExitBootServices = exit_boot_services_tap;
  s = bs->StartImage(child, nullptr, nullptr);
  bs->ExitBootServices = firmware_exit_boot_services;
  lab::put("\nebs-eventlog: returned ");
  lab::put_hex(s);
  lab::put("\n");
  lab::power_off(EFI_SUCCESS);
}
