// Fuzzes the argument handling: the input is either raw load options
// (first byte even) or shell arguments split at 0 bytes (odd).
#include "stub/fuzz-shim.h"
#include "stub/stub-test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static stub_env *env = new stub_env;
  if (size < 1) return 0;
  static EFI_HANDLE img = env->fw.add_image({'M', 'Z'});
  if ((data[0] & 1) == 0) {
    env->fw.set_load_options_raw(img, std::vector<uint8_t>(data + 1, data + size));
  } else {
    std::vector<std::u16string> args;
    std::u16string cur;
    for (size_t i = 1; i + 1 < size; i += 2) {
      char16_t c = char16_t(data[i] | (data[i + 1] << 8));
      if (c == 0) {
        args.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    args.push_back(cur);
    env->fw.set_shell_arguments(img, args);
  }
  CHAR16 *line = nullptr;
  uint32_t profile = 0;
  process_arguments(img, env->fw.loaded_image(img), &line, &profile);
  if (line) {
    // sanitizing is idempotent on a load-options line
    std::u16string once(line);
    cmdline_sanitize(line);
    if ((data[0] & 1) == 0 && once != std::u16string(line)) abort();
    free_pool(line);
  }
  env->fw.uninstall(img, EFI_SHELL_PARAMETERS_PROTOCOL_GUID);
  if (env->fw.pool_outstanding() != 0) abort();
  return 0;
}
