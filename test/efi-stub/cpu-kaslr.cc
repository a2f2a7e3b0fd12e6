// CPU feature detection and the boot entropy routine, on the fake CPU.
#include <cstring>
#include <vector>

#include "fakecpu/fakecpu.h"
#include "harness/check.h"
#include "vexal/boot/bootparam.h"
#include "vexal/boot/cpufeatures.h"
#include "vexal/boot/kaslr.h"

using namespace vexal;

namespace {

uint16_t x87_status = 0, x87_control = 0x37f;
int x87_probes = 0;

void fresh_cpu() {
  fakecpu::reset();
  cpu_feature_words = {};
  x87_status = 0;
  x87_control = 0x37f;
  x87_probes = 0;
}

constexpr uint32_t tsc_bit = 1u << 4;
constexpr uint32_t rdrand_bit = 1u << 30;

// A reference of the mixing: rotate-and-XOR over the build text and the
// block, the variable inputs, then the 128-bit fold.
uint64_t reference(const boot_parameter_block *block, uint64_t variable) {
  auto ror = [](uint64_t v) { return (v >> 7) | (v << 57); };
  uint64_t h = 0;
  for (int i = 0; i < 20; i++) {
    uint64_t w;
    memcpy(&w, build_identification + 8 * i, 8);
    h = ror(h) ^ w;
  }
  for (int i = 0; i < 512; i++) {
    uint64_t w;
    memcpy(&w, reinterpret_cast<const uint8_t *>(block) + 8 * i, 8);
    h = ror(h) ^ w;
  }
  h ^= variable;
  unsigned __int128 p = static_cast<unsigned __int128>(h) * 0x5d6008cbf3848dd3ull;
  return uint64_t(p) + uint64_t(p >> 64);
}

}  // namespace

namespace vexal {
void x87_probe(uint16_t *status_word, uint16_t *control_word) {
  x87_probes++;
  *status_word = x87_status;
  *control_word = x87_control;
}
}  // namespace vexal

TEST(feature_words) {
  fresh_cpu();
  fakecpu::set_cpuid(0, 0, 0xd, 0, 0, 0);
  fakecpu::set_cpuid(1, 0, 0, 0, 0x80000001u, 0x178bfbffu);
  fakecpu::set_cpuid(7, 0, 0, 0, 0x00400004u, 0);
  fakecpu::set_cpuid(0x80000000, 0, 0x80000008, 0, 0, 0);
  fakecpu::set_cpuid(0x80000001, 0, 0, 0, 0x21, 0x2c100800);
  EXPECT(cpu_has_feature(cpu_feature_tsc));
  EXPECT(!cpu_has_feature(cpu_feature_rdrand));
  EXPECT_EQ(cpu_feature_words.words[0], 0x178bfbffu);
  EXPECT_EQ(cpu_feature_words.words[4], 0x80000001u);
  EXPECT_EQ(cpu_feature_words.words[16], 0x00400004u);
  EXPECT_EQ(cpu_feature_words.words[6], 0x21u);
  EXPECT_EQ(cpu_feature_words.words[1], 0x2c100800u);
  EXPECT(cpu_has_feature(4 * 32 + 0));       // word 4 bit 0
  EXPECT(cpu_has_feature(16 * 32 + 22));     // word 16 bit 22
  EXPECT(!cpu_has_feature(16 * 32 + 21));
  // Probed once: a second query executes no CPUID.
  size_t calls = fakecpu::state().cpuid_calls.size();
  EXPECT(!cpu_has_feature(cpu_feature_rdrand));
  EXPECT_EQ(fakecpu::state().cpuid_calls.size(), calls);
  EXPECT_EQ(x87_probes, 1);
}

TEST(maximum_basic_leaf_6_leaves_word_16) {
  fresh_cpu();
  fakecpu::set_cpuid(0, 0, 6, 0, 0, 0);
  fakecpu::set_cpuid(1, 0, 0, 0, rdrand_bit, tsc_bit);
  fakecpu::set_cpuid(7, 0, 0, 0, 0xffffffff, 0);
  EXPECT(cpu_has_feature(cpu_feature_rdrand));
  EXPECT_EQ(cpu_feature_words.words[16], 0u);
  for (uint32_t leaf : fakecpu::state().cpuid_calls) EXPECT(leaf != 7);
  // No extended leaf 0x80000001 behind a maximum of 0x80000000.
  EXPECT_EQ(cpu_feature_words.words[1], 0u);
}

