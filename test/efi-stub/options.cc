// Load options to the kernel command line, EFI_LOAD_OPTION unwrapping and
// the stub's own options.
#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/kfw.h"
#include "harness/check.h"

using namespace vexal::efi;

namespace {

// Gives the text as raw bytes because the options are measured in bytes and may end anywhere.
// Without the NUL, the size alone marks the end.
std::vector<uint8_t> utf16(const std::u16string &s, bool with_nul = true) {
  std::vector<uint8_t> b(s.size() * 2);
  memcpy(b.data(), s.data(), b.size());
  if (with_nul) b.push_back(0), b.push_back(0);
  return b;
}

// The line must be a pool block of type EfiLoaderData sized exactly for the text and its NUL. The
// lookup with count() comes first because operator[] would insert an entry for an unknown pointer.
std::string convert(kfw::firmware &fw) {
  char *line = load_options_to_cmdline(&fw.loaded_image);
  if (!line || !fw.pool.count(line)) check::abort_case("no command line in pool memory");
  EXPECT_EQ(fw.pool[line].second, EfiLoaderData);
  EXPECT_EQ(fw.pool[line].first, strlen(line) + 1);
  return line;
}

// A well-formed EFI_LOAD_OPTION: attributes, description, one file path
// node and the end node, then optional data.
std::vector<uint8_t> load_option(const std::vector<uint8_t> &optional, int path_length_delta = 0) {
  // Four attribute bytes, then two bytes for the length of the path list, which are filled in once
  // the path is known.
  std::vector<uint8_t> b = {1, 0, 0, 0, 0, 0};
  auto desc = utf16(u"Linux");
  b.insert(b.end(), desc.begin(), desc.end());
  // One node of 8 bytes with a two-character name, then the end node of 4 bytes. Each node carries
  // its own length in its third and fourth bytes.
  std::vector<uint8_t> path = {4, 4, 8, 0, 'a', 0, 0, 0, 0x7f, 0xff, 4, 0};
  // The delta falsifies only the stated length. The path bytes stay the same, so the record
  // contradicts itself.
  uint16_t length = uint16_t(path.size() + path_length_delta);
  b[4] = uint8_t(length), b[5] = uint8_t(length >> 8);
  b.insert(b.end(), path.begin(), path.end());
  b.insert(b.end(), optional.begin(), optional.end());
  return b;
}

const std::string descriptor_warning = "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n";
const std::string optional_warning = "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\n";

}  // namespace

TEST(conversion_cases) {
  // A NUL or a line feed ends the line, and trailing blanks are kept. A single byte is not a whole
  // UTF-16 unit and gives an empty line. A high surrogate as the very last unit is dropped, while
  // a lone low one becomes U+FFFD.
  struct row {
    std::vector<uint8_t> options;
    std::string expect;
  } rows[] = {
      {{}, ""},
      {utf16(u"quiet nokaslr"), "quiet nokaslr"},
      // Not closed by a NUL: nothing past the options is read.
      {utf16(u"ab", false), "ab"},
      {{0x0a}, ""},
      {utf16(std::u16string{'x', 0xd83d, 0xde00}, false), "x\xf0\x9f\x98\x80"},
      {[] {
         // The NUL in the middle hides the text after it, even though the size still covers that
         // text.
         auto b = utf16(u"ab cd ", false);
         b.push_back(0), b.push_back(0);
         auto more = utf16(u"hidden");
         b.insert(b.end(), more.begin(), more.end());
         return b;
       }(),
       "ab cd "},
      {utf16(u"one\ntwo"), "one"},
      {utf16(u"\u00e9\u20ac"), "\xc3\xa9\xe2\x82\xac"},
      {utf16(std::u16string{'a', 0xd83d, 0xde00, 'b'}), "a\xf0\x9f\x98\x80" "b"},
      {utf16(std::u16string{'a', 0xd800}, false), "a"},
      {utf16(std::u16string{'a', 0xdc00, 'b'}), "a\xef\xbf\xbd" "b"},
      {[] {
         auto b = utf16(u"xy");
         b.push_back('z');  // an odd last byte is ignored
         return b;
       }(),
       "xy"},
  };
  for (auto &r : rows) {
    kfw::firmware fw;
    fw.set_load_options_raw(r.options);
    EXPECT_EQ(convert(fw), r.expect);
    EXPECT_EQ(fw.console_utf8(), std::string());
  }
  kfw::firmware fw;
  fw.loaded_image.LoadOptions = nullptr;
  // A null pointer wins over the stated size: nothing is read, and the result is an empty line
  // rather than a failure.
  fw.loaded_image.LoadOptionsSize = 10;
  EXPECT_EQ(convert(fw), std::string());
}

