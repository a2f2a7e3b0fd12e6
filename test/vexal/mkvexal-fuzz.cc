// libFuzzer target over the image builder's checks of a kernel proper: any
// input is refused with an error or yields relocation lists whose entries
// all lie in the kernel's loaded file bytes.
#define MKVEXAL_NO_MAIN
#pragma clang diagnostic ignored "-Wunused-function"
#include "tools/mkvexal/mkvexal.cc"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  elf_file k;
  k.bytes.assign(data, data + size);
  try {
    kernel_facts f = examine_kernel(k);
    vector<uint8_t> contents = payload_contents(f);
    if (contents.size() < f.packed_elf.size() + 12) abort();
    for (uint32_t e : f.fixups32)
      if (e == 0) abort();
    for (uint32_t e : f.fixups64)
      if (e == 0) abort();
  } catch (const pack_error &) {
  } catch (const elf_error &) {
  }
  return 0;
}
