// The test kernel proper: prints a boot report on COM1 about what the
// loader handed over and how it was placed and relocated, checks what it
// can check on its own, and ends QEMU through isa-debug-exit.
//
// Report lines start with "report: " and have the form
//   report: NAME=VALUE            numbers in hexadecimal with 0x
//   report: check NAME ok|FAILED  one line per self-check
//   report: checks passed | report: checks failed count=N
// The exit value written to port 0xf4 is exit_passed or exit_failed, so
// QEMU ends with status 33 (passed) or 35 (failed).
//
// Runs identity-mapped at its physical run address with code relocated for
// its virtual base: every address it uses is computed RIP-relative, and no
// table in it holds pointers (those would be virtual).
#include <stddef.h>
#include <stdint.h>

#include "arch/x86.h"
#include "test/kernel/sha256.h"
#include "vexal/boot/bootparam.h"

using vexal::boot_parameter_block;

// Everything below is defined in this link: hidden, so that it is reached
// RIP-relative and never through a GOT (whose absolute entries no
// relocation list covers).
#pragma GCC visibility push(hidden)
extern "C" {
// Provided by head.S and kernel.lds.
extern char __kernel_start[], __kernel_end[], __data_start[], __bss_start[], __bss_end[];
extern char kernel_entry[], kernel_entry_tail[], exception_stubs[];
extern const uint64_t reloc64_fields[4];
extern const uint32_t reloc32s_fields[4];
extern const uint32_t reloc32_fields[4];
extern uint64_t reloc_target_data;
extern const uint64_t reloc_target_rodata;
void load_segments(const void *gdtr);
void read_reloc32s_values(uint64_t out[4]);
void kernel_main(uint64_t block, uint64_t loader_rsp, uint64_t loader_rflags);
void exception_handler(struct exception_frame *frame);

// The compiler may call these for aggregate copies and clears.
void *memcpy(void *d, const void *s, size_t n) {
  for (size_t i = 0; i < n; i++) static_cast<volatile uint8_t *>(d)[i] = static_cast<const uint8_t *>(s)[i];
  return d;
}
void *memset(void *d, int c, size_t n) {
  for (size_t i = 0; i < n; i++) static_cast<volatile uint8_t *>(d)[i] = uint8_t(c);
  return d;
}
}
#pragma GCC visibility pop

namespace {

// The run address of one of our own objects, computed at run time. The
// barrier keeps the compiler from folding the address into initialised
// data, where it would be a link-time (virtual) address.
template <typename T> uint64_t run_address(T *p) {
  uint64_t v = reinterpret_cast<uint64_t>(p);
  __asm__ volatile("" : "+r"(v));
  return v;
}

constexpr uint64_t link_virtual_base = 0xffffffff81000000ull;
constexpr uint64_t link_physical_base = 0x1000000;
constexpr uint64_t alignment_2m = 0x200000;
constexpr uint16_t com1 = 0x3f8;
constexpr uint16_t debug_exit_port = 0xf4;
constexpr uint8_t exit_passed = 0x10;  // QEMU exits with 33
constexpr uint8_t exit_failed = 0x11;  // QEMU exits with 35

// ---------------------------------------------------------------------------
// Serial output

void serial_init() {
  x86::outb(com1 + 1, 0x00);  // no interrupts
  x86::outb(com1 + 3, 0x80);  // divisor latch
  x86::outb(com1 + 0, 0x01);  // 115200 baud
  x86::outb(com1 + 1, 0x00);
  x86::outb(com1 + 3, 0x03);  // 8N1
  x86::outb(com1 + 2, 0x00);  // no FIFO
  x86::outb(com1 + 4, 0x03);  // DTR, RTS
}

void put_char(char c) {
  for (int i = 0; i < 100000 && !(x86::inb(com1 + 5) & 0x20); i++) x86::cpu_relax();
  x86::outb(com1, uint8_t(c));
}

void put(const char *s) {
  for (; *s; s++) {
    if (*s == '\n') put_char('\r');
    put_char(*s);
  }
}

void put_hex(uint64_t v) {
  put("0x");
  char digits[17];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  while (n) put_char(digits[--n]);
}

void put_dec(uint64_t v) {
  char digits[21];
  int n = 0;
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) put_char(digits[--n]);
}

void put_hex_bytes(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    put_char("0123456789abcdef"[p[i] >> 4]);
    put_char("0123456789abcdef"[p[i] & 15]);
  }
}

