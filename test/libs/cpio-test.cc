// The cpio newc writer on the fake firmware: exact bytes, padding, limits,
// the parent-directory walk, the assertions, and that each failed record
// leaves the archive as it was.

#include "src/boot/cpio.h"

#include "harness/check.h"

#include <string>
#include <vector>

#include "fakefw/stub-env.h"

namespace {

// One archive under construction, freed at the end.
struct archive {
  // The writer stamps a record with the current value and then advances it, so a fresh archive
  // numbers its records 1, 2, 3 and the counter holds the next free number.
  uint32_t inode = 1;
  void *buf = nullptr;
  size_t size = 0;
  // The tests declare their stub_env before the archive, so reverse destruction order runs this
  // free while the fake firmware still exists.
  ~archive() { free_pool(buf); }
  std::string bytes() const { return std::string(static_cast<const char *>(buf), size); }
  // Empty contents go in as a null pointer with size 0, the one null case that the writer's
  // contents assertion accepts.
  EFI_STATUS one(const char16_t *name, const std::string &contents, const char *prefix, uint32_t mode) {
    return pack_cpio_one(name, contents.empty() ? nullptr : contents.data(), contents.size(), prefix, mode, &inode,
                         &buf, &size);
  }
  EFI_STATUS dir(const char *path, uint32_t mode) { return pack_cpio_dir(path, mode, &inode, &buf, &size); }
  EFI_STATUS prefix(const char *path, uint32_t mode) { return pack_cpio_prefix(path, mode, &inode, &buf, &size); }
};

struct record {
  uint32_t field[13];  // inode, mode, uid, gid, nlink, mtime, filesize, devmajor, devminor, rdevmajor, rdevminor, namesize, check
  std::string name;    // without the NUL
  std::string data;
  // offset is where the header starts and length covers header, name, data and both paddings, so
  // offset + length is where the next record starts.
  size_t offset, length;
};

// Folds eight digits into a value, high digit first: "0000416d" gives 0x416d. It clears *ok on a
// bad digit but does not set it, so one flag can collect the result of all 13 fields. The caller
// must have checked that at + 8 lies within s.
uint32_t parse_word(const std::string &s, size_t at, bool *ok) {
  uint32_t v = 0;
  for (size_t i = at; i < at + 8; i++) {
    char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
    else *ok = false;  // uppercase is only for the trailer
  }
  return v;
}

// An independent reader of what the writer produced; checks the magic,
// lowercase digits, NUL-terminated names and zero padding to 4.
bool parse(const std::string &a, std::vector<record> *out, std::string *why) {
  size_t pos = 0;
  while (pos < a.size()) {
    record r;
    r.offset = pos;
    bool ok = true;
    // 110 is the 6-byte magic plus 13 fields of 8 digits. Testing the remaining length first also
    // keeps the parse_word calls below inside the string. The comma expression stores the reason
    // and then returns false.
    if (a.size() - pos < 110 || a.compare(pos, 6, "070701") != 0) return *why = "bad header at " + std::to_string(pos), false;
    for (int i = 0; i < 13; i++) r.field[i] = parse_word(a, pos + 6 + 8 * i, &ok);
    if (!ok) return *why = "bad digits at " + std::to_string(pos), false;
    uint32_t namesize = r.field[11], filesize = r.field[6];
    size_t name_at = pos + 110;
    // namesize counts the NUL. Zero has to be ruled out first, because the last test would then
    // look at the byte before the name, and the length test has to come before that byte is read.
    if (namesize == 0 || a.size() < name_at + namesize || a[name_at + namesize - 1] != 0)
      return *why = "bad name at " + std::to_string(pos), false;
    r.name = a.substr(name_at, namesize - 1);
    size_t p = name_at + namesize;
    // Padding is measured from the start of the archive, not of the record. The two agree because
    // a record ends on a multiple of 4, so the next one starts there. For ".extra" the name ends
    // at 117 and three zeros lead to 120.
    while (p % 4) {
      if (p >= a.size() || a[p] != 0) return *why = "name padding at " + std::to_string(p), false;
      p++;
    }
    // substr would quietly return fewer bytes for a truncated archive, so the length has to be
    // tested before it.
    if (a.size() < p + filesize) return *why = "short data at " + std::to_string(p), false;
    r.data = a.substr(p, filesize);
    p += filesize;
    while (p % 4) {
      if (p >= a.size() || a[p] != 0) return *why = "data padding at " + std::to_string(p), false;
      p++;
    }
    r.length = p - pos;
    out->push_back(r);
    pos = p;
  }
  return true;
}

// Parses an archive without its trailer, whose namesize "0000000B" has an uppercase digit that
// parse_word refuses. parse stores a record once it is complete, so after a defect v still holds
// the ones before it.
std::vector<record> records(const archive &a) {
  std::vector<record> v;
  std::string why;
  if (!parse(a.bytes(), &v, &why)) ::check::fail(__FILE__, __LINE__, "archive does not parse: " + why);
  return v;
}

// Spells out the whole archive by hand, so an error shared by the writer and the parser above
// cannot hide. The modes combine type and access bits: 0x4000 | 0555 is 0x416d and 0x8000 | 0444
// is 0x8124.
TEST(profile_example_byte_exact) {
  fakefw::stub_env env;
  fakefw::firmware &fw = env.fw;
  archive a;
  REQUIRE(a.prefix(".extra", 0555) == EFI_SUCCESS);
  REQUIRE(a.size == 120);
  REQUIRE(a.one(u"profile", "hello", ".extra", 0444) == EFI_SUCCESS);
  // Header and name take 110 + 15 = 125 bytes, padded to 128, and the 5 content bytes are padded
  // to 8, which makes 136.
  REQUIRE(a.size == 120 + 136);
  // The pack functions do not add the trailer, so whoever finishes the archive appends it.
  std::string got = a.bytes() + std::string(cpio_trailer, CPIO_TRAILER_SIZE);

  // The pieces holding NULs need an explicit length, since a std::string built from a plain
  // literal stops at the first one. ".extra" is 6 + 1 NUL + 3 padding = 10.
  std::string want =
      // .extra: inode 1, directory 0555, namesize 7, 117 bytes + 3 padding
      std::string("070701" "00000001" "0000416d" "00000000" "00000000" "00000001" "00000000" "00000000"
                  "00000000" "00000000" "00000000" "00000000" "00000007" "00000000") +
      std::string(".extra\0" "\0\0\0", 10) +
      // .extra/profile: inode 2, regular 0444, 5 bytes, namesize 15
      "070701" "00000002" "00008124" "00000000" "00000000" "00000001" "00000000" "00000005"
      "00000000" "00000000" "00000000" "00000000" "0000000f" "00000000" +
      std::string(".extra/profile\0" "\0\0\0", 18) + std::string("hello" "\0\0\0", 8) +
      // trailer
      "070701" "00000000" "00000000" "00000000" "00000000" "00000001" "00000000" "00000000"
      "00000000" "00000000" "00000000" "00000000" "0000000B" "00000000" +
      std::string("TRAILER!!!\0" "\0\0\0", 14);
  // Checks the hand-written text itself, 120 + 136 + 124, so a miscounted literal shows up here
  // and not as a writer error.
  REQUIRE(want.size() == 380);
  EXPECT_EQ(got.size(), size_t(380));
  EXPECT_EQ(got, want);
  EXPECT_EQ(a.inode, 3u);
}

TEST(records_by_name_and_size) {
  // namesize = prefix + "/" + name + NUL; header + name padded to 4, then
  // the contents padded to 4.
  struct row {
    const char *prefix;
    const char16_t *name;
    size_t size;
    size_t expect_length;
  } rows[] = {
      {"a", u"bcd", 8, 116 + 8},        // 110 + 6 = 116: no name padding, no data padding
      {"a", u"bcd", 0, 116},            // empty file: no data at all
      {"a", u"bc", 1, 116 + 4},         // 110 + 5 = 115 -> 116; 1 -> 4
      {"", u"x", 3, 116 + 4},           // "/x": name starts with "/"
      {"", u"xyz", 4, 116 + 4},         // 110 + 5
      {"dir", u"f", 4097, 116 + 4100},  // 110 + 6
      {".extra/credentials", u"a.cred", 9, 136 + 12},
  };
  // A fresh environment and archive per row make the record the first one, with inode 1 and an
  // archive size equal to its own length.
  for (const auto &r : rows) {
    fakefw::stub_env env;
    fakefw::firmware &fw = env.fw;
    archive a;
    std::string contents;
    // The repeating alphabet makes contents that were copied from a slightly wrong position
    // compare unequal.
    for (size_t i = 0; i < r.size; i++) contents += char('A' + i % 26);
    REQUIRE(a.one(r.name, contents, r.prefix, 0400) == EFI_SUCCESS);
    EXPECT_EQ(a.size, r.expect_length);
    auto recs = records(a);
    REQUIRE(recs.size() == 1);
    // The slash is added even for an empty prefix, so "" and "x" become "/x".
    std::string name = std::string(r.prefix) + "/" + fakefw::u8(std::u16string(r.name));
    EXPECT_EQ(recs[0].name, name);
    EXPECT_EQ(recs[0].data, contents);
    EXPECT_EQ(recs[0].field[0], 1u);                     // inode
    EXPECT_EQ(recs[0].field[1], 0x8000u | 0400u);        // mode
    EXPECT_EQ(recs[0].field[2] | recs[0].field[3], 0u);  // uid, gid
    EXPECT_EQ(recs[0].field[4], 1u);                     // nlink
    EXPECT_EQ(recs[0].field[5], 0u);                     // mtime
    EXPECT_EQ(recs[0].field[6], uint32_t(r.size));       // filesize
    // Fields 7 to 10 are the four device numbers.
    for (int i = 7; i < 11; i++) EXPECT_EQ(recs[0].field[i], 0u);
    EXPECT_EQ(recs[0].field[11], uint32_t(name.size() + 1));
    EXPECT_EQ(recs[0].field[12], 0u);
  }
}

TEST(end_position_check_uses_record_length) {
  // The writer checks that it ended exactly one record length past the old
  // end. Every combination of prefix, name and contents length modulo 4
  // (and beyond) must pass that check; a check against anything else (for
  // example the prefix length) would halt here.
  fakefw::stub_env env;
  fakefw::firmware &fw = env.fw;
  archive a;
  // Running total over all records in the one archive, so an error in a single length also throws
  // off the sizes compared after it.
  size_t expected_size = 0;
  const std::u16string names = u"abcdefghij";
  for (size_t pl = 0; pl <= 9; pl++)
    for (size_t nl = 1; nl <= 6; nl++)
      for (size_t cl = 0; cl <= 9; cl++) {
        std::string prefix = std::string("pqrstuvwxy").substr(0, pl);
        std::u16string name = names.substr(0, nl);
        std::string contents(cl, 'z');
        // Catching the halt separates a failed assertion inside the writer from an error status,
        // which the inner check reports.
        bool halted = fakefw::runs_into_halt([&] { EXPECT_EQ(a.one(name.c_str(), contents, prefix.c_str(), 0444), EFI_SUCCESS); });
        REQUIRE(!halted);
        // Rounds header, prefix, slash, name and NUL up to 4, then the contents on their own. With
        // pl 0, nl 1 and cl 5 that is 113 -> 116 plus 5 -> 8, 124 in all.
        expected_size += ((110 + pl + 1 + nl + 1 + 3) & ~size_t(3)) + ((cl + 3) & ~size_t(3));
        EXPECT_EQ(a.size, expected_size);
      }
  // Directory records have neither an added slash nor data. The empty path is included: its name
  // is just the NUL, so 111 bytes are padded to 112.
  for (size_t pl = 0; pl <= 9; pl++) {
    std::string path = std::string("ABCDEFGHIJ").substr(0, pl);
    bool halted = fakefw::runs_into_halt([&] { EXPECT_EQ(a.dir(path.c_str(), 0555), EFI_SUCCESS); });
    REQUIRE(!halted);
    expected_size += (110 + pl + 1 + 3) & ~size_t(3);
    EXPECT_EQ(a.size, expected_size);
  }
  auto recs = records(a);
  EXPECT_EQ(recs.size(), size_t(10 * 6 * 10 + 10));
  for (size_t i = 0; i < recs.size(); i++) {
    // File and directory records draw on the same counter, so the numbers run on without a gap
    // across both loops.
    EXPECT_EQ(recs[i].field[0], uint32_t(i + 1));
    EXPECT_EQ(recs[i].offset % 4, size_t(0));
  }
  // Every grow gave the old buffer back: only the archive is left.
  EXPECT_EQ(fw.pool_outstanding(), size_t(1));
}

// A slash closes a parent when the character before it is not a slash, and the parent's name is
// the path up to that point, with doubled slashes kept. So "//x//y" yields "//x" and then the full
// path, while "a/" yields both "a" and "a/".
TEST(prefix_walk) {
  struct row {
    const char *path;
    // Applies to the last record, the full path; the parents before it get 0555 whatever is passed
    // here.
    uint32_t dir_mode;
    std::vector<std::pair<std::string, uint32_t>> want;
  } rows[] = {
      {".extra/credentials", 0500, {{".extra", 0555}, {".extra/credentials", 0500}}},
      {".extra", 0500, {{".extra", 0500}}},
      {"a//b", 0500, {{"a", 0555}, {"a//b", 0500}}},
      {"/a", 0500, {{"/a", 0500}}},
      {"a/b/c", 0700, {{"a", 0555}, {"a/b", 0555}, {"a/b/c", 0700}}},
      {"a/", 0500, {{"a", 0555}, {"a/", 0500}}},
      {"//x//y", 0444, {{"//x", 0555}, {"//x//y", 0444}}},
  };
  for (const auto &r : rows) {
    fakefw::stub_env env;
    fakefw::firmware &fw = env.fw;
    archive a;
    EXPECT_EQ(a.prefix(r.path, r.dir_mode), EFI_SUCCESS);
    auto recs = records(a);
    if (recs.size() != r.want.size()) {
      ::check::fail(__FILE__, __LINE__, std::string(r.path) + ": " + std::to_string(recs.size()) + " records");
      // The loop below indexes r.want by record number, so a differing count must not reach it.
      continue;
    }
    for (size_t i = 0; i < recs.size(); i++) {
      EXPECT_EQ(recs[i].name, r.want[i].first);
      EXPECT_EQ(recs[i].field[1], 0x4000u | r.want[i].second);
      EXPECT_EQ(recs[i].field[0], uint32_t(i + 1));
      EXPECT_EQ(recs[i].field[4], 1u);
      EXPECT_EQ(recs[i].field[6], 0u);
      EXPECT(recs[i].data.empty());
    }
    EXPECT_EQ(a.inode, uint32_t(r.want.size() + 1));
    EXPECT_EQ(fw.pool_outstanding(), size_t(1));  // the parent-name copies were freed
  }
}

TEST(refused_records_leave_archive_unchanged) {
  fakefw::stub_env env;
  fakefw::firmware &fw = env.fw;
  archive a;
  REQUIRE(a.prefix("d", 0555) == EFI_SUCCESS);
  std::string before = a.bytes();
  // The address is kept as well as the bytes, so a refused call that moved the archive to an equal
  // copy is noticed too.
  void *buf = a.buf;
  size_t size = a.size;

  // The pointer and size are compared before bytes() reads through them, so a changed pair fails
  // without being followed.
  auto unchanged = [&](const char *what, uint32_t inode) {
    if (a.buf != buf || a.size != size || a.bytes() != before || a.inode != inode)
      ::check::fail(__FILE__, __LINE__, std::string(what) + ": archive changed");
  };

  // Counter exhausted.
  a.inode = 0xffffffffu;
  uint64_t requests = fw.allocation_requests();
  EXPECT_EQ(a.one(u"f", "x", "d", 0444), EFI_OUT_OF_RESOURCES);
  unchanged("file, counter", 0xffffffffu);
  EXPECT_EQ(a.dir("e", 0555), EFI_OUT_OF_RESOURCES);
  unchanged("dir, counter", 0xffffffffu);

  // Contents over 32 bits: refused before anything is read.
  a.inode = 5;
  static const char one_byte = 0;
  // 2^32 is the first size that does not fit the 8-digit filesize field. The source is a single
  // byte, so a writer that began copying would run far past it.
  EXPECT_EQ(pack_cpio_one(u"big", &one_byte, 0x100000000ull, "d", 0444, &a.inode, &a.buf, &a.size), EFI_LOAD_ERROR);
  unchanged("file, size", 5);
  EXPECT_EQ(pack_cpio_one(u"big", &one_byte, UINT64_MAX, "d", 0444, &a.inode, &a.buf, &a.size), EFI_LOAD_ERROR);
  unchanged("file, huge size", 5);

  // An archive size that would overflow 64 bits.
  size_t huge = SIZE_MAX - 100;
  void *fake = buf;
  uint32_t inode = 5;
  EXPECT_EQ(pack_cpio_one(u"f", "abc", 3, "d", 0444, &inode, &fake, &huge), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pack_cpio_dir("e", 0555, &inode, &fake, &huge), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(huge, SIZE_MAX - 100);
  EXPECT_EQ(inode, 5u);
  EXPECT(fake == buf);
  EXPECT_EQ(fw.allocation_requests(), requests);  // nothing was allocated for any of these

  // The prefix walk refuses its first record the same way (it may have
  // copied the parent's name, which it gives back).
  a.inode = 0xffffffffu;
  EXPECT_EQ(a.prefix("e/f", 0555), EFI_OUT_OF_RESOURCES);
  unchanged("prefix, counter", 0xffffffffu);
  EXPECT_EQ(fw.pool_outstanding(), size_t(1));

  // The last inode number is still handed out.
  a.inode = 0xfffffffeu;
  // The counter ends at 0xffffffff, the value that is refused, so it cannot wrap round to 0 and
  // hand out numbers twice.
  EXPECT_EQ(a.one(u"last", "", "d", 0444), EFI_SUCCESS);
  EXPECT_EQ(a.inode, 0xffffffffu);
  EXPECT_EQ(a.one(u"next", "", "d", 0444), EFI_OUT_OF_RESOURCES);
  auto recs = records(a);
  REQUIRE(recs.size() == 2);
  EXPECT_EQ(recs[1].field[0], 0xfffffffeu);
  EXPECT_EQ(recs[1].name, std::string("d/last"));
}

// The walk is not undone as a whole: a refused record leaves no trace of itself, but parents
// written before it stay, so a caller seeing the error may hold a larger archive than it passed
// in.
TEST(prefix_failure_keeps_earlier_records) {
  fakefw::stub_env env;
  fakefw::firmware &fw = env.fw;
  archive a;
  a.inode = 0xfffffffeu;
  // "a" takes the last number; "a/b" is refused.
  EXPECT_EQ(a.prefix("a/b/c", 0500), EFI_OUT_OF_RESOURCES);
  auto recs = records(a);
  REQUIRE(recs.size() == 1);
  EXPECT_EQ(recs[0].name, std::string("a"));
  EXPECT_EQ(fw.pool_outstanding(), size_t(1));
}

TEST(write_cpio_word_and_pad4) {
  struct {
    uint32_t v;
    const char *text;
  } words[] = {{0, "00000000"}, {0x416d, "0000416d"}, {0xdeadbeef, "deadbeef"}, {0xffffffff, "ffffffff"}, {0x0abcdef1, "0abcdef1"}};
  for (const auto &w : words) {
    // The ninth byte stays zero and ends the string; a writer that put out more than 8 digits
    // would change it.
    char b[9] = {};
    EXPECT(write_cpio_word(b, w.v) == b + 8);
    EXPECT_EQ(std::string(b), std::string(w.text));
  }
  // Offsets 0 to 7 cover each remainder twice. At 5 the zeros go to bytes 5, 6 and 7 and the end
  // is 8; at 0 and 4 nothing is written. The 0x55 fill shows both missing zeros and a write past
  // the end.
  for (int off = 0; off < 8; off++) {
    char b[16];
    memset(b, 0x55, sizeof b);
    char *end = pad4(b + off, b);
    EXPECT_EQ(end - b, ptrdiff_t((off + 3) & ~3));
    for (char *p = b + off; p < end; p++) EXPECT_EQ(*p, 0);
    EXPECT_EQ(uint8_t(*end), 0x55);
  }
}

// Runs fn, which must halt with the assertion text given.
void expect_assertion(fakefw::firmware &fw, const char *expression, const std::function<void()> &fn) {
  // Text left by an earlier assertion could otherwise satisfy the search below.
  fw.clear_console();
  stub_globals.assertion_in_progress = false;
  bool halted = fakefw::runs_into_halt(fn);
  std::string line = fw.console_plain();
  // The closing quote is part of the search, so 'p' does not match 'p >= start', nor 'cpio_buffer'
  // match 'cpio_buffer_size'.
  std::string want = std::string("Assertion '") + expression + "' failed";
  if (!halted || line.find(want) == std::string::npos)
    ::check::fail(__FILE__, __LINE__, std::string("expected assertion ") + expression + ", got: " + line);
}

// Each call breaks one precondition and keeps the other arguments valid, so the assertion that
// fires names the argument under test.
TEST(assertions) {
  fakefw::stub_env env;
  fakefw::firmware &fw = env.fw;
  uint32_t inode = 1;
  void *buf = nullptr;
  size_t size = 0;
  expect_assertion(fw, "fname", [&] { pack_cpio_one(nullptr, "", 0, "d", 0444, &inode, &buf, &size); });
  expect_assertion(fw, "contents || contents_size == 0",
                   [&] { pack_cpio_one(u"f", nullptr, 3, "d", 0444, &inode, &buf, &size); });
  expect_assertion(fw, "inode_counter", [&] { pack_cpio_one(u"f", "", 0, "d", 0444, nullptr, &buf, &size); });
  expect_assertion(fw, "cpio_buffer", [&] { pack_cpio_one(u"f", "", 0, "d", 0444, &inode, nullptr, &size); });
  expect_assertion(fw, "cpio_buffer_size", [&] { pack_cpio_one(u"f", "", 0, "d", 0444, &inode, &buf, nullptr); });
  expect_assertion(fw, "inode_counter", [&] { pack_cpio_dir("d", 0555, nullptr, &buf, &size); });
  expect_assertion(fw, "cpio_buffer", [&] { pack_cpio_dir("d", 0555, &inode, nullptr, &size); });
  expect_assertion(fw, "cpio_buffer_size", [&] { pack_cpio_dir("d", 0555, &inode, &buf, nullptr); });
  expect_assertion(fw, "inode_counter", [&] { pack_cpio_prefix("d", 0555, nullptr, &buf, &size); });
  expect_assertion(fw, "cpio_buffer", [&] { pack_cpio_prefix("d", 0555, &inode, nullptr, &size); });
  expect_assertion(fw, "cpio_buffer_size", [&] { pack_cpio_prefix("d", 0555, &inode, &buf, nullptr); });
  expect_assertion(fw, "p", [&] { write_cpio_word(nullptr, 1); });
  char b[8];
  expect_assertion(fw, "p", [&] { pad4(nullptr, b); });
  expect_assertion(fw, "start", [&] { pad4(b, nullptr); });
  expect_assertion(fw, "p >= start", [&] { pad4(b, b + 1); });
  // A name unit above 0x7f.
  expect_assertion(fw, "*f <= 0x7fu", [&] { pack_cpio_one(u"caf\u00e9", "", 0, "d", 0444, &inode, &buf, &size); });
  free_pool(buf);
}

} // namespace
