// kernel-loader: a UEFI test program that starts the test kernel proper
// on its own, without the kernel image: it places the ELF's loads at a
// 2 MiB-aligned physical address of its choosing, applies the ELF's own
// relocation sections for a fixed virtual displacement, builds a boot
// parameter block (command line, initrd, E820 table from the memory map,
// EFI information, screen information, two set-up data records) and jumps
// to the physical entry with the block in %rsi, under the firmware's
// identity mapping and with interrupts off.
//
// The initrd is the kernel ELF file itself, so its SHA-256 is known to the
// test. Built three times: the second build (SKIP_32BIT_RELOCATIONS) leaves
// the 32-bit fields alone, which the kernel must notice, and describes the
// tables of a 32-bit firmware ("EL32", a system table in the IA32 layout
// that it makes up) instead of its own; the third
// (UNMAPPED_BLOCK) hands over a block address that nothing maps, so the
// kernel's exception handler must report the fault and fail.
#include "test/lab/efi/labio.h"
#include "vexal/boot/bootparam.h"

extern "C" const uint8_t test_kernel_image_start[], test_kernel_image_end[];

namespace {

constexpr uint64_t link_virtual_base = 0xffffffff81000000ull;
constexpr uint64_t link_physical_base = 0x1000000;
constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t displacement = 0x5400000;  // virtual base 0xffffffff86400000
constexpr const char command_line[] = "console=ttyS0,115200 test-loader=1 quoted=\"a b\" nokaslr";

template <typename T> T get(const uint8_t *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

[[noreturn]] void fail(const char *why) {
  lab::put("kernel-loader: ");
  lab::put(why);
  lab::put("\n");
  lab::power_off(EFI_LOAD_ERROR);
}

uint64_t allocate_below_4g(uint64_t bytes) {
  EFI_PHYSICAL_ADDRESS a = 0xffffffff;
  if (lab::st->BootServices->AllocatePages(AllocateMaxAddress, EfiLoaderData, (bytes + 4095) / 4096, &a) != EFI_SUCCESS)
    fail("out of memory");
  return a;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  lab::st = system_table;
  const uint8_t *elf = test_kernel_image_start;
  uint64_t elf_size = uint64_t(test_kernel_image_end - test_kernel_image_start);
  if (elf_size < 64 || get<uint32_t>(elf) != 0x464c457f) fail("not an ELF file");
  uint64_t phoff = get<uint64_t>(elf + 0x20), shoff = get<uint64_t>(elf + 0x28);
  uint16_t phnum = get<uint16_t>(elf + 0x38), shnum = get<uint16_t>(elf + 0x3c);
  uint64_t entry = get<uint64_t>(elf + 0x18);

  // Extent of the loads from the link's physical base.
  uint64_t span = 0;
  for (uint16_t i = 0; i < phnum; i++) {
    const uint8_t *ph = elf + phoff + 56u * i;
    if (get<uint32_t>(ph) != 1) continue;
    uint64_t end = get<uint64_t>(ph + 0x18) + get<uint64_t>(ph + 0x28) - link_physical_base;
    if (end > span) span = end;
  }
  span = (span + two_mib - 1) & ~(two_mib - 1);
  uint64_t raw = allocate_below_4g(span + two_mib);
  uint64_t output = (raw + two_mib - 1) & ~(two_mib - 1);
  // Garbage where the BSS will be: the kernel must clear it itself.
  memset(reinterpret_cast<void *>(output), 0xcc, span);
  for (uint16_t i = 0; i < phnum; i++) {
    const uint8_t *ph = elf + phoff + 56u * i;
    if (get<uint32_t>(ph) != 1) continue;
    memcpy(reinterpret_cast<void *>(output + get<uint64_t>(ph + 0x18) - link_physical_base),
           elf + get<uint64_t>(ph + 8), get<uint64_t>(ph + 0x20));
  }

  // The ELF's relocation sections that apply to loaded sections.
  unsigned applied64 = 0, applied32 = 0;
  for (uint16_t i = 0; i < shnum; i++) {
    const uint8_t *sh = elf + shoff + 64u * i;
    if (get<uint32_t>(sh + 4) != 4) continue;  // SHT_RELA
    uint32_t target = get<uint32_t>(sh + 0x2c);
    if (target >= shnum || !(get<uint64_t>(elf + shoff + 64u * target + 8) & 2)) continue;  // SHF_ALLOC
    const uint8_t *symtab = elf + shoff + 64u * get<uint32_t>(sh + 0x28);
    const uint8_t *symbols = elf + get<uint64_t>(symtab + 0x18);
    uint64_t offset = get<uint64_t>(sh + 0x18), size = get<uint64_t>(sh + 0x20);
    for (uint64_t k = 0; k + 24 <= size; k += 24) {
      const uint8_t *r = elf + offset + k;
      uint64_t where = get<uint64_t>(r), info = get<uint64_t>(r + 8);
      uint32_t type = uint32_t(info), sym = uint32_t(info >> 32);
      if (get<uint16_t>(symbols + 24u * sym + 6) == 0xfff1) continue;  // SHN_ABS
      uint8_t *field = reinterpret_cast<uint8_t *>(output + (where - link_virtual_base));
      if (type == 1) {  // R_X86_64_64
        uint64_t v;
        memcpy(&v, field, 8);
        v += displacement;
        memcpy(field, &v, 8);
        applied64++;
      } else if (type == 10 || type == 11) {  // R_X86_64_32, R_X86_64_32S
#if !defined(SKIP_32BIT_RELOCATIONS)
        uint32_t v;
        memcpy(&v, field, 4);
        v += uint32_t(displacement);
        memcpy(field, &v, 4);
        applied32++;
#endif
      }
    }
  }

  // The block and what it points to.
  auto *block = reinterpret_cast<vexal::boot_parameter_block *>(allocate_below_4g(4096));
  memset(block, 0, 4096);
  vexal::setup_header &h = block->header;
  h.boot_sector_signature = vexal::boot_sector_signature_value;
  h.header_magic = vexal::header_magic_value;
  h.protocol_version = vexal::protocol_version_value;
  h.loader_type = vexal::loader_type_unified_stub;
  h.cmdline_max_length = vexal::cmdline_max_length_value;
  h.load_alignment = vexal::load_alignment_value;

  auto *cmdline = reinterpret_cast<char *>(allocate_below_4g(sizeof command_line));
  memcpy(cmdline, command_line, sizeof command_line);
  h.cmdline_address_low = uint32_t(reinterpret_cast<uint64_t>(cmdline));
  block->cmdline_address_high = uint32_t(reinterpret_cast<uint64_t>(cmdline) >> 32);

  uint64_t initrd = allocate_below_4g(elf_size);
  memcpy(reinterpret_cast<void *>(initrd), elf, elf_size);
  h.initrd_address_low = uint32_t(initrd);
  block->initrd_address_high = uint32_t(initrd >> 32);
  h.initrd_size_low = uint32_t(elf_size);
  block->initrd_size_high = uint32_t(elf_size >> 32);

  block->screen.text_columns = 80;
  block->screen.text_lines = 25;
  block->screen.video_kind = vexal::video_kind_vga_text;
  block->screen.cursor_row = 3;

  // Two set-up data records: an E820 extension with one entry, then an
  // indirect record.
  uint64_t records = allocate_below_4g(4096);
  memset(reinterpret_cast<void *>(records), 0, 4096);
  auto *first = reinterpret_cast<vexal::setup_data_record *>(records);
  auto *second = reinterpret_cast<vexal::setup_data_record *>(records + 256);
  first->next = reinterpret_cast<uint64_t>(second);
  first->type = vexal::setup_data_e820_extension;
  first->len = sizeof(vexal::e820_entry);
  vexal::e820_entry extra = {0x100000000ull, 0x200000, vexal::e820_reserved};
  memcpy(first->data, &extra, sizeof extra);
  second->type = vexal::setup_data_indirect;
  second->len = sizeof(vexal::indirect_setup_record);
  vexal::indirect_setup_record ind = {vexal::setup_data_efi_setup_record, 0, 0x1000, records + 1024};
  memcpy(second->data, &ind, sizeof ind);
  h.setup_data_list = records;

  lab::put("kernel-loader: output=");
  lab::put_hex(output);
  lab::put(" displacement=");
  lab::put_hex(displacement);
  lab::put(" block=");
  lab::put_hex(reinterpret_cast<uint64_t>(block));
  lab::put(" initrd=");
  lab::put_hex(initrd);
  lab::put(" relocations64=");
  lab::put_dec(applied64);
  lab::put(" relocations32=");
  lab::put_dec(applied32);
  lab::put("\n");

  // The memory map last: E820 entries and the EFI information.
  UINTN map_size = 0, key = 0, descriptor_size = 0;
  UINT32 descriptor_version = 0;
  system_table->BootServices->GetMemoryMap(&map_size, nullptr, &key, &descriptor_size, &descriptor_version);
  map_size += 16 * 1024;
  uint64_t map = allocate_below_4g(map_size);
  if (system_table->BootServices->GetMemoryMap(&map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map), &key,
                                               &descriptor_size, &descriptor_version) != EFI_SUCCESS)
    fail("GetMemoryMap failed");
  unsigned count = 0;
  for (uint64_t d = map; d + descriptor_size <= map + map_size && count < vexal::e820_table_capacity;
       d += descriptor_size) {
    const auto *m = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(d);
    uint32_t kind = m->Type == EfiConventionalMemory ? vexal::e820_usable : vexal::e820_reserved;
    vexal::e820_entry &e = block->e820_table[count];
    if (count && block->e820_table[count - 1].kind == kind &&
        block->e820_table[count - 1].base + block->e820_table[count - 1].length == m->PhysicalStart) {
      block->e820_table[count - 1].length += m->NumberOfPages * 4096;
      continue;
    }
    e.base = m->PhysicalStart;
    e.length = m->NumberOfPages * 4096;
    e.kind = kind;
    count++;
  }
  block->e820_entry_count = uint8_t(count);
  vexal::efi_information &efi = block->efi;
  efi.loader_signature = vexal::efi_loader_signature_64;
  efi.system_table_low = uint32_t(reinterpret_cast<uint64_t>(system_table));
  efi.system_table_high = uint32_t(reinterpret_cast<uint64_t>(system_table) >> 32);
  efi.memory_descriptor_size = uint32_t(descriptor_size);
  efi.memory_descriptor_version = descriptor_version;
  efi.memory_map_low = uint32_t(map);
  efi.memory_map_high = uint32_t(map >> 32);
  efi.memory_map_size = uint32_t(map_size);

#if defined(SKIP_32BIT_RELOCATIONS)
  // A system table in the IA32 layout: header, 32-bit vendor pointer at 24,
  // entry count at 64 and table array at 68; 20-byte table entries.
  uint64_t st32 = allocate_below_4g(4096);
  uint8_t *t = reinterpret_cast<uint8_t *>(st32);
  memset(t, 0, 4096);
  uint64_t signature = 0x5453595320494249ull;  // "IBI SYST"
  memcpy(t, &signature, 8);
  uint32_t revision = 0x2000a, vendor = uint32_t(st32 + 512), count32 = 2, tables32 = uint32_t(st32 + 256);
  memcpy(t + 8, &revision, 4);
  memcpy(t + 24, &vendor, 4);
  memcpy(t + 64, &count32, 4);
  memcpy(t + 68, &tables32, 4);
  const char16_t name[] = u"lab32";
  memcpy(t + 512, name, sizeof name);
  for (uint32_t i = 0; i < 2; i++) {
    uint8_t *e = t + 256 + 20 * i;
    for (int k = 0; k < 16; k++) e[k] = uint8_t(0x10 * i + k);
    uint32_t where = 0x12340000u + i;
    memcpy(e + 16, &where, 4);
  }
  efi.loader_signature = vexal::efi_loader_signature_32;
  efi.system_table_low = uint32_t(st32);
  efi.system_table_high = 0;
  efi.memory_map_high = 0;
#endif

  uint64_t target = output + (entry - link_physical_base);
  uint64_t handed_over = reinterpret_cast<uint64_t>(block);
#if defined(UNMAPPED_BLOCK)
  handed_over = 0x7f0000000000ull;
#endif
  x86::interrupts_disable();
  __asm__ volatile("jmp *%0" ::"r"(target), "S"(handed_over) : "memory");
  __builtin_unreachable();
}
