/*
 * Supplies helpers for 8-bit and 16-bit strings and a small printf engine that produces 16-bit
 * text. The engine keeps its position, output buffer and argument list in one format_context. Its
 * main loop describes each literal run or specifier in a format_spec, which push_str or push_num
 * writes out after grow_buf has made room. Output starts in a stack buffer and moves to pool
 * memory when it gets too long; the finished text goes to the firmware console or to the caller.
 */
#include "efi-string.h"

#include "util.h"

// The bound is tested before the byte is read, so s needs no NUL within its first n bytes. The
// result is at most n.
uint64_t strnlen8(const char *s, uint64_t n) {
  uint64_t i = 0;
  while (i < n && s[i]) i++;
  return i;
}
uint64_t strlen8(const char *s) { return strnlen8(s, UINT64_MAX); }

uint64_t strnlen16(const CHAR16 *s, uint64_t n) {
  uint64_t i = 0;
  while (i < n && s[i]) i++;
  return i;
}
uint64_t strlen16(const CHAR16 *s) { return strnlen16(s, UINT64_MAX); }

// Copies up to the first NUL or n bytes, whichever comes first, and adds a NUL. NULL gives NULL;
// otherwise the caller owns the copy.
char *xstrndup8(const char *s, uint64_t n) {
  if (!s) return nullptr;
  uint64_t len = strnlen8(s, n);
  char *d = static_cast<char *>(xmalloc(len + 1));
  memcpy(d, s, len);
  d[len] = 0;
  return d;
}

CHAR16 *xstrndup16(const CHAR16 *s, uint64_t n) {
  if (!s) return nullptr;
  uint64_t len = strnlen16(s, n);
  CHAR16 *d = xnew<CHAR16>(len + 1);
  memcpy(d, s, len * sizeof(CHAR16));
  d[len] = 0;
  return d;
}