TEST(too_long_lines_are_cut_at_an_unquoted_blank) {
  {
    kfw::firmware fw;
    // There is no blank to go back to within the 2047 bytes allowed, so nothing is kept instead of
    // half an argument.
    fw.set_load_options(std::u16string(2100, u'a'));
    EXPECT_EQ(convert(fw), std::string());
    EXPECT_EQ(fw.console_utf8(), std::string("EFI stub: ERROR: Command line is too long: truncated to 0 bytes\n"));
  }
  {
    kfw::firmware fw;
    // The limit falls inside the long value, so the cut goes back to the blank before x=.
    // "root=/dev/sda quiet" has 13 + 1 + 5 = 19 bytes, the number in the message.
    std::u16string text = u"root=/dev/sda quiet x=\"" + std::u16string(2100, u'b') + u" c\"";
    fw.set_load_options(text);
    EXPECT_EQ(convert(fw), std::string("root=/dev/sda quiet"));
    EXPECT_EQ(fw.console_utf8(), std::string("EFI stub: ERROR: Command line is too long: truncated to 19 bytes\n"));
  }
  {
    kfw::firmware fw;
    std::u16string text = std::u16string(2046, u'c') + u" d";  // 2048 bytes: one too many
    fw.set_load_options(text);
    // The cut removes the blank as well as the argument after it, leaving 2046 bytes.
    EXPECT_EQ(convert(fw), std::string(2046, 'c'));
  }
  {
    kfw::firmware fw;
    std::u16string text = std::u16string(2045, u'c') + u" d";  // exactly 2047
    fw.set_load_options(text);
    EXPECT_EQ(convert(fw).size(), size_t(2047));
    EXPECT_EQ(fw.console_utf8(), std::string());
  }
}

TEST(pool_failure_gives_null) {
  kfw::firmware fw;
  fw.set_load_options(u"x");
  fw.fail_pool = [](int, EFI_MEMORY_TYPE, uint64_t) { return true; };
  // Null is kept for a failed allocation; missing options give an empty string instead.
  EXPECT(load_options_to_cmdline(&fw.loaded_image) == nullptr);
}

TEST(load_option_record_is_unwrapped_once_with_warnings) {
  kfw::firmware fw;
  fw.set_load_options_raw(load_option(utf16(u"quiet")));
  EXPECT_EQ(convert(fw), std::string("quiet"));
  EXPECT_EQ(fw.console_utf8(), descriptor_warning + optional_warning);
  // The options are parsed after the warnings: quiet does not hide them,
  // and a second unwrap in the same boot prints nothing.
  EXPECT_EQ(parse_stub_options("quiet"), EFI_SUCCESS);
  fw.console.clear();
  const void *options = fw.options.data();
  uint32_t size = uint32_t(fw.options.size());
  unwrap_load_option(&options, &size);
  // The size left is that of the optional data alone: five characters and a NUL, two bytes each.
  EXPECT_EQ(size, uint32_t(12));
  EXPECT_EQ(fw.console_utf8(), std::string());
}

TEST(load_option_checks) {
  // The patched offsets follow the layout: 6 header bytes, 12 for the description with its NUL, 8
  // for the first node. Adding 2 reaches the low length byte of a node, so 6 + 12 + 2 is in the
  // file path node and 6 + 12 + 8 + 2 in the end node.
  struct row {
    const char *name;
    std::vector<uint8_t> bytes;
    bool unwrapped;
  } rows[] = {
      {"good", load_option(utf16(u"x")), true},
      {"path length one more", load_option(utf16(u"x"), 1), false},
      {"path length one less", load_option(utf16(u"x"), -1), false},
      {"bad attribute bit", [] { auto b = load_option(utf16(u"x")); b[0] |= 2; return b; }(), false},
      {"allowed attribute bits", [] { auto b = load_option(utf16(u"x")); b[0] = 0x09; b[1] = 0x1f; return b; }(), true},
      {"description without end", {1, 0, 0, 0, 12, 0, 'L', 0, 'i', 0, 'n'}, false},
      {"node shorter than 4", [] { auto b = load_option(utf16(u"x")); b[6 + 12 + 2] = 3; return b; }(), false},
      {"node longer than rest", [] { auto b = load_option({}); b[6 + 12 + 8 + 2] = 40; return b; }(), false},
      {"five bytes", {1, 0, 0, 0, 0}, false},
  };
  for (auto &r : rows) {
    kfw::firmware fw;
    const void *options = r.bytes.data();
    uint32_t size = uint32_t(r.bytes.size());
    unwrap_load_option(&options, &size);
    // A rejected record leaves the caller's pointer where it was, so a moved pointer is the sign
    // of unwrapping.
    bool changed = options != r.bytes.data();
    if (changed != r.unwrapped) check::fail(__FILE__, __LINE__, std::string("case ") + r.name);
  }
  // A record without optional data leaves no options.
  kfw::firmware fw;
  auto bare = load_option({});
  const void *options = bare.data();
  uint32_t size = uint32_t(bare.size());
  unwrap_load_option(&options, &size);
  // The pointer becomes null rather than pointing at the end of the record, and the conversion
  // below turns that into an empty line.
  EXPECT(options == nullptr);
  EXPECT_EQ(size, 0u);
  fw.set_load_options_raw(bare);
  EXPECT_EQ(convert(fw), std::string());
}

