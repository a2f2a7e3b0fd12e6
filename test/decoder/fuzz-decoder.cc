// libFuzzer target: the decoder over arbitrary bytes. The input is copied
// to the end of a page followed by a PROT_NONE page, so any read past the
// available bytes faults; the decoded length must stay within them and
// within 15, and every decode step must agree with a second, step-by-step
// run of the same bytes.
#include "vexal/boot/insn-decoder.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

uint8_t *guarded_end() {
  static uint8_t *end = [] {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    void *p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) abort();
    uint8_t *base = static_cast<uint8_t *>(p);
    if (mprotect(base + page, page, PROT_NONE) != 0) abort();
    decoder_tables_init();
    return base + page;
  }();
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // First byte: mode and how many bytes the decoder may see.
  bool x86_64 = !(data[0] & 0x80);
  size_t n = size - 1 < 15 ? size - 1 : 15;
  uint8_t *at = guarded_end() - n;
  memcpy(at, data + 1, n);

  decoded_instruction a;
  int r = decode_instruction_64(&a, at, n);
  if (a.length > n || a.length > 15) abort();
  if (r != 0 && r != -61 && r != -22) abort();
  if (r == 0 && !(a.opcode.got && a.modrm.got && a.sib.got && a.displacement.got && a.immediate.got)) abort();

  // Step by step (and in 32-bit mode when asked): the same bytes, one step at a time.
  decoded_instruction b{};
  b.kaddr = b.next_byte = at;
  b.end_kaddr = at + n;
  b.opnd_bytes = 4;
  b.addr_bytes = x86_64 ? 8 : 4;
  b.x86_64 = x86_64;
  int (*steps[])(decoded_instruction *) = {decode_prefixes, decode_opcode, decode_modrm,
                                           decode_sib, decode_displacement, decode_immediates};
  int rb = 0;
  for (auto step : steps) {
    rb = step(&b);
    if (rb) break;
    if (step(&b) != 0) abort();  // a finished step returns 0 at once
  }
  if (b.next_byte < b.kaddr || b.next_byte > b.end_kaddr) abort();
  if (x86_64) {
    if (rb != r) abort();
    if (r == 0 && size_t(b.next_byte - b.kaddr) != a.length) abort();
  }
  return 0;
}
