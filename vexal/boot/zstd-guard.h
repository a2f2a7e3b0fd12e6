// Makes the zstd decoder (built for hosted code) safe where the boot path
// runs it:
// - it uses the red zone, so interrupts stay off during the call;
// - its stack protector reads the guard at %fs:0x28, so FS base points at
//   a private block holding a guard word there;
// - it uses SSE, so SSE is on (CR4.OSFXSR/OSXMMEXCPT set, CR0.EM clear).
// Everything is restored when the guard ends (or leave() is called).
#pragma once

#include <stdint.h>

namespace vexal {

inline constexpr uint32_t msr_fs_base = 0xc0000100;

struct alignas(64) zstd_thread_block {
  uint64_t words[8];  // words[5] (offset 0x28) is the stack-protector guard
};
static_assert(sizeof(zstd_thread_block) == 64);
inline constexpr uint32_t zstd_guard_offset = 0x28;

extern zstd_thread_block zstd_private_block __attribute__((visibility("hidden")));

// Sets CR4.OSFXSR and CR4.OSXMMEXCPT and clears CR0.EM (sets CR0.MP) when
// they are not already so.
void enable_sse();

class zstd_call_guard {
 public:
  zstd_call_guard();
  ~zstd_call_guard() { leave(); }
  void leave();

 private:
  bool active_;
  bool interrupts_were_on_;
  uint64_t saved_fs_base_;
};

}  // namespace vexal
