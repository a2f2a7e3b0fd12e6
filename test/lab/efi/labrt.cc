// The few runtime routines the compiler may call in a freestanding image.
#include <stddef.h>
#include <stdint.h>

extern "C" void *memset(void *d, int c, size_t n) {
  auto *p = static_cast<volatile uint8_t *>(d);
  while (n--) *p++ = uint8_t(c);
  return d;
}

extern "C" void *memcpy(void *d, const void *s, size_t n) {
  auto *p = static_cast<volatile uint8_t *>(d);
  auto *q = static_cast<const uint8_t *>(s);
  while (n--) *p++ = *q++;
  return d;
}