// Text in double quotes; bytes outside printable ASCII, '"' and '\' as \xNN.
void put_quoted(const char *s, size_t max) {
  put_char('"');
  size_t i = 0;
  for (; i < max && s[i]; i++) {
    uint8_t c = uint8_t(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      put_char(char(c));
    } else {
      put("\\x");
      put_hex_bytes(&c, 1);
    }
  }
  put_char('"');
  if (i == max && s[i]) put(" (truncated)");
}

void report(const char *name) {
  put("report: ");
  put(name);
}

void report_hex(const char *name, uint64_t v) {
  report(name);
  put("=");
  put_hex(v);
  put("\n");
}

void put_guid(const uint8_t *g) {
  uint32_t d1 = uint32_t(g[0]) | uint32_t(g[1]) << 8 | uint32_t(g[2]) << 16 | uint32_t(g[3]) << 24;
  uint16_t d2 = uint16_t(g[4] | g[5] << 8), d3 = uint16_t(g[6] | g[7] << 8);
  uint8_t b[4] = {uint8_t(d1 >> 24), uint8_t(d1 >> 16), uint8_t(d1 >> 8), uint8_t(d1)};
  put_hex_bytes(b, 4);
  put_char('-');
  uint8_t c[2] = {uint8_t(d2 >> 8), uint8_t(d2)};
  put_hex_bytes(c, 2);
  put_char('-');
  uint8_t e[2] = {uint8_t(d3 >> 8), uint8_t(d3)};
  put_hex_bytes(e, 2);
  put_char('-');
  put_hex_bytes(g + 8, 2);
  put_char('-');
  put_hex_bytes(g + 10, 6);
}

// ---------------------------------------------------------------------------
// Self-checks

unsigned checks_failed;

void check(const char *name, bool ok) {
  put("report: check ");
  put(name);
  put(ok ? " ok\n" : " FAILED\n");
  if (!ok) checks_failed++;
}

[[noreturn]] void finish() {
  if (checks_failed) {
    put("report: checks failed count=");
    put_dec(checks_failed);
    put("\n");
  } else {
    put("report: checks passed\n");
  }
  x86::outb(debug_exit_port, checks_failed ? exit_failed : exit_passed);
  put("report: isa-debug-exit absent, halting\n");
  x86::halt_forever();
}

template <typename T> T read(uint64_t address) { return *reinterpret_cast<const volatile T *>(address); }

// ---------------------------------------------------------------------------
// Descriptor tables

struct __attribute__((packed)) descriptor_register {
  uint16_t limit;
  uint64_t base;
};

struct __attribute__((packed)) idt_gate {
  uint16_t offset_low;
  uint16_t selector;
  uint8_t ist;
  uint8_t type_attributes;
  uint16_t offset_middle;
  uint32_t offset_high;
  uint32_t reserved;
};
static_assert(sizeof(idt_gate) == 16);

alignas(16) uint64_t gdt[3] = {
    0,
    0x00af9a000000ffffull,  // 0x08: 64-bit code
    0x00cf92000000ffffull,  // 0x10: data
};
alignas(16) idt_gate idt[32];
volatile unsigned breakpoints_seen;

void setup_descriptor_tables() {
  descriptor_register gdtr = {sizeof gdt - 1, run_address(gdt)};
  load_segments(&gdtr);
  uint64_t stubs = run_address(exception_stubs);
  for (int v = 0; v < 32; v++) {
    uint64_t handler = stubs + 16 * uint64_t(v);
    idt[v] = {uint16_t(handler), 0x08, 0, 0x8e, uint16_t(handler >> 16), uint32_t(handler >> 32), 0};
  }
  descriptor_register idtr = {sizeof idt - 1, run_address(idt)};
  __asm__ volatile("lidt %0" ::"m"(idtr));
}

} // namespace

struct exception_frame {
  uint64_t r15, r14, r13, r12, r11, r10, r9, r8, rbp, rdi, rsi, rdx, rcx, rbx, rax;
  uint64_t vector, error_code, rip, cs, rflags, rsp, ss;
};

extern "C" void exception_handler(exception_frame *f) {
  if (f->vector == 3) {  // the breakpoint self-test
    breakpoints_seen = breakpoints_seen + 1;
    return;
  }
  put("\nreport: exception vector=");
  put_dec(f->vector);
  put(" error=");
  put_hex(f->error_code);
  put(" rip=");
  put_hex(f->rip);
  uint64_t cr2;
  __asm__ volatile("mov %%cr2, %0" : "=r"(cr2));
  put(" cr2=");
  put_hex(cr2);
  put("\n");
  checks_failed++;
  finish();
}

