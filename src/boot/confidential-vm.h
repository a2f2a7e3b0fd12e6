// Whether the stub runs as a confidential guest (AMD SEV, Intel TDX, or a
// Hyper-V isolated guest of the SNP or TDX kind), where the host is not
// trusted to supply boot parameters.
#pragma once

#include <stdint.h>

// Hyper-V isolation types of CPUID leaf 0x4000000C, EBX bits 0-3.
#define HYPERV_ISOLATION_TYPE_SNP 2u
#define HYPERV_ISOLATION_TYPE_TDX 3u

bool is_confidential_vm();
bool hyperv_isolation_type_is(uint32_t isolation_type);
