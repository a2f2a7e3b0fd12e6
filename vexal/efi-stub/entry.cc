// The EFI stub's main flow: from the firmware's entry to the jump into the
// kernel proper.
#include "arch/x86.h"
#include "vexal/boot/kaslr.h"
#include "vexal/boot/payload.h"
#include "vexal/boot/string.h"
#include "vexal/efi-stub/efistub.h"

namespace vexal::efi {

// Points into kaslr_blocking_words, which has static storage, so the hit stays valid after the
// scan; null means that no word was found.
const char *kaslr_blocking_hit;

namespace {

// Each row holds its characters inline with zero padding, so it ends in a NUL: the longest,
// "hugepages=", takes 11 of the 14 bytes. A word of more than 13 characters needs a larger
// kaslr_blocking_word_slot.
constexpr char kaslr_blocking_words[3][kaslr_blocking_word_slot] = {"mem=", "memmap=", "hugepages="};

constexpr uint64_t virtual_window_end = 0x3f000000;
constexpr uint64_t link_virtual_base = 0x1000000;
constexpr uint64_t slot_alignment = 0x200000;
constexpr uint64_t lowest_kernel_address = 0x1000000;
constexpr uint32_t ami_revision_limit = 0x20000;

inline constexpr EFI_GUID memory_acceptance_protocol_guid =
    EFI_GUID_INIT(0xc5a010fe, 0x38a7, 0x4531, 0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49);

// Tries each position of text in turn. The inner loop cannot run past the end of text, because its
// NUL differs from any word[i] still to be matched.
const char *find_first(const char *text, const char *word) {
  for (const char *p = text; *p; p++) {
    size_t i = 0;
    while (word[i] && p[i] == word[i]) i++;
    if (!word[i]) return p;
  }
  return nullptr;
}

[[noreturn]] void fail_exit(EFI_HANDLE handle, EFI_STATUS status) {
  stub_log(VEXAL_LOG_ERROR "ERROR: efi_stub_entry() failed!\n");
  stub_exit(handle, status);
}

}  // namespace

// A failed step: its own message, then the common line, then Exit.
#define VEXAL_STUB_FAIL(status, message) \
  do {                                   \
    stub_log(message);                   \
    fail_exit(handle, status);           \
  } while (0)

const char *find_kaslr_blocking_word(const char *cmdline) {
  if (!cmdline) return nullptr;
  for (const auto &word : kaslr_blocking_words) {
    const char *at = find_first(cmdline, word);
    // A hit counts at the start of the line or after a space character: "quiet mem=4G" returns
    // "mem=", while "nomem=4G" does not. The start is tested first so that at[-1] is not read in
    // front of the string.
    if (at && (at == cmdline || is_space_class(uint8_t(at[-1])))) return word;
  }
  return nullptr;
}

// Scales the upper half of the seed into [0, factor) by multiply and shift. With a size of
// 0x3000000 the factor is 0x3c000000; an upper half of 0x80000000 gives 0x1e000000, so the base is
// 0x1f000000. Base plus size stays below 0x40000000. A kernel that fills the window gets factor 0
// and the link base. Rounding down cannot go below the link base, itself a multiple of 2 MiB.
uint64_t kaslr_virtual_base(uint64_t seed, uint64_t kernel_total_size) {
  uint64_t factor = kernel_total_size < virtual_window_end ? virtual_window_end - kernel_total_size : 0;
  uint64_t virt = link_virtual_base + ((factor * (seed >> 32)) >> 32);
  return virt & ~(slot_alignment - 1);
}

// Compares max_bytes / 2 units. With u"Apple" and 12 these are five letters and the NUL, so "Apple
// Inc." fails at the sixth unit. A smaller max_bytes would turn this into a prefix match.
bool firmware_vendor_is(const CHAR16 *vendor, const CHAR16 *want, uint32_t max_bytes) {
  if (!vendor) return false;
  for (uint32_t i = 0; i < max_bytes / 2; i++) {
    if (vendor[i] != want[i]) return false;  // the firmware's NUL ends the text here
    if (want[i] == 0) return true;
  }
  return true;
}

[[noreturn]] void stub_exit(EFI_HANDLE handle, EFI_STATUS status) {
  // 32-bit firmware marks errors in bit 31 rather than bit 63. Folding the upper half onto the
  // lower one keeps the mark: 0x8000000000000002 becomes 0x80000002.
  if (!firmware_is_native()) status = uint64_t(uint32_t(status) | uint32_t(uint64_t(status) >> 32));
  bs_exit(handle, status);
  stub_halt();
}

void report_decompress_error(const char *message) {
  stub_log(VEXAL_LOG_WARNING "WARNING: Decompression failed: %s\n", message);
}

extern "C" [[noreturn]] EFI_SYSV void efi_stub_entry(EFI_HANDLE handle, EFI_SYSTEM_TABLE *systab,
                                                     boot_parameter_block *block) {
  // 1. The firmware.
  efi_system_table = systab;
  if (st_signature() != EFI_SYSTEM_TABLE_SIGNATURE) stub_exit(handle, EFI_INVALID_PARAMETER);

  // 2. Entered without a block: make one, with the command line.
  if (!block) {
    void *image = nullptr;
    EFI_STATUS status = bs_handle_protocol(handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &image);
    if (EFI_ERROR(status)) {
      stub_log(VEXAL_LOG_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
      stub_exit(handle, status);
    }
    efi_loaded_image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(image);
    uint64_t address = 0;
    status = alloc_pages_below(boot_parameter_block_size, &address, ~uint64_t(0));
    if (EFI_ERROR(status)) stub_exit(handle, status);
    block = reinterpret_cast<boot_parameter_block *>(uintptr_t(address));
    uint8_t *bytes = reinterpret_cast<uint8_t *>(block);
    // Allocated pages can hold old contents. Fields not set below must read as zero;
    // convert_to_e820, for one, takes a zero setup_data_list as an empty list.
    for (uint32_t i = 0; i < boot_parameter_block_size; i++) bytes[i] = 0;
    block->header.legacy_header_word = setup_header_legacy_word;
    block->header.video_mode_request = video_mode_request_normal;
    block->header.loader_type = loader_type_efi_stub;
    block->header.initrd_address_max = initrd_address_max_value;
    char *cmdline = load_options_to_cmdline(efi_loaded_image);
    if (!cmdline) {
      free_pages(boot_parameter_block_size, address);
      stub_exit(handle, EFI_OUT_OF_RESOURCES);
    }
    uint64_t cmdline_address = uint64_t(uintptr_t(cmdline));
    // The command line may lie above 4 GiB, so its address is split: 0x123456000 is stored as low
    // 0x23456000 and high 0x1.
    block->header.cmdline_address_low = uint32_t(cmdline_address);
    block->cmdline_address_high = uint32_t(cmdline_address >> 32);
  }

  // 3. Confidential-guest features this image cannot serve.
  uint64_t unsupported = snp_unsupported_features(read_sev_status());
  if (unsupported) {
    stub_log(VEXAL_LOG_ERROR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n",
             static_cast<unsigned long long>(unsupported));
    stub_exit(handle, EFI_UNSUPPORTED);
  }

  // 4, 5. DXE services and the memory attribute protocol.
  dxe_services = static_cast<EFI_DXE_SERVICES *>(find_config_table(DXE_SERVICES_TABLE_GUID));
  if (dxe_services && dxe_services->Hdr.Signature != DXE_SERVICES_SIGNATURE) {
    stub_log(VEXAL_LOG_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
    // The dxe_ wrappers dereference this pointer without a test, so null is the sign for callers
    // to leave them alone.
    dxe_services = nullptr;
  }
  void *memattr = nullptr;
  if (EFI_ERROR(bs_locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &memattr))) memattr = nullptr;
  memattr_protocol = static_cast<EFI_MEMORY_ATTRIBUTE_PROTOCOL *>(memattr);

  // 6. Paging mode.
  EFI_STATUS status = efi_setup_5level_paging();
  if (EFI_ERROR(status)) VEXAL_STUB_FAIL(status, VEXAL_LOG_ERROR "ERROR: efi_setup_5level_paging() failed!\n");

  // 7, 8. The command line: blocking words, then the stub's options.
  const char *cmdline = reinterpret_cast<const char *>(uintptr_t(block_cmdline_address(*block)));
  kaslr_blocking_hit = find_kaslr_blocking_word(cmdline);
  status = parse_stub_options(cmdline);
  if (EFI_ERROR(status)) VEXAL_STUB_FAIL(status, VEXAL_LOG_ERROR "ERROR: Failed to parse options\n");

  // 9.
  if (stub_options.mem_encrypt > 0) block->header.extended_load_flags |= xlf_mem_encryption;

  // 10-12. Placement.
  const image_layout_constants &layout = ::image_layout_constants;
  uint64_t size = output_buffer_size(payload_output_length, layout.kernel_total_size);
  boot_block_pointer = block;
  uint64_t seed = 0;
  uint64_t virt = link_virtual_base;
  if (!stub_options.no_kaslr) {
    // The status is not examined: if the protocol yields nothing, the seed starts from zero and
    // kaslr_random_u64 alone supplies the randomness. XOR mixes the two sources.
    read_rng_protocol(sizeof seed, &seed);
    seed ^= kaslr_random_u64("EFI");
    virt = kaslr_virtual_base(seed, layout.kernel_total_size);
    const CHAR16 *vendor = st_firmware_vendor();
    // The revision keeps the major version in its upper 16 bits, so 0x20000 is 2.0. The 40 bytes
    // cover the 19 characters and the NUL, which makes this an exact match.
    if (st_revision() <= ami_revision_limit && firmware_vendor_is(vendor, u"American Megatrends", 40)) {
      stub_log(VEXAL_LOG_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
      // The low half of the seed drives the physical address and the high half the virtual one.
      // Clearing the low half therefore leaves virt random: 0x8000000012345678 becomes
      // 0x8000000000000000.
      seed &= ~uint64_t(0xffffffff);
    } else if (kaslr_blocking_hit) {
      stub_log(VEXAL_LOG_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
               kaslr_blocking_hit);
      seed &= ~uint64_t(0xffffffff);
    }
    // Set even when physical randomisation was turned off above, since virt was still chosen from
    // the seed.
    block->header.load_flags |= load_flag_randomized;
  }
  uint64_t base = 0;
  // With nokaslr the seed is still 0 here. Under 32-bit firmware the upper limit keeps the kernel
  // below 4 GiB.
  status = random_aligned_alloc(size, slot_alignment, &base, uint32_t(seed), EfiLoaderCode, lowest_kernel_address,
                                firmware_is_native() ? ~uint64_t(0) : 0xffffffffull);
  if (EFI_ERROR(status)) VEXAL_STUB_FAIL(status, VEXAL_LOG_ERROR "ERROR: Failed to decompress kernel\n");

  // 13, 14. The kernel proper, unpacked and protected.
  uint64_t entry = unpack_kernel_payload(base, virt, report_decompress_error);
  // On success entry is an offset from base, added at the final jump. On failure the buffer goes
  // back with the same size it was allocated with.
  if (entry == unpack_failed) {
    free_pages(size, base);
    VEXAL_STUB_FAIL(EFI_LOAD_ERROR, VEXAL_LOG_ERROR "ERROR: Failed to decompress kernel\n");
  }
  status = protect_kernel_range(base, layout.kernel_text_size);
  // The second range is attempted only after the first succeeded, so status keeps the first
  // failure.
  if (!EFI_ERROR(status)) status = protect_kernel_range(base + layout.kernel_inittext_offset, layout.kernel_inittext_size);
  if (EFI_ERROR(status)) VEXAL_STUB_FAIL(status, VEXAL_LOG_ERROR "ERROR: Failed to decompress kernel\n");

  // 15. The initrd.
  initrd_location_table *initrd = nullptr;
  status = load_initrd(efi_loaded_image, block->header.initrd_address_max, ~uint64_t(0), &initrd);
  // Goes straight to the common line, without a message of its own for this step.
  if (EFI_ERROR(status)) fail_exit(handle, status);
  // Without an initrd the block's fields stay as they are, so values already put there by a loader
  // survive.
  if (initrd && initrd->size) {
    block->header.initrd_address_low = uint32_t(initrd->base);
    block->initrd_address_high = uint32_t(initrd->base >> 32);
    block->header.initrd_size_low = uint32_t(initrd->size);
    block->initrd_size_high = uint32_t(initrd->size >> 32);
  }

  // 16-21. What the kernel proper needs from the firmware.
  if (block->secure_boot_mode == secure_boot_not_known) block->secure_boot_mode = query_secure_boot_mode();
  // The results of these calls are dropped: a failure in one of them does not stop the boot.
  request_memory_overwrite();
  install_random_seed();
  save_tpm_event_log();
  uint8_t *screen = reinterpret_cast<uint8_t *>(&block->screen);
  // Clears what a loader may have left, so that nothing stale remains if the graphics setup does
  // not fill the record.
  for (uint32_t i = 0; i < sizeof(screen_information); i++) screen[i] = 0;
  setup_graphics_output(&block->screen);
  collect_pci_option_roms(block);
  if (firmware_vendor_is(st_firmware_vendor(), u"Apple", 12)) apply_apple_quirks(block);
  void *acceptance = nullptr;
  // The protocol is optional. Its absence passes silently, and a failed call is logged but the
  // boot goes on.
  if (!EFI_ERROR(bs_locate_protocol(&memory_acceptance_protocol_guid, &acceptance)) && acceptance) {
    if (EFI_ERROR(protocol_call_first(acceptance)))
      stub_log(VEXAL_LOG_ERROR "ERROR: Memory acceptance protocol failed\n");
  }

  // 22, 23. Leave boot services and start the kernel proper.
  status = exit_boot(handle, block);
  // exit_boot returns an error only while boot services have not yet been asked to end, so the
  // console and Exit can still be used here. After success the steps below must do without boot
  // services.
  if (EFI_ERROR(status)) VEXAL_STUB_FAIL(status, VEXAL_LOG_ERROR "ERROR: exit_boot() failed!\n");
  sev_init(block);
  switch_paging_levels();
  enter_kernel(base + entry, block);
}

#if !defined(HOST_TEST)

[[noreturn]] void stub_halt() { x86::halt_forever(); }

[[noreturn]] void enter_kernel(uint64_t entry, boot_parameter_block *block) {
  // The "S" constraint places the block in rsi. The memory clobber makes the compiler finish its
  // pending writes, such as those to the block, before the jump.
  __asm__ volatile("cli\n\tjmp *%0" ::"r"(entry), "S"(block) : "memory");
  __builtin_unreachable();
}

#endif

}  // namespace vexal::efi

// The PE entry point (AddressOfEntryPoint): 64-bit firmware calls it in its
// own calling convention. The loader has zeroed the image's data.
extern "C" __attribute__((ms_abi, used, section(".text.pe_image_entry"))) EFI_STATUS
pe_image_entry(EFI_HANDLE handle, EFI_SYSTEM_TABLE *systab) {
  // Must come before the first firmware wrapper runs, as the wrappers pick the calling form by
  // firmware width. The null block passed next makes efi_stub_entry build its own.
  vexal::efi::native_firmware_flag = 1;
  vexal::efi::efi_stub_entry(handle, systab, nullptr);
}

// The 64-bit hand-over entry comes here (entry.S) once it has zeroed the
// zero-initialised data.
extern "C" [[noreturn]] EFI_SYSV void efi_handover_64(EFI_HANDLE handle, EFI_SYSTEM_TABLE *systab,
                                                      vexal::boot_parameter_block *block) {
  // The flag is itself zero-initialised data, so setting it before that data is cleared would lose
  // it.
  vexal::efi::native_firmware_flag = 1;
  vexal::efi::efi_stub_entry(handle, systab, block);
}
