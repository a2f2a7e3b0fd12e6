// mkvexal: builds the kernel image from a kernel proper.
//
//   mkvexal --kernel KERNEL.elf --output vexal.efi
//
// Checks the kernel proper, writes its relocation lists, compresses ELF and
// lists into one zstd frame, and lays out the image: boot sector with the
// PE header, setup header, 16-bit setup, .compat, version text, then the
// protected-mode part (head, payload, the boot path's code and data) with
// every header field computed from what it holds.
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/mkvexal/elf64.h"
#include "vexal/boot/bootparam.h"

// Two blobs linked into the tool, each running from its start symbol up to its end symbol: the
// protected-mode part as an ELF file, and the 16-bit setup code as raw bytes.
extern "C" const uint8_t vexal_body_elf[], vexal_body_elf_end[];
extern "C" const uint8_t vexal_setup_bin[], vexal_setup_bin_end[];

using namespace mkvexal;
using std::string;
using std::vector;

namespace {

// Thrown through fail() for problems the tool reports itself; main() prints the message and exits
// with 1.
struct pack_error {
  string message;
};

[[noreturn]] void fail(const string &m) { throw pack_error{m}; }

string hex(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
  return b;
}

constexpr uint64_t vbase = vexal::kernel_virtual_base;
constexpr uint64_t pbase = vexal::kernel_physical_base;
constexpr uint64_t virt_minus_phys = vbase - pbase;  // 0xffffffff80000000
constexpr uint16_t em_x86_64 = 62;
constexpr uint16_t et_exec = 2;

// Relocation types of x86-64 ELF.
enum : uint32_t {
  r_none = 0, r_64 = 1, r_pc32 = 2, r_plt32 = 4, r_gotpcrel = 9, r_32 = 10, r_32s = 11,
  r_pc64 = 24, r_gotpcrelx = 41, r_rex_gotpcrelx = 42,
};

struct kernel_facts {
  vector<uint8_t> packed_elf;  // the ELF as it goes into the payload
  // Low 32 bits of the virtual address of each field to fix up, sorted and without duplicates. The
  // full address is recovered by sign extension: 0x81001000 stands for 0xffffffff81001000.
  vector<uint32_t> fixups32, fixups64;
  vexal::image_layout_constants layout{};
};

// Checks the kernel proper and collects what the payload needs.
kernel_facts examine_kernel(elf_file &k) {
  try {
    k.parse();
  } catch (const elf_error &e) {
    fail("kernel: " + e.message);
  }
  if (k.machine != em_x86_64) fail("kernel: not an x86-64 ELF file (machine " + std::to_string(k.machine) + ")");
  if (k.type != et_exec) fail("kernel: not an executable (ELF type " + std::to_string(k.type) + ", want EXEC)");
  kernel_facts f;
  // file_end starts behind the program headers, so the packed copy holds them even if no LOAD
  // segment covers them. text_end stays 0 when no segment is executable.
  uint64_t lowest_paddr = ~0ull, end_paddr = 0, text_end = 0, file_end = k.phoff + k.segments.size() * 56;
  int loads = 0;
  for (const segment &s : k.segments) {
    if (s.type != pt_load) continue;
    loads++;
    // Zero needs its own test, since it would pass the mask test as a multiple of 2 MiB.
    if (s.align == 0 || (s.align & (vexal::kernel_alignment - 1)))
      fail("kernel: LOAD segment at " + hex(s.vaddr) + " is aligned to " + hex(s.align) + ", not a multiple of 2 MiB");
    // All LOAD segments must share one virtual-to-physical distance, because the entry conversion
    // below and the fix-ups apply a single constant to the whole kernel.
    if (s.vaddr - s.paddr != virt_minus_phys)
      fail("kernel: LOAD segment at " + hex(s.vaddr) + " has physical address " + hex(s.paddr) +
           ": not linked at virtual 0xffffffff81000000 for physical 0x1000000");
    if (s.memsz < s.filesz) fail("kernel: LOAD segment at " + hex(s.vaddr) + " is smaller in memory than in the file");
    lowest_paddr = std::min(lowest_paddr, s.paddr);
    end_paddr = std::max(end_paddr, s.paddr + s.memsz);
    if (s.flags & pf_x) text_end = std::max(text_end, s.paddr + s.memsz);
    file_end = std::max(file_end, s.offset + s.filesz);
  }
  if (loads == 0) fail("kernel: no LOAD segments");
  if (lowest_paddr != pbase) fail("kernel: linked at physical " + hex(lowest_paddr) + ", want 0x1000000");
  uint64_t total = vexal::align_up(end_paddr - pbase, 0x1000);
  if (total > 0x40000000) fail("kernel: occupies " + hex(total) + " bytes, more than the 1 GiB kernel mapping");

  // The entry: physical in the payload (a virtual one is converted).
  uint64_t entry = k.entry;
  // For example, 0xffffffff81000200 becomes 0x1000200. An entry below the virtual base is taken as
  // already physical, and the next check bounds both cases.
  if (entry >= vbase) entry -= virt_minus_phys;
  if (entry < pbase || entry >= end_paddr) fail("kernel: entry point " + hex(k.entry) + " lies outside the kernel");

  f.layout.kernel_total_size = total;
  // Measured from the kernel's base to the end of the highest executable segment, so whatever lies
  // below that end is counted as well.
  f.layout.kernel_text_size = text_end ? vexal::align_up(text_end - pbase, 0x1000) : 0;
  for (const section &s : k.sections)
    if (s.name == ".init.text" && (s.flags & shf_alloc) && s.addr >= vbase) {
      f.layout.kernel_inittext_offset = s.addr - vbase;
      f.layout.kernel_inittext_size = s.size;
    }

  // Relocations: every absolute reference to the kernel's own addresses.
  bool kept = false;
  // True if the whole field lies in bytes that come from the file; the zero-filled tail of a
  // segment does not count. With filesz 0x1000, a field at +0xffc passes for width 4 but not for
  // width 8, as only 4 bytes remain.
  auto in_file_part = [&](uint64_t va, uint64_t width) {
    for (const segment &s : k.segments)
      if (s.type == pt_load && va >= s.vaddr && va - s.vaddr <= s.filesz && width <= s.filesz - (va - s.vaddr))
        return true;
    return false;
  };
  for (const section &s : k.sections) {
    if ((s.name == ".got" || s.name == ".got.plt") && s.size > 0 && (s.flags & shf_alloc)) fail("kernel: has a GOT (" + hex(s.size) + " bytes), whose entries would not be relocated");
    if (s.type == sht_rel) fail("kernel: REL relocation section " + s.name + " (want RELA)");
    if (s.type != sht_rela) continue;
    // For a RELA section, info is the index of the section it applies to. Targets that are not
    // loaded, such as debug data, need no fix-ups at run time.
    if (s.info >= k.sections.size() || !(k.sections[s.info].flags & shf_alloc)) continue;
    // Set before the entries are read, so a kernel whose relocations turn out to be all
    // PC-relative still passes the --emit-relocs check.
    kept = true;
    for (const rela &r : k.relocations(s)) {
      if (r.sym >= k.symbols.size()) fail("kernel: relocation in " + s.name + " names symbol " + std::to_string(r.sym) + " that does not exist");
      // An absolute symbol keeps its value when the kernel moves. A plain reference to it
      // therefore needs no fix-up, while a PC-relative one would go wrong as soon as its own site
      // moved.
      bool absolute_symbol = k.symbols[r.sym].shndx == shn_abs;
      uint64_t width;
      switch (r.type) {
        case r_none:
          continue;
        case r_64:
          width = 8;
          break;
        case r_32:
        case r_32s:
          width = 4;
          break;
        // When site and target both lie in the kernel they move together, so the stored distance
        // stays right and no entry is written.
        case r_pc32:
        case r_plt32:
        case r_pc64:
        case r_gotpcrel:
        case r_gotpcrelx:
        case r_rex_gotpcrelx:
          if (absolute_symbol && k.symbols[r.sym].value != 0)
            fail("kernel: PC-relative reference at " + hex(r.offset) + " to absolute symbol " + k.symbols[r.sym].name);
          continue;
        default:
          fail("kernel: unsupported relocation type " + std::to_string(r.type) + " at " + hex(r.offset) + " in " + s.name);
      }
      if (absolute_symbol) continue;
      // The upper bound is inclusive, matching the range given for relocatable_extent. It also
      // keeps the low 32 bits at 0x81000000 or above, so no entry can be zero and be mistaken for
      // a list terminator.
      if (r.offset < vbase || r.offset - vbase > vexal::relocatable_extent || !in_file_part(r.offset, width))
        fail("kernel: relocation at " + hex(r.offset) + " lies outside the kernel's relocatable part");
      (width == 8 ? f.fixups64 : f.fixups32).push_back(uint32_t(r.offset));
    }
  }
  if (!kept) fail("kernel: no relocations kept (link the kernel with --emit-relocs)");
  // std::unique drops only neighbouring duplicates, hence the sort first. A field named by several
  // relocations is then listed once.
  for (auto *v : {&f.fixups32, &f.fixups64}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }

  // The ELF for the payload: headers and segment contents; section headers
  // and everything only they describe stay behind.
  f.packed_elf.assign(k.bytes.begin(), k.bytes.begin() + file_end);
  // The entry is stored as a physical address, whichever form the kernel was linked with. The
  // section header fields after it are cleared because the table they describe is not part of the
  // copy.
  put<uint64_t>(f.packed_elf, 0x18, entry);
  put<uint64_t>(f.packed_elf, 0x28, 0);  // e_shoff
  put<uint16_t>(f.packed_elf, 0x3a, 0);  // e_shentsize
  put<uint16_t>(f.packed_elf, 0x3c, 0);  // e_shnum
  put<uint16_t>(f.packed_elf, 0x3e, 0);  // e_shstrndx
  return f;
}

// ELF, then the relocation lists: a zero word, the 64-bit list's
// terminator, the 64-bit entries, the 32-bit list's terminator, the 32-bit
// entries (read backwards from the end).
vector<uint8_t> payload_contents(const kernel_facts &f) {
  // Padding to a multiple of four lets the lists be read as whole words from the end of the data.
  vector<uint8_t> out = f.packed_elf;
  while (out.size() % 4) out.push_back(0);
  auto word = [&](uint32_t w) {
    for (int i = 0; i < 4; i++) out.push_back(uint8_t(w >> (8 * i)));
  };
  // With one 64-bit entry 0x81002000 and one 32-bit entry 0x81001000, the words are 0, 0,
  // 0x81002000, 0, 0x81001000. Reading backwards yields the 32-bit entry, a stop, the 64-bit entry
  // and a stop. Empty lists leave just the zeros.
  word(0);
  word(0);
  for (uint32_t e : f.fixups64) word(e);
  word(0);
  for (uint32_t e : f.fixups32) word(e);
  return out;
}

vector<uint8_t> compress_frame(const vector<uint8_t> &data) {
  ZSTD_CCtx *c = ZSTD_createCCtx();
  if (!c) fail("out of memory");
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
  // compressBound gives the worst-case size, so a single call can finish the frame; the buffer is
  // cut to the real length afterwards.
  vector<uint8_t> out(ZSTD_compressBound(data.size()));
  size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  // Freed before the error test, because fail() throws and would skip it.
  ZSTD_freeCCtx(c);
  if (ZSTD_isError(n)) fail(string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// The protected-mode part as linked, with the payload's gap still closed.
struct body_image {
  elf_file elf;
  // Link-time offsets with the body linked at 0, before any shift. Bytes from edata to end are
  // zero-initialised memory and are not in flat.
  uint64_t gap_end = 0, data = 0, edata = 0, end = 0;
  vector<uint8_t> flat;  // [0, edata)

  // Returns the link-time value, never the moved one; a missing symbol ends the build instead of
  // giving 0, which is a valid offset here.
  uint64_t sym(const string &name) const {
    const symbol *s = elf.find_symbol(name);
    if (!s) fail("image body: symbol " + name + " missing");
    return s->value;
  }
};

body_image load_body() {
  body_image b;
  b.elf.bytes.assign(vexal_body_elf, vexal_body_elf_end);
  try {
    b.elf.parse();
  } catch (const elf_error &e) {
    fail("image body: " + e.message);
  }
  b.gap_end = b.sym("_payload_gap_end");
  b.data = b.sym("_data");
  b.edata = b.sym("_edata");
  b.end = b.sym("_end");
  // Holes between segments stay zero. Because the body is linked at 0, a segment's virtual address
  // serves directly as its index into flat.
  b.flat.assign(b.edata, 0);
  for (const segment &s : b.elf.segments) {
    if (s.type != pt_load || s.filesz == 0 || s.vaddr >= b.edata) continue;
    // A segment may run on past _edata; only the part below it is copied.
    uint64_t n = std::min(s.filesz, b.edata - s.vaddr);
    std::copy_n(b.elf.bytes.begin() + s.offset, n, b.flat.begin() + s.vaddr);
  }
  return b;
}

// Moving everything behind the gap by `shift` keeps references among the
// moved part and among the head; a PC-relative reference across the gap
// changes by the shift.
void fix_gap_references(body_image &b, uint64_t shift) {
  const auto &e = b.elf;
  for (const section &s : e.sections) {
    if (s.type != sht_rela || s.info >= e.sections.size() || !(e.sections[s.info].flags & shf_alloc)) continue;
    for (const rela &r : e.relocations(s)) {
      if (r.type == r_none) continue;
      if (r.offset >= b.edata) fail("image body: relocation outside its loaded data at " + hex(r.offset));
      bool site_moves = r.offset >= b.gap_end;
      if (r.type == r_pc64) {
        int64_t field = get<int64_t>(b.flat, r.offset);
        // The linked field is target + addend - site, so this recovers the target. The addend must
        // come off first: a usual -4 would make a target exactly at gap_end look as if it lay
        // below. Say gap_end is 0x3000, the site 0x100 and the field 0x2efc with addend -4: 0x100
        // + 0x2efc + 4 = 0x3000, so the target moves, and a shift of 0x5000 makes the field
        // 0x7efc.
        bool target_moves = uint64_t(int64_t(r.offset) + field - r.addend) >= b.gap_end;
        // If just the target moves up, the distance grows by the shift; if just the site moves, it
        // shrinks by the same amount. When both or neither move, the field is already right.
        if (site_moves != target_moves) put<int64_t>(b.flat, r.offset, field + (target_moves ? 1 : -1) * int64_t(shift));
        continue;
      }
      // Other types, absolute addresses among them, would need the load address, which is not
      // known when the image is built.
      if (r.type != r_pc32 && r.type != r_plt32 && r.type != r_gotpcrel && r.type != r_gotpcrelx && r.type != r_rex_gotpcrelx)
        fail("image body: relocation type " + std::to_string(r.type) + " at " + hex(r.offset) +
             " (the image must be position-independent)");
      int64_t field = get<int32_t>(b.flat, r.offset);
      bool target_moves = uint64_t(int64_t(r.offset) + field - r.addend) >= b.gap_end;
      if (site_moves == target_moves) continue;
      // Computed in 64 bits so that a result too large for the field is caught before it is
      // narrowed.
      int64_t nv = field + (target_moves ? 1 : -1) * int64_t(shift);
      if (nv < INT32_MIN || nv > INT32_MAX) fail("image body: reference across the payload out of range at " + hex(r.offset));
      put<int32_t>(b.flat, r.offset, int32_t(nv));
    }
  }
}

// Expects img to be zero-filled and to reach past the headers: fields not written here keep their
// zeros. Sizes and addresses must be final, since nothing is recomputed.
void write_pe_header(vector<uint8_t> &img, uint32_t text_size, uint32_t data_rva, uint32_t data_vsize,
                     uint32_t data_raw, uint32_t entry_rva, uint32_t size_of_image) {
  img[0] = 'M';
  img[1] = 'Z';
  put<uint32_t>(img, vexal::image_marker_offset, vexal::image_marker_value);
  put<uint32_t>(img, 0x3c, vexal::image_pe_header_offset);
  uint32_t o = vexal::image_pe_header_offset;
  memcpy(&img[o], "PE\0\0", 4);
  // COFF header
  put<uint16_t>(img, o + 4, vexal::pe_machine_x86_64);
  put<uint16_t>(img, o + 6, 4);       // sections
  put<uint32_t>(img, o + 8, 0);       // TimeDateStamp
  put<uint32_t>(img, o + 12, 0);      // PointerToSymbolTable
  put<uint32_t>(img, o + 16, 1);      // NumberOfSymbols
  // 112 fixed bytes plus six directories of 8 bytes make 160, or 0xa0. The optional header starts
  // at 0x58, so it ends at 0xf8, where the section table begins.
  put<uint16_t>(img, o + 20, 0xa0);   // SizeOfOptionalHeader
  put<uint16_t>(img, o + 22, 0x206);  // Characteristics
  // PE32+ optional header
  uint32_t h = o + 24;  // 0x58
  put<uint16_t>(img, h + 0, 0x20b);
  img[h + 2] = 2;   // linker version 2.20
  img[h + 3] = 20;
  put<uint32_t>(img, h + 4, text_size);   // SizeOfCode
  put<uint32_t>(img, h + 8, data_vsize);  // SizeOfInitializedData
  put<uint32_t>(img, h + 12, 0);          // SizeOfUninitializedData
  put<uint32_t>(img, h + 16, entry_rva);  // AddressOfEntryPoint
  put<uint32_t>(img, h + 20, vexal::image_protected_mode_offset);  // BaseOfCode
  put<uint64_t>(img, h + 24, 0);          // ImageBase
  put<uint32_t>(img, h + 32, vexal::image_section_alignment);
  put<uint32_t>(img, h + 36, vexal::image_file_alignment);
  put<uint16_t>(img, h + 44, vexal::image_major_version);  // MajorImageVersion (OS version 0.0 before it)
  put<uint32_t>(img, h + 56, size_of_image);
  put<uint32_t>(img, h + 60, vexal::image_size_of_headers);
  put<uint32_t>(img, h + 64, 0);           // CheckSum
  put<uint16_t>(img, h + 68, 10);          // Subsystem: EFI application
  put<uint16_t>(img, h + 70, 0x100);       // DllCharacteristics: NX compatible
  put<uint32_t>(img, h + 108, 6);          // NumberOfRvaAndSizes, six empty directories follow
  // Section table
  struct sec {
    const char *name;
    uint32_t vsize, rva, raw, ptr, ch;
  } secs[4] = {
      {".setup", 0x3000, vexal::image_setup_section_offset, 0x3000, vexal::image_setup_section_offset, 0x42000040},
      {".compat", vexal::image_compat_size, vexal::image_compat_offset, vexal::image_compat_size, vexal::image_compat_offset, 0x42000040},
      {".text", text_size, vexal::image_protected_mode_offset, text_size, vexal::image_protected_mode_offset, 0x60000020},
      {".data", data_vsize, data_rva, data_raw, data_rva, 0xc0000040},
  };
  static_assert(vexal::image_section_table_offset + 4 * 40 == vexal::image_filler_start);
  for (int i = 0; i < 4; i++) {
    uint32_t s = vexal::image_section_table_offset + 40 * i;
    // strncpy pads short names with zeros up to the eight bytes of the field, and the format needs
    // no terminator.
    strncpy(reinterpret_cast<char *>(&img[s]), secs[i].name, 8);
    put<uint32_t>(img, s + 8, secs[i].vsize);
    put<uint32_t>(img, s + 12, secs[i].rva);
    put<uint32_t>(img, s + 16, secs[i].raw);
    put<uint32_t>(img, s + 20, secs[i].ptr);
    put<uint32_t>(img, s + 36, secs[i].ch);
  }
  // Stops just below the setup header, which build_image() has already written by this time.
  for (uint32_t i = vexal::image_filler_start; i < vexal::setup_header_offset; i++) img[i] = 0xff;
}

vector<uint8_t> build_image(const kernel_facts &k) {
  vector<uint8_t> contents = payload_contents(k);
  if (contents.size() > 0xffffffffull) fail("kernel: too large for the payload's 32-bit size");
  uint32_t out_len = uint32_t(contents.size());
  vector<uint8_t> payload = compress_frame(contents);
  // The little-endian trailer with the unpacked size counts as part of the payload, so the lengths
  // taken from payload.size() below include it.
  for (int i = 0; i < 4; i++) payload.push_back(uint8_t(out_len >> (8 * i)));

  body_image b = load_body();
  const uint64_t payload_offset = b.sym("kernel_payload");
  // Loaders reach the head and hand-over entries at fixed distances, so a body linked differently
  // must be refused, not adjusted.
  if (b.sym("head_entry_32") != 0 || b.sym("head_entry_64") != vexal::head_entry_64_offset)
    fail("image body: head entries not at 0 and 0x200");
  if (b.sym("handover_entry_64") != b.sym("handover_entry_32") + vexal::handover_entry_64_distance)
    fail("image body: 64-bit hand-over entry not 0x200 behind the 32-bit one");
  if (b.gap_end < payload_offset || b.gap_end % 0x1000) fail("image body: bad payload gap");

  // Everything behind the payload moves by a multiple of 4 KiB, which
  // keeps every alignment of the linked body.
  const uint64_t moved_start = std::max(vexal::align_up(payload_offset + payload.size(), 0x1000), b.gap_end);
  const uint64_t shift = moved_start - b.gap_end;
  fix_gap_references(b, shift);
  // at() gives a symbol's place in the finished image. patch() uses the unshifted value on
  // purpose, because flat still has the linked layout until it is copied into img.
  auto at = [&](const string &name) { return b.sym(name) + (b.sym(name) >= b.gap_end ? shift : 0); };
  auto patch = [&](const string &name, auto v) { put(b.flat, b.sym(name), v); };
  if (payload.size() > 0xffffffffull) fail("payload too large");
  patch("payload_input_length", uint32_t(payload.size()));
  patch("payload_output_length", out_len);
  // The four writes must follow the field order of image_layout_constants; note that the size of
  // the init text comes before its offset.
  uint64_t lc = b.sym("image_layout_constants");
  put<uint64_t>(b.flat, lc + 0, k.layout.kernel_total_size);
  put<uint64_t>(b.flat, lc + 8, k.layout.kernel_inittext_size);
  put<uint64_t>(b.flat, lc + 16, k.layout.kernel_inittext_offset);
  put<uint64_t>(b.flat, lc + 24, k.layout.kernel_text_size);

  // Protected-mode part: head, payload, then the moved body up to the end
  // of its initialised data.
  const uint64_t data_off = b.data + shift;
  const uint64_t edata_off = b.edata + shift;
  // Unlike the file, the span includes the zero-initialised memory behind _edata.
  const uint64_t span = b.end + shift;  // image_memory_span
  const uint64_t data_raw = vexal::align_up(edata_off - data_off, vexal::image_file_alignment);
  const uint64_t pm_length = data_off + data_raw;
  const uint64_t P = vexal::image_protected_mode_offset;
  if (P + span > 0xffffffffull) fail("image too large");

  // The zero fill supplies the padding between payload and moved body, and the tail that rounds
  // .data up to the file alignment.
  vector<uint8_t> img(P + pm_length, 0);
  // Three pieces: the head up to the payload, the payload, and the linked bytes from gap_end on at
  // their new place. The linked contents of the gap itself are dropped.
  std::copy(b.flat.begin(), b.flat.begin() + payload_offset, img.begin() + P);
  std::copy(payload.begin(), payload.end(), img.begin() + P + payload_offset);
  std::copy(b.flat.begin() + b.gap_end, b.flat.end(), img.begin() + P + moved_start);

  // 16-bit setup code behind the header, up to .compat.
  size_t setup_len = size_t(vexal_setup_bin_end - vexal_setup_bin);
  if (vexal::image_setup_code_offset + setup_len > vexal::image_compat_offset) fail("setup code too large");
  std::copy(vexal_setup_bin, vexal_setup_bin_end, img.begin() + vexal::image_setup_code_offset);

  // .compat: one IA32 entry record, then the end of the list.
  const uint32_t compat_rva = uint32_t(P + at("compat_entry_32"));
  img[vexal::image_compat_offset + 0] = vexal::compat_entry_type_entry_point;
  img[vexal::image_compat_offset + 1] = sizeof(vexal::compat_entry_record);
  put<uint16_t>(img, vexal::image_compat_offset + 2, vexal::pe_machine_i386);
  put<uint32_t>(img, vexal::image_compat_offset + 4, compat_rva);

  static const char version_text[] = "vexal kernel image (mkvexal)";
  memcpy(&img[vexal::image_version_text_offset], version_text, sizeof version_text);

  const uint64_t buffer = vexal::output_buffer_size(out_len, k.layout.kernel_total_size);
  // The head copies the running image so that it ends at output +
  // init_memory_size: keeping the copy clear of the whole output buffer
  // means decompression never meets its own input or code.
  const uint64_t init_size = vexal::align_up(buffer + span, 0x1000);
  if (init_size > 0xffffffffull) fail("kernel: needs more memory than the header can describe");

  // Value initialisation zeroes the fields not set below, such as the loader type and the initrd
  // and command line addresses.
  vexal::setup_header h{};
  h.setup_sector_count = vexal::image_setup_sectors;
  h.legacy_header_word = vexal::setup_header_legacy_word;
  h.protected_mode_paragraphs = uint32_t(pm_length / 16);
  h.video_mode_request = vexal::video_mode_request_normal;
  h.boot_sector_signature = vexal::boot_sector_signature_value;
  h.setup_entry_jump[0] = vexal::setup_entry_jump_opcode;
  h.setup_entry_jump[1] = vexal::setup_entry_jump_displacement;
  h.header_magic = vexal::header_magic_value;
  h.protocol_version = vexal::protocol_version_value;
  h.reserved_20c = vexal::reserved_20c_value;
  // The field counts from 0x200, so text at 0x4500 is recorded as 0x4300.
  h.version_text_offset = vexal::image_version_text_offset - 0x200;
  h.load_flags = vexal::load_flag_loaded_high;
  h.setup_move_limit = vexal::setup_move_limit_value;
  h.protected_mode_entry = vexal::protected_mode_entry_default;
  h.setup_heap_end = vexal::setup_heap_end_default;
  h.initrd_address_max = vexal::initrd_address_max_value;
  h.load_alignment = vexal::load_alignment_value;
  h.is_relocatable = 1;
  h.min_alignment_log2 = vexal::min_alignment_log2_value;
  h.extended_load_flags = vexal::xlf_image_value;
  h.cmdline_max_length = vexal::cmdline_max_length_value;
  h.payload_offset = uint32_t(payload_offset);
  h.payload_length = uint32_t(payload.size());
  h.preferred_address = vexal::preferred_address_value;
  h.init_memory_size = uint32_t(init_size);
  h.handover_entry_offset = uint32_t(at("handover_entry_32"));
  h.info_record_offset = uint32_t(at("info_record"));
  memcpy(&img[vexal::setup_header_offset], &h, sizeof h);

  // .text runs from the protected-mode start to the data, so head, payload and moved code all fall
  // inside it.
  const uint32_t text_size = uint32_t(data_off);
  const uint32_t data_rva = uint32_t(P + data_off);
  // Larger than data_raw when there is much zero-initialised data; the loader provides the memory
  // beyond the file's bytes.
  const uint32_t data_vsize = uint32_t(span - data_off);
  const uint32_t size_of_image = uint32_t(vexal::align_up(P + span, vexal::image_section_alignment));
  write_pe_header(img, text_size, data_rva, data_vsize, uint32_t(data_raw), uint32_t(P + at("pe_image_entry")),
                  size_of_image);
  return img;
}

vector<uint8_t> read_file(const string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open " + path);
  return vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void usage() { fprintf(stderr, "usage: mkvexal --kernel KERNEL.elf --output IMAGE\n"); }

}  // namespace

#if !defined(MKVEXAL_NO_MAIN)
int main(int argc, char **argv) {
  string kernel, output;
  for (int i = 1; i < argc; i++) {
    string a = argv[i];
    // An option without a value as the last argument fails the second test and ends in the usage
    // text. A repeated option overrides the earlier one.
    if ((a == "--kernel" || a == "--output") && i + 1 < argc) (a == "--kernel" ? kernel : output) = argv[++i];
    else {
      usage();
      return 2;
    }
  }
  if (kernel.empty() || output.empty()) {
    usage();
    return 2;
  }
  try {
    elf_file k;
    k.bytes = read_file(kernel);
    kernel_facts facts = examine_kernel(k);
    vector<uint8_t> img = build_image(facts);
    // The image goes to a temporary name first and is renamed when complete, so a failed write
    // does not leave a partial file under the output name.
    string tmp = output + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) fail("cannot create " + tmp);
    bool ok = fwrite(img.data(), 1, img.size(), f) == img.size();
    // Buffered data may not reach the disk until fclose, so its result counts too. It stands first
    // in the expression so that the file is closed even after a short write.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), output.c_str()) != 0) {
      remove(tmp.c_str());
      fail("cannot write " + output);
    }
  } catch (const pack_error &e) {
    fprintf(stderr, "mkvexal: %s: %s\n", kernel.c_str(), e.message.c_str());
    // The reader's get() and put() also throw while the image is being built, outside the places
    // that turn elf_error into pack_error.
    return 1;
  } catch (const elf_error &e) {
    fprintf(stderr, "mkvexal: %s: %s\n", kernel.c_str(), e.message.c_str());
    return 1;
  }
  return 0;
}
#endif
