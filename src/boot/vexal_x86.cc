// The 64-bit hand-over route: the stub builds the kernel's boot parameter
// block itself and calls the image's hand-over entry.
#include "vexal.h"

#include "vexal/boot/bootparam.h"

namespace {

constexpr uint64_t below_4g = 0xFFFFFFFF;
constexpr uint64_t CMDLINE_PTR_MAX = 0xA0000;
constexpr uint64_t page_size = 4096;

uint16_t read16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t read32(const uint8_t *p) { return uint32_t(read16(p)) | uint32_t(read16(p + 2)) << 16; }

uint64_t pages_for(uint64_t bytes) { return bytes / page_size + (bytes % page_size != 0); }

// True when addr + len passes 0xFFFFFFFF (computed without wrap-around).
bool ends_above_4g(uint64_t addr, uint64_t len) { return addr > below_4g || len > below_4g - addr; }

typedef void(__attribute__((sysv_abi)) * handover_entry)(EFI_HANDLE parent, EFI_SYSTEM_TABLE *system_table,
                                                         void *block);

void call_handover(uintptr_t entry, EFI_HANDLE parent, void *block) {
#if defined(HOST_TEST)
  if (vexal_handover_call_hook) {
    vexal_handover_call_hook(entry, parent, ST, block);
    return;
  }
#endif
  reinterpret_cast<handover_entry>(entry)(parent, ST, block);
}

void free_pages(const page_allocation &p) {
  if (p.n_pages) BS->FreePages(p.addr, p.n_pages);
}

} // namespace

#if defined(HOST_TEST)
void (*vexal_handover_call_hook)(uintptr_t entry, EFI_HANDLE parent, EFI_SYSTEM_TABLE *system_table, void *block);
#endif

