// Number parsers of the boot path: base detection, size suffixes and a
// strict form that reports bad input and overflow.
#pragma once

#include <stdint.h>

namespace vexal {

// base 0 picks 16 for "0x"/"0X" followed by a hex digit (prefix skipped),
// 8 for a leading '0' and 10 otherwise; base 16 skips a "0x" prefix. Stops
// at the first byte that is no digit of the base and stores it in *end.
// Wraps silently on overflow.
uint64_t parse_unsigned_auto_base(const char *text, const char **end, unsigned base);

// parse_unsigned_auto_base (base 0) followed by an optional K, M, G, T, P or
// E (either case), which is consumed and scales by 2^10 ... 2^60.
uint64_t parse_size_suffix(const char *text, const char **end);

// One leading '+', base detection as above, digits, then at most one '\n'.
// Returns 0 and stores the value, -22 for bad input, -34 on overflow.
int parse_unsigned_strict(const char *text, unsigned base, uint64_t *result);
int parse_ulong_strict(const char *text, unsigned base, uint64_t *result);

}  // namespace vexal
