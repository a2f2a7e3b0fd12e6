// unpack_kernel_payload, the bump heap and the zstd error reports, on
// payloads built here: segment placement, both relocation lists and their
// bounds, and every refusal, each with a guarded output buffer.
#include "harness/check.h"
#include "fakecpu/fakecpu.h"
#include "vexal/boot/console.h"
#include "vexal/boot/payload.h"
#include "vexal/boot/zstd-guard.h"
#include "test/vexal/unpack-support.h"

#include <functional>

using namespace unpack_test;
using vexal::unpack_kernel_payload;

// Builds small kernels as ELF bytes plus relocation lists, compresses them and runs
// unpack_kernel_payload on the result. A kernel_spec describes the kernel; prepare turns it into
// contents and payload, installs the image constants and sizes the buffer; run then calls the
// unpacker and folds its ways out, a returned offset, a reported error or a thrown halt, into one
// run_result. The payload pointer, the constants, the report list and the bump heap are global, so
// a case installs its payload and sets up or clears the heap before it calls. Tests that need a
// special heap bypass run.
uint32_t payload_input_length, payload_output_length;
vexal::image_layout_constants image_layout_constants;

static std::vector<std::string> warnings;
void vexal::boot_warn(const char *message) { warnings.push_back(message); }
void vexal::boot_fatal(const char *message) { throw fatal_stop{message}; }

static std::vector<std::string> reports;
static void record_report(const char *message) { reports.push_back(message); }

namespace {

// Buffer offset 0 stands for pbase among physical addresses and for vbase among virtual ones. The
// displacement is the requested base minus pbase. A list entry keeps the low 32 bits of a virtual
// address: vbase + 0x10 becomes 0x81000010 and names the field at buffer offset 0x10.
constexpr uint64_t pbase = 0x1000000, vbase = 0xffffffff81000000ull;

struct seg {
  uint64_t offset, paddr, filesz, memsz, align;
  // 1 is PT_LOAD, the type whose bytes the unpacker places at paddr - pbase.
  uint32_t type = 1;
};

// A kernel proper: ELF header, program headers, segment bytes at their file
// offsets (filled with a pattern of the segment's index), then the lists.
struct kernel_spec {
  std::vector<seg> segs;
  uint64_t entry = pbase + 0x40;
  std::vector<uint32_t> fix64, fix32;
  uint64_t file_size = 0;  // 0: up to the end of the last segment
  bool lists = true;
  uint64_t total_override = 0;  // kernel_total_size the image claims, 0: from the segments
  uint32_t pad_before_lists = 0;  // bytes between the ELF and the lists