namespace {

// ---------------------------------------------------------------------------
// Paging

struct entry_registers {
  uint64_t cr0, cr3, cr4, efer, rflags, rsp;
};

bool five_level(const entry_registers &r) { return r.cr4 & (1u << 12); }

// Walks the current page tables for a virtual address; false when it is
// not mapped. The tables are read through the identity mapping.
bool translate(const entry_registers &r, uint64_t va, uint64_t *pa) {
  uint64_t table = r.cr3 & 0x000ffffffffff000ull;
  int levels = five_level(r) ? 5 : 4;
  for (int level = levels; level >= 1; level--) {
    unsigned shift = 12 + 9 * unsigned(level - 1);
    uint64_t e = read<uint64_t>(table + 8 * ((va >> shift) & 511));
    if (!(e & 1)) return false;
    uint64_t frame = e & 0x000ffffffffff000ull;
    if (level == 1 || ((level == 2 || level == 3) && (e & 0x80))) {
      uint64_t page_mask = (uint64_t(1) << shift) - 1;
      *pa = (frame & ~page_mask) | (va & page_mask);
      return true;
    }
    table = frame;
  }
  return false;
}

// Our own tables: the low 4 GiB identity-mapped and the kernel's virtual
// range mapped onto its physical run address, both with 2 MiB pages.
alignas(4096) uint64_t pml5[512], pml4[512], pdpt_low[512], pd_low[4][512], pdpt_high[512], pd_high[512];

uint64_t build_page_tables(const entry_registers &r, uint64_t physical_base, uint64_t virtual_base, uint64_t size) {
  constexpr uint64_t present_writable = 3, large = 0x80;
  auto phys = [](const void *p) { return run_address(p); };
  for (int i = 0; i < 4; i++) {
    pdpt_low[i] = phys(pd_low[i]) | present_writable;
    for (int j = 0; j < 512; j++)
      pd_low[i][j] = (uint64_t(i) << 30 | uint64_t(j) << 21) | present_writable | large;
  }
  pml4[0] = phys(pdpt_low) | present_writable;
  pml4[(virtual_base >> 39) & 511] = phys(pdpt_high) | present_writable;
  pdpt_high[(virtual_base >> 30) & 511] = phys(pd_high) | present_writable;
  for (uint64_t off = 0; off < size; off += alignment_2m)
    pd_high[((virtual_base + off) >> 21) & 511] = (physical_base + off) | present_writable | large;
  if (!five_level(r)) return phys(pml4);
  pml5[0] = phys(pml4) | present_writable;
  pml5[(virtual_base >> 48) & 511] = phys(pml4) | present_writable;
  return phys(pml5);
}

// ---------------------------------------------------------------------------
// The block's records

void report_setup_header(const vexal::setup_header &h) {
#define HDR(f)                                   \
  do {                                           \
    uint64_t v = 0;                              \
    memcpy(&v, &h.f, sizeof h.f);                \
    report_hex("setup_header." #f, v);           \
  } while (0)
  HDR(setup_sector_count); HDR(legacy_header_word); HDR(protected_mode_paragraphs);
  HDR(video_mode_request); HDR(boot_sector_signature); HDR(setup_entry_jump); HDR(header_magic);
  HDR(protocol_version); HDR(realmode_switch_hook); HDR(version_text_offset); HDR(loader_type);
  HDR(load_flags); HDR(setup_move_limit); HDR(protected_mode_entry); HDR(initrd_address_low);
  HDR(initrd_size_low); HDR(setup_heap_end); HDR(cmdline_address_low); HDR(initrd_address_max);
  HDR(load_alignment); HDR(is_relocatable); HDR(min_alignment_log2); HDR(extended_load_flags);
  HDR(cmdline_max_length); HDR(payload_offset); HDR(payload_length); HDR(setup_data_list);
  HDR(preferred_address); HDR(init_memory_size); HDR(handover_entry_offset); HDR(info_record_offset);
#undef HDR
}

void report_screen(const vexal::screen_information &s) {
#define SCR(f)                                   \
  do {                                           \
    uint64_t v = 0;                              \
    memcpy(&v, &s.f, sizeof s.f);                \
    report_hex("screen_information." #f, v);     \
  } while (0)
  SCR(cursor_column); SCR(cursor_row); SCR(extended_memory_kib); SCR(video_page); SCR(video_mode);
  SCR(text_columns); SCR(video_flags); SCR(ega_info); SCR(text_lines); SCR(video_kind); SCR(font_height);
  SCR(fb_width); SCR(fb_height); SCR(fb_depth); SCR(fb_base_low); SCR(fb_size); SCR(fb_line_length);
  SCR(red_size); SCR(red_position); SCR(green_size); SCR(green_position); SCR(blue_size);
  SCR(blue_position); SCR(reserved_size); SCR(reserved_position); SCR(vesa_pm_segment);
  SCR(vesa_pm_offset); SCR(fb_pages); SCR(vesa_mode_attributes); SCR(fb_capabilities); SCR(fb_base_high);
#undef SCR
}

void report_cmdline(const boot_parameter_block &b) {
  uint64_t address = vexal::block_cmdline_address(b);
  report_hex("cmdline_address", address);
  report("cmdline=");
  if (address)
    put_quoted(reinterpret_cast<const char *>(address), 4096);
  else
    put("(none)");
  put("\n");
}

void report_initrd(const boot_parameter_block &b) {
  uint64_t address = vexal::block_initrd_address(b), size = vexal::block_initrd_size(b);
  report_hex("initrd address", address);
  report_hex("initrd size", size);
  if (!address || !size) {
    report("initrd sha256=(none)\n");
    return;
  }
  test_kernel::sha256_state s;
  test_kernel::sha256_init(&s);
  test_kernel::sha256_update(&s, reinterpret_cast<const void *>(address), size);
  uint8_t digest[32];
  test_kernel::sha256_final(&s, digest);
  report("initrd sha256=");
  put_hex_bytes(digest, 32);
  put("\n");
}

void report_e820_entry(const char *list, unsigned i, const vexal::e820_entry &e) {
  report(list);
  put("[");
  put_dec(i);
  put("] base=");
  put_hex(e.base);
  put(" length=");
  put_hex(e.length);
  put(" kind=");
  put_hex(e.kind);
  put("\n");
}

void report_e820(const boot_parameter_block &b) {
  report("e820 count=");
  put_dec(b.e820_entry_count);
  put("\n");
  unsigned n = b.e820_entry_count < vexal::e820_table_capacity ? b.e820_entry_count : vexal::e820_table_capacity;
  for (unsigned i = 0; i < n; i++) report_e820_entry("e820", i, b.e820_table[i]);
  check("e820_count_in_table", b.e820_entry_count <= vexal::e820_table_capacity);
}

void report_setup_data(const boot_parameter_block &b) {
  uint64_t node = b.header.setup_data_list;
  unsigned i = 0;
  for (; node && i < 64; i++) {
    const auto *r = reinterpret_cast<const vexal::setup_data_record *>(node);
    report("setup_data[");
    put_dec(i);
    put("] address=");
    put_hex(node);
    put(" type=");
    put_hex(r->type);
    put(" len=");
    put_hex(r->len);
    if (r->type == vexal::setup_data_indirect && r->len >= sizeof(vexal::indirect_setup_record)) {
      const auto *ind = reinterpret_cast<const vexal::indirect_setup_record *>(r->data);
      put(" inner_type=");
      put_hex(ind->type);
      put(" inner_len=");
      put_hex(ind->len);
      put(" inner_addr=");
      put_hex(ind->addr);
    }
    put("\n");
    if (r->type == vexal::setup_data_e820_extension) {
      unsigned count = r->len / sizeof(vexal::e820_entry);
      if (count > 1024) count = 1024;  // a report, not a copy
      for (unsigned k = 0; k < count; k++)
        report_e820_entry("e820_extension", k, reinterpret_cast<const vexal::e820_entry *>(r->data)[k]);
    }
    node = r->next;
  }
  report("setup_data count=");
  put_dec(i);
  put("\n");
  check("setup_data_chain_ends", node == 0);
}

// The firmware's system table, reachable through efi_information.
void report_efi(const boot_parameter_block &b) {
  const vexal::efi_information &e = b.efi;
  report_hex("efi_information.loader_signature", e.loader_signature);
  report_hex("efi_information.system_table_low", e.system_table_low);
  report_hex("efi_information.system_table_high", e.system_table_high);
  report_hex("efi_information.memory_descriptor_size", e.memory_descriptor_size);
  report_hex("efi_information.memory_descriptor_version", e.memory_descriptor_version);
  report_hex("efi_information.memory_map_low", e.memory_map_low);
  report_hex("efi_information.memory_map_high", e.memory_map_high);
  report_hex("efi_information.memory_map_size", e.memory_map_size);
  bool is64 = e.loader_signature == vexal::efi_loader_signature_64;
  bool is32 = e.loader_signature == vexal::efi_loader_signature_32;
  if (!is64 && !is32) {
    report("efi none\n");
    return;
  }
  report(is64 ? "efi loader=EL64\n" : "efi loader=EL32\n");
  if (e.memory_descriptor_size >= 40) {
    uint64_t map = vexal::join_halves(e.memory_map_low, e.memory_map_high);
    uint32_t count = e.memory_map_size / e.memory_descriptor_size;
    if (count > 4096) count = 4096;
    uint64_t conventional_pages = 0;
    for (uint32_t i = 0; i < count; i++) {
      uint64_t d = map + uint64_t(i) * e.memory_descriptor_size;
      if (read<uint32_t>(d) == 7) conventional_pages += read<uint64_t>(d + 24);
    }
    report("efi memory_map entries=");
    put_dec(count);
    put(" conventional_pages=");
    put_hex(conventional_pages);
    put("\n");
  }
  uint64_t st = is64 ? vexal::join_halves(e.system_table_low, e.system_table_high) : e.system_table_low;
  report_hex("efi system_table", st);
  if (!st) return;
  bool signature_ok = read<uint64_t>(st) == 0x5453595320494249ull;  // "IBI SYST"
  check("efi_system_table_signature", signature_ok);
  if (!signature_ok) return;
  report_hex("efi system_table.revision", read<uint32_t>(st + 8));
  uint64_t vendor = is64 ? read<uint64_t>(st + 24) : read<uint32_t>(st + 24);
  if (vendor) {
    report("efi firmware_vendor=\"");
    for (int i = 0; i < 64; i++) {
      uint16_t c = read<uint16_t>(vendor + 2 * uint64_t(i));
      if (!c) break;
      put_char(c >= 0x20 && c < 0x7f && c != '"' ? char(c) : '?');
    }
    put("\"\n");
  }
  uint64_t count = is64 ? read<uint64_t>(st + 104) : read<uint32_t>(st + 64);
  uint64_t tables = is64 ? read<uint64_t>(st + 112) : read<uint32_t>(st + 68);
  uint64_t entry_size = is64 ? 24 : 20;
  report("efi config_tables count=");
  put_dec(count);
  put(" address=");
  put_hex(tables);
  put("\n");
  for (uint64_t i = 0; i < count && i < 64 && tables; i++) {
    uint64_t t = tables + i * entry_size;
    uint8_t guid[16];
    for (int k = 0; k < 16; k++) guid[k] = read<uint8_t>(t + uint64_t(k));
    uint64_t table = is64 ? read<uint64_t>(t + 16) : read<uint32_t>(t + 16);
    report("config_table[");
    put_dec(i);
    put("] guid=");
    put_guid(guid);
    put(" address=");
    put_hex(table);
    put("\n");
  }
}

// ---------------------------------------------------------------------------
// Placement and relocation

void check_relocation(const entry_registers &r) {
  uint64_t physical_base = run_address(__kernel_start);
  uint64_t size = run_address(__kernel_end) - physical_base;
  report_hex("physical_base", physical_base);
  report_hex("kernel_size", size);
  check("physical_base_2m_aligned", physical_base % alignment_2m == 0);

  // Run addresses of the targets, in the order of the fields in head.S.
  uint64_t targets[4] = {
      run_address(&reloc_target_data),
      run_address(&reloc_target_rodata),
      run_address(kernel_entry),
      run_address(kernel_entry_tail),
  };

  // displacement = field - (link address of the target)
  uint64_t d64[4], d32s[4], d32s_code[4], d32[4];
  uint64_t code_values[4];
  read_reloc32s_values(code_values);
  for (int i = 0; i < 4; i++) {
    uint64_t offset = targets[i] - physical_base;
    uint64_t link_virtual = link_virtual_base + offset;
    d64[i] = reloc64_fields[i] - link_virtual;
    d32s[i] = uint64_t(int64_t(int32_t(reloc32s_fields[i]))) - link_virtual;
    d32s_code[i] = code_values[i] - link_virtual;
    d32[i] = uint32_t(reloc32_fields[i] - uint32_t(link_physical_base + offset));
  }
  uint64_t displacement = d64[0];
  bool consistent = true;
  for (int i = 0; i < 4; i++)
    consistent = consistent && d64[i] == displacement && d32s[i] == displacement &&
                 d32s_code[i] == displacement && d32[i] == uint32_t(displacement);
  report_hex("relocation displacement64", d64[0]);
  report_hex("relocation displacement32s", d32s[0]);
  report_hex("relocation displacement32s_code", d32s_code[0]);
  report_hex("relocation displacement32", d32[0]);
  report_hex("virtual_base", link_virtual_base + displacement);
  report_hex("virtual_base_physical_style", link_physical_base + displacement);
  report_hex("physical_displacement", physical_base - link_physical_base);
  check("relocation_consistent", consistent);
  check("relocation_displacement_2m_aligned", displacement % alignment_2m == 0);
  // The virtual base stays inside the 1 GiB kernel window.
  check("virtual_base_in_window", displacement < 0x40000000 && link_physical_base + displacement + size <= 0x40000000);

  // Through our own page tables, each relocated pointer reaches the same
  // bytes as the run address it stands for.
  if (!consistent || physical_base + size > (uint64_t(4) << 30)) {
    report("relocation deref skipped\n");
    return;
  }
  uint64_t virtual_base = link_virtual_base + displacement;
  uint64_t mapped = (size + alignment_2m - 1) & ~(alignment_2m - 1);
  uint64_t tables = build_page_tables(r, physical_base, virtual_base, mapped);
  x86::write_cr3(tables);
  bool same = true;
  for (int i = 0; i < 4; i++) {
    same = same && read<uint8_t>(reloc64_fields[i]) == read<uint8_t>(targets[i]);
    same = same && read<uint8_t>(code_values[i]) == read<uint8_t>(targets[i]);
  }
  same = same && read<uint64_t>(reloc64_fields[0]) == 0x646574617461645full;
  same = same && read<uint64_t>(reloc64_fields[1]) == 0x61646f725f74736bull;
  // A write through the virtual address shows at the run address.
  *reinterpret_cast<volatile uint64_t *>(reloc64_fields[0]) = 0x5752495445564952ull;
  same = same && read<uint64_t>(targets[0]) == 0x5752495445564952ull;
  x86::write_cr3(r.cr3);
  check("relocated_pointers_reach_targets", same);
}

void report_registers(const entry_registers &r, uint64_t block) {
  report_hex("cr0", r.cr0);
  report_hex("cr3", r.cr3);
  report_hex("cr4", r.cr4);
  report_hex("efer", r.efer);
  report_hex("entry rflags", r.rflags);
  report_hex("entry rsp", r.rsp);
  report(five_level(r) ? "paging=5-level\n" : "paging=4-level\n");
  check("long_mode_paging", (r.cr0 & 0x80000001) == 0x80000001 && (r.efer & 0x500) == 0x500 && (r.cr4 & 0x20));
  uint64_t entry = run_address(kernel_entry), pa = 0;
  bool mapped = translate(r, entry, &pa);
  report(mapped && pa == entry ? "entry mapping=identity\n" : "entry mapping=other\n");
  check("entered_identity_mapped", mapped && pa == entry);
  uint64_t block_pa = 0;
  check("block_identity_mapped", translate(r, block, &block_pa) && block_pa == block);
}

} // namespace

extern "C" void kernel_main(uint64_t block, uint64_t loader_rsp, uint64_t loader_rflags) {
  entry_registers r;
  r.cr0 = x86::read_cr0();
  r.cr3 = x86::read_cr3();
  r.cr4 = x86::read_cr4();
  r.efer = x86::rdmsr(0xc0000080);
  r.rflags = loader_rflags;
  r.rsp = loader_rsp;

  serial_init();
  put("\nreport: test-kernel start\n");
  report_hex("block", block);
  report_hex("entry", run_address(kernel_entry));

  setup_descriptor_tables();
  __asm__ volatile("int3");
  check("idt_breakpoint", breakpoints_seen == 1);

  // BSS was cleared at entry; initialised data arrived with the segment.
  static volatile uint64_t zeroed;
  static volatile uint64_t initialised = 0x7465737464617461ull;
  check("bss_zero", zeroed == 0);
  check("data_initialised", initialised == 0x7465737464617461ull);

  report_registers(r, block);
  check_relocation(r);

  check("block_present", block != 0 && block % 16 == 0);
  if (block) {
    const auto &b = *reinterpret_cast<const boot_parameter_block *>(block);
    report_setup_header(b.header);
    report_cmdline(b);
    report_initrd(b);
    report_e820(b);
    report_efi(b);
    report_screen(b.screen);
    report_setup_data(b);
  }
  finish();
}
