// Library routines the image's code (and the zstd decoder linked into it)
// expect. memcpy comes with the copy helpers (string.cc).
#include <stddef.h>
#include <stdint.h>

#include "arch/x86.h"
#include "vexal/boot/console.h"

extern "C" {

void *memmove(void *destination, const void *source, size_t n) {
  auto *d = static_cast<volatile uint8_t *>(destination);
  auto *s = static_cast<const volatile uint8_t *>(source);
  if (d == s || n == 0) return destination;
  if (d < s || d >= s + n) {
    for (size_t i = 0; i < n; i++) d[i] = s[i];
  } else {
    for (size_t i = n; i-- > 0;) d[i] = s[i];
  }
  return destination;
}

void *memset(void *destination, int value, size_t n) {
  auto *d = static_cast<volatile uint8_t *>(destination);
  for (size_t i = 0; i < n; i++) d[i] = uint8_t(value);
  return destination;
}

[[noreturn]] void __stack_chk_fail() { vexal::boot_fatal("Stack protector: corrupted stack"); }

// The decoder works in a static context only: it never needs the heap.
void *malloc(size_t) { return nullptr; }
void *calloc(size_t, size_t) { return nullptr; }
void free(void *) {}

}  // extern "C"
