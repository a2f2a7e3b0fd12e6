// handover-fixture: stands in for a kernel image on the 64-bit hand-over
// route. mkhandover.py wraps this position-independent code into a file with
// a PE header (MajorImageVersion 0) and a setup header; the stub calls
// handover_main at the hand-over entry. It prints the block it received and
// returns, so the stub's return path runs too.
#include "test/kernel/sha256.h"
#include "test/lab/efi/labio.h"
#include "vexal/boot/bootparam.h"

namespace {

void put_field(const char *name, uint64_t value) {
  lab::put("handover-fixture: ");
  lab::put(name);
  lab::put(" ");
  lab::put_hex(value);
  lab::put("\n");
}

} // namespace

extern "C" __attribute__((sysv_abi, section(".text.entry"))) void handover_main(EFI_HANDLE image,
                                                                                EFI_SYSTEM_TABLE *system_table,
                                                                                vexal::boot_parameter_block *block) {
  lab::st = system_table;
  lab::put("handover-fixture: started\n");
  put_field("image handle", uintptr_t(image));
  put_field("block", uintptr_t(block));
  const vexal::setup_header &h = block->header;
  put_field("loader_type", h.loader_type);
  put_field("setup_sector_count", h.setup_sector_count);
  put_field("protected_mode_entry", h.protected_mode_entry);
  put_field("handover_entry_offset", h.handover_entry_offset);
  uint64_t cmdline = vexal::join_halves(h.cmdline_address_low, block->cmdline_address_high);
  put_field("cmdline address", cmdline);
  lab::put("handover-fixture: cmdline \"");
  if (cmdline) lab::put(reinterpret_cast<const char *>(uintptr_t(cmdline)));
  lab::put("\"\n");
  uint64_t initrd = vexal::join_halves(h.initrd_address_low, block->initrd_address_high);
  uint64_t initrd_size = vexal::join_halves(h.initrd_size_low, block->initrd_size_high);
  put_field("initrd address", initrd);
  put_field("initrd size", initrd_size);
  if (initrd && initrd_size) {
    uint8_t digest[32];
    test_kernel::sha256_state s;
    test_kernel::sha256_init(&s);
    test_kernel::sha256_update(&s, reinterpret_cast<const void *>(uintptr_t(initrd)), initrd_size);
    test_kernel::sha256_final(&s, digest);
    char hex[65];
    for (int i = 0; i < 32; i++) {
      hex[2 * i] = "0123456789abcdef"[digest[i] >> 4];
      hex[2 * i + 1] = "0123456789abcdef"[digest[i] & 15];
    }
    hex[64] = 0;
    lab::put("handover-fixture: initrd sha256 ");
    lab::put(hex);
    lab::put("\n");
  }
  lab::put("handover-fixture: returning\n");
}
