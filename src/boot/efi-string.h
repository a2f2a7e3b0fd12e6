// 8-bit and char16 strings: length, duplication, comparison, the UTF-8
// conversion and the formatting engine (printf_internal).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "uefi/uefi.h"

uint64_t strlen8(const char *s);
uint64_t strnlen8(const char *s, uint64_t n);
uint64_t strlen16(const CHAR16 *s);
uint64_t strnlen16(const CHAR16 *s, uint64_t n);

// New pool strings of at most n units (UINT64_MAX: all); NULL for NULL.
char *xstrndup8(const char *s, uint64_t n);
CHAR16 *xstrndup16(const CHAR16 *s, uint64_t n);
inline char *xstrdup8(const char *s) { return xstrndup8(s, UINT64_MAX); }
inline CHAR16 *xstrdup16(const CHAR16 *s) { return xstrndup16(s, UINT64_MAX); }
// UTF-8 (n bytes at most, a NUL ends it) to char16 in the Basic
// Multilingual Plane; invalid sequences are dropped. NULL for NULL or n 0.
CHAR16 *utf8_to_str16_dup(const char *s, uint64_t n);

// -1, 0 or 1; NULL sorts before everything and equals NULL.
int compare_str16(const CHAR16 *a, const CHAR16 *b);
int compare_str16_no_case(const CHAR16 *a, const CHAR16 *b);
int strncmp8(const char *a, const char *b, uint64_t n);
inline bool streq16(const CHAR16 *a, const CHAR16 *b) { return compare_str16(a, b) == 0; }
inline bool streq8(const char *a, const char *b) { return strncmp8(a, b, UINT64_MAX) == 0; }

// Formats an 8-bit format into char16 text. With allocate false the text
// goes to ConOut in one call and the result is NULL; with allocate true it
// is returned as a new pool string. status is what "%m" prints.
CHAR16 *printf_internal(EFI_STATUS status, const char *format, va_list ap, bool allocate);
CHAR16 *format_alloc16(const char *format, ...);
