// SHA-256 and SHA-1 (FIPS 180-4), incremental, without firmware services.
//
// A context is set up by the caller (initial hash value, zero counters),
// fed with *_process_bytes any number of times and finished once. Callers
// wipe a context with zeros when they are done with it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SHA256_DIGEST_SIZE 32u
#define SHA256_BLOCK_SIZE 64u
#define SHA1_DIGEST_SIZE 20u
#define SHA1_BLOCK_SIZE 64u

struct sha256_context {
  uint32_t H[8];        // running hash value
  uint64_t total;       // bytes already compressed
  uint32_t buflen;      // bytes waiting in buffer
  uint8_t buffer[128];  // two blocks, so the finish can pad in place
};
static_assert(offsetof(sha256_context, H) == 0);
static_assert(offsetof(sha256_context, total) == 32);
static_assert(offsetof(sha256_context, buflen) == 40);
static_assert(offsetof(sha256_context, buffer) == 44);
static_assert(sizeof(sha256_context) == 176);

struct sha1_context {
  uint32_t h[5];        // running hash value
  uint32_t count[2];    // message length in bits, low word first
  uint8_t buffer[64];   // block being filled
};
static_assert(offsetof(sha1_context, h) == 0);
static_assert(offsetof(sha1_context, count) == 20);
static_assert(offsetof(sha1_context, buffer) == 28);
static_assert(sizeof(sha1_context) == 92);

// Initial hash values for setting up a context.
inline constexpr uint32_t sha256_initial_hash[8] = {
    0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
    0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u,
};
inline constexpr uint32_t sha1_initial_hash[5] = {
    0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u,
};

// Feeds len bytes. ctx must not be NULL.
void sha256_process_bytes(const void *buffer, size_t len, sha256_context *ctx);
// Compresses len / 64 whole blocks (len a multiple of 64) and adds len to
// ctx->total. ctx must not be NULL.
void sha256_process_block(const void *buffer, size_t len, sha256_context *ctx);
// Writes the 32-byte digest to result and returns result; ctx is spent.
void *sha256_finish(sha256_context *ctx, void *result);

// Feeds len bytes.
void sha1_process_bytes(const void *data, size_t len, sha1_context *ctx);
// Compresses one 64-byte block into the five state words.
void sha1_process_block(uint32_t state[5], const uint8_t block[64]);
