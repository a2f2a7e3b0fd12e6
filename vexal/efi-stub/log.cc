// Levelled messages, the bounded formatter and UTF-8 console output.
#include "vexal/efi-stub/efistub.h"

namespace vexal::efi {

// Formats messages into a bounded buffer and prints them on the firmware console. stub_log drops
// messages whose level is not below this threshold, lets format_string_va build UTF-8 text in a
// stack buffer, and passes it to conout_puts_utf8, which turns it into UTF-16 pieces for the
// console. The formatter allocates nothing and keeps counting past the end of the buffer, which is
// how stub_log notices truncation. Wide strings take two passes: wide_length measures them for
// padding, then emit_wide writes the units it counted.
int32_t stub_loglevel = 5;

namespace {

constexpr size_t message_buffer_size = 256;
// One turn of the loop adds at most two units, so pending never passes 127 and the NUL still fits
// in the 129-unit piece.
constexpr int piece_flush_units = 126;

bool is_level_digit(char c) { return c >= '0' && c <= '7'; }

// Counts the set bits from the top, which gives the length of a UTF-8 sequence from its lead byte:
// 0xe2 gives 3, a plain 0x41 gives 0 and a continuation byte gives 1.
int leading_ones(uint8_t b) {
  int n = 0;
  while (n < 8 && (b & (0x80 >> n))) n++;
  return n;
}

}  // namespace

void conout_puts_utf8(const char *text) {
  CHAR16 piece[128 + 1];
  int pending = 0;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
  while (*p) {
    uint8_t b = *p;
    // The console needs a carriage return before the line feed, which follows as an ordinary
    // character.
    if (b == 0x0a) piece[pending++] = 0x000d;
    int ones = leading_ones(b);
    uint32_t value = b;
    int length = 1;
    if (ones >= 2 && ones <= 4) {
      // Keeps the payload bits of the lead byte. For e2 82 ac that is 2, and the two continuation
      // bytes then make it 0x82 and 0x20ac.
      uint32_t v = b & (0x7fu >> ones);
      int continuation = ones - 1;
      bool ok = true;
      for (int i = 1; i <= continuation; i++) {
        uint8_t c = p[i];  // stops at the NUL, which is no continuation byte
        if ((c & 0xc0) != 0x80) {
          ok = false;
          break;
        }
        v = (v << 6) | (c & 0x3f);
      }
      if (ok) {
        // Finds how many continuation bytes the value really needs, so overlong forms are refused:
        // c0 80 decodes to 0, which needs none but used one.
        int needed = v <= 0x7f ? 0 : v <= 0x7ff ? 1 : v <= 0xffff ? 2 : 3;
        if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff) || needed != continuation) ok = false;
      }
      if (ok) {
        // Set only for a valid sequence. Otherwise value stays the single byte and length stays 1,
        // so that byte is printed as its own code and decoding resumes at the next.
        value = v;
        length = ones;
      }
    }
    if (value <= 0xffff) {
      piece[pending++] = CHAR16(value);
    } else {
      // Splits the value into a surrogate pair: 0x1f600 gives 0xd83d and 0xde00. The low half
      // needs no subtraction, as 0x10000 has its low ten bits clear.
      piece[pending++] = CHAR16(0xd800 + ((value - 0x10000) >> 10));
      piece[pending++] = CHAR16(0xdc00 + (value & 0x3ff));
    }
    p += length;
    if (*p == 0 || pending >= piece_flush_units) {
      piece[pending] = 0;
      conout_output_string(piece);
      pending = 0;
    }
  }
}

int stub_log(const char *format, ...) {
  int level = -1;
  if (format[0] == 0x01 && is_level_digit(format[1])) level = format[1] - '0';
  // With the threshold at 5, levels 0 to 4 are printed. A message without a level has -1, so it
  // passes any threshold from 0 up and gets no prefix.
  if (level >= stub_loglevel) return 0;
  if (level != -1) conout_puts_utf8("EFI stub: ");
  if (format[0] == 0x01 && (is_level_digit(format[1]) || format[1] == 'c')) format += 2;

  char buffer[message_buffer_size];
  va_list args;
  va_start(args, format);
  int length = format_string_va(buffer, sizeof buffer, format, args);
  va_end(args);
  conout_puts_utf8(buffer);
  // The formatter returns the full length, so anything above 255 did not fit in the buffer with
  // its NUL.
  if (length > int(message_buffer_size - 1)) {
    conout_puts_utf8("[Message truncated]\n");
    return -1;
  }
  return length;
}

