// lab-chain: starts another program from the ESP with load options of the
// test's choosing and reports the status it returns, then powers off.
//
// fw_cfg files (made by boot-efi --chain):
//   "opt/lab/chain-path"     the program's path on this volume, ASCII
//                            (e.g. \EFI\quorind\stub.efi)
//   "opt/lab/chain-options"  optional: the LoadOptions bytes, passed exactly
//                            (LoadOptionsSize is the file's size)
//   "opt/lab/chain-tpm"      optional: after the program returns, dump the
//                            TCG2 event log and PCRs (tpmdump.h)
// It loads the program through the file's full device path (this volume's
// path plus a file-path node), so the program sees a normal loaded image.
// Lines on ConOut and debugcon:
//   "lab-chain: LoadImage status 0x..."   only when loading fails
//   "lab-chain: returned 0x..."           the StartImage status, 64-bit hex
#include "test/lab/efi/chainload.h"
#include "test/lab/efi/tpmdump.h"
#include "uefi/protocols/device-path.h"
#include "uefi/protocols/loaded-image.h"

namespace {

constexpr uint32_t max_options = 64 * 1024;
alignas(8) uint8_t options_buf[max_options];

[[noreturn]] void fail(const char *what, EFI_STATUS s) {
  lab::put("lab-chain: ");
  lab::put(what);
  lab::put(" status ");
  lab::put_hex(s);
  lab::put("\n");
  lab::power_off(s);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  lab::st = system_table;
  EFI_BOOT_SERVICES *bs = system_table->BootServices;
  uint32_t n_options = lab::fw_cfg::present() ? lab::fw_cfg::load("opt/lab/chain-options", options_buf, max_options) : 0;
  if (n_options == UINT32_MAX) fail("opt/lab/chain-options too large,", EFI_BAD_BUFFER_SIZE);

  EFI_HANDLE child = nullptr;
  const char *what = "";
  EFI_STATUS s = lab::chain_load(image, &child, &what);
  if (s != EFI_SUCCESS) fail(what, s);
  lab::put("lab-chain: starting ");
  lab::put(lab::chain_path);
  lab::put("\n");
  if (n_options > 0) {
    EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
    s = bs->HandleProtocol(child, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&li));
    if (s != EFI_SUCCESS) fail("child LoadedImage:", s);
    li->LoadOptions = options_buf;
    li->LoadOptionsSize = n_options;
  }
  s = bs->StartImage(child, nullptr, nullptr);
  lab::put("\nlab-chain: returned ");
  lab::put_hex(s);
  lab::put("\n");
  uint8_t flag;
  if (lab::fw_cfg::load("opt/lab/chain-tpm", &flag, 1) == 1) {
    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    if (bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&tcg2)) == EFI_SUCCESS && tcg2) {
      lab::dump_event_log(tcg2);
      lab::dump_pcrs(tcg2);
    } else {
      lab::put("lab-chain: no TCG2 protocol\n");
    }
  }
  lab::power_off(EFI_SUCCESS);
}
