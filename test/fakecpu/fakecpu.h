// Host fake of the privileged-operation layer (include/arch/x86.h).
//
// A test installs the CPU it wants to play by filling `fakecpu::state()`;
// every privileged operation the code under test performs is answered from
// there and recorded. `halt_forever` ends the running test case.
#pragma once

#include "arch/x86.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fakecpu {

struct port_write {
  uint16_t port;
  uint32_t value;
  int width;
};

struct cpu_state {
  // CPUID answers by (leaf, subleaf); a missing subleaf entry falls back
  // to subleaf 0 of that leaf, a missing leaf answers zeros.
  std::map<std::pair<uint32_t, uint32_t>, x86::cpuid_regs> cpuid;
  std::map<uint32_t, uint64_t> msrs;
  // MSRs whose read would fault on this CPU: reading one fails the test.
  std::vector<uint32_t> faulting_msrs;
  std::vector<uint32_t> msr_reads;  // every MSR read, in order
  std::vector<uint32_t> cpuid_calls;  // every CPUID leaf asked, in order
  std::function<uint32_t(uint16_t port, int width)> port_in;
  std::vector<port_write> port_writes;
  uint64_t cr0 = 0x80000011, cr3 = 0, cr4 = 0x20;
  uint64_t tsc = 0;
  uint64_t tsc_step = 1000;
  std::vector<uint64_t> rdrand_values;  // consumed in order; empty means failure
  bool interrupts = true;
};

cpu_state &state();
// Resets the fake to a plain CPU with no features.
void reset();
void set_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);

} // namespace fakecpu
