// Memory services over the boot services: memory-map snapshots, page
// allocation below a ceiling, the randomised kernel placement and the
// protection of the kernel's text.
#include "vexal/efi-stub/efistub.h"

namespace vexal::efi {

namespace {

// Wraps the firmware's memory services for the rest of the stub. get_memory_map takes the snapshot
// that random_aligned_alloc turns into a list of aligned candidate slots, from which a random
// number picks one to allocate. alloc_pages_below and free_pages are the simpler pair for buffers
// that need only an upper limit. protect_kernel_range adjusts page attributes through the
// memory-attribute protocol if there is one, otherwise through the DXE services. Address ceilings
// here are inclusive last bytes, while descriptor ends are exclusive.
constexpr uint64_t page_size = EFI_PAGE_SIZE;
constexpr uint64_t all_ones = ~uint64_t(0);
constexpr uint64_t extra_descriptors = 32;

uint64_t firmware_ceiling() { return firmware_is_native() ? all_ones : 0xffffffffull; }
// Rounds up without adding to size first, so a size near 2^64 cannot wrap; 0x1001 gives 2 pages.
uint64_t pages_for(uint64_t size) { return (size >> 12) + ((size & 0xfff) ? 1 : 0); }
// The alignment must be a power of two for the mask to work. The addition wraps for values near
// 2^64, so callers have to rule that out first.
uint64_t align_up_to(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }
uint64_t align_down_to(uint64_t v, uint64_t a) { return v & ~(a - 1); }

// A map the firmware describes must have descriptors of at least the
// record's size and must fit the buffer it was given.
bool map_header_sane(uint64_t map_size, uint64_t descriptor_size, uint64_t buffer_size) {
  return descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && map_size <= buffer_size;
}

}  // namespace

// Returns false, leaving *end untouched, for an empty or wrapping range. One page at
// 0xfffffffffffff000 is accepted and gives an end of 0, which callers must read as 2^64.
bool descriptor_end(const EFI_MEMORY_DESCRIPTOR *d, uint64_t *end) {
  uint64_t pages = d->NumberOfPages;
  if (pages == 0 || pages > (all_ones >> 12)) return false;
  uint64_t bytes = pages << 12;
  if (d->PhysicalStart > all_ones - bytes + 1) return false;  // start + bytes wraps past 2^64
  *end = d->PhysicalStart + bytes;                            // 0 when it ends exactly at 2^64
  return true;
}

void free_pool_ptr(void **p) {
  if (*p) bs_free_pool(*p);
}

// On success the caller owns the map and releases it with bs_free_pool. With install set, the map
// is also published as a configuration table, so its memory must stay valid while that entry
// exists.
EFI_STATUS get_memory_map(boot_memory_map **out, bool install) {
  uint64_t size = 0, key = 0, descriptor_size = 0;
  uint32_t version = 0;
  EFI_STATUS status = bs_get_memory_map(&size, nullptr, &key, &descriptor_size, &version);
  // The call with a null buffer only asks for the size, so "buffer too small" is the expected
  // answer and any other status, success included, is treated as a failure.
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  // A stride of 0 or below the record would make every later walk wrong.
  if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || descriptor_size > 0x10000 || size > (1ull << 40))
    return EFI_LOAD_ERROR;
  // The pool allocation that follows can itself split entries and lengthen the map. The slack
  // leaves room for 32 more descriptors.
  size += extra_descriptors * descriptor_size;

  void *buffer = nullptr;
  status = bs_allocate_pool(install ? EfiACPIReclaimMemory : EfiLoaderData, size + sizeof(boot_memory_map), &buffer);
  if (EFI_ERROR(status)) return status;
  auto *map = static_cast<boot_memory_map *>(buffer);
  // The table is installed before the map is read, because installing it may allocate memory and
  // so make an earlier map and its key stale.
  if (install) {
    status = bs_install_configuration_table(&boot_memory_map_guid, map);
    if (EFI_ERROR(status)) {
      bs_free_pool(map);
      return status;
    }
  }
  map->map_size = map->buffer_size = size;
  map->padding = 0;
  status = bs_get_memory_map(&map->map_size, map->descriptors, &map->map_key, &map->descriptor_size,
                             &map->descriptor_version);
  if (!EFI_ERROR(status) && !map_header_sane(map->map_size, map->descriptor_size, map->buffer_size))
    status = EFI_LOAD_ERROR;
  if (EFI_ERROR(status)) {
    // The table entry is withdrawn before its memory is freed, so that it never points at released
    // pool.
    if (install) bs_install_configuration_table(&boot_memory_map_guid, nullptr);
    bs_free_pool(map);
    return status;
  }
  *out = map;
  return EFI_SUCCESS;
}

