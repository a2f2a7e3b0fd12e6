// The variables the stub publishes about itself and its loader context.
#pragma once

#include <stdint.h>

#include "uefi/uefi.h"

// Release number, hyphen, packaging revision, packager suffix.
#ifndef QUORIND_STUB_VERSION
#define QUORIND_STUB_VERSION "1-1quorind"
#endif

// The 64-bit StubFeatures value (bits 0 to 10).
inline constexpr uint64_t STUB_FEATURES = 0x7ff;

// Loader* variables, each only when nothing before the stub set it.
void export_common_variables(EFI_LOADED_IMAGE_PROTOCOL *loaded_image);
// Stub* variables, always.
void export_stub_variables(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile);