// ---------------------------------------------------------------------------
// Formatter

int read_field_width(const char **format, va_list *args) {
  // Serves both width and precision. A '*' takes the next int argument, possibly negative; without
  // digits the result is 0, so "%.s" means precision 0.
  const char *p = *format;
  if (*p == '*') {
    *format = p + 1;
    return va_arg(*args, int);
  }
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10 + uint32_t(*p++ - '0');
  *format = p;
  return int(value);
}

// Writes four digits backwards from end, zeros included. Multiplying by 0xccd and shifting by 15
// divides by 10 for values below 10000: 1234 gives 123, leaving the digit 4.
void format_dec4(char *end, uint32_t x) {
  for (int i = 1; i <= 4; i++) {
    uint32_t q = (x * 0xccdu) >> 15;
    end[-i] = char('0' + (x - q * 10));
    x = q;
  }
}

// Writes the low four digits and returns the rest, dividing by 10000 with a multiplication: 12345
// writes "2345" and returns 1.
uint32_t format_dec4_split(char *end, uint32_t x) {
  uint32_t q = uint32_t((uint64_t(x) * 0x346dc5d7u) >> 43);
  format_dec4(end, x - q * 10000);
  return q;
}

namespace {

enum length_qualifier { q_none, q_h, q_hh, q_l, q_ll };

struct output {
  char *buffer;
  size_t size;
  // Counts every byte asked for, stored or not; it is the return value of the formatter.
  size_t count;
  void put(char c) {
    if (count < size) buffer[count] = c;
    count++;
  }
  void repeat(char c, int n) {
    while (n-- > 0) put(c);
  }
  // A multi-byte character is stored whole or not at all.
  void put_sequence(const uint8_t *bytes, int n) {
    if (n == 1) {
      put(char(bytes[0]));
      return;
    }
    // Keeps a byte free for the NUL. With size 8 and count 6, three bytes do not fit: the text is
    // ended at 6 and count becomes 9, so nothing later is stored either.
    if (size != 0 && count + n <= size - 1) {
      for (int i = 0; i < n; i++) buffer[count + i] = char(bytes[i]);
    } else if (count < size) {
      buffer[count] = 0;
    }
    count += n;
  }
};

bool is_high_surrogate(uint32_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(uint32_t u) { return u >= 0xdc00 && u <= 0xdfff; }

// UTF-8 length of the wide text within precision bytes; *units gets the
// number of units counted.
int wide_length(const CHAR16 *s, int precision, size_t *units) {
  int length = 0;
  size_t i = 0;
  // Once the precision is used up no further unit is read: the text need
  // not be terminated within it (load options are counted, not closed).
  while (length < precision && s[i]) {
    uint32_t u = s[i];
    int bytes;
    size_t step = 1;
    if (u < 0x80) {
      bytes = 1;
    } else if (u < 0x800) {
      bytes = 2;
    } else if (is_high_surrogate(u)) {
      // Exactly three bytes left stops here; with fewer neither form fits,
      // and the next unit is only looked at when a pair could fit.
      if (precision - length <= 3) break;
      if (is_low_surrogate(s[i + 1])) {
        bytes = 4;
        step = 2;
      } else {
        bytes = 3;
      }
    } else {
      bytes = 3;
    }
    // A character that would pass the precision is left out whole, so the output never ends in a
    // partial sequence.
    if (length + bytes > precision) break;
    length += bytes;
    i += step;
  }
  *units = i;
  return length;
}

// Units must be the count from wide_length, as padding was worked out from its byte length. A lone
// surrogate becomes U+FFFD, whose three bytes match what was counted there.
void emit_wide(output &out, const CHAR16 *s, size_t units) {
  size_t i = 0;
  while (i < units) {
    uint32_t u = s[i++];
    uint32_t cp = u;
    if (is_high_surrogate(u)) {
      if (i < units && is_low_surrogate(s[i])) {
        // Joins the pair: 0xd83d and 0xde00 give 0x10000 + 0xf400 + 0x200 = 0x1f600.
        cp = 0x10000 + ((u - 0xd800) << 10) + (s[i] - 0xdc00);
        i++;
      } else {
        cp = 0xfffd;
      }
    } else if (is_low_surrogate(u)) {
      cp = 0xfffd;
    }
    uint8_t b[4];
    int n;
    if (cp < 0x80) {
      b[0] = uint8_t(cp);
      n = 1;
    } else if (cp < 0x800) {
      b[0] = uint8_t(0xc0 | (cp >> 6));
      b[1] = uint8_t(0x80 | (cp & 0x3f));
      n = 2;
    } else if (cp < 0x10000) {
      b[0] = uint8_t(0xe0 | (cp >> 12));
      b[1] = uint8_t(0x80 | ((cp >> 6) & 0x3f));
      b[2] = uint8_t(0x80 | (cp & 0x3f));
      n = 3;
    } else {
      b[0] = uint8_t(0xf0 | (cp >> 18));
      b[1] = uint8_t(0x80 | ((cp >> 12) & 0x3f));
      b[2] = uint8_t(0x80 | ((cp >> 6) & 0x3f));
      b[3] = uint8_t(0x80 | (cp & 0x3f));
      n = 4;
    }
    out.put_sequence(b, n);
  }
}

}  // namespace

}  // namespace vexal::efi

