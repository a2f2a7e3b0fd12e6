// CPUID feature bits of the 64-bit boot path, probed once on first use.
#pragma once

#include <stdint.h>

namespace vexal {

inline constexpr uint32_t cpu_feature_word_count = 20;

struct cpu_feature_record {
  uint8_t probed;
  uint32_t words[cpu_feature_word_count];
};
extern cpu_feature_record cpu_feature_words;

// Feature n is bit n % 32 of word n / 32.
inline constexpr uint32_t cpu_feature_fpu = 0;
inline constexpr uint32_t cpu_feature_tsc = 4;
inline constexpr uint32_t cpu_feature_rdrand = 4 * 32 + 30;  // 158

bool cpu_has_feature(uint32_t n);
void probe_cpu_features();
void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);

// FNINIT, then the x87 status and control words (each preset to 0xffff).
// Host tests provide their own.
void x87_probe(uint16_t *status_word, uint16_t *control_word);

}  // namespace vexal
