// SHA-256 and SHA-1 as FIPS 180-4 defines them. Buffer moves go through
// the stub's memcpy; a NULL context is an assertion.

#include "src/fundamental/sha256-fundamental.h"

#include "src/boot/log.h"
#include "src/boot/util.h"

namespace {

inline uint32_t rotr32(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t rotl32(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void store_be32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

constexpr uint32_t sha256_k[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

inline uint32_t big_sigma0(uint32_t x) { return rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22); }
inline uint32_t big_sigma1(uint32_t x) { return rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25); }
inline uint32_t small_sigma0(uint32_t x) { return rotr32(x, 7) ^ rotr32(x, 18) ^ (x >> 3); }
inline uint32_t small_sigma1(uint32_t x) { return rotr32(x, 17) ^ rotr32(x, 19) ^ (x >> 10); }
inline uint32_t ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }

// One 64-byte block into H. The message schedule is kept as a ring of 16
// words; the eight working variables rotate through the round macro's
// arguments instead of being moved.
void sha256_compress(uint32_t H[8], const uint8_t *block) {
  uint32_t w[16];
  uint32_t a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];

#define SHA256_ROUND(a, b, c, d, e, f, g, h, i, wi)                             \
  do {                                                                          \
    uint32_t t1 = h + big_sigma1(e) + ch(e, f, g) + sha256_k[i] + (wi);         \
    d += t1;                                                                    \
    h = t1 + big_sigma0(a) + maj(a, b, c);                                      \
  } while (0)
#define SHA256_EIGHT(i, W)                                                      \
  do {                                                                          \
    SHA256_ROUND(a, b, c, d, e, f, g, h, (i) + 0, W((i) + 0));                  \
    SHA256_ROUND(h, a, b, c, d, e, f, g, (i) + 1, W((i) + 1));                  \
    SHA256_ROUND(g, h, a, b, c, d, e, f, (i) + 2, W((i) + 2));                  \
    SHA256_ROUND(f, g, h, a, b, c, d, e, (i) + 3, W((i) + 3));                  \
    SHA256_ROUND(e, f, g, h, a, b, c, d, (i) + 4, W((i) + 4));                  \
    SHA256_ROUND(d, e, f, g, h, a, b, c, (i) + 5, W((i) + 5));                  \
    SHA256_ROUND(c, d, e, f, g, h, a, b, (i) + 6, W((i) + 6));                  \
    SHA256_ROUND(b, c, d, e, f, g, h, a, (i) + 7, W((i) + 7));                  \
  } while (0)
#define W_LOAD(i) (w[i] = load_be32(block + 4 * (i)))
#define W_NEXT(i)                                                               \
  (w[(i) & 15] += small_sigma1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] + small_sigma0(w[((i) - 15) & 15]))

  SHA256_EIGHT(0, W_LOAD);
  SHA256_EIGHT(8, W_LOAD);
  for (unsigned i = 16; i < 64; i += 16) {
    SHA256_EIGHT(i, W_NEXT);
    SHA256_EIGHT(i + 8, W_NEXT);
  }
#undef W_NEXT
#undef W_LOAD
#undef SHA256_EIGHT
#undef SHA256_ROUND

  H[0] += a;
  H[1] += b;
  H[2] += c;
  H[3] += d;
  H[4] += e;
  H[5] += f;
  H[6] += g;
  H[7] += h;
}

} // namespace

void sha256_process_block(const void *buffer, size_t len, sha256_context *ctx) {
  assert(ctx);
  const uint8_t *p = static_cast<const uint8_t *>(buffer);
  for (size_t n = len / SHA256_BLOCK_SIZE; n > 0; n--, p += SHA256_BLOCK_SIZE) sha256_compress(ctx->H, p);
  ctx->total += len;
}

