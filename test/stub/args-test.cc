// Command-line sanitizing, profile selectors, shell arguments and load
// options.
#include "stub/stub-test.h"

// Checks the path from raw loader input to a command line and a profile number. The first tests
// call the sanitizer and the two selector parsers directly, with tables of input and expected
// output. The later ones run process_arguments on a fresh fake firmware, fed with raw load options
// or with shell arguments, and pack the outcome into an args_result. Both helpers copy the text
// out before they free the line, then expect an empty pool, so a leak shows up as a failure.
static std::string sanitized(const std::u16string &in) {
  std::u16string buf = in;
  cmdline_sanitize(buf.data());
  return u8(buf.c_str());
}

// The edit is in place: "  a\tb  " has 7 units and must come back as 3 units at the start of the
// same buffer, ended by a NUL. Control characters and DEL count as spaces, so a trailing "\r\n" is
// trimmed away while "\x7f" between two letters leaves a gap.
TEST(cmdline_sanitize_cases) {
  EXPECT_EQ(sanitized(u"  a\tb  "), "a b");
  EXPECT_EQ(sanitized(u"   \t "), "");
  EXPECT_EQ(sanitized(u""), "");
  EXPECT_EQ(sanitized(u"a  b"), "a  b"); // runs are not collapsed
  EXPECT_EQ(sanitized(u"x\x7fy\x01z"), "x y z");
  EXPECT_EQ(sanitized(u"quiet\r\n"), "quiet");
  EXPECT_EQ(sanitized(u"\u00e9t\u00e9"), "\xc3\xa9t\xc3\xa9");
}

TEST(profile_argument_parser) {
  struct {
    const CHAR16 *arg;
    bool ok;
    uint32_t profile;
  } cases[] = {
      {u"@0", true, 0},         {u"@7", true, 7},         {u"@4294967295", true, 4294967295u},
      {u"@4294967296", false, 0}, {u"@", false, 0},       {u"@3x", false, 0},
      {u"@ 3", false, 0},       {u"3", false, 0},         {u"@3 ", false, 0},
      {u"@99999999999999999999999", false, 0},            {u"@007", true, 7},
  };
  for (auto &c : cases) {
    // The preset value shows that a refused argument leaves the output untouched. 4294967295 is
    // the largest 32-bit number and passes; 4294967296 must be refused instead of wrapping to 0.
    uint32_t p = 12345;
    bool ok = parse_profile_from_argument(c.arg, &p);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) EXPECT_EQ(p, c.profile);
    else EXPECT_EQ(p, 12345u);
  }
}

TEST(profile_cmdline_parser) {
  struct {
    const CHAR16 *text;
    bool ok;
    uint32_t profile;
    const char *rest;
  } cases[] = {
      {u"@3 quiet splash", true, 3, "quiet splash"},
      {u"@3", true, 3, ""},
      {u"@3  two", true, 3, " two"},
      {u"@3x", false, 0, nullptr},
      {u"@", false, 0, nullptr},
      {u"@ 3", false, 0, nullptr},
      {u"@4294967296", false, 0, nullptr},
      {u"@4294967295 a", true, 4294967295u, "a"},
      {u"@18446744073709551616 a", false, 0, nullptr}, // overflows 64 bits
      {u"@3\ta", false, 0, nullptr},
      {u"quiet @3", false, 0, nullptr},
  };
  for (auto &c : cases) {
    uint32_t p = 1;
    const CHAR16 *rest = nullptr;
    // The number must be followed by a space or the end of the text, and just one space is
    // skipped, so "@3  two" leaves " two".
    bool ok = parse_profile_from_cmdline(c.text, &p, &rest);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(p, c.profile);
      EXPECT_EQ(u8(rest), std::string(c.rest));
    }
  }
}

// has_cmdline tells a null line from an empty one, because cmdline is "" in both cases.
struct args_result {
  bool has_cmdline;
  std::string cmdline;
  uint32_t profile;
};

static args_result from_load_options(const std::vector<uint8_t> &raw) {
  stub_env env;
  EFI_HANDLE img = env.fw.add_image({'M', 'Z'});
  env.fw.set_load_options_raw(img, raw);
  // A non-null junk pointer and a profile of 99 make sure that process_arguments sets both outputs
  // on each path: a pointer left as it was would be read and freed below.
  CHAR16 *line = reinterpret_cast<CHAR16 *>(1);
  uint32_t profile = 99;
  process_arguments(img, env.fw.loaded_image(img), &line, &profile);
  args_result r{line != nullptr, line ? u8(line) : "", profile};
  free_pool(line);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
  return r;
}

