// A small SHA-256 for the test kernel's report (FIPS 180-4).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace test_kernel {

struct sha256_state {
  uint32_t h[8];
  uint64_t length;  // bytes hashed so far
  uint8_t block[64];
  uint32_t used;    // bytes waiting in block
};

void sha256_init(sha256_state *s);
void sha256_update(sha256_state *s, const void *data, size_t n);
void sha256_final(sha256_state *s, uint8_t digest[32]);

} // namespace test_kernel
