#include "vexal/boot/zstd-guard.h"

#include "arch/x86.h"

namespace vexal {

zstd_thread_block zstd_private_block;

void enable_sse() {
  constexpr uint64_t cr0_mp = 1u << 1, cr0_em = 1u << 2;
  constexpr uint64_t cr4_osfxsr = 1u << 9, cr4_osxmmexcpt = 1u << 10;
  uint64_t cr0 = x86::read_cr0();
  if ((cr0 & (cr0_em | cr0_mp)) != cr0_mp) x86::write_cr0((cr0 & ~cr0_em) | cr0_mp);
  uint64_t cr4 = x86::read_cr4();
  if ((cr4 & (cr4_osfxsr | cr4_osxmmexcpt)) != (cr4_osfxsr | cr4_osxmmexcpt))
    x86::write_cr4(cr4 | cr4_osfxsr | cr4_osxmmexcpt);
}

zstd_call_guard::zstd_call_guard() : active_(true) {
  interrupts_were_on_ = x86::interrupts_enabled();
  x86::interrupts_disable();
  enable_sse();
  saved_fs_base_ = x86::rdmsr(msr_fs_base);
  // Any value serves as the guard as long as it stays put during the call;
  // a varying one also catches a stray overwrite that repeats a constant.
  uint64_t g = x86::rdtsc() * 0x9e3779b97f4a7c15ull;
  zstd_private_block.words[zstd_guard_offset / 8] = g | 0x0100;  // never 0
  x86::wrmsr(msr_fs_base, reinterpret_cast<uint64_t>(&zstd_private_block));
}

void zstd_call_guard::leave() {
  if (!active_) return;
  active_ = false;
  x86::wrmsr(msr_fs_base, saved_fs_base_);
  if (interrupts_were_on_) x86::interrupts_enable();
}

}  // namespace vexal
