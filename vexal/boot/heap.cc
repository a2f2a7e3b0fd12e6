#include "vexal/boot/payload.h"

namespace vexal {

bump_heap_state bump_heap;
alignas(64) uint8_t bump_heap_region[bump_heap_size];

void *bump_heap_alloc(int32_t size) {
  if (size < 0) return nullptr;
  uint64_t at = bump_heap.cursor ? bump_heap.cursor : bump_heap.start;
  at = (at + 7) & ~uint64_t(7);
  bump_heap.cursor = at + uint64_t(size);
  // The cursor stays advanced on failure: an exhausted heap stays so.
  if (bump_heap.end != 0 && bump_heap.cursor >= bump_heap.end) return nullptr;
  bump_heap.live_blocks++;
  return reinterpret_cast<void *>(at);
}

void bump_heap_release(void *) {
  if (bump_heap.live_blocks == 0) return;
  if (--bump_heap.live_blocks == 0) bump_heap.cursor = bump_heap.start;
}

}  // namespace vexal
