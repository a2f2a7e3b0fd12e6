// The stub's message levels, its formatter and the UTF-8 console output.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/kfw.h"
#include "harness/check.h"

using namespace vexal::efi;

namespace {

// Runs the stub's formatter and checks on every call that the returned length matches the text.
// format_string_va counts the full length even when it cuts the text, so a case used here must
// produce fewer than 512 bytes and no embedded NUL.
std::string fmt(const char *format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  int n = format_string_va(buffer, sizeof buffer, format, args);
  va_end(args);
  EXPECT_EQ(size_t(n), strlen(buffer));
  return buffer;
}

// Gives the C library's answer for the same format and arguments, as the reference for fmt(). It
// suits only formats on which the two agree.
std::string host(const char *format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

std::string bytes(const std::string &s) { return check::hex(s.data(), s.size()); }

}  // namespace

// A level digit is printed when it is below the threshold: level 4 is dropped at 4 and appears at
// 5. The byte 8 is not taken as a level, so that text passes through whole, with its \x01. The
// literals are split after "\x01" because a hex escape takes in every hex digit that follows, and
// "3E" would become part of it.
TEST(levels_and_thresholds) {
  struct row {
    const char *format;
    int threshold;
    const char *expect;
  } rows[] = {
      {"\x01" "3ERROR: x\n", 5, "EFI stub: ERROR: x\n"},
      {"\x01" "7DEBUG: y\n", 5, ""},
      {"\x01" "7DEBUG: y\n", 10, "EFI stub: DEBUG: y\n"},
      {"\x01" "6info\n", 5, ""},
      {"\x01" "6info\n", 10, "EFI stub: info\n"},
      {"\x01" "4WARNING: w\n", 4, ""},
      {"\x01" "4WARNING: w\n", 5, "EFI stub: WARNING: w\n"},
      {"\x01" "3ERROR: e\n", 4, "EFI stub: ERROR: e\n"},
      {"\x01" "cmore", 0, "more"},
      {"\x01" "cmore", 10, "more"},
      {"plain", 0, "plain"},
      {"\x01" "8raw", 5, "\x01" "8raw"},
  };
  for (auto &r : rows) {
    kfw::firmware fw;
    stub_loglevel = r.threshold;
    // None of the formats holds a conversion, so the 0 is never used.
    stub_log(r.format, 0);
    EXPECT_EQ(fw.console_utf8(), std::string(r.expect));
  }
}

TEST(continuation_prefix) {
  EXPECT_EQ(std::string(log_continuation), std::string("\x01" "c"));
  // A continuation carries no level: no "EFI stub: " and no threshold.
  for (int threshold : {0, 5, 10}) {
    kfw::firmware fw;
    stub_loglevel = threshold;
    std::string format = std::string(log_continuation) + "more %d\n";
    // The result counts "more 7\n", which is 7 bytes. Neither the two prefix bytes nor the
    // carriage return added on the console are part of it.
    EXPECT_EQ(stub_log(format.c_str(), 7), 7);
    EXPECT_EQ(fw.console_utf8(), std::string("more 7\n"));
  }
  // The level is a global and the loop leaves it at 10, so it is put back for what runs next.
  stub_loglevel = 5;
}

TEST(line_feed_reaches_console_as_cr_lf) {
  kfw::firmware fw;
  stub_log("\x01" "3ERROR: x\n");
  // This compares the raw UTF-16 console, because console_utf8() shows the line ending as a plain
  // "\n" and would hide the carriage return.
  EXPECT(fw.console == u"EFI stub: ERROR: x\r\n");
}

TEST(filtered_message_returns_zero_without_reading_arguments) {
  kfw::firmware fw;
  // %s of a garbage pointer would crash if the arguments were read.
  EXPECT_EQ(stub_log("\x01" "7%s", reinterpret_cast<const char *>(8)), 0);
  EXPECT(fw.console.empty());
}

TEST(truncation) {
  kfw::firmware fw;
  std::string long_text(300, 'a');
  // The longest message is 255 bytes. With 300 the first 255 are printed, followed by the notice,
  // and the result is -1 rather than a length; with exactly 255 the text goes out unchanged.
  EXPECT_EQ(stub_log("%s", long_text.c_str()), -1);
  EXPECT_EQ(fw.console_utf8(), std::string(255, 'a') + "[Message truncated]\n");
  // The second firmware takes over the output while the first is still alive, so its console holds
  // only the second message.
  kfw::firmware fw2;
  std::string exact(255, 'b');
  EXPECT_EQ(stub_log("%s", exact.c_str()), 255);
  EXPECT_EQ(fw2.console_utf8(), exact);
}

TEST(buffer_bounds) {
  char buffer[8];
  // The fill makes stray writes visible. Size 0 must leave even buffer[0] alone, and size 5 may
  // touch only indexes 0 to 4: four characters and the NUL. Both calls still return 7, the length
  // the full text would need.
  memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(format_string(buffer, 0, "abcdefg"), 7);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(format_string(buffer, 5, "abcdefg"), 7);
  EXPECT_EQ(std::string(buffer), std::string("abcd"));
  EXPECT_EQ(buffer[5], 'x');
}

// The cases where our formatter and C's agree, checked against the host's
// snprintf as well as the expected text.
TEST(formatter_agrees_with_snprintf) {
  EXPECT_EQ(fmt("%5d", -42), std::string("  -42"));
  EXPECT_EQ(fmt("%05d", -42), std::string("-0042"));
  EXPECT_EQ(fmt("%-5d|", -42), std::string("-42  |"));
  EXPECT_EQ(fmt("%+d", 5), std::string("+5"));
  EXPECT_EQ(fmt("% d", 5), std::string(" 5"));
  EXPECT_EQ(fmt("%d", 0), std::string("0"));
  // A zero value with precision 0 has no digits at all, and the "#" of the hex case below adds no
  // prefix to it.
  EXPECT_EQ(fmt("%.0d", 0), std::string(""));
  EXPECT_EQ(fmt("%#o", 8), std::string("010"));
  EXPECT_EQ(fmt("%#o", 0), std::string("0"));
  EXPECT_EQ(fmt("%#.0x", 0), std::string(""));
  EXPECT_EQ(fmt("%#06x", 0x1f), std::string("0x001f"));
  EXPECT_EQ(fmt("%X", 0xab), std::string("AB"));
  EXPECT_EQ(fmt("%llu", 18446744073709551615ull), std::string("18446744073709551615"));
  EXPECT_EQ(fmt("%lld", (long long)INT64_MIN), std::string("-9223372036854775808"));
  // The length modifiers keep only the low bits: 0x1ff becomes 0xff, which is 255, and 0x18000
  // becomes 0x8000, which is -32768 as a signed 16-bit value.
  EXPECT_EQ(fmt("%hhu", 0x1ff), std::string("255"));
  EXPECT_EQ(fmt("%hd", 0x18000), std::string("-32768"));
  EXPECT_EQ(fmt("%.2s", "abc"), std::string("ab"));
  EXPECT_EQ(fmt("%s", (const char *)nullptr), std::string("(null)"));
  // Against the host's printf.
  const char *formats[] = {"%5d", "%05d", "%-5d|", "%+d", "% d", "%d", "%.0d", "%#o", "%X", "%x", "%o", "%u",
                           "%10.4d", "%-10x|", "%#x", "%+5d", "%*d", "%.*d"};
  // The smallest int is written as a subtraction because 2147483648 does not fit an int. Negative
  // values also go through the unsigned formats, where -1 is read as 0xffffffff.
  int values[] = {0, 1, -1, 42, -42, 5, 8, 0x1f, 0xab, 123456789, -2147483647 - 1, 2147483647};
  for (const char *f : formats) {
    for (int v : values) {
      if (!strcmp(f, "%#x") && v == 0) continue;  // ours writes 0x0
      if (!strcmp(f, "%*d") || !strcmp(f, "%.*d")) {
        // The star takes its number from the arguments, ahead of the value. A negative width means
        // left alignment in 7 columns, while a negative precision counts as none given.
        EXPECT_EQ(fmt(f, 7, v), host(f, 7, v));
        EXPECT_EQ(fmt(f, -7, v), host(f, -7, v));
      } else {
        EXPECT_EQ(fmt(f, v), host(f, v));
      }
    }
  }
  // The formats with a single "l" are given 64-bit values, so the comparison relies on a host
  // whose long has 64 bits.
  const char *wide_formats[] = {"%llu", "%lld", "%llx", "%llo", "%lu", "%ld", "%lx", "%020llu", "%-22lld|"};
  // The values sit on both sides of the places where a conversion in pieces can go wrong: groups
  // of four decimal digits, and 16, 32 and 48 bits.
  uint64_t wide_values[] = {0, 1, 9, 10, 9999, 10000, 65535, 65536, 99999999, 100000000, 4294967295ull, 4294967296ull,
                            281474976710655ull, 281474976710656ull, 9999999999999999999ull, 10000000000000000000ull,
                            0x8000000000000000ull, ~0ull, 0x123456789abcdefull};
  for (const char *f : wide_formats)
    for (uint64_t v : wide_values) EXPECT_EQ(fmt(f, v), host(f, v));
  // The decimal conversion without 64-bit division, over many values.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 20000; i++) {
    // A xorshift generator: from a nonzero seed it never reaches zero, and it gives the same
    // sequence on each run. The shift by i % 64 varies the length, from full 64-bit values down to
    // 0 or 1.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    uint64_t v = x >> (i % 64);
    // The plain comparison comes first, so that the check reports only the first mismatch and the
    // loop then stops.
    if (fmt("%llu", v) != host("%llu", (unsigned long long)v)) {
      EXPECT_EQ(fmt("%llu", v), host("%llu", (unsigned long long)v));
      break;
    }
  }
}

