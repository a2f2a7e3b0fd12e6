// Fuzzes the two paths that see outside data: the UTF-16 to UTF-8
// conversion of load options ("%.*ls" with any precision and buffer size)
// and the console's UTF-8 decoding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vexal/efi-stub/efistub.h"

namespace {

EFI_STATUS EFIAPI discard(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  size_t n = 0;
  while (text[n]) n++;
  if (n > 128) abort();  // a piece must fit the console buffer
  return EFI_SUCCESS;
}

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
EFI_SYSTEM_TABLE st;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace vexal::efi;
  con_out.OutputString = discard;
  st.ConOut = &con_out;
  efi_system_table = &st;
  native_firmware_flag = 1;
  if (size < 4) return 0;
  uint32_t precision = (data[0] | data[1] << 8) % 3000;
  size_t buffer_size = (data[2] | data[3] << 8) % 3000;
  data += 4;
  size -= 4;

  std::vector<char16_t> units(size / 2 + 1, 0);
  memcpy(units.data(), data, size / 2 * 2);
  std::vector<char> out(buffer_size ? buffer_size : 1);
  int n = format_string(buffer_size ? out.data() : nullptr, buffer_size, "%.*ls", int(precision), units.data());
  if (n < 0 || uint32_t(n) > precision) abort();
  if (buffer_size && strlen(out.data()) > size_t(n)) abort();

  std::vector<char> text(data, data + size);
  text.push_back(0);
  conout_puts_utf8(text.data());
  return 0;
}

// The fuzzer runs on "64-bit firmware": the gate is never called.
EFI_STATUS vexal::efi::invoke_firmware_32(uint32_t, uint32_t, uint32_t, const uint64_t *) { abort(); }
