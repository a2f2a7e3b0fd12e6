// Common includes of the stub services' host tests.
#pragma once

#include "stub/stub-test.h"

#include "fakefw/services-ext.h"

#include "src/boot/device-path-util.h"
#include "src/boot/efivars.h"
#include "src/boot/export-vars.h"
#include "src/boot/secure-boot.h"

using fakefw::dp_builder;

// The signature bytes of the EFI System Partition type GUID
// C12A7328-F81F-11D2-BA4B-00A0C93EC93B as they lie on disk.
inline const uint8_t esp_signature[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                          0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};

inline std::u16string var_text(const fakefw::variable *v) {
  if (!v) return u"<unset>";
  std::u16string s;
  // The text up to its NUL; a missing NUL shows as "<no NUL>".
  for (size_t i = 0; i + 1 < v->data.size(); i += 2) {
    char16_t c = char16_t(v->data[i] | v->data[i + 1] << 8);
    if (c == 0) return i + 2 == v->data.size() ? s : s + u"<bytes after NUL>";
    s += c;
  }
  return s + u"<no NUL>";
}
