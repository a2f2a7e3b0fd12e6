// Fuzzes the command-line tokenizer and lookups with arbitrary text: they
// must stay inside the text and the buffer, terminate, and agree with
// their own contracts.
#include "vexal/boot/bootparam.h"
#include "vexal/boot/cmdline.h"
#include "vexal/boot/numbers.h"
#include "vexal/boot/string.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace vexal;

void vexal::boot_warn(const char *) {}
boot_parameter_block *vexal::boot_block_pointer;

static void check(bool ok) {
  if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  // The first byte picks the lookup buffer size; the rest is the text.
  size_t buffer_size = size ? data[0] % 40 : 0;
  std::vector<char> text(data + (size ? 1 : 0), data + size);
  text.push_back(0);
  size_t length = strlen(text.data());

  static const char *const keys[] = {"console", "earlyprintk", "mem", "", "a"};
  for (const char *key : keys) {
    std::vector<char> buffer(buffer_size + 1, '#');
    int r = cmdline_value_scan(text.data(), key, buffer.data(), buffer_size);
    check(r >= -1 && r <= int(length));
    check(buffer[buffer_size] == '#');
    if (buffer_size) {
      size_t stored = strnlen(buffer.data(), buffer_size);
      check(stored < buffer_size);
      check(r < 0 ? stored == 0 : stored == std::min(size_t(r), buffer_size - 1));
      if (r > 0) check(memmem(text.data(), length, buffer.data(), stored) != nullptr);
    }
    int f = cmdline_flag_scan(text.data(), key);
    check(f >= 0 && f <= int(length));
    if (f > 0) {
      size_t k = strlen(key);
      check(strncmp(text.data() + f - 1, key, k) == 0);
      uint8_t after = uint8_t(text[f - 1 + k]);
      check(after <= 0x20);
      check(f == 1 || uint8_t(text[f - 2]) <= 0x20);
    }
    option_list_contains(text.data(), key);
  }

  // Tokenize the whole text; every piece must lie inside it, and each step
  // must make progress.
  std::vector<char> work(text);
  char *const begin = work.data(), *const end = begin + work.size();
  char *p = skip_blanks(begin);
  while (*p) {
    char *param, *value;
    char *next = next_param(p, &param, &value);
    check(next > p && next < end);
    check(param >= begin && param < end);
    check(!value || (value > param && value < end));
    const char *e;
    if (value) {
      parse_size_suffix(value, &e);
      check(e >= value && e < end);
      parse_unsigned_auto_base(value, &e, 0);
      check(e >= value && e < end);
      uint64_t v;
      parse_unsigned_strict(value, 0, &v);
    }
    p = next;
  }
  return 0;
}
