// PE header checks, section lookup and profiles on images built here.
#include "stub/stub-test.h"

#include "stub/pe-builder.h"

using pe_builder::sec;

// table points into bytes, so the two must stay together. Moving a walked keeps the vector's
// buffer and thus the pointer; a copy's table would still point into the original's bytes.
struct walked {
  std::vector<uint8_t> bytes;
  const pe_section_header *table = nullptr;
  size_t n = 0;
  bool ok = false;
  uint64_t base() const { return uint64_t(uintptr_t(bytes.data())); }
};

// Builds and walks in one step. table and n mean something only when ok is true, hence the
// REQUIRE(w.ok) in tests that go on to use them.
static walked walk(const pe_builder::image &img, bool compat = false) {
  walked w;
  w.bytes = pe_builder::build(img);
  w.ok = pe_header_walk(w.bytes.data(), w.bytes.size(), compat, &w.table, &w.n);
  return w;
}

// memory_offset counts from the image start, not from address 0. There is no bounds check here, so
// the location must come from a lookup over the same image; an empty location gives an empty
// string.
static std::string section_text(const walked &w, const pe_section_location &l) {
  return std::string(reinterpret_cast<const char *>(w.bytes.data() + l.memory_offset), l.memory_size);
}

TEST(verify_pe_cases) {
  stub_env env;
  struct {
    uint16_t machine, magic;
    bool compat, want;
  } cases[] = {
      {0x8664, 0x20b, false, true}, {0x8664, 0x10b, false, true}, {0x8664, 0x10c, false, false},
      {0x014c, 0x20b, true, false}, {0x014c, 0x20b, false, false}, {0, 0x20b, true, true},
      {0, 0x20b, false, false},     {0xaa64, 0x20b, true, false},
  };
  // Machine 0 passes with compat set and fails without it, while 0x014c and 0xaa64 fail even with
  // it: the flag admits one particular machine and does not switch the check off.
  for (auto &c : cases) {
    pe_builder::image img;
    img.machine = c.machine;
    img.optional_magic = c.magic;
    img.sections = {sec(".text", "x")};
    walked w = walk(img, c.compat);
    EXPECT_EQ(w.ok, c.want);
  }
  pe_builder::image none;
  none.sections = {sec(".text", "x")};
  // The table still holds the .text entry, so the zero count alone must cause the refusal.
  none.number_of_sections = 0;
  EXPECT(!walk(none).ok);
  // a broken signature
  pe_builder::image img;
  img.sections = {sec(".text", "x")};
  auto b = pe_builder::build(img);
  // The signature is 'P', 'E', 0, 0. Offset 0x82 is its third byte, so a check of just the two
  // letters would miss this damage.
  b[0x80 + 2] = 1;
  EXPECT(!verify_pe(b.data(), b.data() + 0x80, false));
}

