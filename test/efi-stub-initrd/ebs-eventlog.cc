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
#include "test/lab/efi/chainload.h"
#include "test/lab/efi/tpmdump.h"
#include "uefi/protocols/device-path.h"
#include "uefi/protocols/loaded-image.h"

namespace {

EFI_EXIT_BOOT_SERVICES firmware_exit_boot_services;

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
  EFI_HANDLE child = nullptr;
  const char *what = "";
  EFI_STATUS s = lab::chain_load(image, &child, &what);
  if (s != EFI_SUCCESS) fail(what, s);
  lab::put("ebs-eventlog: starting ");
  lab::put(lab::chain_path);
  lab::put("\n");
  firmware_exit_boot_services = bs->ExitBootServices;
  bs->ExitBootServices = exit_boot_services_tap;
  s = bs->StartImage(child, nullptr, nullptr);
  bs->ExitBootServices = firmware_exit_boot_services;
  lab::put("\nebs-eventlog: returned ");
  lab::put_hex(s);
  lab::put("\n");
  lab::power_off(EFI_SUCCESS);
}
