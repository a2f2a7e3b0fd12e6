// The formatting engine: conversions, flags, "%m", buffers and misuse.
#include "stub/stub-test.h"

#include <climits>

// Runs the formatting engine with both of its outputs: as a string from the pool, or written to
// the console. The variadic helpers build the argument list and pass the status that "%m" prints,
// then take16 turns the result into a std::string. Pool counts at the end of several tests show
// that nothing stays allocated. Misuse is checked separately, by letting the engine halt and
// reading its report from the fake console.
static std::string fmt(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  CHAR16 *s = printf_internal(EFI_SUCCESS, format, ap, true);
  va_end(ap);
  return take16(s);
}

static std::string fmt_status(EFI_STATUS status, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  CHAR16 *s = printf_internal(status, format, ap, true);
  va_end(ap);
  return take16(s);
}

TEST(format_edge_cases) {
  stub_env env;
  // The initialisers already call the engine, which allocates from the fake pool, so env has to be
  // declared before this table. A negative "*" width pads on the right, and a negative "*"
  // precision means none. A newline becomes "\r\n" only when it stands in the format itself; one
  // inside a "%s" argument stays as it is.
  struct {
    std::string got, want;
  } cases[] = {
      {fmt("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
      {fmt("%05d", -42), "-0042"},
      {fmt("%+d", 7), "+7"},
      {fmt("% d", 7), " 7"},
      {fmt("%+u", 5u), "+5"},
      {fmt("%08X", 0xBEEFu), "0000BEEF"},
      {fmt("%02X", 0x1FFu), "1FF"},
      {fmt("%04X|%02u", 0xabu, 7u), "00AB|07"},
      {fmt("%.0d", 0), ""},
      {fmt("%5.0d|", 0), "|"},
      {fmt("%.0d", 3), "3"},
      {fmt("%lld", (long long)INT64_MIN), "-9223372036854775808"},
      {fmt("%lu %zu", (uint64_t)UINT64_MAX, (size_t)12), "18446744073709551615 12"},
      {fmt("%i", INT32_MIN), "-2147483648"},
      {fmt("%u", 0xFFFFFFFFu), "4294967295"},
      {fmt("%x", -1), "ffffffff"},
      {fmt("%#x", 255u), "0xff"},
      {fmt("%#X", 255u), "0XFF"},
      {fmt("%#d", 10), "0X10"},
      {fmt("%-05d|", 3), "00003|"},
      {fmt("%-4d|", 3), "3   |"},
      {fmt("%6.3d", 5), "   005"},
      {fmt("%.3s|%.0s|", "abcdef", "xyz"), "abc||"},
      {fmt("%.*s|", 2, "abcdef"), "ab|"},
      {fmt("%.*s|", -1, "abc"), "abc|"},
      {fmt("%*d|", 4, 1), "   1|"},
      {fmt("%*d|", -4, 1), "1   |"},
      {fmt("%s", (const char *)nullptr), "(null)"},
      {fmt("%ls", (const CHAR16 *)nullptr), "(null)"},
      {fmt("%p", (void *)nullptr), "(null)"},
      {fmt("%p", (void *)0x1234), "0x1234"},
      {fmt("%ls|%3ls|%-3ls|", u"wide", u"w", u"w"), "wide|  w|w  |"},
      {fmt("%c%c", 'o', 'k'), "ok"},
      {fmt("%5%|%%"), "    %|%"},
      {fmt("%hd %hhu", 7, 8u), "7 8"},
      {fmt("a\nb"), "a\r\nb"},
      {fmt("%s", "a\nb"), "a\nb"},
      {fmt("%d%%", 50), "50%"},
      {fmt(""), ""},
  };
  for (auto &c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(format_status_texts) {
  stub_env env;
  EXPECT_EQ(fmt_status(EFI_SUCCESS, "%m"), "Success");
  EXPECT_EQ(fmt_status(EFI_NOT_FOUND, "%m"), "Not found");
  EXPECT_EQ(fmt_status(EFI_LOAD_ERROR, "%m"), "Load error");
  EXPECT_EQ(fmt_status(EFI_HTTP_ERROR, "%m"), "HTTP error");
  EXPECT_EQ(fmt_status(EFIERR(29), "%m"), "Reserved (29)");
  EXPECT_EQ(fmt_status(EFI_WARN_BUFFER_TOO_SMALL, "%m"), "Buffer too small");
  EXPECT_EQ(fmt_status(EFI_WARN_RESET_REQUIRED, "%m"), "Reset required");
  // A status without a text is printed in hex with its error bit: 100 is 0x64 and 36 is 0x24. 29
  // does have a text, though efi_status_name has no name for it.
  EXPECT_EQ(fmt_status(EFIERR(100), "%m"), "0x8000000000000064");
  EXPECT_EQ(fmt_status(EFIERR(36), "%m"), "0x8000000000000024");
  EXPECT_EQ(fmt_status(8, "%m"), "0x8");
  // width applies to the text and to the number, precision is ignored
  EXPECT_EQ(fmt_status(EFI_NOT_FOUND, "[%12m]"), "[   Not found]");
  EXPECT_EQ(fmt_status(EFI_NOT_FOUND, "[%.3m]"), "[Not found]");
  EXPECT_EQ(fmt_status(8, "[%-5m]"), "[0x8  ]");
  // "%m" takes no argument: the next conversion gets the first one
  EXPECT_EQ(fmt_status(EFI_ABORTED, "%m: %d", 5), "Aborted: 5");
  // the symbolic names of the UEFI layer
  EXPECT_EQ(std::string(efi_status_name(EFI_NOT_FOUND)), "EFI_NOT_FOUND");
  EXPECT_EQ(std::string(efi_status_name(EFI_WARN_STALE_DATA)), "EFI_WARN_STALE_DATA");
  EXPECT(efi_status_name(EFIERR(29)) == nullptr);
}

TEST(format_buffer_stack_and_heap) {
  stub_env env;
  // The lengths sit on either side of the limit: 127 characters and the NUL fill 128 units
  // exactly, while 128 characters need 129 and no longer fit.
  std::string s127(127, 'x'), s128(128, 'y');
  // Requests are compared as differences, so those made earlier do not count.
  uint64_t before = env.fw.allocation_requests();
  CHAR16 *a = format_alloc16("%s", s127.c_str());
  // one allocation: the returned copy; the text itself stayed on the stack
  EXPECT_EQ(env.fw.allocation_requests() - before, 1u);
  EXPECT_EQ(env.fw.pool_size(a), 128u * 2);
  EXPECT_EQ(take16(a), s127);

  before = env.fw.allocation_requests();
  CHAR16 *b = format_alloc16("%s", s128.c_str());
  // the heap buffer is returned directly, with room to spare
  EXPECT_EQ(env.fw.allocation_requests() - before, 1u);
  EXPECT(env.fw.pool_size(b) >= 129u * 2);
  EXPECT_EQ(take16(b), s128);

  // console mode: 127 units need no allocation at all, 128 units one
  // (given back before returning)
  before = env.fw.allocation_requests();
  log_message(EFI_SUCCESS, EFI_LIGHTGRAY, "%s", std::string(127, 'z').c_str());
  EXPECT_EQ(env.fw.allocation_requests() - before, 0u);
  log_message(EFI_SUCCESS, EFI_LIGHTGRAY, "%s", s128.c_str());
  EXPECT_EQ(env.fw.allocation_requests() - before, 1u);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);

  // many growths keep the text intact
  std::string big(5000, 'q');
  // The text grows to 10002 characters while arguments are still waiting, so both the text so far
  // and the place in the argument list must survive each move to a larger buffer.
  EXPECT_EQ(take16(format_alloc16("%s%d%s", big.c_str(), 42, big.c_str())), big + "42" + big);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(format_console_mode_writes_once) {
  stub_env env;
  auto call = [](const char *f, ...) {
    va_list ap;
    va_start(ap, f);
    CHAR16 *r = printf_internal(EFI_NOT_FOUND, f, ap, false);
    va_end(ap);
    return r;
  };
  // In console mode there is no string for the caller to free, so the result is null.
  EXPECT(call("x=%d %m\n", 3) == nullptr);
  REQUIRE(env.fw.console_writes.size() == 1);
  EXPECT_EQ(u8(env.fw.console_writes[0].text), "x=3 Not found\r\n");
}

// Misuse is an assertion that halts with its report on the console.
static std::string halting_format(const char *format) {
  stub_env env;
  // The only argument is the int 1. A "%s" format that was accepted would read it as a pointer, so
  // only formats that are refused before they fetch an argument may be passed here.
  bool halted = fakefw::runs_into_halt([&] { fmt(format, 1); });
  EXPECT(halted);
  return env.fw.console_plain();
}

TEST(format_unsupported_conversions_halt) {
  // The list covers unknown letters, formats that end in the middle of a conversion, and numbers
  // too large for a 32-bit int. 2147483648 is the first value past that limit.
  for (const char *f : {"%q", "%f", "abc%", "%l", "%5", "%99999999999d", "%2147483648d", "%.3000000000s"}) {
    std::string out = halting_format(f);
    EXPECT(out.find("Assertion 'Code should not be reached' failed at ../src/boot/efi-string.cc:") != std::string::npos);
    // The report names the function that gave up: the number reader for an oversized width or
    // precision, or the handler of the conversion itself.
    EXPECT(out.find("@read_number") != std::string::npos || out.find("@handle_format_specifier") != std::string::npos);
  }
  // a width just at the limit is accepted (and allocates)
  stub_env env;
  // Precision is an upper bound and does not pad, so the largest value still yields just the two
  // characters.
  EXPECT_EQ(fmt("%.2147483647s", "ok"), "ok");
}

TEST(format_null_format_asserts) {
  stub_env env;
  EXPECT(fakefw::runs_into_halt([] { format_alloc16(nullptr); }));
  // The report quotes the failed condition, so it shows that the null check stopped the call and
  // not a later error.
  EXPECT(env.fw.console_plain().find("Assertion 'format' failed") != std::string::npos);
}
