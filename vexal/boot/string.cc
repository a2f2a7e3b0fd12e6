#include "vexal/boot/string.h"

namespace vexal {

namespace {

constexpr uint8_t U = char_class_upper, L = char_class_lower, D = char_class_digit,
                  C = char_class_control, P = char_class_punct, S = char_class_space,
                  X = char_class_hex, H = char_class_hard_space;

// One byte per character; data only, no addresses, so it is safe wherever
// the image runs.
constexpr uint8_t char_classes[256] = {
    C, C, C, C, C, C, C, C,                                  // 0x00-0x07
    C, C | S, C | S, C | S, C | S, C | S, C, C,              // 0x08-0x0f
    C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C,          // 0x10-0x1f
    S | H, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,      // 0x20-0x2f
    D, D, D, D, D, D, D, D, D, D, P, P, P, P, P, P,          // 0x30-0x3f
    P, U | X, U | X, U | X, U | X, U | X, U | X, U, U, U, U, U, U, U, U, U, // 0x40-0x4f
    U, U, U, U, U, U, U, U, U, U, U, P, P, P, P, P,          // 0x50-0x5f
    P, L | X, L | X, L | X, L | X, L | X, L | X, L, L, L, L, L, L, L, L, L, // 0x60-0x6f
    L, L, L, L, L, L, L, L, L, L, L, P, P, P, P, C,          // 0x70-0x7f
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,          // 0x80-0x8f
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,          // 0x90-0x9f
    S | H, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,      // 0xa0-0xaf
    P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,          // 0xb0-0xbf
    U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,          // 0xc0-0xcf
    U, U, U, U, U, U, U, P, U, U, U, U, U, U, U, L,          // 0xd0-0xdf
    L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L,          // 0xe0-0xef
    L, L, L, L, L, L, L, P, L, L, L, L, L, L, L, L,          // 0xf0-0xff
};

} // namespace

uint8_t char_class(uint8_t c) { return char_classes[c]; }

const char *skip_blanks(const char *text) {
  while (is_space_class(static_cast<uint8_t>(*text))) text++;
  return text;
}

bool option_list_contains(const char *list, const char *word) {
  if (!list || !word) return false;
  size_t word_length = 0;
  while (word[word_length]) word_length++;
  const char *item = list;
  while (*item) {
    size_t i = 0;
    while (i < word_length && item[i] == word[i]) i++;
    if (i == word_length && (item[i] == 0 || item[i] == ',')) return true;
    while (*item && *item != ',') item++;
    if (*item == ',') item++;
  }
  return false;
}

}  // namespace vexal

// Eight bytes at a time through an alias-safe, unaligned view.
typedef uint64_t __attribute__((may_alias, aligned(1))) unaligned_u64;

extern "C" void *VEXAL_MEMCPY(void *destination, const void *source, size_t n) {
  uint8_t *d = static_cast<uint8_t *>(destination);
  const uint8_t *s = static_cast<const uint8_t *>(source);
  uintptr_t da = reinterpret_cast<uintptr_t>(d), sa = reinterpret_cast<uintptr_t>(s);
  if (da > sa && da - sa < n) {
    vexal::boot_warn("Avoiding potentially unsafe overlapping memcpy()!");
    // Volatile stores keep the compiler from turning this loop back into a
    // library call (which would be this very function).
    for (size_t i = n; i-- > 0;) static_cast<volatile uint8_t *>(d)[i] = s[i];
    return destination;
  }
  size_t i = 0;
  for (; n - i >= 8; i += 8)
    *reinterpret_cast<volatile unaligned_u64 *>(d + i) = *reinterpret_cast<const unaligned_u64 *>(s + i);
  for (; i < n; i++) static_cast<volatile uint8_t *>(d)[i] = s[i];
  return destination;
}
