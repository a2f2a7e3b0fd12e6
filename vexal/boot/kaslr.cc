/*
 * Hashes the build text and, when its pointer is set, the boot parameter block, then XORs in
 * RDRAND and the TSC where the CPU offers them. The timer counter is polled only if neither
 * contributed. A closing multiply folds the state into the returned value.
 */
#include "vexal/boot/kaslr.h"

#include "arch/x86.h"
#include "vexal/boot/bootparam.h"
#include "vexal/boot/console.h"
#include "vexal/boot/cpufeatures.h"

namespace vexal {

// Fixed at build time; padded with NULs to its full size.
const char build_identification[build_identification_size] =
    "vexal kernel image boot path, x86_64, built with clang and lld: "
    "zstd payload, position-independent entry, EFI stub and legacy boot protocol";

namespace {

constexpr uint64_t fold_multiplier = 0x5d6008cbf3848dd3ull;
constexpr int rdrand_attempts = 10;
constexpr uint16_t pit_command_port = 0x43;
constexpr uint16_t pit_counter0_port = 0x40;
constexpr uint8_t pit_read_back_counter0 = 0xc2;
constexpr uint8_t pit_status_null_count = 1 << 6;

// n must lie in 1 to 63; n = 0 would shift by 64, which is undefined.
uint64_t ror64(uint64_t v, unsigned n) { return (v >> n) | (v << (64 - n)); }

uint64_t load64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

uint64_t mix_words(uint64_t h, const uint8_t *bytes, uint32_t words) {
  for (uint32_t i = 0; i < words; i++) h = ror64(h, 7) ^ load64(bytes + 8 * i);
  return h;
}

uint64_t read_pit_counter() {
  port_write_byte_fn write_byte = port_routine_write_byte();
  port_read_byte_fn read_byte = port_routine_read_byte();
  uint8_t status, low, high;
  do {
    // One command latches status and count, so the reads must run status, low, high. A retry still
    // drains all three, leaving no stale byte for the next round.
    write_byte(pit_read_back_counter0, pit_command_port);
    status = read_byte(pit_counter0_port);
    low = read_byte(pit_counter0_port);
    high = read_byte(pit_counter0_port);
  } while (status & pit_status_null_count);
  return (uint64_t(high) << 8) | low;
}

}  // namespace

uint64_t kaslr_random_u64(const char *) {
  // Twenty 8-byte words cover the first 160 of the 164 bytes.
  uint64_t h = mix_words(0, reinterpret_cast<const uint8_t *>(build_identification), 20);
  if (boot_block_pointer)
    h = mix_words(h, reinterpret_cast<const uint8_t *>(boot_block_pointer), boot_parameter_block_size / 8);

  bool varied = false;
  if (cpu_has_feature(cpu_feature_rdrand)) {
    for (int i = 0; i < rdrand_attempts; i++) {
      uint64_t r;
      if (x86::rdrand64(&r)) {
        h ^= r;
        varied = true;
        break;
      }
    }
  }
  if (cpu_has_feature(cpu_feature_tsc)) {
    h ^= x86::rdtsc();
    varied = true;
  }
  if (!varied) h ^= read_pit_counter();

  // Adding the product's high half lets the top bits of h affect the low bits of the result.
  unsigned __int128 product = static_cast<unsigned __int128>(h) * fold_multiplier;
  return uint64_t(product) + uint64_t(product >> 64);
}

}  // namespace vexal
