// Common includes of the stub's host tests.
#pragma once

#include "harness/check.h"

#include "fakefw/fakefw.h"
#include "fakefw/stub-env.h"

#include "src/boot/efi-string.h"
#include "src/boot/log.h"
#include "src/boot/pe.h"
#include "src/boot/stub.h"
#include "src/boot/util.h"
#include "src/fundamental/string-util-fundamental.h"

using fakefw::stub_env;
using fakefw::u16;
using fakefw::u8;

// The text of a pool string, which is then freed.
inline std::string take16(CHAR16 *s) {
  std::string r = u8(s);
  free_pool(s);
  return r;
}