  std::vector<uint8_t> contents() const {
    uint64_t end = 64 + 56 * segs.size();
    for (const seg &s : segs) end = std::max(end, s.offset + s.filesz);
    // A file_size below a segment's end cuts the file short, so the program header claims bytes
    // that are not there. With 0x2010 and a segment at 0x2000, 0x10 of its 0x100 bytes remain. The
    // header table itself is never cut.
    if (file_size) end = std::max<uint64_t>(file_size, 64 + 56 * segs.size());
    std::vector<uint8_t> f((end + 3) & ~uint64_t(3), 0);
    for (size_t i = 0; i < segs.size(); i++)
      for (uint64_t b = 0; b < segs[i].filesz && segs[i].offset + b < f.size(); b++)
        f[segs[i].offset + b] = uint8_t(0x10 * (i + 1) + b % 13);
    // Headers go in after the pattern, so no segment bytes can overwrite them. The literal is
    // split because E is a hex digit and would join the \x7f escape.
    memcpy(f.data(), "\x7f" "ELF", 4);
    f[4] = 2;
    f[5] = 1;
    auto put16 = [&](uint64_t o, uint16_t v) { memcpy(&f[o], &v, 2); };
    auto put32 = [&](uint64_t o, uint32_t v) { memcpy(&f[o], &v, 4); };
    auto put64 = [&](uint64_t o, uint64_t v) { memcpy(&f[o], &v, 8); };
    put16(0x10, 2);
    put16(0x12, 62);
    put64(0x18, entry);
    put64(0x20, 64);
    put16(0x36, 56);
    put16(0x38, uint16_t(segs.size()));
    for (size_t i = 0; i < segs.size(); i++) {
      uint64_t o = 64 + 56 * i;
      put32(o, segs[i].type);
      put64(o + 8, segs[i].offset);
      // Virtual and physical addresses differ by a constant: pbase 0x1000000 gives
      // 0xffffffff81000000, which is vbase.
      put64(o + 16, segs[i].paddr + 0xffffffff80000000ull);
      put64(o + 24, segs[i].paddr);
      put64(o + 32, segs[i].filesz);
      put64(o + 40, segs[i].memsz);
      put64(o + 48, segs[i].align);
    }
    // Nonzero filler, so the padding cannot pass for a list terminator.
    f.resize(f.size() + pad_before_lists, 0xee);
    if (lists) {
      // The lists are read backwards from the end: 32-bit entries down to a zero word, then 64-bit
      // entries down to the next zero. An entry of 0 would therefore end its list early, and an
      // empty list is its terminator alone. The first word written here lies before both lists.
      append_u32(f, 0);
      append_u32(f, 0);
      for (uint32_t e : fix64) append_u32(f, e);
      append_u32(f, 0);
      for (uint32_t e : fix32) append_u32(f, e);
    }
    return f;
  }
  // Uses memsz, so the part beyond the file bytes counts: the two-segment kernel gives 0x200000 +
  // 0x3000 = 0x203000. Segments below pbase are skipped, as the unsigned subtraction could wrap to
  // a huge size.
  uint64_t total() const {
    if (total_override) return total_override;
    uint64_t t = 0;
    for (const seg &s : segs)
      if (s.paddr >= pbase) t = std::max(t, s.paddr + s.memsz - pbase);
    return t;
  }
};

// Two segments, fix-ups in both, fields holding known values.
kernel_spec two_segment_kernel() {
  kernel_spec k;
  // File offsets 0x1000 and 0x2000 go to buffer offsets 0 and 0x200000, so both segments really
  // move. The second has memsz beyond filesz. All four fix-ups lie within file bytes, where the
  // pattern gives known values.
  k.segs = {{0x1000, pbase, 0x200, 0x200, 0x200000}, {0x2000, pbase + 0x200000, 0x100, 0x3000, 0x200000}};
  k.fix64 = {uint32_t(vbase + 0x10), uint32_t(vbase + 0x200008)};
  k.fix32 = {uint32_t(vbase + 0x40), uint32_t(vbase + 0x200080)};
  return k;
}

uint64_t field64(const std::vector<uint8_t> &c, uint64_t off) {
  uint64_t v;
  memcpy(&v, &c[off], 8);
  return v;
}

struct run_result {
  uint64_t returned = 0;
  bool fatal = false;
  std::string message;
};

run_result run(image_under_test &img, const kernel_spec &k, guarded_buffer &out, uint64_t virt) {
  (void)k;
  reports.clear();
  reset_heap();
  run_result r;
  try {
    r.returned = unpack_kernel_payload(reinterpret_cast<uint64_t>(out.data), virt, record_report);
  } catch (const fatal_stop &f) {
    r.fatal = true;
    r.message = f.message;
  }
  if (!reports.empty()) r.message = reports.front();
  return r;
}

// install stores a raw pointer to img.payload's bytes in a global, so a prepared must outlive
// every call that unpacks it, and another prepare replaces what is installed.
struct prepared {
  image_under_test img;
  std::vector<uint8_t> contents;
  uint64_t buffer_size;
};

prepared prepare(const kernel_spec &k) {
  prepared p;
  p.contents = k.contents();
  p.img.payload = payload_from(p.contents);
  p.img.install(uint32_t(p.contents.size()), k.total());
  p.buffer_size = vexal::output_buffer_size(p.contents.size(), k.total());
  // Handing p out by move or in place keeps the vector's storage, so the installed pointer stays
  // valid; a copy would leave it dangling.
  return p;
}

}  // namespace

