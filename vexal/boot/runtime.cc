// Library routines the image's code (and the zstd decoder linked into it)
// expect. memcpy comes with the copy helpers (string.cc).
#include <stddef.h>
#include <stdint.h>

#include "arch/x86.h"
#include "vexal/boot/console.h"

// Host tests call them under other names, beside the host library's own.
#if defined(HOST_TEST)
#define VEXAL_RUNTIME(name) boot_##name
#else
#define VEXAL_RUNTIME(name) name
#endif

extern "C" {

typedef uint64_t __attribute__((may_alias)) word;

// Word-at-a-time where the alignment allows; the attribute keeps the
// compiler from turning the loops back into calls of these very routines.
__attribute__((no_builtin("memmove", "memcpy")))
void *VEXAL_RUNTIME(memmove)(void *destination, const void *source, size_t n) {
  auto *d = static_cast<uint8_t *>(destination);
  auto *s = static_cast<const uint8_t *>(source);
  if (d == s || n == 0) return destination;
  const bool words = ((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & 7) == 0;
  if (d < s || d >= s + n) {
    size_t i = 0;
    if (words) {
      for (; i < n && (reinterpret_cast<uintptr_t>(d + i) & 7); i++) d[i] = s[i];
      for (; i + 8 <= n; i += 8) *reinterpret_cast<word *>(d + i) = *reinterpret_cast<const word *>(s + i);
    }
    for (; i < n; i++) d[i] = s[i];
  } else {
    size_t i = n;
    if (words) {
      for (; i > 0 && (reinterpret_cast<uintptr_t>(d + i) & 7); i--) d[i - 1] = s[i - 1];
      for (; i >= 8; i -= 8) *reinterpret_cast<word *>(d + i - 8) = *reinterpret_cast<const word *>(s + i - 8);
    }
    for (; i > 0; i--) d[i - 1] = s[i - 1];
  }
  return destination;
}

__attribute__((no_builtin("memset")))
void *VEXAL_RUNTIME(memset)(void *destination, int value, size_t n) {
  auto *d = static_cast<uint8_t *>(destination);
  size_t i = 0;
  for (; i < n && (reinterpret_cast<uintptr_t>(d + i) & 7); i++) d[i] = uint8_t(value);
  const uint64_t w = 0x0101010101010101ull * uint8_t(value);
  for (; i + 8 <= n; i += 8) *reinterpret_cast<word *>(d + i) = w;
  for (; i < n; i++) d[i] = uint8_t(value);
  return destination;
}

#if !defined(HOST_TEST)
[[noreturn]] void __stack_chk_fail() { vexal::boot_fatal("Stack protector: corrupted stack"); }

// The decoder works in a static context only: it never needs the heap.
void *malloc(size_t) { return nullptr; }
void *calloc(size_t, size_t) { return nullptr; }
void free(void *) {}
#endif

}  // extern "C"
