/*
 * Finds a case-insensitive suffix by comparing the last strlen16(suffix) characters of s, after
 * ruling out a longer suffix.
 */
#include "string-util-fundamental.h"

#include "src/boot/efi-string.h"
#include "src/boot/log.h"

const CHAR16 *endswith_no_case_internal(const CHAR16 *s, const CHAR16 *suffix) {
  assert(suffix);
  uint64_t ls = strlen16(s), lx = strlen16(suffix);
  if (ls < lx) return nullptr;
  const CHAR16 *tail = s + (ls - lx);
  return compare_str16_no_case(tail, suffix) == 0 ? tail : nullptr;
}