TEST(places_segments_and_applies_both_lists) {
  kernel_spec k = two_segment_kernel();
  prepared p = prepare(k);
  guarded_buffer out(p.buffer_size);
  const uint64_t disp = 0x600000;
  run_result r = run(p.img, k, out, pbase + disp);
  REQUIRE(!r.fatal);
  EXPECT_EQ(r.returned, uint64_t(0x40));
  // Segment 0 from file offset 0x1000 to 0, segment 1 from 0x2000 to 0x200000.
  std::vector<uint8_t> want0(p.contents.begin() + 0x1000, p.contents.begin() + 0x1200);
  std::vector<uint8_t> want1(p.contents.begin() + 0x2000, p.contents.begin() + 0x2100);
  uint64_t f0 = field64(want0, 0x10), f1 = field64(want1, 0x8);
  uint32_t g0, g1;
  memcpy(&g0, &want0[0x40], 4);
  memcpy(&g1, &want1[0x80], 4);
  uint64_t v;
  uint32_t w;
  memcpy(&v, out.data + 0x10, 8);
  EXPECT_EQ(v, f0 + disp);
  memcpy(&v, out.data + 0x200008, 8);
  EXPECT_EQ(v, f1 + disp);
  memcpy(&w, out.data + 0x40, 4);
  EXPECT_EQ(w, uint32_t(g0 + disp));
  memcpy(&w, out.data + 0x200080, 4);
  EXPECT_EQ(w, uint32_t(g1 + disp));
  // Everything else of the segments is as in the file.
  for (uint64_t i = 0; i < 0x200; i++)
    if (!(i >= 0x10 && i < 0x18) && !(i >= 0x40 && i < 0x44) && out.data[i] != want0[i]) {
      EXPECT_EQ(uint64_t(i), uint64_t(~0ull));
      break;
    }
  EXPECT(reports.empty());
  EXPECT_EQ(vexal::bump_heap.live_blocks, 0u);
}

TEST(link_base_leaves_fields_untouched) {
  kernel_spec k = two_segment_kernel();
  prepared p = prepare(k);
  guarded_buffer out(p.buffer_size);
  // Loaded at the link base the displacement is 0, so the listed fields too must equal the file's
  // bytes.
  run_result r = run(p.img, k, out, pbase);
  REQUIRE(!r.fatal);
  EXPECT_EQ(r.returned, uint64_t(0x40));
  EXPECT_MEM(out.data, &p.contents[0x1000], 0x200);
  EXPECT_MEM(out.data + 0x200000, &p.contents[0x2000], 0x100);
}

// The lists are found from the end of the data, whatever its length.
TEST(lists_read_from_the_end_of_unaligned_data) {
  kernel_spec k = two_segment_kernel();
  // 0x2100 bytes of ELF, 2 of filler and 28 of lists leave a length that is 2 modulo 4, so the
  // list words are unaligned.
  k.pad_before_lists = 2;
  prepared p = prepare(k);
  REQUIRE(p.contents.size() % 4 == 2);
  guarded_buffer out(p.buffer_size);
  run_result r = run(p.img, k, out, pbase + 0x400000);
  REQUIRE(!r.fatal);
  EXPECT_EQ(field64(std::vector<uint8_t>(out.data, out.data + 0x20), 0x10), field64(p.contents, 0x1010) + 0x400000);
  uint32_t w, g;
  memcpy(&w, out.data + 0x200080, 4);
  memcpy(&g, &p.contents[0x2080], 4);
  EXPECT_EQ(w, g + 0x400000);
}

TEST(empty_32bit_list_applies_only_64bit) {
  kernel_spec k = two_segment_kernel();
  // The last word of the data is now the 32-bit list's terminator, so the reader meets a zero at
  // once and must go on to the 64-bit list.
  k.fix32.clear();
  prepared p = prepare(k);
  guarded_buffer out(p.buffer_size);
  run_result r = run(p.img, k, out, pbase + 0x200000);
  REQUIRE(!r.fatal);
  EXPECT_EQ(field64(std::vector<uint8_t>(out.data, out.data + 0x20), 0x10), field64(p.contents, 0x1010) + 0x200000);
  EXPECT_MEM(out.data + 0x40, &p.contents[0x1040], 4);
}

