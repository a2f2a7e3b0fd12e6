// libFuzzer target over unpack_kernel_payload.
//
// Input: byte 0 selects the form, bytes 1-2 the virtual displacement (in
// 2 MiB steps), byte 3 the claimed kernel_total_size (in 64 KiB steps), the
// rest is either a whole payload (frame and trailer, form bit 0 clear) or
// the decompressed contents (ELF plus lists), which are compressed here
// with a correct trailer so that the ELF and relocation checks get fuzzed
// too. The output buffer is exactly as large as the image promises, so
// any write past it is caught by the address sanitizer; every refusal must
// come as a report or a fatal stop.
#include "test/vexal/unpack-support.h"
#include "vexal/boot/console.h"

#include <cstdlib>

using namespace unpack_test;

uint32_t payload_input_length, payload_output_length;
vexal::image_layout_constants image_layout_constants;

void vexal::boot_warn(const char *) {}
void vexal::boot_fatal(const char *message) { throw fatal_stop{message}; }
static int reports;
static void report(const char *) { reports++; }

namespace check {
[[noreturn]] void abort_case(const std::string &what) {
  fprintf(stderr, "fake CPU halt: %s\n", what.c_str());
  abort();
}
}  // namespace check

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  const uint8_t form = data[0];
  const uint64_t displacement = uint64_t(data[1] | data[2] << 8) % 512 * 0x200000;
  const uint64_t total = uint64_t(data[3]) * 0x10000;
  image_under_test img;
  std::vector<uint8_t> body(data + 4, data + size);
  uint32_t out_len;
  if (form & 1) {
    img.payload = payload_from(body, 1);
    out_len = uint32_t(body.size());
  } else {
    img.payload = body;
    uint32_t trailer;
    memcpy(&trailer, &body[body.size() - 4], 4);
    out_len = (form & 2) ? trailer : trailer % (1u << 22);
  }
  if (out_len > (1u << 22)) return 0;  // keep the buffer small
  img.install(out_len, total);
  const uint64_t buffer_size = vexal::output_buffer_size(out_len, total);
  uint8_t *out = static_cast<uint8_t *>(malloc(buffer_size));
  reset_heap();
  reports = 0;
  try {
    uint64_t r = vexal::unpack_kernel_payload(reinterpret_cast<uint64_t>(out), 0x1000000 + displacement, report);
    if ((r == vexal::unpack_failed) != (reports == 1)) abort();  // a failure is reported exactly once
    if (r != vexal::unpack_failed && r >= buffer_size) abort();
    if (vexal::bump_heap.live_blocks != 0) abort();
  } catch (const fatal_stop &) {
  }
  free(out);
  return 0;
}