// Where ours differs from C on purpose.
TEST(formatter_own_rules) {
  EXPECT_EQ(fmt("%+u", 5), std::string("5"));
  EXPECT_EQ(fmt("%#x", 0), std::string("0x0"));
  EXPECT_EQ(fmt("%p", (void *)0x1234), std::string("0000000000001234"));
  EXPECT_EQ(fmt("%#p", (void *)0x1234), std::string("0x0000000000001234"));
  // With a precision too small for "(null)", a null string prints nothing instead of a cut "(nu".
  EXPECT_EQ(fmt("%.3s", (const char *)nullptr), std::string(""));
  EXPECT_EQ(fmt("%05s", "ab"), std::string("   ab"));
  // A conversion the formatter does not know ends the output, so the "b" after it is lost too. The
  // returned length covers only what came before, as the last check of this test shows.
  EXPECT_EQ(fmt("a%zub", (size_t)3), std::string("a"));
  EXPECT_EQ(fmt("a%fb", 1.0), std::string("a"));
  EXPECT_EQ(fmt("abc%"), std::string("abc"));
  EXPECT_EQ(fmt("abc%-"), std::string("abc"));
  EXPECT_EQ(fmt("100%%"), std::string("100%"));
  // Only the low byte of the argument is used: 0x14b gives 0x4b, "K".
  EXPECT_EQ(fmt("%c%c", 'o', 0x14b), std::string("oK"));
  char buffer[16];
  EXPECT_EQ(format_string(buffer, sizeof buffer, "a%zub", (size_t)3), 1);
}