// The relocatable extent: a fix-up at exactly output + 0x35f0000 applies,
// one byte further halts.
TEST(fixup_extent_edges) {
  struct edge {
    bool wide;
    uint64_t offset;
    bool ok;
  } cases[] = {{true, 0x35f0000, true}, {true, 0x35f0001, false}, {false, 0x35f0000, true}, {false, 0x35f0001, false}};
  for (const edge &e : cases) {
    kernel_spec k;
    // The large memsz makes the buffer reach beyond 0x35f0001 plus a field, so the extent limit
    // refuses the fix-up and not the buffer's size.
    k.segs = {{0x1000, pbase, 0x100, 0x3600000, 0x200000}};
    (e.wide ? k.fix64 : k.fix32).push_back(uint32_t(vbase + e.offset));
    prepared p = prepare(k);
    guarded_buffer out(p.buffer_size);
    // The field lies far beyond the file bytes and has to start at 0, since the check expects it
    // to end up as the bare displacement 0x400000.
    memset(out.data + 0x35f0000, 0, 16);
    run_result r = run(p.img, k, out, pbase + 0x400000);
    if (e.ok) {
      EXPECT(!r.fatal);
      uint64_t v = 0;
      memcpy(&v, out.data + e.offset, e.wide ? 8 : 4);
      EXPECT_EQ(v, uint64_t(0x400000));
    } else {
      EXPECT(r.fatal);
      EXPECT_EQ(r.message, std::string(e.wide ? "64-bit relocation outside of kernel!\n" : "32-bit relocation outside of kernel!\n"));
    }
  }
}

TEST(fixup_refusals) {
  struct bad {
    const char *name;
    bool wide;
    // The field at vbase - 8 lies before the buffer. An 8-byte field at 0x3ffff9 and a 4-byte
    // field at 0x3ffffd both end at 0x400001, one byte past 4 MiB.
    uint32_t entry;
  } cases[] = {
      {"below the output", true, uint32_t(vbase - 8)},
      {"past a small buffer", true, uint32_t(vbase + 0x3ffff9)},
      {"32-bit past a small buffer", false, uint32_t(vbase + 0x3ffffd)},
  };
  for (const bad &b : cases) {
    kernel_spec k = two_segment_kernel();
    (b.wide ? k.fix64 : k.fix32).push_back(b.entry);
    prepared p = prepare(k);
    guarded_buffer out(p.buffer_size);
    run_result r = run(p.img, k, out, pbase + 0x200000);
    if (!r.fatal) check::fail(__FILE__, __LINE__, std::string("not refused: ") + b.name);
  }
  // A fix-up aimed at the relocation lists themselves.
  kernel_spec k = two_segment_kernel();
  // The 64-bit list's terminator, behind the one extra zero word.
  uint64_t lists_at = k.contents().size() - 4 * (2 + 3 + 2 + 1) + 4;
  // The contents end at 0x211c with seven list words, so lists_at is 0x211c - 32 + 4 = 0x2100. The
  // 8-byte field there spans 0x2100 to 0x2107 and would cover the terminator at 0x2104. Adding the
  // entry lengthens the lists behind that spot and does not move it.
  k.fix64.push_back(uint32_t(vbase + lists_at));
  prepared p = prepare(k);
  guarded_buffer out(p.buffer_size);
  run_result r = run(p.img, k, out, pbase + 0x200000);
  EXPECT(r.fatal);
  EXPECT_EQ(r.message, std::string("64-bit relocation outside of kernel!\n"));
}

TEST(segment_alignment) {
  for (uint64_t align : {uint64_t(0x1000), uint64_t(0), uint64_t(0x400000), uint64_t(0x200001)}) {
    kernel_spec k = two_segment_kernel();
    k.segs[1].align = align;
    prepared p = prepare(k);
    guarded_buffer out(p.buffer_size);
    run_result r = run(p.img, k, out, pbase);
    // Only the low 21 bits matter: 0 and 0x400000 pass, 0x1000 and 0x200001 halt.
    bool should_fail = (align & 0x1fffff) != 0;
    EXPECT_EQ(r.fatal, should_fail);
    if (should_fail) EXPECT_EQ(r.message, std::string("Alignment of LOAD segment isn't multiple of 2MB"));
  }
}

