// SHA-256 throughput of the stub's implementation on this machine.
//
//   bench-sha256 [SECONDS [BLOCK_BYTES]]
//
// Hashes a BLOCK_BYTES buffer (default 16384) again and again for about
// SECONDS (default 3) and prints "bytes_per_second N" and the last digest.

#include "src/fundamental/sha256-fundamental.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The stub's runtime is linked for its memcpy and assertions; a halt (a
// failed assertion) ends the program.
[[noreturn]] void host_halted() { abort(); }

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  size_t block = argc > 2 ? size_t(strtoull(argv[2], nullptr, 0)) : 16384;
  if (seconds <= 0 || block == 0) {
    fprintf(stderr, "usage: %s [SECONDS [BLOCK_BYTES]]\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> data(block);
  for (size_t i = 0; i < block; i++) data[i] = uint8_t(i * 131 + 7);

  using clock = std::chrono::steady_clock;
  uint8_t digest[32] = {};
  uint64_t bytes = 0;
  auto start = clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 64; i++) {
      sha256_context c;
      memcpy(c.H, sha256_initial_hash, sizeof c.H);
      c.total = 0;
      c.buflen = 0;
      data[0] = digest[0];  // chain the runs so none can be skipped
      sha256_process_bytes(data.data(), block, &c);
      sha256_finish(&c, digest);
      bytes += block;
    }
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  } while (elapsed < seconds);

  printf("bytes_per_second %.0f\n", bytes / elapsed);
  printf("digest ");
  for (uint8_t b : digest) printf("%02x", b);
  printf("\n");
  return 0;
}