TEST(header_walk_bounds) {
  stub_env env;
  pe_builder::image img;
  img.sections = {sec(".vexal", "kernel"), sec(".cmdline", "quiet")};
  auto good = pe_builder::build(img);
  const pe_section_header *t;
  size_t n;
  EXPECT(pe_header_walk(good.data(), good.size(), false, &t, &n));
  EXPECT_EQ(n, 2u);
  // The table follows the 4-byte signature, the 20-byte file header and the optional header: 0x80
  // + 24 + 0xf0 = 0x188.
  EXPECT(t == reinterpret_cast<const pe_section_header *>(good.data() + 0x80 + 24 + 0xf0));

  // too small for the DOS header, no MZ, e_lfanew below 64
  EXPECT(!pe_header_walk(good.data(), 63, false, &t, &n));
  auto nomz = good;
  nomz[0] = 'X';
  EXPECT(!pe_header_walk(nomz.data(), nomz.size(), false, &t, &n));
  pe_builder::image low = img;
  low.e_lfanew = 0x3c;
  auto lowb = pe_builder::build(low);
  EXPECT(!pe_header_walk(lowb.data(), lowb.size(), false, &t, &n));

  // e_lfanew beyond the image, or at its very end, or huge (no wrap-around)
  for (uint32_t lfanew : {uint32_t(good.size()), uint32_t(good.size() - 10), 0xFFFFFFF0u}) {
    // The image is 0x3000 bytes long. An offset 10 bytes before its end leaves no room for the 24
    // bytes of signature and file header, and 0xFFFFFFF0 + 24 would wrap to 8 in 32 bits and seem
    // to lie inside.
    auto b = good;
    memcpy(&b[0x3c], &lfanew, 4);
    EXPECT(!pe_header_walk(b.data(), b.size(), false, &t, &n));
  }
  // a section table that runs past the image
  size_t table_end = 0x80 + 24 + 0xf0 + 2 * 40;
  // table_end is 0x188 + 80 = 472. Only the size argument shrinks, the buffer stays whole: a table
  // ending exactly at the limit is accepted, and one byte less is refused.
  EXPECT(pe_header_walk(good.data(), table_end, false, &t, &n));
  EXPECT(!pe_header_walk(good.data(), table_end - 1, false, &t, &n));
  // a huge SizeOfOptionalHeader or section count
  auto big = good;
  uint16_t v = 0xFFFF;
  // Offset 20 of the PE header is SizeOfOptionalHeader; 0xFFFF moves the table start to 65687,
  // past the 12288-byte image.
  memcpy(&big[0x80 + 20], &v, 2);
  EXPECT(!pe_header_walk(big.data(), big.size(), false, &t, &n));
  big = good;
  // Offset 6 is the section count. 65535 entries of 40 bytes need about 2.6 MB, so the start of
  // the table is in range and its end is not.
  memcpy(&big[0x80 + 6], &v, 2);
  EXPECT(!pe_header_walk(big.data(), big.size(), false, &t, &n));
}

TEST(section_name_matching) {
  EXPECT(pe_section_name_equal(".cmdline", ".cmdline")); // fills all 8 bytes
  // An array without a terminator, as in a real header: the comparison must stop after 8 bytes and
  // not look for a NUL.
  char pcrpkey[8] = {'.', 'p', 'c', 'r', 'p', 'k', 'e', 'y'};
  EXPECT(pe_section_name_equal(pcrpkey, ".pcrpkey"));
  char dtb[8] = {'.', 'd', 't', 'b', 0, 0, 0, 0};
  char dtbauto[8] = {'.', 'd', 't', 'b', 'a', 'u', 't', 'o'};
  EXPECT(pe_section_name_equal(dtb, ".dtb"));
  // One name is a prefix of the other, so both directions are tried: a comparison that stops at
  // the end of the shorter name would take ".dtbauto" for ".dtb".
  EXPECT(!pe_section_name_equal(dtbauto, ".dtb"));
  EXPECT(!pe_section_name_equal(dtb, ".dtbauto"));
  char upper[8] = {'.', 'D', 'T', 'B', 0, 0, 0, 0};
  EXPECT(!pe_section_name_equal(upper, ".dtb"));
}