EFI_STATUS alloc_pages_below(uint64_t size, uint64_t *out, uint64_t highest) {
  uint64_t ceiling = highest < firmware_ceiling() ? highest : firmware_ceiling();
  // Lowers the inclusive ceiling to the last byte of a whole page: 0x12345 becomes 0x11fff. For
  // all ones the addition wraps to 0 and the subtraction restores all ones.
  uint64_t address = ((ceiling + 1) & ~uint64_t(0xfff)) - 1;
  EFI_STATUS status = bs_allocate_pages(AllocateMaxAddress, EfiLoaderData, pages_for(size), &address);
  if (!EFI_ERROR(status)) *out = address;
  return status;
}

// Pass the same size as to the allocation, since the page count is computed again from it.
void free_pages(uint64_t size, uint64_t address) {
  if (size == 0) return;
  bs_free_pages(address, pages_for(size));
}

// Works in two passes over a private map: the first counts the aligned start addresses each
// descriptor offers, the second walks to the one chosen by random. The limit highest applies to
// the last byte of the allocation, and *out is written only on success.
EFI_STATUS random_aligned_alloc(uint64_t size, uint64_t align, uint64_t *out, uint32_t random,
                                EFI_MEMORY_TYPE type, uint64_t lowest, uint64_t highest) {
  boot_memory_map *map = nullptr;
  EFI_STATUS status = get_memory_map(&map, false);
  if (EFI_ERROR(status)) return status;

  if (align < page_size) align = page_size;
  // Keeps address 0 from being offered as a slot.
  if (lowest == 0) lowest = align;
  uint64_t need = align_up_to(size, page_size);
  uint64_t ceiling = highest < firmware_ceiling() ? highest : firmware_ceiling();

  const uint64_t count = map->map_size / map->descriptor_size;
  uint64_t total = 0, reliable_total = 0;
  for (uint64_t i = 0; i < count; i++) {
    EFI_MEMORY_DESCRIPTOR *d = map_descriptor(map, i);
    uint64_t slots = 0, end_exclusive = 0;
    bool usable = d->Type == EfiConventionalMemory && !(d->Attribute & memory_attribute_hot_pluggable) &&
                  !(soft_reserve_enabled() && (d->Attribute & EFI_MEMORY_SP));
    // Empty descriptors and ranges that wrap past 2^64 have no slots.
    if (usable && need != 0 && descriptor_end(d, &end_exclusive)) {
      // An exclusive end of 0 wraps here to all ones, which is the right last byte for a range
      // reaching 2^64.
      uint64_t end = end_exclusive - 1;  // last byte (all ones at the top)
      if (end > ceiling) end = ceiling;
      // Comparing against need - 1 avoids underflow for ranges shorter than the request. For
      // example, with need and align 0x200000, a range 0x100000 to 0x8fffff gives first 0x200000
      // and last 0x600000, hence 3 slots.
      if (end >= need - 1 && end - (need - 1) >= d->PhysicalStart) {
        uint64_t from = d->PhysicalStart > lowest ? d->PhysicalStart : lowest;
        if (from <= all_ones - (align - 1)) {
          uint64_t first = align_up_to(from, align);
          uint64_t last = align_down_to(end - need + 1, align);
          if (last >= first) slots = (last - first) / align + 1;
        }
      }
    }
    // VirtualStart serves as scratch space for the slot count, which the second pass reads back.
    // Descriptors without slots must store 0 too.
    d->VirtualStart = slots;
    total += slots;
    if (d->Attribute & EFI_MEMORY_MORE_RELIABLE) reliable_total += slots;
  }
  // If more reliable memory offers even one slot, the choice is confined to it, and total must
  // shrink to match or t could run past the last slot.
  bool reliable_only = reliable_total != 0;
  if (reliable_only) total = reliable_total;

  status = EFI_OUT_OF_RESOURCES;
  // (total x random) >> 32, in two steps so that no product overflows
  // (the same value for any total below 2^32).
  uint64_t t = (total >> 32) * random + (((total & 0xffffffffull) * random) >> 32);
  // With a total of 8 and random 0x80000000, t is 4. If the first two descriptors hold 3 and 5
  // slots, the first is passed, t drops to 1 and the second slot of the second is taken. A total
  // of 0 matches nothing and leaves EFI_OUT_OF_RESOURCES.
  for (uint64_t i = 0; i < count; i++) {
    EFI_MEMORY_DESCRIPTOR *d = map_descriptor(map, i);
    if (reliable_only && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
    uint64_t slots = d->VirtualStart;
    if (t < slots) {
      uint64_t from = d->PhysicalStart > lowest ? d->PhysicalStart : lowest;
      uint64_t target = align_up_to(from, align) + t * align;
      // AllocateAddress asks for exactly this address. There is one attempt, and its failure goes
      // to the caller.
      status = bs_allocate_pages(AllocateAddress, type, need / page_size, &target);
      if (!EFI_ERROR(status)) *out = target;
      break;
    }
    t -= slots;
  }
  bs_free_pool(map);
  return status;
}

// Errors are returned only on the protocol path. The DXE path is best effort: it stops at the
// first problem and still reports success.
EFI_STATUS protect_kernel_range(uint64_t start, uint64_t size) {
  uint64_t rounded_start = align_down_to(start, page_size);
  uint64_t rounded_end = align_up_to(start + size, page_size);
  if (memattr_protocol) {
    // Read-only is set before execute-never is cleared, so the range is not writable and
    // executable in between.
    EFI_STATUS status = memattr_set(rounded_start, rounded_end - rounded_start, EFI_MEMORY_RO);
    if (EFI_ERROR(status)) {
      stub_log(VEXAL_LOG_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
      return status;
    }
    status = memattr_clear(rounded_start, rounded_end - rounded_start, EFI_MEMORY_XP);
    if (EFI_ERROR(status)) {
      stub_log(VEXAL_LOG_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
      return status;
    }
    return EFI_SUCCESS;
  }
  if (!dxe_services) return EFI_SUCCESS;

  uint64_t cursor = start;
  while (cursor < start + size) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor;
    if (EFI_ERROR(dxe_get_memory_space_descriptor(cursor, &descriptor))) return EFI_SUCCESS;
    uint64_t next = descriptor.BaseAddress + descriptor.Length;
    // A descriptor that does not take the walk past the cursor (length 0,
    // a wrap, or one that lies behind it) would loop for ever.
    if (descriptor.Length == 0 || next < descriptor.BaseAddress || next <= cursor) return EFI_SUCCESS;
    if ((descriptor.GcdMemoryType == EfiGcdMemoryTypeSystemMemory ||
         descriptor.GcdMemoryType == EfiGcdMemoryTypeMoreReliable) &&
        (descriptor.Attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
      // Clips the change to the page-rounded kernel range, because a descriptor may extend far
      // beyond it on either side.
      uint64_t range_start = descriptor.BaseAddress > rounded_start ? descriptor.BaseAddress : rounded_start;
      uint64_t range_end = next < rounded_end ? next : rounded_end;
      // The new attributes are write-back alone, without the read-only and execute-never bits that
      // were tested above.
      EFI_STATUS status = dxe_set_memory_space_attributes(range_start, range_end - range_start, EFI_MEMORY_WB);
      if (EFI_ERROR(status)) {
        stub_log(VEXAL_LOG_WARNING "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", range_start,
                 range_end, status);
        return EFI_SUCCESS;
      }
    }
    cursor = next;
  }
  return EFI_SUCCESS;
}

}  // namespace vexal::efi
