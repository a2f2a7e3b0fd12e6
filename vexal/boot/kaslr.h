// Boot entropy for the kernel's randomised placement.
#pragma once

#include <stdint.h>

namespace vexal {

// The build identification text mixed into every value (164 bytes).
inline constexpr uint32_t build_identification_size = 164;
extern const char build_identification[build_identification_size];

// Mixes the build text, the boot parameter block at boot_block_pointer,
// RDRAND, the TSC or the i8254 counter into one 64-bit value. The label
// names the caller; it does not change the value.
uint64_t kaslr_random_u64(const char *label);

}  // namespace vexal