// Unusable ELF contents are refused before any segment moves: the buffer
// then holds exactly the decompressed data.
TEST(elf_refusals_write_nothing) {
  struct bad {
    const char *name;
    // The edits start from a valid kernel. Moving segment 1 to 0x3fff80 needs total_override,
    // since total() would otherwise grow with the segment. For the later-source case segment 0
    // covers 0 to 0x2080 in the buffer, where segment 1's bytes at 0x2000 still wait to be moved.
    std::function<void(kernel_spec &)> edit;
    const char *message;
  } cases[] = {
      {"segment past the buffer", [](kernel_spec &k) { k.segs[1].paddr = pbase + 0x3fff80; k.total_override = 0x204000; },
       "LOAD segment lies outside the output buffer"},
      {"segment below the base", [](kernel_spec &k) { k.segs[1].paddr = pbase - 0x200000; },
       "LOAD segment lies outside the output buffer"},
      {"source past the data", [](kernel_spec &k) { k.segs[1].offset = 0x2000; k.segs[1].filesz = 0x100; k.file_size = 0x2010; },
       "LOAD segment lies outside the output buffer"},
      {"destinations overlap", [](kernel_spec &k) { k.segs[1].paddr = pbase + 0x100; k.segs[1].memsz = 0x100; },
       "LOAD segments overlap each other"},
      {"destination over a later source", [](kernel_spec &k) { k.segs[0].filesz = 0x2080; k.segs[0].offset = 0x3000; k.file_size = 0x6000; k.segs[0].memsz = 0x2080; },
       "LOAD segments overlap each other"},
      {"destination over the lists", [](kernel_spec &k) { k.segs[1].paddr = pbase + 0x2080; k.segs[1].align = 0; },
       "LOAD segment overlaps the relocation lists"},
      {"entry outside", [](kernel_spec &k) { k.entry = pbase + 0x10000000; }, "Kernel entry point lies outside the kernel"},
      {"entry below", [](kernel_spec &k) { k.entry = 0x1000; }, "Kernel entry point lies outside the kernel"},
      {"no lists", [](kernel_spec &k) { k.lists = false; k.segs.resize(1); k.segs[0].offset = 0x100; k.file_size = 0x40; },
       nullptr},
  };
  for (const bad &b : cases) {
    kernel_spec k = two_segment_kernel();
    b.edit(k);
    prepared p = prepare(k);
    guarded_buffer out(p.buffer_size);
    run_result r = run(p.img, k, out, pbase + 0x200000);
    if (!r.fatal) {
      check::fail(__FILE__, __LINE__, std::string("not refused: ") + b.name);
      continue;
    }
    if (b.message && r.message != b.message)
      check::fail(__FILE__, __LINE__, std::string(b.name) + ": message " + r.message);
    // Decompression writes the contents to the start of the buffer, so a difference means a
    // segment was moved or a field changed before the refusal.
    if (memcmp(out.data, p.contents.data(), p.contents.size()) != 0)
      check::fail(__FILE__, __LINE__, std::string(b.name) + ": buffer changed after decompression");
  }
}

TEST(not_an_elf_file) {
  // No ELF magic, but a correct frame and trailer, so decompression succeeds and the halt comes
  // from the ELF check.
  std::vector<uint8_t> contents(0x1000, 0x33);
  contents[0x800] = 0;
  contents[0x804] = 0;
  image_under_test img;
  img.payload = payload_from(contents);
  img.install(uint32_t(contents.size()), 0x1000);
  guarded_buffer out(0x200000);
  reset_heap();
  try {
    unpack_kernel_payload(reinterpret_cast<uint64_t>(out.data), pbase, record_report);
    check::fail(__FILE__, __LINE__, "no halt");
  } catch (const fatal_stop &f) {
    EXPECT_EQ(f.message, std::string("Kernel is not a valid ELF file"));
  }
}

