// Shared pieces of the unpacker's host tests: a guarded output buffer, a
// payload builder, and the boot path's warning and fatal halt as test
// doubles (the fatal halt throws, so a test can see it).
#pragma once

#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vexal/boot/bootparam.h"
#include "vexal/boot/payload.h"

namespace unpack_test {

struct fatal_stop {
  std::string message;
};

// A buffer with an inaccessible page on each side: a write outside it
// faults and ends the test program.
struct guarded_buffer {
  uint8_t *base = nullptr;
  uint8_t *data = nullptr;
  size_t size = 0, mapped = 0;
  explicit guarded_buffer(size_t n) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size = (n + page - 1) / page * page;
    mapped = size + 2 * page;
    base = static_cast<uint8_t *>(mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED) abort();
    mprotect(base, page, PROT_NONE);
    mprotect(base + page + size, page, PROT_NONE);
    data = base + page;
  }
  ~guarded_buffer() { munmap(base, mapped); }
  guarded_buffer(const guarded_buffer &) = delete;
  guarded_buffer &operator=(const guarded_buffer &) = delete;
};

inline std::vector<uint8_t> zstd_frame(const std::vector<uint8_t> &data, int level = 3) {
  ZSTD_CCtx *c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
  size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(c);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

inline void append_u32(std::vector<uint8_t> &v, uint32_t w) {
  for (int i = 0; i < 4; i++) v.push_back(uint8_t(w >> (8 * i)));
}

// Frame plus size trailer.
inline std::vector<uint8_t> payload_from(const std::vector<uint8_t> &contents, int level = 3) {
  std::vector<uint8_t> p = zstd_frame(contents, level);
  append_u32(p, uint32_t(contents.size()));
  return p;
}

// Installs a payload as the image's: the payload symbol and the build
// constants the unpacker reads.
struct image_under_test {
  std::vector<uint8_t> payload;
  void install(uint32_t output_length, uint64_t total_size) {
    vexal::host_kernel_payload = payload.data();
    payload_input_length = uint32_t(payload.size());
    payload_output_length = output_length;
    image_layout_constants = {};
    image_layout_constants.kernel_total_size = total_size;
  }
};

inline void reset_heap() { vexal::bump_heap = {}; }

}  // namespace unpack_test