EFI_STATUS vexal_exec_efi_handover(EFI_HANDLE parent, const CHAR16 *cmdline, iovec kernel, iovec initrd) {
  using namespace vexal;
  assert(iovec_is_set(kernel));
  assert(iovec_is_valid(initrd));

  if (kernel.iov_len < page_size) return EFI_LOAD_ERROR;

  const uint8_t *image = static_cast<const uint8_t *>(kernel.iov_base);
  setup_header header;
  memcpy(&header, image + setup_header_offset, sizeof header);

  if (header.header_magic != header_magic_value || header.boot_sector_signature != boot_sector_signature_value)
    return log_error(EFI_UNSUPPORTED, "Unsupported kernel image.");
  if (header.protocol_version < 0x020B) return log_error(EFI_UNSUPPORTED, "Kernel too old.");
  if (!header.is_relocatable) return log_error(EFI_UNSUPPORTED, "Kernel is not relocatable.");
  bool can_4g = false;
  if (header.protocol_version > 0x020B) {
    if (!(header.extended_load_flags & xlf_efi_handover_64))
      return log_error(EFI_UNSUPPORTED, "Kernel does not support EFI handover protocol.");
    can_4g = header.extended_load_flags & xlf_can_be_loaded_above_4g;
  }

  // SizeOfImage, where the checked PE header says it is; an image whose
  // optional header does not reach it counts its buffer length.
  uint64_t size_of_image = kernel.iov_len;
  uint32_t e_lfanew = read32(image + 0x3c);
  if (uint64_t(e_lfanew) + 24 + 60 <= kernel.iov_len && read16(image + e_lfanew + 20) >= 60)
    size_of_image = read32(image + e_lfanew + 24 + 56);

  page_allocation kernel_pages = {}, initrd_pages = {}, block_pages = {}, cmdline_pages = {};

  uintptr_t kernel_base = reinterpret_cast<uintptr_t>(kernel.iov_base);
  if (ends_above_4g(kernel_base, kernel.iov_len) || kernel.iov_len < size_of_image) {
    uint64_t span = kernel.iov_len > size_of_image ? kernel.iov_len : size_of_image;
    kernel_pages = xmalloc_pages(AllocateMaxAddress, EfiLoaderCode, pages_for(span), below_4g);
    uint8_t *copy = static_cast<uint8_t *>(PHYSICAL_ADDRESS_TO_POINTER(kernel_pages.addr));
    memcpy(copy, kernel.iov_base, kernel.iov_len);
    if (kernel.iov_len < size_of_image) memset(copy + kernel.iov_len, 0, size_of_image - kernel.iov_len);
    kernel_base = reinterpret_cast<uintptr_t>(copy);
  }

  uintptr_t initrd_base = reinterpret_cast<uintptr_t>(initrd.iov_base);
  if (!can_4g && initrd.iov_len != 0 && ends_above_4g(initrd_base, initrd.iov_len)) {
    initrd_pages = xmalloc_pages(AllocateMaxAddress, EfiLoaderData, pages_for(initrd.iov_len), below_4g);
    memcpy(PHYSICAL_ADDRESS_TO_POINTER(initrd_pages.addr), initrd.iov_base, initrd.iov_len);
    initrd_base = uintptr_t(initrd_pages.addr);
  }

  block_pages = can_4g ? xmalloc_pages(AllocateAnyPages, EfiLoaderData, 1, 0)
                       : xmalloc_pages(AllocateMaxAddress, EfiLoaderData, 1, below_4g);
  boot_parameter_block *block = static_cast<boot_parameter_block *>(PHYSICAL_ADDRESS_TO_POINTER(block_pages.addr));
  memset(block, 0, sizeof *block);
  // The setup header as far as the image itself declares it: up to the end
  // its setup jump points at.
  uint32_t copy_end = setup_header_copy_end(image[0x201]);
  memcpy(reinterpret_cast<uint8_t *>(block) + setup_header_offset, image + setup_header_offset,
         copy_end - setup_header_offset);
  block->header.loader_type = loader_type_unified_stub;
  if (block->header.setup_sector_count == 0) block->header.setup_sector_count = 4;

  if (cmdline) {
    uint64_t n = strlen16(cmdline);
    if (n > block->header.cmdline_max_length) n = block->header.cmdline_max_length;
    cmdline_pages = can_4g ? xmalloc_pages(AllocateAnyPages, EfiLoaderData, n / page_size + 1, 0)
                           : xmalloc_pages(AllocateMaxAddress, EfiLoaderData, n / page_size + 1, CMDLINE_PTR_MAX);
    assert(can_4g || cmdline_pages.addr <= CMDLINE_PTR_MAX);
    char *text = static_cast<char *>(PHYSICAL_ADDRESS_TO_POINTER(cmdline_pages.addr));
    for (uint64_t i = 0; i < n; i++) text[i] = cmdline[i] < 0x7F ? char(cmdline[i]) : ' ';
    text[n] = 0;
    block->header.cmdline_address_low = uint32_t(cmdline_pages.addr);
    block->cmdline_address_high = uint32_t(cmdline_pages.addr >> 32);
  }

  block->header.initrd_address_low = uint32_t(initrd_base);
  block->initrd_address_high = uint32_t(uint64_t(initrd_base) >> 32);
  block->header.initrd_size_low = uint32_t(initrd.iov_len);
  block->initrd_size_high = uint32_t(initrd.iov_len >> 32);

  pause_for_log_reading();

  uint64_t protected_mode_start = uint64_t(kernel_base) + (uint64_t(block->header.setup_sector_count) + 1) * 512;
  block->header.protected_mode_entry = uint32_t(protected_mode_start);
  call_handover(uintptr_t(protected_mode_start + block->header.handover_entry_offset + handover_entry_64_distance),
                parent, block);

  free_pages(cmdline_pages);
  free_pages(block_pages);
  free_pages(initrd_pages);
  free_pages(kernel_pages);
  return EFI_LOAD_ERROR;
}