// Decodes up to n bytes and stops early at a NUL. Surrogates and code points above 0xFFFF have no
// single-unit form here and are dropped without a substitute. The caller owns the result.
CHAR16 *utf8_to_str16_dup(const char *s, uint64_t n) {
  if (!s || n == 0) return nullptr;
  // A sequence takes at least one byte and yields at most one unit, so n units and a NUL are
  // enough.
  uint64_t units = n;
  assert(INC_SAFE(&units, 1));
  CHAR16 *out = xnew<CHAR16>(units);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(s);
  uint64_t left = n, k = 0;
  while (left > 0 && *p != 0) {
    uint8_t lead = *p;
    if (lead < 0x80) {
      out[k++] = lead;
      p++, left--;
      continue;
    }
    unsigned len;
    uint32_t cp;
    // The lead byte gives the length and the top bits of the code point; each continuation byte
    // then adds six bits. For E2 82 AC, len is 3 and cp goes from 2 to 0x82 to 0x20AC.
    if ((lead & 0xE0) == 0xC0) len = 2, cp = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0) len = 3, cp = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0) len = 4, cp = lead & 0x07;
    else if ((lead & 0xFC) == 0xF8) len = 5, cp = lead & 0x03;
    else if ((lead & 0xFE) == 0xFC) len = 6, cp = lead & 0x01;
    else {
      // A continuation byte, 0xFE or 0xFF where a sequence should start.
      p++, left--;
      continue;
    }
    if (left < len) break; // truncated sequence: the text ends here
    bool valid = true;
    for (unsigned i = 1; i < len; i++) {
      if ((p[i] & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    p += len, left -= len;
    if (!valid) continue;
    if (cp <= 0xD7FF || (cp >= 0xE000 && cp <= 0xFFFF)) out[k++] = CHAR16(cp);
  }
  out[k] = 0;
  return out;
}

// Orders by unsigned unit value. NULL sorts before a string, and two NULLs are equal.
int compare_str16(const CHAR16 *a, const CHAR16 *b) {
  if (!a || !b) return (a != nullptr) - (b != nullptr);
  for (;; a++, b++) {
    uint16_t x = *a, y = *b;
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

// Folds A to Z only; other letters still compare by their exact value.
static uint16_t fold16(uint16_t c) { return c >= 'A' && c <= 'Z' ? uint16_t(c + 0x20) : c; }

int compare_str16_no_case(const CHAR16 *a, const CHAR16 *b) {
  if (!a || !b) return (a != nullptr) - (b != nullptr);
  for (;; a++, b++) {
    uint16_t x = fold16(*a), y = fold16(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

// Bytes compare as signed, so those from 0x80 up sort before ASCII whatever the signedness of
// plain char.
int strncmp8(const char *a, const char *b, uint64_t n) {
  if (!a || !b) return (a != nullptr) - (b != nullptr);
  for (uint64_t i = 0; i < n; i++) {
    int8_t x = int8_t(a[i]), y = int8_t(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Formatting engine

namespace {

constexpr uint64_t PRECISION_NONE = UINT64_MAX;

// State of one formatting run. buf points to stack_buf or to dyn_buf, and dyn_buf is NULL until
// the text outgrows the stack, so the stack buffer is never passed to free_pool. n counts the
// units written and must stay below n_buf, which keeps a place for the closing NUL.
struct format_context {
  CHAR16 stack_buf[128];
  CHAR16 *dyn_buf;
  CHAR16 *buf;
  uint64_t n_buf;
  uint64_t n;
  EFI_STATUS status;
  const char *format;
  va_list ap;
};

// For text, either str or wstr is set. precision is an upper limit while a specifier is parsed and
// must be the exact length by the time push_str runs.
struct format_spec {
  uint64_t width;
  uint64_t precision;
  bool pad_zero, align_left, alternative_form, long_arg, longlong_arg, precision_follows;
  const char *str;
  const CHAR16 *wstr;
  bool is_signed, lowercase;
  uint8_t base;
  char sign_pad;
};

// Indexed by the status code with its error bit cleared, so the order matters: code 14 gives "Not
// found". The reserved entries keep later texts at their codes.
const char *const status_error_texts[] = {
    "Error",
    "Load error",
    "Invalid parameter",
    "Unsupported",
    "Bad buffer size",
    "Buffer too small",
    "Not ready",
    "Device error",
    "Write protected",
    "Out of resources",
    "Volume corrupt",
    "Volume full",
    "No media",
    "Media changed",
    "Not found",
    "Access denied",
    "No response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP error",
    "TFTP error",
    "Protocol error",
    "Incompatible version",
    "Security violation",
    "CRC error",
    "End of media",
    "Reserved (29)",
    "Reserved (30)",
    "End of file",
    "Invalid language",
    "Compromised data",
    "IP address conflict",
    "HTTP error",
};

const char *const status_warning_texts[] = {
    "Success", "Unknown glyph", "Delete failure", "Write failure", "Buffer too small", "Stale data", "File system",
    "Reset required",
};

// Makes room for need more units. The strict comparison leaves one unit for the NUL. With 100
// units written and 50 needed, 150 does not fit the 128 of the stack buffer, so the new one holds
// 300.
void grow_buf(format_context *ctx, uint64_t need) {
  assert(ctx);
  assert(INC_SAFE(&need, ctx->n));
  if (need < ctx->n_buf) return;
  uint64_t capacity = need;
  if (!MUL_ASSIGN_SAFE(&capacity, 2)) capacity = need;
  CHAR16 *fresh = xnew<CHAR16>(capacity);
  memcpy(fresh, ctx->buf, ctx->n * sizeof(CHAR16));
  free_pool(ctx->dyn_buf);
  ctx->dyn_buf = ctx->buf = fresh;
  ctx->n_buf = capacity;
}

// Does not grow the buffer; the caller must have reserved the room.
void push_padding(format_context *ctx, uint64_t count, CHAR16 c) {
  for (uint64_t i = 0; i < count; i++) ctx->buf[ctx->n++] = c;
}

// The text is sp->str or sp->wstr, sp->precision units long.
void push_str(format_context *ctx, format_spec *sp) {
  assert(ctx);
  assert(sp);
  uint64_t len = sp->precision;
  uint64_t padding = sp->width > len ? sp->width - len : 0;
  uint64_t total = len;
  assert(INC_SAFE(&total, padding));
  grow_buf(ctx, total);
  if (!sp->align_left) push_padding(ctx, padding, ' ');
  if (sp->str) {
    // The cast stops bytes from 0x80 up from being sign-extended. Each byte becomes one unit of
    // the same value, with no UTF-8 decoding.
    for (uint64_t i = 0; i < len; i++) ctx->buf[ctx->n++] = uint8_t(sp->str[i]);
  } else {
    assert(sp->str || sp->wstr);
    memcpy(ctx->buf + ctx->n, sp->wstr, len * sizeof(CHAR16));
    ctx->n += len;
  }
  if (sp->align_left) push_padding(ctx, padding, ' ');
  assert(ctx->n < ctx->n_buf);
}

void push_num(format_context *ctx, format_spec *sp, uint64_t value) {
  assert(ctx);
  assert(IN_SET(sp->base, 10, 16));
  uint64_t precision = sp->precision == PRECISION_NONE ? 1 : sp->precision;
  if (value == 0 && precision == 0) return;

  if (sp->is_signed && int64_t(value) < 0) {
    sp->sign_pad = '-';
    value = 0 - value; // the magnitude, also for the most negative value
  }
  const char *digits_set = sp->lowercase ? "0123456789abcdef" : "0123456789ABCDEF";
  CHAR16 digits[64];
  uint64_t n_digits = 0;
  // Digits come out lowest first and are written in reverse further down. A 64-bit value has at
  // most 20 decimal digits, well within the array.
  do {
    digits[n_digits++] = uint8_t(digits_set[value % sp->base]);
    value /= sp->base;
  } while (value != 0);

  uint64_t prefix = (sp->sign_pad ? 1 : 0) + (sp->alternative_form ? 2 : 0);
  uint64_t number = precision > n_digits ? precision : n_digits;
  uint64_t field = number;
  assert(INC_SAFE(&field, prefix));
  grow_buf(ctx, field > sp->width ? field : sp->width);

  uint64_t spaces = 0;
  // Zero padding raises the digit count, so the zeros land after the sign and prefix, while spaces
  // stay outside them. "%#010x" with 0x1f has a field of 4, so number becomes 2 + 6 = 8 and the
  // output is 0x0000001f.
  if (sp->width > field) {
    if (sp->pad_zero) number += sp->width - field;
    else spaces = sp->width - field;
  }
  bool spaces_after = sp->align_left && !sp->pad_zero;
  if (!spaces_after) push_padding(ctx, spaces, ' ');
  if (sp->sign_pad) ctx->buf[ctx->n++] = uint8_t(sp->sign_pad);
  if (sp->alternative_form) {
    ctx->buf[ctx->n++] = '0';
    ctx->buf[ctx->n++] = sp->lowercase ? 'x' : 'X';
  }
  push_padding(ctx, number - n_digits, '0');
  while (n_digits > 0) ctx->buf[ctx->n++] = digits[--n_digits];
  if (spaces_after) push_padding(ctx, spaces, ' ');
  assert(ctx->n < ctx->n_buf);
}

// Reads a run of decimal digits; the caller has seen the first one.
uint64_t read_number(format_context *ctx) {
  uint64_t v = 0;
  while (*ctx->format >= '0' && *ctx->format <= '9') {
    if (!MUL_ASSIGN_SAFE(&v, 10) || !INC_SAFE(&v, *ctx->format - '0')) assert_not_reached();
    ctx->format++;
  }
  if (v > 2147483647) assert_not_reached();
  return v;
}

// Flags, width and precision gather in sp. Inside the switch, continue moves on to the next format
// character, while break leaves only the switch and so reaches the conversion code below.
void handle_format_specifier(format_context *ctx, format_spec *sp) {
  // ctx->format points just past the '%'.
  for (;;) {
    char c = *ctx->format;
    switch (c) {
    case ' ':
    case '+':
      sp->sign_pad = c;
      ctx->format++;
      continue;
    case '-':
      sp->align_left = true;
      ctx->format++;
      continue;
    case '#':
      sp->alternative_form = true;
      ctx->format++;
      continue;
    case '.':
      sp->precision_follows = true;
      ctx->format++;
      continue;
    case '0':
      // Before a '.', a 0 met here is the padding flag; after it, the 0 belongs to the precision.
      // The 0 of "%10x" does not get here, because read_number takes both digits.
      if (!sp->precision_follows) {
        sp->pad_zero = true;
        ctx->format++;
        continue;
      }
      [[fallthrough]];
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      uint64_t v = read_number(ctx);
      if (sp->precision_follows) sp->precision = v;
      else sp->width = v;
      continue;
    }
    case '*': {
      // A negative precision counts as none given. A negative width means left alignment, and
      // widening to 64 bits before the negation keeps the smallest int from overflowing.
      int32_t v = va_arg(ctx->ap, int);
      ctx->format++;
      if (sp->precision_follows) {
        if (v >= 0) sp->precision = uint64_t(v);
      } else if (v < 0) {
        sp->align_left = true;
        sp->width = uint64_t(-int64_t(v));
      } else {
        sp->width = uint64_t(v);
      }
      continue;
    }
    case 'h':
      // h and hh set no flag, since such arguments arrive promoted to int.
      ctx->format++;
      if (*ctx->format == 'h') ctx->format++;
      continue;
    case 'l':
      ctx->format++;
      if (*ctx->format == 'l') {
        sp->longlong_arg = true;
        ctx->format++;
      } else {
        sp->long_arg = true;
      }
      continue;
    case 'j':
    case 't':
    case 'z':
      sp->long_arg = true;
      ctx->format++;
      continue;
    default:
      break;
    }

    // All the wide length modifiers act alike: integers are read as 64 bits, and %s takes CHAR16
    // text.
    bool wide = sp->long_arg || sp->longlong_arg;
    ctx->format++;
    switch (c) {
    case '%':
      sp->str = "%";
      sp->precision = 1;
      push_str(ctx, sp);
      return;
    case 'c': {
      CHAR16 unit = CHAR16(va_arg(ctx->ap, int) & 0xFFFF);
      // unit lives only in this block, so push_str has to run before the block is left.
      sp->wstr = &unit;
      sp->precision = 1;
      push_str(ctx, sp);
      return;
    }
    case 's':
      if (wide) {
        const CHAR16 *w = va_arg(ctx->ap, const CHAR16 *);
        if (w) {
          sp->wstr = w;
          sp->precision = strnlen16(w, sp->precision);
        } else {
          sp->str = "(null)";
          sp->precision = strnlen8("(null)", sp->precision);
        }
      } else {
        const char *s = va_arg(ctx->ap, const char *);
        sp->str = s ? s : "(null)";
        // The precision bounds the scan, so "%.4s" reads at most four bytes and works on text
        // without a NUL.
        sp->precision = strnlen8(sp->str, sp->precision);
      }
      push_str(ctx, sp);
      return;
    case 'p': {
      const void *p = va_arg(ctx->ap, const void *);
      if (!p) {
        sp->str = "(null)";
        sp->precision = strnlen8(sp->str, sp->precision);
        push_str(ctx, sp);
        return;
      }
      sp->alternative_form = true;
      sp->lowercase = true;
      sp->base = 16;
      // The pointer is not NULL here, so a precision of 0 cannot suppress the number.
      sp->precision = 0;
      push_num(ctx, sp, uint64_t(uintptr_t(p)));
      return;
    }
    case 'm': {
      // Takes no argument: the status comes from the caller of printf_internal. A code outside
      // both tables is printed in hexadecimal.
      EFI_STATUS st = ctx->status;
      uint64_t low = st & ~EFI_ERROR_BIT;
      const char *text = nullptr;
      if (!EFI_ERROR(st) && st < ELEMENTSOF(status_warning_texts)) text = status_warning_texts[st];
      else if (EFI_ERROR(st) && low < ELEMENTSOF(status_error_texts)) text = status_error_texts[low];
      if (text) {
        sp->str = text;
        sp->precision = strlen8(text);
        push_str(ctx, sp);
      } else {
        sp->alternative_form = true;
        sp->lowercase = true;
        sp->base = 16;
        sp->precision = PRECISION_NONE;
        push_num(ctx, sp, uint64_t(st));
      }
      return;
    }
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X': {
      uint64_t v;
      if (c == 'd' || c == 'i') {
        sp->is_signed = true;
        // A plain int is sign-extended first, so that the sign test in push_num, which looks at 64
        // bits, also works for it.
        v = wide ? uint64_t(va_arg(ctx->ap, int64_t)) : uint64_t(int64_t(va_arg(ctx->ap, int)));
      } else {
        v = wide ? va_arg(ctx->ap, uint64_t) : uint64_t(va_arg(ctx->ap, unsigned));
      }
      sp->base = (c == 'x' || c == 'X') ? 16 : 10;
      sp->lowercase = c == 'x';
      push_num(ctx, sp, v);
      return;
    }
    default:
      // Unsupported conversion, or the format ends inside the specifier.
      assert_not_reached();
    }
  }
}

} // namespace

CHAR16 *printf_internal(EFI_STATUS status, const char *format, va_list ap, bool allocate) {
  assert(format);
  format_context ctx;
  ctx.dyn_buf = nullptr;
  ctx.buf = ctx.stack_buf;
  ctx.n_buf = ELEMENTSOF(ctx.stack_buf);
  ctx.n = 0;
  ctx.status = status;
  ctx.format = format;
  // Arguments are taken from a copy, which the helpers advance through ctx; the caller still ends
  // its own list.
  va_copy(ctx.ap, ap);

  while (*ctx.format) {
    // A fresh spec for each piece keeps flags from carrying over to the next one.
    format_spec sp = {};
    sp.precision = PRECISION_NONE;
    if (*ctx.format == '\n') {
      // The firmware console needs the carriage return to go back to the first column. Only
      // newlines in the format are expanded, not those inside string arguments.
      sp.wstr = u"\r\n";
      sp.precision = 2;
      push_str(&ctx, &sp);
      ctx.format++;
    } else if (*ctx.format != '%') {
      const char *start = ctx.format;
      while (*ctx.format && *ctx.format != '\n' && *ctx.format != '%') ctx.format++;
      sp.str = start;
      sp.precision = uint64_t(ctx.format - start);
      push_str(&ctx, &sp);
    } else {
      ctx.format++;
      handle_format_specifier(&ctx, &sp);
    }
  }
  va_end(ctx.ap);

  assert(ctx.n < ctx.n_buf);
  ctx.buf[ctx.n] = 0;

  if (!allocate) {
    ST->ConOut->OutputString(ST->ConOut, ctx.buf);
    free_pool(ctx.dyn_buf);
    return nullptr;
  }
  // A pool buffer is handed over as it is, spare capacity included. Text still on the stack has to
  // be copied, since ctx ends with this call.
  if (ctx.dyn_buf) return ctx.dyn_buf;
  CHAR16 *copy = xnew<CHAR16>(ctx.n + 1);
  memcpy(copy, ctx.buf, (ctx.n + 1) * sizeof(CHAR16));
  return copy;
}

CHAR16 *format_alloc16(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  // The status is fixed to EFI_SUCCESS, so %m prints "Success" here. The caller owns the returned
  // string.
  CHAR16 *s = printf_internal(EFI_SUCCESS, format, ap, true);
  va_end(ap);
  return s;
}