TEST(stub_options_table) {
  // For quiet and efi=debug the later one decides the level. If one efi= list names both
  // disable_early_pci_dma and its no_ form, the field stays 0 in either order. mem_encrypt has
  // three states: 1, -1, and 0 when it is absent or its value is unknown. A bare "--" ends the
  // stub's options, but "--=x" does not.
  struct row {
    const char *line;
    stub_options_record expect;
    int loglevel;
  } rows[] = {
      {"nokaslr", {.no_kaslr = 1}, 5},
      {"nokaslr=1 noinitrd no5lvl", {.no_kaslr = 1, .no_initrd = 1, .no_5lvl = 1}, 5},
      {"quiet", {}, 4},
      {"efi=debug", {}, 10},
      {"efi=debug quiet", {}, 4},
      {"quiet efi=debug", {}, 10},
      {"mem_encrypt=on", {.mem_encrypt = 1}, 5},
      {"mem_encrypt=off", {.mem_encrypt = -1}, 5},
      {"mem_encrypt=off,on", {.mem_encrypt = 1}, 5},
      {"mem_encrypt=maybe", {}, 5},
      {"mem_encrypt", {}, 5},
      {"efi=nochunk,novamap,nosoftreserve", {.no_chunk = 1, .no_vamap = 1, .no_soft_reserve = 1}, 5},
      {"efi=nochunk efi=debug", {}, 10},
      {"efi=novamap efi=nochunk", {.no_chunk = 1, .no_vamap = 1}, 5},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}, 5},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}, 5},
      {"efi=disable_early_pci_dma efi=debug", {.disable_early_pci_dma = 1}, 10},
      {"-- nokaslr", {}, 5},
      {"quiet -- efi=debug", {}, 4},
      {"--=x nokaslr", {.no_kaslr = 1}, 5},
      {"xnokaslr nokaslrx", {}, 5},
      {"  \"nokaslr\"  ", {.no_kaslr = 1}, 5},
  };
  for (auto &r : rows) {
    kfw::firmware fw;
    EXPECT_EQ(parse_stub_options(r.line), EFI_SUCCESS);
    // The whole record is compared, so an option that changes a field it should not touch fails
    // too. Fields not named in a row are expected to be zero.
    if (memcmp(&stub_options, &r.expect, sizeof stub_options) != 0 || stub_loglevel != r.loglevel)
      check::fail(__FILE__, __LINE__, std::string("options of '") + r.line + "'");
    EXPECT_EQ(fw.pool.size(), size_t(0));  // the working copy is freed
  }
}

TEST(stub_options_edges) {
  kfw::firmware fw;
  EXPECT_EQ(parse_stub_options(nullptr), EFI_SUCCESS);
  // A null line succeeds without even asking for a working copy.
  EXPECT_EQ(fw.pool_requests, 0);
  EXPECT(soft_reserve_enabled());
  EXPECT_EQ(parse_stub_options("efi=nosoftreserve"), EFI_SUCCESS);
  EXPECT(!soft_reserve_enabled());
  // Only the first 2047 bytes are looked at.
  kfw::firmware fw2;
  // The text is 2040 + 8 = 2048 bytes, one more than the limit. The final "r" is cut off and the
  // remaining "nokasl" matches no option.
  std::string line = std::string(2040, 'a') + " nokaslr";
  EXPECT_EQ(parse_stub_options(line.c_str()), EFI_SUCCESS);
  EXPECT_EQ(stub_options.no_kaslr, 0);
  EXPECT_EQ(fw2.pool_requests, 1);
  // Pool exhaustion is the only failure.
  kfw::firmware fw3;
  fw3.fail_pool = [](int, EFI_MEMORY_TYPE, uint64_t) { return true; };
  EXPECT_EQ(parse_stub_options("nokaslr"), EFI_OUT_OF_RESOURCES);
  // Without a working copy nothing is parsed, so the option named in the line has no effect.
  EXPECT_EQ(stub_options.no_kaslr, 0);
}
