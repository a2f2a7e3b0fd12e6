/*
 * Turns text into unsigned 64-bit numbers. Base detection runs first and returns where the digits
 * start; the loops then accumulate until digit_value yields something not below the base. The
 * lenient parsers report where they stopped, while the strict one rejects leftovers and overflow.
 */
#include "vexal/boot/numbers.h"

namespace vexal {

namespace {

constexpr int bad_input = -22, out_of_range = -34;

// Digit value of c (0-9, a-f, A-F), or 16 when c is no such digit.
inline unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
  return 16;
}

inline bool has_hex_prefix(const char *text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

// Settles the base and skips a "0x" prefix where the base calls for it.
const char *detect_base(const char *text, unsigned *base) {
  if (*base == 0) {
    // The && order keeps text[2] from being read past the terminator. "0xg" fails here and is
    // parsed as octal 0, stopping at 'x'.
    if (has_hex_prefix(text) && digit_value(text[2]) < 16) {
      *base = 16;
      return text + 2;
    }
    *base = text[0] == '0' ? 8 : 10;
    return text;
  }
  if (*base == 16 && has_hex_prefix(text)) return text + 2;
  return text;
}

} // namespace

uint64_t parse_unsigned_auto_base(const char *text, const char **end, unsigned base) {
  const char *p = detect_base(text, &base);
  uint64_t value = 0;
  // NUL maps to 16, so it ends the loop only while base is at most 16.
  for (unsigned d; (d = digit_value(*p)) < base; p++) value = value * base + d;
  if (end) *end = p;
  return value;
}

uint64_t parse_size_suffix(const char *text, const char **end) {
  const char *p;
  uint64_t value = parse_unsigned_auto_base(text, &p, 0);
  unsigned shift = 0;
  // Hex digits are already consumed here: "0x1E" is 30 without a suffix, while "0x10k" gives 16 <<
  // 10 = 16384.
  switch (*p) {
  case 'E': case 'e': shift = 60; break;
  case 'P': case 'p': shift = 50; break;
  case 'T': case 't': shift = 40; break;
  case 'G': case 'g': shift = 30; break;
  case 'M': case 'm': shift = 20; break;
  case 'K': case 'k': shift = 10; break;
  }
  if (shift) {
    value <<= shift;
    p++;
  }
  if (end) *end = p;
  return value;
}

int parse_unsigned_strict(const char *text, unsigned base, uint64_t *result) {
  const char *p = text;
  if (*p == '+') p++;
  p = detect_base(p, &base);
  uint64_t value = 0;
  bool overflow = false, any_digit = false;
  for (unsigned d; (d = digit_value(*p)) < base; p++) {
    any_digit = true;
    // Tested before the multiply can wrap: in base 10, 1844674407370955161 can still take a 5 but
    // not a 6.
    if (value > (UINT64_MAX - d) / base) overflow = true;
    value = value * base + d;
  }
  if (!any_digit) return bad_input;
  if (overflow) return out_of_range;
  if (*p == '\n') p++;
  if (*p) return bad_input;
  *result = value;
  return 0;
}

int parse_ulong_strict(const char *text, unsigned base, uint64_t *result) {
  return parse_unsigned_strict(text, base, result);
}

}  // namespace vexal
