// Byte-level helpers of the boot path: character classes, blank skipping,
// comma-list lookup and the overlap-aware memcpy.
//
// Freestanding: no library, no allocation, no global state. The EFI stub
// links the same objects.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vexal {

// Character classes (ISO 8859-1).
enum : uint8_t {
  char_class_upper = 0x01,
  char_class_lower = 0x02,
  char_class_digit = 0x04,
  char_class_control = 0x08,
  char_class_punct = 0x10,
  char_class_space = 0x20,
  char_class_hex = 0x40,
  char_class_hard_space = 0x80,
};

uint8_t char_class(uint8_t c);
// Tab, LF, VT, FF, CR, space and 0xA0.
inline bool is_space_class(uint8_t c) { return (char_class(c) & char_class_space) != 0; }

// First byte at or after text that is not of the space class.
const char *skip_blanks(const char *text);
inline char *skip_blanks(char *text) { return const_cast<char *>(skip_blanks(static_cast<const char *>(text))); }

// The boot console's warning: prints "\n\n", message, "\n\n" where the
// console is set up, nothing elsewhere. Defined with the console.
void boot_warn(const char *message);

// list is comma-separated; true when one of its items is exactly word.
bool option_list_contains(const char *list, const char *word);

}  // namespace vexal

// The boot path provides memcpy for itself, the EFI stub and the zstd
// decoder. In host builds it is renamed so that tests call ours while the
// host library keeps its own.
#if defined(HOST_TEST)
#define VEXAL_MEMCPY boot_memcpy
#else
#define VEXAL_MEMCPY memcpy
#endif

// Copies n bytes. When destination starts inside the source it warns and
// copies backwards, byte by byte, so the result is still right.
extern "C" void *VEXAL_MEMCPY(void *destination, const void *source, size_t n);
