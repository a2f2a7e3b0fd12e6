// The stub's entry and main flow.
#pragma once

#include <stdint.h>

#include "pe.h"
#include "uefi/uefi.h"
#include "util.h"

extern "C" EFI_STATUS EFIAPI efi_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);
void stack_guard_init();
EFI_STATUS run(EFI_HANDLE image_handle);

// Cleans a command line in place: leading and trailing blanks cut, every
// other blank (a unit up to 0x20, or 0x7f) written as one space.
void cmdline_sanitize(CHAR16 *text);
// "@" and decimal digits, nothing else, below 2^32.
bool parse_profile_from_argument(const CHAR16 *arg, uint32_t *ret_profile);
// "@", digits, then one space or the end, at the start of text. On success
// *ret_rest points at the text after the selector.
bool parse_profile_from_cmdline(const CHAR16 *text, uint32_t *ret_profile, const CHAR16 **ret_rest);
// The command line (a pool string or NULL) and the profile from the shell
// arguments or the load options.
void process_arguments(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, CHAR16 **ret_cmdline,
                       uint32_t *ret_profile);
// The sections of run, one record per section_kind.
using section_vector = pe_section_location[_SECTION_MAX];
static_assert(sizeof(section_vector) == 14 * sizeof(pe_section_location), ".vexal to .hwids");
// Fills sections (zeroed by the caller) from the running image's base
// slice and the chosen profile.
EFI_STATUS find_sections(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile, section_vector sections);

// The initrd slots of run: 0 and 1 borrow the image's .ucode and .initrd,
// 2 to 9 own pool archives (sidecar and embedded files).
inline constexpr size_t N_INITRD_SLOTS = 10;
inline constexpr size_t INITRD_SLOT_UCODE = 0;
inline constexpr size_t INITRD_SLOT_INITRD = 1;
inline constexpr size_t INITRD_SLOT_FIRST_OWNED = 2;
using initrd_slots = iovec[N_INITRD_SLOTS];
static_assert(sizeof(initrd_slots) == 10 * sizeof(iovec), "ten slots");
// Frees the owned slots (2 to 9) and clears them; harmless twice.
void initrds_free(initrd_slots *initrds);
// Concatenates the initrds, each padded to 4 bytes, into pages below 4 GiB
// where possible; one item is handed back as it is, none as {NULL, 0}.
EFI_STATUS combine_initrds(const iovec *initrds, size_t n_initrds, iovec *ret_initrd, page_allocation *ret_pages);