using namespace vexal::efi;

extern "C" int format_string_va(char *buffer, size_t size, const char *format, va_list caller_args) {
  va_list args;
  // Works on a copy, which leaves the caller's list as it was and gives read_field_width a real
  // va_list to advance through a pointer.
  va_copy(args, caller_args);
  output out{buffer, size, 0};
  static const char digit_table[] = "0123456789ABCDEF";

  const char *f = format;
  for (; *f; f++) {
    if (*f != '%') {
      out.put(*f);
      continue;
    }
    if (f[1] == '%') {
      out.put('%');
      f++;
      continue;
    }
    f++;
    bool left = false, plus = false, space = false, alternate = false, zero = false;
    for (;; f++) {
      if (*f == '-') left = true;
      else if (*f == '+') plus = true;
      else if (*f == ' ') space = true;
      else if (*f == '#') alternate = true;
      else if (*f == '0') zero = true;
      else break;
    }
    int width = read_field_width(&f, &args);
    // A negative width from '*' means left alignment with the positive width.
    if (width < 0) {
      width = -width;
      left = true;
    }
    if (left) zero = false;
    int precision = -1;
    if (*f == '.') {
      f++;
      precision = read_field_width(&f, &args);
      if (precision >= 0) zero = false;
      else precision = -1;
    }
    length_qualifier q = q_none;
    if (*f == 'h') {
      f++;
      q = q_h;
      if (*f == 'h') {
        f++;
        q = q_hh;
      }
    } else if (*f == 'l') {
      f++;
      q = q_l;
      if (*f == 'l') {
        f++;
        q = q_ll;
      }
    }

    // Twenty decimal digits, but 22 octal ones for 64 bits: room for both.
    char digits[24];
    char *const digits_end = digits + sizeof digits;
    const char *body = nullptr;
    int length = 0;
    const CHAR16 *wide = nullptr;
    size_t wide_units = 0;
    CHAR16 wide_char[2];
    char sign = 0;
    unsigned base = 10;
    bool lowercase = false;
    bool number = false;
    uint64_t magnitude = 0;

    switch (*f) {
    case 'c': {
      plus = space = alternate = zero = false;
      int c = va_arg(args, int);
      if (q == q_l) {
        wide_char[0] = CHAR16(c & 0xffff);
        wide_char[1] = 0;
        wide = wide_char;
        length = wide_length(wide, 0x7fffffff, &wide_units);
      } else {
        digits[0] = char(c & 0xff);
        body = digits;
        length = 1;
      }
      break;
    }
    case 's': {
      plus = space = alternate = zero = false;
      if (precision < 0) precision = 0x7fffffff;
      const void *arg = va_arg(args, const void *);
      if (!arg) {
        body = "(null)";
        // The replacement text is printed whole or not at all, so "%.3s" with a null pointer
        // prints nothing.
        length = precision >= 6 ? 6 : 0;
      } else if (q == q_l) {
        wide = static_cast<const CHAR16 *>(arg);
        length = wide_length(wide, precision, &wide_units);
      } else {
        body = static_cast<const char *>(arg);
        while (length < precision && body[length]) length++;
      }
      break;
    }
    case 'd':
    case 'i': {
      alternate = false;
      number = true;
      int64_t v;
      if (q == q_l || q == q_ll) v = va_arg(args, int64_t);
      else if (q == q_h) v = int16_t(va_arg(args, int));
      else if (q == q_hh) v = int8_t(va_arg(args, int));
      else v = va_arg(args, int);
      if (v < 0) {
        // Negating in unsigned arithmetic also works for the smallest 64-bit value, which has no
        // positive signed counterpart.
        magnitude = 0 - uint64_t(v);
        sign = '-';
      } else {
        magnitude = uint64_t(v);
        sign = plus ? '+' : space ? ' ' : 0;
      }
      break;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X':
    case 'p': {
      number = true;
      if (*f == 'u') {
        alternate = false;
      } else if (*f == 'o') {
        base = 8;
      } else {
        base = 16;
        lowercase = *f != 'X';
      }
      if (*f == 'p') {
        magnitude = uint64_t(uintptr_t(va_arg(args, void *)));
        // Pointers get all 16 digits with leading zeros unless a precision is given; "0x" appears
        // only with '#'.
        if (precision < 0) precision = 16;
      } else if (q == q_l || q == q_ll) {
        magnitude = va_arg(args, uint64_t);
      } else if (q == q_h) {
        magnitude = uint16_t(va_arg(args, unsigned));
      } else if (q == q_hh) {
        magnitude = uint8_t(va_arg(args, unsigned));
      } else {
        magnitude = va_arg(args, unsigned);
      }
      break;
    }
    default:
      // The type of the argument is unknown here, so the following ones could not be read
      // correctly; the output ends with what was written before.
      goto end;  // unknown conversion (or the format's end): stop here
    }

    if (number) {
      char *p = digits_end;
      if (base == 10) {
        // Splits the value into 16-bit parts and adds up their shares of each four-digit group,
        // since 65536 = 6 * 10000 + 5536. For 123456789, d1 is 1883 and d0 is 52501: q1 is
        // 10476789, which writes "6789" and carries 1047; 1047 + 6 * 1883 = 12345 writes "2345"
        // and carries 1.
        uint32_t d0 = uint32_t(magnitude & 0xffff), d1 = uint32_t((magnitude >> 16) & 0xffff),
                 d2 = uint32_t((magnitude >> 32) & 0xffff), d3 = uint32_t(magnitude >> 48);
        uint32_t q1 = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
        uint32_t carry = format_dec4_split(digits_end, q1);
        carry = format_dec4_split(digits_end - 4, carry + 7671 * d3 + 9496 * d2 + 6 * d1);
        carry = format_dec4_split(digits_end - 8, carry + 4749 * d3 + 42 * d2);
        carry = format_dec4_split(digits_end - 12, carry + 281 * d3);
        format_dec4(digits_end - 16, carry);
        p = digits_end - 20;
        while (p < digits_end && *p == '0') p++;
      } else {
        unsigned shift = base == 8 ? 3 : 4;
        uint64_t n = magnitude;
        while (n) {
          char d = digit_table[n & (base - 1)];
          // Setting this bit lowers the letters and leaves the digits alone, which already have
          // it.
          if (lowercase) d |= 0x20;
          *--p = d;
          n >>= shift;
        }
      }
      body = p;
      // Zero has length 0 here; the default precision of 1 then supplies its single '0', while
      // "%.0d" prints no digit.
      length = int(digits_end - p);

      if (sign) width--;
      if (precision < 0) precision = 1;
      if (precision < length) precision = length;
      // Octal '#' asks for one more leading zero: 8 is "10" and prints as "010". Hexadecimal
      // instead reserves two columns for the prefix.
      if (alternate && base == 8 && precision == length) {
        precision++;
      } else if (alternate && base == 16 && precision > 0) {
        width -= 2;
      } else {
        alternate = false;
      }
      if (base == 8) alternate = false;
      // Zero padding becomes precision once the sign and prefix have taken their columns: "%05d"
      // of -42 has width 4 left, so precision is 4 and the result is "-0042".
      if (zero && precision < width) precision = width;
      width -= precision;
    } else {
      precision = length;
      width -= length;
    }

    // The order is spaces, sign, prefix, zeros, then digits. A width that has gone negative prints
    // no spaces.
    if (!left) out.repeat(' ', width);
    if (sign) out.put(sign);
    if (alternate) {
      out.put('0');
      out.put(lowercase ? 'x' : 'X');
    }
    // For text, precision was set to length, so no zeros appear.
    out.repeat('0', precision - length);
    if (wide) {
      emit_wide(out, wide, wide_units);
    } else {
      for (int i = 0; i < length; i++) out.put(body[i]);
    }
    if (left) out.repeat(' ', width);
  }
end:
  va_end(args);
  // The NUL goes after the text or into the last byte when the text was cut; with size 0 nothing
  // is written.
  if (size != 0) buffer[out.count < size - 1 ? out.count : size - 1] = 0;
  return int(out.count);
}

extern "C" int format_string(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = format_string_va(buffer, size, format, args);
  va_end(args);
  return n;
}