TEST(wide_strings) {
  const char16_t e_euro[] = u"\u00e9\u20ac";
  EXPECT_EQ(bytes(fmt("%ls", e_euro)), std::string("c3a9e282ac"));
  // Precision and width count UTF-8 bytes, not characters. The first character takes 2 of the 4
  // bytes and the next needs 3, so it is left out. In the same way "%-6ls" below pads a two-byte
  // character with four blanks.
  EXPECT_EQ(bytes(fmt("%.4ls", e_euro)), std::string("c3a9"));
  const char16_t pair[] = {0xd83d, 0xde00, 0};
  EXPECT_EQ(bytes(fmt("%ls", pair)), std::string("f09f9880"));
  const char16_t lone_low[] = {0xdc00, 0};
  // A surrogate without its partner becomes U+FFFD, which is efbfbd in UTF-8, and the characters
  // around it are kept.
  EXPECT_EQ(bytes(fmt("%ls", lone_low)), std::string("efbfbd"));
  const char16_t lone_high[] = {'a', 0xd800, 'b', 0};
  EXPECT_EQ(bytes(fmt("%ls", lone_high)), std::string("61efbfbd62"));
  EXPECT_EQ(bytes(fmt("%lc", 0x263a)), std::string("e298ba"));
  EXPECT_EQ(fmt("%ls", (const char16_t *)nullptr), std::string("(null)"));
  EXPECT_EQ(fmt("[%6ls]", u"ab"), std::string("[    ab]"));
  EXPECT_EQ(fmt("[%-6ls]", u"\u00e9"), std::string("[\xc3\xa9    ]"));
  // A pair with exactly three bytes of precision left is not begun.
  EXPECT_EQ(bytes(fmt("%.3ls", pair)), std::string(""));
  // A multi-byte character that does not fit the buffer is not cut.
  char buffer[4];
  // The buffer has room for 3 bytes and the NUL. After "ab" one byte is left, too few for the
  // two-byte character, yet the result is the full 2 + 2 + 3 = 7. With only "a" in front, that
  // character fits exactly.
  EXPECT_EQ(format_string(buffer, sizeof buffer, "ab%ls", e_euro), 7);
  EXPECT_EQ(std::string(buffer), std::string("ab"));
  EXPECT_EQ(format_string(buffer, sizeof buffer, "a%ls", e_euro), 6);
  EXPECT_EQ(bytes(buffer), std::string("61c3a9"));
}

