// Fuzzes the header walk, the section lookup and the profile slices over
// an image made of the input (first byte: profile, second: compatibility).
#include "stub/fuzz-shim.h"
#include "stub/stub-test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static stub_env *env = new stub_env;
  if (size < 2 + 64) return 0;
  uint32_t profile = data[0] == 0xff ? UINT32_MAX : data[0] % 8;
  bool compat = data[1] & 1;
  // an exactly sized copy: any read past the image is caught
  std::vector<uint8_t> img(data + 2, data + size);
  const pe_section_header *table;
  size_t n;
  if (!pe_header_walk(img.data(), img.size(), compat, &table, &n)) return 0;
  uint64_t base = uint64_t(uintptr_t(img.data()));
  pe_section_location s[_SECTION_MAX] = {};
  pe_locate_profile_sections(table, n, UINT32_MAX, base, img.size(), s);
  pe_locate_profile_sections(table, n, profile, base, img.size(), s);
  unsigned sum = 0;
  for (auto &l : s) {
    if (l.memory_size == 0) continue;
    if (l.memory_offset + l.memory_size > img.size()) abort(); // located outside the image
    for (uint64_t i = 0; i < l.memory_size; i++) sum += img[l.memory_offset + i];
  }
  // the header-walk form that logs
  if (pe_section_table_from_base(img.data(), img.size(), &table, &n) != EFI_SUCCESS && !compat) abort();
  if (env->fw.pool_outstanding() != 0) abort();
  env->fw.clear_console();
  return int(sum & 0);
}