TEST(lookup_fills_kinds_first_wins) {
  stub_env env;
  pe_builder::image img;
  img.sections = {sec(".text", "code"),   sec(".dtbauto", "AUTO"), sec(".dtb", "DTB"), sec(".cmdline", "first"),
                  sec(".cmdline", "second"), sec(".pcrpkey", "KEY"), sec(".vexal", "KERNEL")};
  // .text holds the 4 bytes of "code" but claims 2 in the file, so the lookup below must report
  // memory_size 4 and file_size 2.
  img.sections[0].raw_size = 2; // file_size is the smaller of the two sizes
  walked w = walk(img);
  REQUIRE(w.ok);
  pe_section_location s[_SECTION_MAX] = {};
  EXPECT_EQ(pe_locate_profile_sections(w.table, w.n, UINT32_MAX, w.base(), w.bytes.size(), s), EFI_SUCCESS);
  EXPECT_EQ(section_text(w, s[SECTION_DTB]), "DTB");
  EXPECT_EQ(s[SECTION_DTBAUTO].memory_size, 0u); // no device: not located
  EXPECT_EQ(section_text(w, s[SECTION_CMDLINE]), "first");
  EXPECT_EQ(section_text(w, s[SECTION_PCRPKEY]), "KEY");
  EXPECT_EQ(section_text(w, s[SECTION_VEXAL]), "KERNEL");
  // Holds because the builder writes the same number as address and file offset; it says nothing
  // about images with a different file layout.
  EXPECT_EQ(s[SECTION_VEXAL].file_offset, s[SECTION_VEXAL].memory_offset);
  EXPECT_EQ(s[SECTION_OSREL].memory_size, 0u);

  // The name list ends with nullptr, and the result for names[i] goes to slot i of the output,
  // which needs one slot per name.
  const char *names[] = {".text", nullptr};
  pe_section_location t[1] = {};
  pe_locate_sections(w.table, w.n, names, 0, 0, t);
  EXPECT_EQ(t[0].memory_size, 4u);
  EXPECT_EQ(t[0].file_size, 2u);

  // validate_base 0: ".dtbauto" is never located, even without the base check
  const char *autoname[] = {".dtbauto", ".dtb", nullptr};
  pe_section_location u[2] = {};
  pe_locate_sections_internal(w.table, w.n, autoname, 0, 0, nullptr, nullptr, u);
  EXPECT_EQ(u[0].memory_size, 0u);
  EXPECT_EQ(u[1].memory_size, 3u);
  // an empty table touches nothing
  pe_section_location keep[1] = {{7, 7, 7, 7}};
  pe_locate_sections_internal(nullptr, 0, names, 0, 0, nullptr, nullptr, keep);
  EXPECT_EQ(keep[0].memory_size, 7u);
}

TEST(lookup_skips_sections_outside_memory) {
  stub_env env;
  pe_builder::image img;
  img.sections = {sec(".cmdline", "inside"), sec(".osrel", "x")};
  walked w = walk(img);
  REQUIRE(w.ok);
  // Works on copies of the headers, so that addresses and sizes can be changed without building an
  // image that would have to contain them.
  pe_section_header table[3];
  memcpy(table, w.table, sizeof(pe_section_header) * 2);
  table[2] = table[0];
  // a base 64 KiB below the top of the address space: VirtualAddress 0x20000 wraps
  const char *names[] = {".cmdline", nullptr};
  pe_section_header far = table[0];
  // The base is 2^64 - 0x10000, so adding 0x20000 wraps round to 0x10000. The image size is passed
  // as UINT64_MAX so that the size limit does not hide the overflow check.
  far.VirtualAddress = 0x20000;
  far.VirtualSize = 0x10;
  pe_section_location s[1] = {};
  pe_locate_sections_internal(&far, 1, names, UINT64_MAX - 0xFFFF, UINT64_MAX, nullptr, nullptr, s);
  EXPECT_EQ(s[0].memory_size, 0u);
  // start fits, end passes the top
  pe_section_header tail = table[0];
  tail.VirtualAddress = 0x8000;
  // 0x8000 + 0x9000 = 0x11000 is more than the 0x10000 bytes left above the base. With 0x7fff
  // below, the end is exactly UINT64_MAX, which still fits.
  tail.VirtualSize = 0x9000;
  pe_locate_sections_internal(&tail, 1, names, UINT64_MAX - 0xFFFF, UINT64_MAX, nullptr, nullptr, s);
  EXPECT_EQ(s[0].memory_size, 0u);
  tail.VirtualSize = 0x7fff;
  pe_locate_sections_internal(&tail, 1, names, UINT64_MAX - 0xFFFF, UINT64_MAX, nullptr, nullptr, s);
  EXPECT_EQ(s[0].memory_size, 0x7fffu);

  // a section that runs past the image is skipped; the next one of that
  // name is used instead
  pe_section_header two[2] = {table[0], table[0]};
  // The image is 0x3000 bytes, so this entry would end at 0x4000. Being skipped, it must not count
  // as the first match, or the good entry after it would be ignored.
  two[0].VirtualSize = uint32_t(w.bytes.size()); // starts at 0x1000: ends past the image
  pe_section_location r[1] = {};
  pe_locate_sections_internal(two, 2, names, w.base(), w.bytes.size(), nullptr, nullptr, r);
  EXPECT_EQ(r[0].memory_size, 6u);
  EXPECT_EQ(section_text(w, r[0]), "inside");
}