void sha256_process_bytes(const void *buffer, size_t len, sha256_context *ctx) {
  assert(ctx);
  if (len == 0) return;
  const uint8_t *in = static_cast<const uint8_t *>(buffer);

  // Top up the bytes already waiting.
  if (ctx->buflen != 0) {
    size_t left_over = ctx->buflen;
    size_t add = sizeof ctx->buffer - left_over;
    if (add > len) add = len;
    memcpy(ctx->buffer + left_over, in, add);
    ctx->buflen += uint32_t(add);
    if (ctx->buflen > SHA256_BLOCK_SIZE) {
      size_t whole = ctx->buflen & ~size_t(SHA256_BLOCK_SIZE - 1);
      sha256_process_block(ctx->buffer, whole, ctx);
      ctx->buflen &= SHA256_BLOCK_SIZE - 1;
      memcpy(ctx->buffer, ctx->buffer + whole, ctx->buflen);
    }
    in += add;
    len -= add;
  }

  // Whole blocks straight from the input when it is word-aligned, else
  // block by block through the buffer.
  if (len >= SHA256_BLOCK_SIZE) {
    if ((reinterpret_cast<uintptr_t>(in) & 3) == 0) {
      size_t whole = len & ~size_t(SHA256_BLOCK_SIZE - 1);
      sha256_process_block(in, whole, ctx);
      in += whole;
      len -= whole;
    } else {
      while (len >= SHA256_BLOCK_SIZE) {
        memcpy(ctx->buffer, in, SHA256_BLOCK_SIZE);
        sha256_process_block(ctx->buffer, SHA256_BLOCK_SIZE, ctx);
        in += SHA256_BLOCK_SIZE;
        len -= SHA256_BLOCK_SIZE;
      }
    }
  }

  // Keep the rest.
  if (len > 0) {
    size_t left_over = ctx->buflen;
    memcpy(ctx->buffer + left_over, in, len);
    left_over += len;
    if (left_over >= SHA256_BLOCK_SIZE) {
      sha256_process_block(ctx->buffer, SHA256_BLOCK_SIZE, ctx);
      left_over -= SHA256_BLOCK_SIZE;
      memcpy(ctx->buffer, ctx->buffer + SHA256_BLOCK_SIZE, left_over);
    }
    ctx->buflen = uint32_t(left_over);
  }
}

void *sha256_finish(sha256_context *ctx, void *result) {
  assert(ctx);
  uint32_t bytes = ctx->buflen;
  ctx->total += bytes;
  size_t size = bytes < 56 ? SHA256_BLOCK_SIZE : 2 * SHA256_BLOCK_SIZE;

  // 0x80, zeros up to 8 bytes before the end, the bit count big-endian.
  ctx->buffer[bytes] = 0x80;
  for (size_t i = bytes + 1; i < size - 8; i++) ctx->buffer[i] = 0;
  uint64_t bits = ctx->total * 8;
  store_be32(ctx->buffer + size - 8, uint32_t(bits >> 32));
  store_be32(ctx->buffer + size - 4, uint32_t(bits));
  sha256_process_block(ctx->buffer, size, ctx);

  uint8_t *out = static_cast<uint8_t *>(result);
  for (unsigned i = 0; i < 8; i++) store_be32(out + 4 * i, ctx->H[i]);
  return result;
}

void sha1_process_block(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[16];
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

  for (unsigned i = 0; i < 80; i++) {
    uint32_t wi;
    if (i < 16) {
      wi = load_be32(block + 4 * i);
    } else {
      wi = rotl32(w[(i - 3) & 15] ^ w[(i - 8) & 15] ^ w[(i - 14) & 15] ^ w[i & 15], 1);
    }
    w[i & 15] = wi;

    uint32_t f, k;
    if (i < 20) {
      f = d ^ (b & (c ^ d));
      k = 0x5a827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1u;
    } else if (i < 60) {
      f = (b & c) | (d & (b | c));
      k = 0x8f1bbcdcu;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6u;
    }
    uint32_t t = rotl32(a, 5) + f + e + k + wi;
    e = d;
    d = c;
    c = rotl32(b, 30);
    b = a;
    a = t;
  }

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

void sha1_process_bytes(const void *data, size_t len, sha1_context *ctx) {
  const uint8_t *in = static_cast<const uint8_t *>(data);
  size_t j = (ctx->count[0] >> 3) & 63;

  uint32_t low_bits = uint32_t(len << 3);
  ctx->count[0] += low_bits;
  if (ctx->count[0] < low_bits) ctx->count[1]++;
  ctx->count[1] += uint32_t(len >> 29);

  size_t i = 0;
  if (j + len >= SHA1_BLOCK_SIZE) {
    i = SHA1_BLOCK_SIZE - j;
    memcpy(ctx->buffer + j, in, i);
    sha1_process_block(ctx->h, ctx->buffer);
    for (; i + SHA1_BLOCK_SIZE <= len; i += SHA1_BLOCK_SIZE) sha1_process_block(ctx->h, in + i);
    j = 0;
  }
  memcpy(ctx->buffer + j, in + i, len - i);
}
