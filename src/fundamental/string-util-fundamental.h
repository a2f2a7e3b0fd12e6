// String helpers that need no firmware: the case-insensitive suffix test.
#pragma once

#include <stdint.h>

#include "uefi/base.h"

// Returns the position in s where a tail equal to suffix (ASCII letters
// compared without case) starts, or NULL. An empty suffix matches at the
// terminating NUL.
const CHAR16 *endswith_no_case_internal(const CHAR16 *s, const CHAR16 *suffix);

inline CHAR16 *endswith_no_case(CHAR16 *s, const CHAR16 *suffix) {
  return const_cast<CHAR16 *>(endswith_no_case_internal(s, suffix));
}
inline const CHAR16 *endswith_no_case(const CHAR16 *s, const CHAR16 *suffix) {
  return endswith_no_case_internal(s, suffix);
}