// The tests below rely on these positions: entries 0 to 2 are the base, 3 and 4 are profile 0, 5
// and 6 are profile 1. Adding or moving an entry changes the expected lengths and start pointers.
static std::vector<pe_builder::section> profile_sections() {
  return {sec(".vexal", "A"),         sec(".cmdline", "base-cmdline"), sec(".initrd", "base-initrd"),
          sec(".profile", "ID=one"),  sec(".cmdline", "one-cmdline"),
          sec(".profile", "ID=two"),  sec(".osrel", "two-osrel")};
}

TEST(profile_slices) {
  stub_env env;
  pe_builder::image img;
  img.sections = profile_sections();
  walked w = walk(img);
  REQUIRE(w.ok);
  // A slice runs from the given start to the next ".profile" or the end of the table. A profile's
  // own ".profile" entry counts, so entries 3 and 4 give 2; starting the base at entry 1 leaves 2
  // of its 3.
  EXPECT_EQ(pe_section_table_find_profile_length(w.table, w.n, w.table, UINT32_MAX), 3u);
  EXPECT_EQ(pe_section_table_find_profile_length(w.table, w.n, w.table + 3, 0), 2u);
  EXPECT_EQ(pe_section_table_find_profile_length(w.table, w.n, w.table + 5, 1), 2u);
  EXPECT_EQ(pe_section_table_find_profile_length(w.table, w.n, w.table + 1, UINT32_MAX), 2u);

  pe_section_location base[_SECTION_MAX] = {};
  EXPECT_EQ(pe_locate_profile_sections(w.table, w.n, UINT32_MAX, w.base(), w.bytes.size(), base), EFI_SUCCESS);
  EXPECT_EQ(section_text(w, base[SECTION_CMDLINE]), "base-cmdline");
  EXPECT_EQ(base[SECTION_PROFILE].memory_size, 0u); // the base never has one

  // layering: profile 0 replaces the command line, keeps the initrd
  pe_section_location v[_SECTION_MAX] = {};
  // The order matters: the base goes first and the profile is laid over the same array. Kinds
  // found in the profile replace the base's, others stay. "First wins" thus holds within one
  // slice, not between two calls.
  pe_locate_profile_sections(w.table, w.n, UINT32_MAX, w.base(), w.bytes.size(), v);
  EXPECT_EQ(pe_locate_profile_sections(w.table, w.n, 0, w.base(), w.bytes.size(), v), EFI_SUCCESS);
  EXPECT_EQ(section_text(w, v[SECTION_CMDLINE]), "one-cmdline");
  EXPECT_EQ(section_text(w, v[SECTION_INITRD]), "base-initrd");
  EXPECT_EQ(section_text(w, v[SECTION_PROFILE]), "ID=one");
  EXPECT_EQ(v[SECTION_OSREL].memory_size, 0u);

  pe_section_location p1[_SECTION_MAX] = {};
  EXPECT_EQ(pe_locate_profile_sections(w.table, w.n, 1, w.base(), w.bytes.size(), p1), EFI_SUCCESS);
  EXPECT_EQ(section_text(w, p1[SECTION_OSREL]), "two-osrel");
  EXPECT_EQ(section_text(w, p1[SECTION_PROFILE]), "ID=two");
  // Without a base call before it, profile 1 shows just its own sections: neither the base's
  // command line nor that of profile 0 leaks in.
  EXPECT_EQ(p1[SECTION_CMDLINE].memory_size, 0u);

  pe_section_location p2[_SECTION_MAX] = {};
  EXPECT_EQ(pe_locate_profile_sections(w.table, w.n, 2, w.base(), w.bytes.size(), p2), EFI_NOT_FOUND);
  // An empty table has no base either, so even UINT32_MAX gives EFI_NOT_FOUND.
  EXPECT_EQ(pe_locate_profile_sections(nullptr, 0, 0, 0, 0, p2), EFI_NOT_FOUND);
  EXPECT_EQ(pe_locate_profile_sections(nullptr, 0, UINT32_MAX, 0, 0, p2), EFI_NOT_FOUND);
}