TEST(x87_and_cr0) {
  // Without CPUID leaf 1, the x87 probe decides feature 0; CR0.EM and TS
  // are cleared first.
  fresh_cpu();
  fakecpu::state().cr0 = 0x8000001f;
  EXPECT(cpu_has_feature(cpu_feature_fpu));
  EXPECT_EQ(fakecpu::state().cr0, uint64_t(0x80000013));
  fresh_cpu();
  x87_status = 0xffff;
  EXPECT(!cpu_has_feature(cpu_feature_fpu));
  fresh_cpu();
  x87_control = 0x137f;
  EXPECT(!cpu_has_feature(cpu_feature_fpu));
  // CPUID leaf 1 replaces the probe's bit with the CPU's own.
  fresh_cpu();
  fakecpu::set_cpuid(0, 0, 1, 0, 0, 0);
  fakecpu::set_cpuid(1, 0, 0, 0, 0, tsc_bit);
  EXPECT(!cpu_has_feature(cpu_feature_fpu));
  EXPECT(cpu_has_feature(cpu_feature_tsc));
}

TEST(entropy_with_rdrand_and_tsc) {
  fresh_cpu();
  fakecpu::set_cpuid(0, 0, 1, 0, 0, 0);
  fakecpu::set_cpuid(1, 0, 0, 0, rdrand_bit, tsc_bit);
  static boot_parameter_block block;
  memset(&block, 0, sizeof block);
  block.header.cmdline_address_low = 0x12345;
  boot_block_pointer = &block;
  fakecpu::state().rdrand_values = {0xabcdef};
  fakecpu::state().tsc = 5000;
  fakecpu::state().tsc_step = 1;
  uint64_t v = kaslr_random_u64("EFI");
  EXPECT_EQ(v, reference(&block, 0xabcdef ^ 5001));
  EXPECT(fakecpu::state().port_writes.empty());
  // A different block gives a different value.
  fakecpu::state().rdrand_values = {0xabcdef};
  fakecpu::state().tsc = 5000;
  block.header.cmdline_address_low = 0x12346;
  EXPECT(kaslr_random_u64("EFI") != v);
}

TEST(entropy_rdrand_attempts) {
  fresh_cpu();
  fakecpu::set_cpuid(0, 0, 1, 0, 0, 0);
  fakecpu::set_cpuid(1, 0, 0, 0, rdrand_bit, 0);
  static boot_parameter_block block;
  memset(&block, 0, sizeof block);
  boot_block_pointer = &block;
  // RDRAND without a TSC: its value is the only variable input.
  fakecpu::state().rdrand_values = {0x77};
  EXPECT_EQ(kaslr_random_u64("Physical"), reference(&block, 0x77));
  EXPECT(fakecpu::state().port_writes.empty());
  // Ten failed attempts: the i8254 is read instead.
  int reads = 0;
  fakecpu::state().port_in = [&](uint16_t port, int) -> uint32_t {
    if (port != 0x40) return 0xff;
    int i = reads++;
    return i % 3 == 0 ? 0x00 : i % 3 == 1 ? 0x34 : 0x12;
  };
  EXPECT_EQ(kaslr_random_u64("Physical"), reference(&block, 0x1234));
}

TEST(entropy_from_the_i8254_only) {
  fresh_cpu();
  static boot_parameter_block block;
  memset(&block, 0, sizeof block);
  boot_block_pointer = &block;
  // The first read-back reports a null count: the latch is read again.
  int reads = 0;
  fakecpu::state().port_in = [&](uint16_t port, int) -> uint32_t {
    if (port != 0x40) return 0xff;
    static const uint8_t answers[] = {0x40, 0x11, 0x22, 0x00, 0xcd, 0xab};
    return answers[reads++ % 6];
  };
  EXPECT_EQ(kaslr_random_u64("Virtual"), reference(&block, 0xabcd));
  EXPECT_EQ(reads, 6);
  auto &w = fakecpu::state().port_writes;
  REQUIRE(w.size() == 2);
  EXPECT_EQ(w[0].port, uint16_t(0x43));
  EXPECT_EQ(w[0].value, uint32_t(0xc2));
  EXPECT_EQ(w[1].port, uint16_t(0x43));
}
