// Leaving boot services: the final memory map in the block, ExitBootServices
// (retried once when the map changed) and the E820 form of the map; and the
// configuration-table lookup.
#include "vexal/efi-stub/efistub.h"

namespace vexal::efi {

namespace {

// Lower than the table's 128 entries, because the map can grow between exit_boot's count and the
// final one. With 200 descriptors the extension gets room for 104 entries where 72 would do, which
// leaves 32 spare.
constexpr uint32_t e820_extension_threshold = 96;
constexpr uint32_t e820_size = sizeof(e820_entry);
// Bounds the walk over the setup_data chain, so that a chain looping back on itself ends in an
// error instead of a hang.
constexpr uint32_t max_setup_data_nodes = 0x10000;

// Set just before the first ExitBootServices call: from then on a failure
// cannot be reported.
bool exit_boot_services_called;

// Loader and boot services memory counts as usable because the conversion runs after boot services
// have ended. Runtime services memory stays reserved, as the firmware still needs it. The caller
// drops types above EfiUnacceptedMemoryType first, so the default case sees just that one type.
uint32_t e820_kind_of(const EFI_MEMORY_DESCRIPTOR *d) {
  auto usable = [d]() -> uint32_t {
    return soft_reserve_enabled() && (d->Attribute & EFI_MEMORY_SP) ? e820_soft_reserved : e820_usable;
  };
  switch (d->Type) {
  case EfiReservedMemoryType: return e820_reserved;
  case EfiLoaderCode:
  case EfiLoaderData:
  case EfiBootServicesCode:
  case EfiBootServicesData:
  case EfiConventionalMemory: return usable();
  case EfiRuntimeServicesCode:
  case EfiRuntimeServicesData: return e820_reserved;
  case EfiUnusableMemory: return e820_unusable;
  case EfiACPIReclaimMemory: return e820_acpi_reclaimable;
  case EfiACPIMemoryNVS: return e820_acpi_nvs;
  case EfiMemoryMappedIO:
  case EfiMemoryMappedIOPortSpace:
  case EfiPalCode: return e820_reserved;
  case EfiPersistentMemory: return e820_persistent;
  default: return e820_usable;  // EfiUnacceptedMemoryType
  }
}

[[noreturn]] void halt_after_exit() { stub_halt(); }

}  // namespace

void *find_config_table(const EFI_GUID &guid) {
  // The count is taken as signed, so a value with bit 31 set gives a negative count and an empty
  // loop rather than a very long walk.
  int32_t count = int32_t(st_table_count());
  for (int32_t i = 0; i < count; i++) {
    if (*st_config_guid(uint64_t(i)) == guid) return reinterpret_cast<void *>(uintptr_t(st_config_table(uint64_t(i))));
  }
  return nullptr;
}

// Can run twice, once for each map read, and overwrites the same fields. It must not allocate,
// since that would make the map key stale. The block gets the address of the descriptors inside
// the map's own buffer, so that buffer has to outlive convert_to_e820.
EFI_STATUS fill_efi_boot_info(boot_memory_map *map, exit_boot_context *context) {
  efi_information *efi = context->efi;
  efi->loader_signature = firmware_is_native() ? efi_loader_signature_64 : efi_loader_signature_32;
  uint64_t st = st_address();
  efi->system_table_low = uint32_t(st);
  efi->system_table_high = uint32_t(st >> 32);
  efi->memory_descriptor_size = uint32_t(map->descriptor_size);
  efi->memory_descriptor_version = map->descriptor_version;
  uint64_t descriptors = uint64_t(uintptr_t(map->descriptors));
  efi->memory_map_low = uint32_t(descriptors);
  efi->memory_map_high = uint32_t(descriptors >> 32);
  efi->memory_map_size = uint32_t(map->map_size);
  return EFI_SUCCESS;
}

EFI_STATUS exit_boot_services_retry(EFI_HANDLE handle, exit_boot_context *context, exit_boot_callback callback) {
  // Done before the map is read, because firmware activity after that point could change the map
  // and its key.
  if (stub_options.disable_early_pci_dma) disable_pci_busmaster();
  boot_memory_map *map = nullptr;
  EFI_STATUS status = get_memory_map(&map, true);
  if (EFI_ERROR(status)) return status;
  status = callback(map, context);
  if (EFI_ERROR(status)) return status;

  exit_boot_services_called = true;
  status = bs_exit_boot_services(handle, map->map_key);
  // EFI_INVALID_PARAMETER is the firmware's answer to a stale map key and the one result worth a
  // retry; success and other errors go to the caller.
  if (status != EFI_INVALID_PARAMETER) return status;

  // The map changed under us: read it again into the same buffer.
  map->map_size = map->buffer_size;
  // GetMemoryMap takes the buffer's capacity and returns the bytes used in the same variable,
  // hence the reset above. Allocating a new buffer is no longer permitted after a first
  // ExitBootServices call.
  status = bs_get_memory_map(&map->map_size, map->descriptors, &map->map_key, &map->descriptor_size,
                             &map->descriptor_version);
  if (EFI_ERROR(status)) return status;
  if (map->descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || map->map_size > map->buffer_size) return EFI_LOAD_ERROR;
  status = callback(map, context);
  if (EFI_ERROR(status)) return status;
  return bs_exit_boot_services(handle, map->map_key);
}

EFI_STATUS convert_to_e820(boot_parameter_block *block, setup_data_record *extension, uint64_t capacity) {
  const efi_information &efi = block->efi;
  // A stride below the descriptor (0 included) cannot be walked.
  if (efi.memory_descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) return EFI_LOAD_ERROR;
  const uint32_t n = efi.memory_map_size / efi.memory_descriptor_size;
  const uint64_t base = join_halves(efi.memory_map_low, efi.memory_map_high);

  uint32_t count = 0;
  e820_entry *previous = nullptr;
  // Bytes needed if every descriptor still to be walked became its own entry, plus the record
  // header. The loop's step lowers it for skipped and merged descriptors too.
  uint64_t remaining = uint64_t(e820_size) * n + 16;
  auto *extension_entries = extension ? reinterpret_cast<e820_entry *>(extension->data) : nullptr;

  for (uint32_t i = 0; i < n; i++, remaining -= e820_size) {
    auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(uintptr_t(base + uint64_t(i) * efi.memory_descriptor_size));
    if (d->Type > EfiUnacceptedMemoryType) continue;
    uint64_t end = 0;
    // A descriptor whose range wraps past 2^64 describes no memory and is
    // left out.
    if (d->NumberOfPages != 0 && !descriptor_end(d, &end)) continue;
    uint64_t length = d->NumberOfPages * EFI_PAGE_SIZE;
    uint32_t kind = e820_kind_of(d);
    if (d->Type == EfiUnacceptedMemoryType) record_unaccepted_range(d->PhysicalStart, d->PhysicalStart + length);

    // Merges neighbours of one kind: 16 pages of loader data at 0x100000 followed by 32 free pages
    // at 0x110000 become a single entry at 0x100000 of length 0x30000. The map is not sorted, so
    // only ranges that follow each other in it are joined.
    if (previous && previous->kind == kind && previous->base + previous->length == d->PhysicalStart) {
      previous->length += length;
      continue;
    }
    e820_entry *slot;
    if (count < e820_table_capacity) {
      slot = &block->e820_table[count];
    } else {
      // Tested once, at the first entry that does not fit the table: the extension must then have
      // room for all descriptors left, even if merging would need less.
      if (count == e820_table_capacity && (!extension || capacity < remaining)) return EFI_BUFFER_TOO_SMALL;
      // Every entry must lie inside the extension's buffer.
      uint64_t index = count - e820_table_capacity;
      if (!extension || (index + 1) * e820_size + sizeof(setup_data_record) > capacity) return EFI_BUFFER_TOO_SMALL;
      slot = &extension_entries[index];
    }
    slot->base = d->PhysicalStart;
    slot->length = length;
    slot->kind = kind;
    previous = slot;
    count++;
  }

  if (count > e820_table_capacity) {
    extension->next = 0;
    extension->type = setup_data_e820_extension;
    // Covers the entries alone, without the record's header.
    extension->len = (count - e820_table_capacity) * e820_size;
    uint64_t address = uint64_t(uintptr_t(extension));
    if (!block->header.setup_data_list) {
      block->header.setup_data_list = address;
    } else {
      // Appends at the tail, so records that a loader already chained stay reachable.
      auto *node = reinterpret_cast<setup_data_record *>(uintptr_t(block->header.setup_data_list));
      for (uint32_t nodes = 0; node->next; nodes++) {
        if (nodes == max_setup_data_nodes) return EFI_LOAD_ERROR;  // a chain without an end
        node = reinterpret_cast<setup_data_record *>(uintptr_t(node->next));
      }
      node->next = address;
    }
    // The block's own count stops at 128, which fits its 8-bit field; the kernel finds the rest
    // through the chained record.
    count = e820_table_capacity;
  }
  block->e820_entry_count = uint8_t(count);
  return EFI_SUCCESS;
}

EFI_STATUS exit_boot(EFI_HANDLE handle, boot_parameter_block *block) {
  boot_memory_map *map = nullptr;
  // This first map serves only for sizing and for the bitmap. Both buffers must be allocated now,
  // before the final map is read.
  EFI_STATUS status = get_memory_map(&map, false);
  if (EFI_ERROR(status)) return status;

  uint64_t n = map->map_size / map->descriptor_size;
  setup_data_record *extension = nullptr;
  uint64_t capacity = 0;
  if (n > e820_extension_threshold) {
    uint64_t size = (n - e820_extension_threshold) * e820_size + sizeof(setup_data_record);
    void *buffer = nullptr;
    status = bs_allocate_pool(EfiLoaderData, size, &buffer);
    if (EFI_ERROR(status)) {
      bs_free_pool(map);
      return status;
    }
    extension = static_cast<setup_data_record *>(buffer);
    capacity = size;
  }
  status = alloc_unaccepted_bitmap(n, map);
  bs_free_pool(map);
  if (EFI_ERROR(status)) return status;

  exit_boot_context context{block, &block->efi};
  exit_boot_services_called = false;
  status = exit_boot_services_retry(handle, &context, fill_efi_boot_info);
  if (EFI_ERROR(status)) {
    // Once the first ExitBootServices call was made, neither the console nor Exit can be relied
    // on, so the processor stops. Earlier failures return and are reported by efi_stub_entry.
    if (exit_boot_services_called) halt_after_exit();
    return status;
  }

  // Boot services have ended.
  block->alt_memory_kib = 0x8000;
  if (EFI_ERROR(convert_to_e820(block, extension, capacity))) halt_after_exit();
  return EFI_SUCCESS;
}

}  // namespace vexal::efi