// Refusals of the payload itself: reported through the callback, all ones
// returned, and nothing written to the buffer.
TEST(payload_refusals_report_and_write_nothing) {
  kernel_spec k = two_segment_kernel();
  const std::vector<uint8_t> contents = k.contents();
  const std::vector<uint8_t> good = payload_from(contents);
  struct bad {
    const char *name;
    // The edit gets the payload, whose last four bytes are the size trailer, and the output length
    // the image claims. Changing both alike gets past the trailer check and leaves the mismatch to
    // the decoder; changing the trailer alone trips the check itself.
    std::function<void(std::vector<uint8_t> &, uint32_t &)> edit;
    const char *message;
  } cases[] = {
      {"wrong magic", [](std::vector<uint8_t> &p, uint32_t &) { p[0] ^= 0x01; }, "Input is not in the ZSTD format (wrong magic bytes)"},
      {"legacy magic", [](std::vector<uint8_t> &p, uint32_t &) { p[0] = 0x25; }, "Input is not in the ZSTD format (wrong magic bytes)"},
      {"zero output length", [](std::vector<uint8_t> &p, uint32_t &n) { n = 0; memset(&p[p.size() - 4], 0, 4); },
       "Kernel payload has no decompressed length"},
      {"trailer disagrees", [](std::vector<uint8_t> &p, uint32_t &) { p[p.size() - 4] ^= 4; },
       "Kernel payload size trailer does not match the image"},
      {"output length too small", [](std::vector<uint8_t> &p, uint32_t &n) { n -= 4; memcpy(&p[p.size() - 4], &n, 4); },
       "ZSTD-compressed data is corrupt"},
      {"output length too large", [](std::vector<uint8_t> &p, uint32_t &n) { n += 4; memcpy(&p[p.size() - 4], &n, 4); },
       "ZSTD-compressed data is corrupt"},
      {"truncated frame", [](std::vector<uint8_t> &p, uint32_t &n) {
         // Cuts the trailer and the frame's last nine bytes, then puts the trailer back, so only
         // the frame is short.
         p.erase(p.end() - 4 - 9, p.end());
         append_u32(p, n);
       }, "ZSTD-compressed data is probably corrupt"},
  };
  for (const bad &b : cases) {
    image_under_test img;
    img.payload = good;
    uint32_t n = uint32_t(contents.size());
    b.edit(img.payload, n);
    // install takes the payload's pointer and length as they stand, so it has to follow the edit.
    img.install(n, k.total());
    guarded_buffer out(vexal::output_buffer_size(contents.size() + 4, k.total()));
    memset(out.data, 0xcc, out.size);
    run_result r = run(img, k, out, pbase);
    if (r.fatal || r.returned != vexal::unpack_failed) check::fail(__FILE__, __LINE__, std::string(b.name) + ": not refused");
    if (r.message != b.message) check::fail(__FILE__, __LINE__, std::string(b.name) + ": message " + r.message);
    if (reports.size() != 1) check::fail(__FILE__, __LINE__, std::string(b.name) + ": reports " + std::to_string(reports.size()));
    EXPECT_EQ(vexal::bump_heap.live_blocks, 0u);
  }
}

// A flipped byte anywhere in the frame never yields a different kernel: it
// is refused with a zstd report (the content checksum covers what the block
// decoder cannot), or, where the flip only changes an encoding detail, the
// result is the original one. It never writes past the buffer.
TEST(flipped_frame_bytes_never_give_another_kernel) {
  kernel_spec k = two_segment_kernel();
  const std::vector<uint8_t> contents = k.contents();
  const std::vector<uint8_t> good = payload_from(contents);
  const uint64_t size = vexal::output_buffer_size(contents.size(), k.total());
  std::vector<uint8_t> reference;
  {
    image_under_test img;
    img.payload = good;
    img.install(uint32_t(contents.size()), k.total());
    guarded_buffer out(size);
    REQUIRE(run(img, k, out, pbase + 0x200000).returned == 0x40);
    reference.assign(out.data, out.data + size);
  }
  int refused = 0;
  // The last four bytes are the trailer, which is not part of the frame; its mismatch has its own
  // test.
  for (size_t i = 0; i + 4 < good.size(); i++) {
    image_under_test img;
    img.payload = good;
    img.payload[i] ^= 0x20;
    img.install(uint32_t(contents.size()), k.total());
    guarded_buffer out(size);
    run_result r = run(img, k, out, pbase + 0x200000);
    bool zstd_message = r.message == "ZSTD-compressed data is corrupt" ||
                        r.message == "ZSTD-compressed data is probably corrupt" ||
                        r.message == "Input is not in the ZSTD format (wrong magic bytes)";
    // Only a refusal with a zstd message counts. A halt is a failure here, because it would mean
    // altered contents got as far as the ELF or relocation checks.
    if (!r.fatal && r.returned == vexal::unpack_failed && zstd_message) refused++;
    else if (r.fatal || r.returned != 0x40 || memcmp(out.data, reference.data(), size) != 0)
      check::fail(__FILE__, __LINE__, "flip at " + std::to_string(i) + " gave: " + r.message);
  }
  // Nearly every flip is refused outright.
  EXPECT(refused * 10 > int(good.size()) * 9);
}