TEST(console_utf8_decoding) {
  // Input that is not valid UTF-8 is passed on byte by byte, each byte as one UTF-16 unit. This
  // covers overlong forms, encoded surrogates, five-byte forms, values above U+10FFFF and
  // sequences cut short. A valid four-byte sequence becomes a surrogate pair.
  struct row {
    std::string in;
    std::u16string out;
  } rows[] = {
      {"a\nb", u"a\r\nb"},
      {"\xc3\x28", std::u16string{0x00c3, '('}},
      {"\xf0\x9f\x98\x80", std::u16string{0xd83d, 0xde00}},
      {"\xc0\x80", std::u16string{0x00c0, 0x0080}},
      {"\xed\xa0\x80", std::u16string{0x00ed, 0x00a0, 0x0080}},
      {"\xc3\xa9", std::u16string{0x00e9}},
      {"\x80x", std::u16string{0x0080, 'x'}},
      {"\xf8\x88\x80\x80\x80", std::u16string{0xf8, 0x88, 0x80, 0x80, 0x80}},
      {"\xf4\x90\x80\x80", std::u16string{0xf4, 0x90, 0x80, 0x80}},
      {"\xe2\x82", std::u16string{0xe2, 0x82}},
  };
  for (auto &r : rows) {
    kfw::firmware fw;
    conout_puts_utf8(r.in.c_str());
    EXPECT(fw.console == r.out);
  }
  kfw::firmware fw;
  conout_puts_utf8("");
  // An empty text must not reach the firmware's output call at all.
  EXPECT_EQ(fw.pieces.size(), size_t(0));
}

TEST(console_pieces) {
  kfw::firmware fw;
  std::string text(400, 'z');
  conout_puts_utf8(text.c_str());
  // With at most 128 units in a piece, 400 units need at least four.
  EXPECT_EQ(fw.pieces.size(), size_t(4));
  for (auto &p : fw.pieces) EXPECT(p.size() <= 128);
  EXPECT(fw.console == std::u16string(400, u'z'));
  // Line feeds and pairs near the flush point still fit one piece.
  kfw::firmware fw2;
  std::string mixed;
  // Each round adds four UTF-16 units, two for the line feed with its carriage return and two for
  // the surrogate pair, so 100 rounds give 400.
  for (int i = 0; i < 100; i++) mixed += "\n\xf0\x9f\x98\x80";
  conout_puts_utf8(mixed.c_str());
  for (auto &p : fw2.pieces) EXPECT(p.size() <= 128);
  EXPECT_EQ(fw2.console.size(), size_t(400));
}

TEST(helpers) {
  char d[4];
  // The helper takes the end of the field and writes the four digits before it, with leading zeros
  // and no NUL. That is why the strings are built with an explicit length.
  format_dec4(d + 4, 42);
  EXPECT_EQ(std::string(d, 4), std::string("0042"));
  // The low four digits are stored and the rest is returned, so a number can be built from right
  // to left. The largest 32-bit value, 4294967295, splits into 429496 and 7295.
  EXPECT_EQ(format_dec4_split(d + 4, 123456789), uint32_t(12345));
  EXPECT_EQ(std::string(d, 4), std::string("6789"));
  EXPECT_EQ(format_dec4_split(d + 4, 0xffffffffu), uint32_t(429496));
  EXPECT_EQ(std::string(d, 4), std::string("7295"));
}
