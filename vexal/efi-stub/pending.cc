// Services of the EFI stub that the main flow calls and that grow into their
// full form with their own changes (confidential guests,
// 5-level paging, seed and event-log tables, graphics, PCI, Secure Boot and
// the other firmware queries, memory acceptance). Each version here is
// correct for a guest that is not a confidential VM and runs with 4-level
// paging, and says what it leaves out.
#include "vexal/efi-stub/efistub.h"

namespace vexal::efi {

// SEV detection comes with the SEV-SNP set-up. A guest that is no SEV guest
// reports a status of 0 (and reading the status MSR is not safe on CPUs
// without SEV, so it is not read here).
uint64_t read_sev_status() { return 0; }
// With no SEV-SNP active no feature can be unsupported.
uint64_t snp_unsupported_features(uint64_t) { return 0; }
// Nothing to set up for a guest without SEV.
void sev_init(boot_parameter_block *) {}

// 4-level paging stays in force: nothing to prepare and nothing to switch.
EFI_STATUS efi_setup_5level_paging() { return EFI_SUCCESS; }
void switch_paging_levels() {}

// Firmware entropy for the placement: the RNG protocol's default algorithm.
EFI_STATUS read_rng_protocol(uint64_t size, void *out) {
  void *rng = nullptr;
  EFI_STATUS status = bs_locate_protocol(&EFI_RNG_PROTOCOL_GUID, &rng);
  if (EFI_ERROR(status) || !rng) return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  return rng_get(static_cast<EFI_RNG_PROTOCOL *>(rng), size, static_cast<uint8_t *>(out));
}

// The Secure Boot query comes with the firmware queries; until then the
// state is reported as unknown.
uint8_t query_secure_boot_mode() { return secure_boot_unknown; }

// No memory overwrite request, seed table or TPM event log is handed over
// yet; the kernel proper then finds none of those tables.
EFI_STATUS request_memory_overwrite() { return EFI_SUCCESS; }
EFI_STATUS install_random_seed() { return EFI_SUCCESS; }
EFI_STATUS save_tpm_event_log() { return EFI_SUCCESS; }

// No frame buffer is described yet: screen_information stays zero (the
// caller zeroed it).
EFI_STATUS setup_graphics_output(screen_information *) { return EFI_UNSUPPORTED; }
void parse_video_options(const char *) {}

// No PCI option ROMs are collected, no vendor quirks applied, and bus
// mastering is left as the firmware set it.
void collect_pci_option_roms(boot_parameter_block *) {}
void apply_apple_quirks(boot_parameter_block *) {}
void disable_pci_busmaster() {}

// Unaccepted memory exists only in confidential guests.
EFI_STATUS alloc_unaccepted_bitmap(uint64_t, boot_memory_map *) { return EFI_SUCCESS; }
void record_unaccepted_range(uint64_t, uint64_t) {}

}  // namespace vexal::efi
