// Extraction of the kernel proper from the image's payload: zstd
// decompression straight into the output buffer, placement of the ELF
// program segments inside it and the relocation pass; and the boot path's
// fixed bump heap.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vexal/boot/bootparam.h"

// Build constants beside the boot path (written by the image builder). Host
// tests play different images, so there they are plain variables.
#if defined(HOST_TEST)
#define VEXAL_BUILD_CONST
#else
#define VEXAL_BUILD_CONST const
#endif

extern "C" {
extern VEXAL_BUILD_CONST uint32_t payload_input_length __attribute__((visibility("hidden")));
extern VEXAL_BUILD_CONST uint32_t payload_output_length __attribute__((visibility("hidden")));
extern VEXAL_BUILD_CONST vexal::image_layout_constants image_layout_constants __attribute__((visibility("hidden")));
}

namespace vexal {

#if defined(HOST_TEST)
// Where the payload lies; tests point it at a buffer.
extern const uint8_t *host_kernel_payload;
inline const uint8_t *kernel_payload_start() { return host_kernel_payload; }
#else
extern "C" const uint8_t kernel_payload[] __attribute__((visibility("hidden")));
inline const uint8_t *kernel_payload_start() { return kernel_payload; }
#endif

// Receives the text of a decompression failure.
using error_callback = void (*)(const char *message);

inline constexpr uint64_t unpack_failed = ~uint64_t(0);

// Decompresses, places and relocates the kernel proper into the buffer at
// output (output_buffer_size(payload_output_length, kernel_total_size)
// bytes); virtual_base is the chosen virtual base as a physical-style
// address (kernel_physical_base when not randomised). Returns the entry's
// offset from output, or unpack_failed after passing the reason to
// on_error. A payload whose ELF contents are unusable halts in boot_fatal.
extern "C" uint64_t unpack_kernel_payload(uint64_t output, uint64_t virtual_base, error_callback on_error);

int report_zstd_error(size_t code, error_callback on_error);

// The bump heap.
inline constexpr uint32_t bump_heap_size = 0x30000;
struct bump_heap_state {
  uint64_t start;
  uint64_t end;
  uint64_t cursor;  // 0 until first use
  uint32_t live_blocks;
};
extern bump_heap_state bump_heap __attribute__((visibility("hidden")));
extern uint8_t bump_heap_region[bump_heap_size] __attribute__((visibility("hidden")));

void *bump_heap_alloc(int32_t size);
void bump_heap_release(void *block);

// The zstd decoding context's workspace; the build checks it against
// ZSTD_estimateDCtxSize() of the installed library.
inline constexpr uint32_t zstd_workspace_size = 95992;

}  // namespace vexal
