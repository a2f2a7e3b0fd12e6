// Runs unpack_kernel_payload on the payload of a built kernel image.
//
//   vexal-unpack-image IMAGE OUTPUT_LENGTH KERNEL_TOTAL_SIZE VIRTUAL_BASE OUT
//
// Takes the payload where the image's setup header says it lies, unpacks it
// into a guarded buffer, writes the first KERNEL_TOTAL_SIZE bytes of the
// buffer to OUT and prints the returned entry offset. The check of the
// result lies with the caller (test/vexal/image-check.py).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "harness/check.h"
#include "test/vexal/unpack-support.h"
#include "vexal/boot/console.h"

using namespace unpack_test;

uint32_t payload_input_length, payload_output_length;
vexal::image_layout_constants image_layout_constants;

void vexal::boot_warn(const char *message) { fprintf(stderr, "warning: %s\n", message); }
void vexal::boot_fatal(const char *message) {
  printf("fatal: %s\n", message);
  exit(3);
}
// The fake CPU ends a test case on a halt; here that ends the program.
namespace check {
[[noreturn]] void abort_case(const std::string &what) {
  printf("fatal: %s\n", what.c_str());
  exit(3);
}
}  // namespace check

static void report(const char *message) { printf("error: %s\n", message); }

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s IMAGE OUTPUT_LENGTH KERNEL_TOTAL_SIZE VIRTUAL_BASE OUT\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> img((std::istreambuf_iterator<char>(in)), {});
  if (img.size() < 0x5000) return 2;
  vexal::setup_header h;
  memcpy(&h, &img[vexal::setup_header_offset], sizeof h);
  uint64_t at = vexal::image_protected_mode_offset + uint64_t(h.payload_offset);
  if (at + h.payload_length > img.size()) return 2;
  image_under_test t;
  t.payload.assign(img.begin() + at, img.begin() + at + h.payload_length);
  uint32_t out_len = uint32_t(strtoull(argv[2], nullptr, 0));
  uint64_t total = strtoull(argv[3], nullptr, 0);
  uint64_t virt = strtoull(argv[4], nullptr, 0);
  t.install(out_len, total);
  guarded_buffer out(vexal::output_buffer_size(out_len, total));
  uint64_t entry = vexal::unpack_kernel_payload(reinterpret_cast<uint64_t>(out.data), virt, report);
  if (entry == vexal::unpack_failed) return 1;
  FILE *f = fopen(argv[5], "wb");
  if (!f || fwrite(out.data, 1, total, f) != total || fclose(f) != 0) return 2;
  printf("entry 0x%llx\n", (unsigned long long)entry);
  return 0;
}