TEST(report_zstd_error_messages) {
  struct row {
    int n;
    const char *message;
  } rows[] = {{64, "ZSTD decompressor ran out of memory"},
              {10, "Input is not in the ZSTD format (wrong magic bytes)"},
              {20, "ZSTD-compressed data is corrupt"},
              {22, "ZSTD-compressed data is corrupt"},
              {70, "ZSTD-compressed data is corrupt"},
              {72, "ZSTD-compressed data is probably corrupt"},
              {14, "ZSTD-compressed data is probably corrupt"}};
  for (const row &r : rows) {
    reports.clear();
    // zstd returns an error as its code negated in a size_t, so 20 arrives as 2^64 - 20. Each one
    // must yield -1 and one report.
    EXPECT_EQ(vexal::report_zstd_error(size_t(0) - size_t(r.n), record_report), -1);
    REQUIRE(reports.size() == 1);
    EXPECT_EQ(reports[0], std::string(r.message));
  }
}

TEST(heap_exhausted_before_workspace) {
  kernel_spec k = two_segment_kernel();
  prepared p = prepare(k);
  guarded_buffer out(p.buffer_size);
  reset_heap();
  // The unpacker is called directly below, because run would clear the heap bounds set here. A
  // heap whose start is already set keeps its bounds.
  vexal::bump_heap.start = reinterpret_cast<uint64_t>(vexal::bump_heap_region);
  vexal::bump_heap.end = vexal::bump_heap.start + vexal::zstd_workspace_size;  // one byte short with rounding
  reports.clear();
  EXPECT_EQ(unpack_kernel_payload(reinterpret_cast<uint64_t>(out.data), pbase, record_report), vexal::unpack_failed);
  REQUIRE(reports.size() == 1);
  EXPECT_EQ(reports[0], std::string("Out of memory while allocating zstd_dctx"));
  EXPECT_EQ(vexal::bump_heap.live_blocks, 0u);
}

// The program-header copy is the second heap block: a header table larger
// than what the heap has left after the workspace halts.
TEST(program_headers_beyond_the_heap) {
  kernel_spec k = two_segment_kernel();
  // 2002 headers of 56 bytes plus the 64-byte ELF header end at 0x1b630, so the segments move up
  // to clear the table.
  k.segs[0].offset = 0x20000;
  k.segs[1].offset = 0x21000;
  for (int i = 0; i < 2000; i++) k.segs.push_back({0, 0, 0, 0, 0, 0});  // PT_NULL
  prepared p = prepare(k);
  guarded_buffer out(p.buffer_size);
  reset_heap();
  vexal::bump_heap.start = reinterpret_cast<uint64_t>(vexal::bump_heap_region);
  vexal::bump_heap.end = vexal::bump_heap.start + vexal::zstd_workspace_size + 0x1000;
  // The table exceeds the whole heap, so the allocation fails whether or not the workspace has
  // been released by then.
  REQUIRE(k.segs.size() * 56 > vexal::zstd_workspace_size + 0x1000);
  reports.clear();
  try {
    unpack_kernel_payload(reinterpret_cast<uint64_t>(out.data), pbase, record_report);
    check::fail(__FILE__, __LINE__, "no halt");
  } catch (const fatal_stop &f) {
    EXPECT_EQ(f.message, std::string("Failed to allocate space for phdrs"));
  }
  EXPECT(reports.empty());
  // With the whole heap the same payload unpacks.
  reset_heap();
  EXPECT_EQ(unpack_kernel_payload(reinterpret_cast<uint64_t>(out.data), pbase, record_report), uint64_t(0x40));
}

