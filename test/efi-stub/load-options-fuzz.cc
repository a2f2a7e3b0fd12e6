// Fuzzes what the firmware or a loader hands over as LoadOptions: the
// EFI_LOAD_OPTION unwrapping, the UTF-16 to UTF-8 conversion with its
// length limit, and the option parser over the result.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vexal/boot/string.h"
#include "vexal/efi-stub/efistub.h"

namespace {

EFI_STATUS EFIAPI discard(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI pool_alloc(EFI_MEMORY_TYPE, UINTN size, VOID **out) {
  *out = malloc(size ? size : 1);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI pool_free(VOID *p) {
  free(p);
  return EFI_SUCCESS;
}

// No measurement protocol (nor any other) is present.
EFI_STATUS EFIAPI locate_none(const EFI_GUID *, VOID *, VOID **out) {
  *out = nullptr;
  return EFI_NOT_FOUND;
}

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
EFI_BOOT_SERVICES bs;
EFI_SYSTEM_TABLE st;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace vexal::efi;
  con_out.OutputString = discard;
  bs.AllocatePool = pool_alloc;
  bs.FreePool = pool_free;
  bs.LocateProtocol = locate_none;
  st.ConOut = &con_out;
  st.BootServices = &bs;
  efi_system_table = &st;
  native_firmware_flag = 1;
  stub_options = {};
  load_option_warnings = 0;

  // An exact-size copy, so that any read past the options is caught.
  std::vector<uint8_t> options(data, data + size);
  EFI_LOADED_IMAGE_PROTOCOL image{};
  image.LoadOptions = options.empty() ? nullptr : options.data();
  image.LoadOptionsSize = uint32_t(size);
  char *line = load_options_to_cmdline(&image);
  if (!line) abort();
  if (strlen(line) > command_line_limit) abort();
  if (parse_stub_options(line) != EFI_SUCCESS) abort();
  free(line);
  return 0;
}

EFI_STATUS vexal::efi::invoke_firmware_32(uint32_t, uint32_t, uint32_t, const uint64_t *) { abort(); }
// The boot path's console is not set up on the EFI route: warnings print
// nothing.
void vexal::boot_warn(const char *) {}