TEST(profiles_without_profile_sections_and_leading_profile) {
  stub_env env;
  pe_builder::image img;
  img.sections = {sec(".vexal", "K"), sec(".cmdline", "c")};
  walked w = walk(img);
  REQUIRE(w.ok);
  EXPECT_EQ(pe_section_table_find_profile_length(w.table, w.n, w.table, UINT32_MAX), 2u);
  pe_section_location s[_SECTION_MAX] = {};
  // Profile numbers count ".profile" sections, so an image without them has no profile 0 at this
  // level. Accepting "@0" for such an image is left to the caller.
  EXPECT_EQ(pe_locate_profile_sections(w.table, w.n, 0, w.base(), w.bytes.size(), s), EFI_NOT_FOUND);

  pe_builder::image lead;
  lead.sections = {sec(".profile", "P"), sec(".vexal", "K")};
  walked l = walk(lead);
  REQUIRE(l.ok);
  // With ".profile" as the first entry the base is empty. That is still a success, unlike an empty
  // table, and no location is filled in.
  EXPECT_EQ(pe_section_table_find_profile_length(l.table, l.n, l.table, UINT32_MAX), 0u);
  pe_section_location b[_SECTION_MAX] = {};
  EXPECT_EQ(pe_locate_profile_sections(l.table, l.n, UINT32_MAX, l.base(), l.bytes.size(), b), EFI_SUCCESS);
  for (auto &x : b) EXPECT_EQ(x.memory_size, 0u);
  pe_section_location p[_SECTION_MAX] = {};
  EXPECT_EQ(pe_locate_profile_sections(l.table, l.n, 0, l.base(), l.bytes.size(), p), EFI_SUCCESS);
  EXPECT_EQ(section_text(l, p[SECTION_VEXAL]), "K");
}

TEST(profile_length_assertions) {
  stub_env env;
  pe_builder::image img;
  img.sections = profile_sections();
  walked w = walk(img);
  REQUIRE(w.ok);
  // a profile slice must start at a ".profile" section
  EXPECT(fakefw::runs_into_halt([&] { pe_section_table_find_profile_length(w.table, w.n, w.table, 0); }));
  // The function name shows that the length function itself stopped the run, and not some later
  // check.
  EXPECT(env.fw.console_plain().find("@pe_section_table_find_profile_length, halting.") != std::string::npos);
}

TEST(profile_length_start_outside_table_asserts) {
  stub_env env;
  pe_builder::image img;
  img.sections = profile_sections();
  walked w = walk(img);
  REQUIRE(w.ok);
  // w.table + w.n is one past the last entry. The start must be an existing entry, even for the
  // base, where no ".profile" is required.
  EXPECT(fakefw::runs_into_halt([&] { pe_section_table_find_profile_length(w.table, w.n, w.table + w.n, UINT32_MAX); }));
}

TEST(section_table_from_base_logs) {
  stub_env env;
  // All zero bytes, so there is no MZ at the start and the walk fails at once, although 512 bytes
  // are enough for a DOS header.
  std::vector<uint8_t> junk(512, 0);
  const pe_section_header *t;
  size_t n;
  EXPECT_EQ(pe_section_table_from_base(junk.data(), junk.size(), &t, &n), EFI_LOAD_ERROR);
  // Position 0 also shows that nothing was printed before this line, not even a line break.
  EXPECT(env.fw.console_plain().find("../src/boot/pe.cc:") == 0);
  EXPECT(env.fw.console_plain().find("@pe_section_table_from_base: Unable to locate PE section table: Load error") !=
         std::string::npos);
}