TEST(bump_heap_rules) {
  reset_heap();
  uint64_t start = reinterpret_cast<uint64_t>(vexal::bump_heap_region);
  vexal::bump_heap.start = start;
  vexal::bump_heap.end = start + 64;
  EXPECT(vexal::bump_heap_alloc(-1) == nullptr);
  void *a = vexal::bump_heap_alloc(3);
  EXPECT_EQ(reinterpret_cast<uint64_t>(a), start);
  void *b = vexal::bump_heap_alloc(8);
  EXPECT_EQ(reinterpret_cast<uint64_t>(b), start + 8);  // rounded up to 8
  // A block that would end exactly at the heap end fails, and the heap
  // stays exhausted.
  EXPECT(vexal::bump_heap_alloc(48) == nullptr);
  // The cursor stands at 16 after the second block, and 16 + 48 = 64 is the end itself. After that
  // failure even one byte is refused, though 47 would have fitted before.
  EXPECT(vexal::bump_heap_alloc(1) == nullptr);
  EXPECT_EQ(vexal::bump_heap.live_blocks, 2u);
  vexal::bump_heap_release(a);
  vexal::bump_heap_release(b);
  // With the last live block gone the cursor returns to the start, which also ends the exhausted
  // state; 47 bytes then fit, as they end before 64.
  EXPECT_EQ(vexal::bump_heap.cursor, start);
  EXPECT_EQ(reinterpret_cast<uint64_t>(vexal::bump_heap_alloc(47)), start);
}

TEST(first_call_sets_up_the_heap) {
  kernel_spec k = two_segment_kernel();
  prepared p = prepare(k);
  guarded_buffer out(p.buffer_size);
  reset_heap();
  EXPECT_EQ(unpack_kernel_payload(reinterpret_cast<uint64_t>(out.data), pbase, record_report), uint64_t(0x40));
  EXPECT_EQ(vexal::bump_heap.start, reinterpret_cast<uint64_t>(vexal::bump_heap_region));
  EXPECT_EQ(vexal::bump_heap.end, vexal::bump_heap.start + vexal::bump_heap_size);
}

// Around the decoder: interrupts off, FS base at the private block with a
// guard word at 0x28, SSE on; afterwards FS base and interrupts as before.
TEST(decoder_call_environment) {
  fakecpu::reset();
  auto &cpu = fakecpu::state();
  cpu.interrupts = true;
  cpu.msrs[vexal::msr_fs_base] = 0x123456789000ull;
  cpu.cr0 = 0x80000015;  // EM set, MP clear
  cpu.cr4 = 0x20;
  {
    vexal::zstd_call_guard g;
    EXPECT(!cpu.interrupts);
    EXPECT_EQ(cpu.msrs[vexal::msr_fs_base], reinterpret_cast<uint64_t>(&vexal::zstd_private_block));
    EXPECT(vexal::zstd_private_block.words[0x28 / 8] != 0);
    // Mask 6 covers MP (2) and EM (4): only MP may remain. 0x600 below is OSFXSR and OSXMMEXCPT,
    // which enable SSE and its exceptions.
    EXPECT_EQ(cpu.cr0 & 6, uint64_t(2));
    EXPECT_EQ(cpu.cr4 & 0x600, uint64_t(0x600));
  }
  EXPECT(cpu.interrupts);
  EXPECT_EQ(cpu.msrs[vexal::msr_fs_base], 0x123456789000ull);

  kernel_spec k = two_segment_kernel();
  prepared p = prepare(k);
  guarded_buffer out(p.buffer_size);
  // A full unpack with interrupts off shows that the guard restores the earlier state and does not
  // simply enable them.
  cpu.interrupts = false;
  run(p.img, k, out, pbase);
  EXPECT(!cpu.interrupts);  // interrupts that were off stay off
  EXPECT_EQ(cpu.msrs[vexal::msr_fs_base], 0x123456789000ull);
}
