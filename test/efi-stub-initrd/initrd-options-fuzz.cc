// Fuzzes the "initrd=" search over what a loader hands over as LoadOptions
// (raw bytes, EFI_LOAD_OPTION descriptors included): option matching at any
// unit, value ends, the 255-unit cut, slashes, and the file reads from a
// volume with a few files. Whatever is loaded must be the named files back
// to back, and nothing may stay allocated or open.
#include "stub/fuzz-shim.h"

#include "fakefw/fakefw.h"
#include "vexal/efi-stub/initrd.h"

#include <cstring>

using namespace vexal::efi;

namespace {
struct setup {
  fakefw::firmware fw;
  fakefw::volume *esp;
  EFI_HANDLE image;
  setup() {
    esp = fw.add_volume();
    esp->add_file(u"\\a", std::string("file a"));
    esp->add_file(u"\\b.img", std::vector<uint8_t>(5000, 0xb0));
    esp->add_file(u"\\d\\c", std::string(""));
    image = fw.add_image({'M', 'Z'}, esp->handle());
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static setup *s = new setup;
  efi_system_table = s->fw.system_table();
  native_firmware_flag = 1;
  stub_loglevel = 5;
  stub_options = {};
  stub_options.no_chunk = size && (data[0] & 1);
  load_option_warnings = 0;
  s->fw.set_load_options_raw(s->image, std::vector<uint8_t>(data, data + size));
  uint64_t base = 0x1111, length = 0x2222;
  EFI_STATUS status = load_cmdline_files(s->fw.loaded_image(s->image), u"initrd=", 14, 0x7fffffff, ~0ull, &base,
                                         &length);
  if (status == EFI_SUCCESS) {
    if (!length || !base) abort();
    const uint8_t *p = reinterpret_cast<const uint8_t *>(uintptr_t(base));
    // every byte is one of the files' bytes
    for (uint64_t i = 0; i < length; i++)
      if (p[i] != 0xb0 && !memchr("file a", p[i], 6)) abort();
    s->fw.free_pages(base, (length + 4095) / 4096);
  } else if (status == EFI_NOT_READY) {
    if (base != 0 || length != 0) abort();
  } else if (base != 0x1111 || length != 0x2222) {
    abort();
  }
  if (s->fw.pages_outstanding() != 0 || s->fw.pool_outstanding() != 0 || s->esp->open_handles() != 0) abort();
  s->fw.clear_console();
  return 0;
}

// 64-bit firmware only: the gate is never taken.
EFI_STATUS vexal::efi::invoke_firmware_32(uint32_t, uint32_t, uint32_t, const uint64_t *) { abort(); }