static std::vector<uint8_t> text_bytes(const std::u16string &t, bool with_nul = true) {
  // The size is in bytes: "@3" gives 6 with its NUL and 4 without. Copying one unit past size() is
  // valid because c_str() ends in a NUL.
  std::vector<uint8_t> b((t.size() + (with_nul ? 1 : 0)) * 2);
  memcpy(b.data(), t.c_str(), b.size());
  return b;
}

TEST(load_options_cases) {
  struct {
    std::vector<uint8_t> raw;
    bool has;
    const char *line;
    uint32_t profile;
  } cases[] = {
      {text_bytes(u"@3 quiet splash"), true, "quiet splash", 3},
      {text_bytes(u"@3"), true, "", 3},
      {text_bytes(u"@3x"), true, "@3x", 0},
      {text_bytes(u"@"), true, "@", 0},
      {text_bytes(u"@ 3"), true, "@ 3", 0},
      {text_bytes(u"@4294967296"), true, "@4294967296", 0},
      {text_bytes(u"@4294967295"), true, "", 4294967295u},
      {text_bytes(u"@0 a"), true, "a", 0},
      {text_bytes(u"  a\tb  "), true, "a b", 0},
      {text_bytes(u"@2   x  "), true, "x", 2}, // the rest is sanitized too
      {text_bytes(u"   "), true, "", 0},
      {text_bytes(u"\x1f" u"abc"), false, "", 0}, // first unit below 0x20
      {text_bytes(u""), false, "", 0},
      {{}, false, "", 0},          // LoadOptionsSize 0
      {{'a'}, false, "", 0},       // LoadOptionsSize 1
      {{'a', 0, 'b'}, true, "a", 0}, // odd size: only whole units
      // no NUL inside LoadOptionsSize: the copy stops at the size
      {text_bytes(u"root=x", false), true, "root=x", 0},
      // a NUL early ends the text
      {text_bytes(std::u16string(u"ab\0cd", 5)), true, "ab", 0},
  };
  for (auto &c : cases) {
    args_result r = from_load_options(c.raw);
    EXPECT_EQ(r.has_cmdline, c.has);
    EXPECT_EQ(r.cmdline, std::string(c.line));
    EXPECT_EQ(r.profile, c.profile);
  }
}

TEST(load_options_pointer_null_is_no_command_line) {
  stub_env env;
  EFI_HANDLE img = env.fw.add_image({'M', 'Z'});
  // The nonzero size matters: with 0 the size alone would already mean "no command line" and the
  // null pointer would go untested.
  env.fw.loaded_image(img)->LoadOptionsSize = 16;
  env.fw.loaded_image(img)->LoadOptions = nullptr;
  CHAR16 *line = nullptr;
  uint32_t profile = 5;
  process_arguments(img, env.fw.loaded_image(img), &line, &profile);
  EXPECT(line == nullptr);
  EXPECT_EQ(profile, 0u);
}

static args_result from_shell(const std::vector<std::u16string> &args) {
  stub_env env;
  EFI_HANDLE img = env.fw.add_image({'M', 'Z'});
  // load options are present too, but the shell arguments win
  env.fw.set_load_options(img, u"ignored load options");
  // The first element is the program name and never reaches the line. An "@N" selector counts only
  // as the element right after it.
  env.fw.set_shell_arguments(img, args);
  CHAR16 *line = nullptr;
  uint32_t profile = 99;
  process_arguments(img, env.fw.loaded_image(img), &line, &profile);
  args_result r{line != nullptr, line ? u8(line) : "", profile};
  free_pool(line);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
  return r;
}

// Arguments are joined with one space and otherwise kept as they are, so " x " and "y" give " x
// y". Unlike load options, a lone selector leaves the line null, not empty.
TEST(shell_argument_cases) {
  struct {
    std::vector<std::u16string> args;
    bool has;
    const char *line;
    uint32_t profile;
  } cases[] = {
      {{u"stub.efi"}, false, "", 0},
      {{u"stub.efi", u"@2"}, false, "", 2},
      {{u"stub.efi", u"@2", u"a", u"b"}, true, "a b", 2},
      {{u"stub.efi", u"a  b"}, true, "a  b", 0}, // not sanitized
      {{u"stub.efi", u" x ", u"y"}, true, " x  y", 0},
      {{u"stub.efi", u"@2x", u"y"}, true, "@2x y", 0},
      {{u"stub.efi", u"@7"}, false, "", 7},
      {{u"stub.efi", u"quiet", u"@3"}, true, "quiet @3", 0},
  };
  for (auto &c : cases) {
    args_result r = from_shell(c.args);
    EXPECT_EQ(r.has_cmdline, c.has);
    EXPECT_EQ(r.cmdline, std::string(c.line));
    EXPECT_EQ(r.profile, c.profile);
  }
}
