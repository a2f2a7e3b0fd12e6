/*
 * Answers privileged x86 operations from one process-wide state object that tests fill in and
 * inspect. Reads return what the test installed or a fixed default, while CPUID queries, MSR reads
 * and port writes are also logged. Nothing here clears the object between uses, so a case that
 * needs a known start calls reset() before installing its own values.
 */
#include "fakecpu/fakecpu.h"

#include "harness/check.h"

#include <algorithm>

namespace fakecpu {

static cpu_state current;

cpu_state &state() { return current; }
void reset() { current = cpu_state{}; }
void set_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
  current.cpuid[{leaf, subleaf}] = {eax, ebx, ecx, edx};
}

} // namespace fakecpu

namespace x86 {
using fakecpu::current;

cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf) {
  current.cpuid_calls.push_back(leaf);
  auto it = current.cpuid.find({leaf, subleaf});
  if (it == current.cpuid.end()) it = current.cpuid.find({leaf, 0});
  return it == current.cpuid.end() ? cpuid_regs{0, 0, 0, 0} : it->second;
}

uint64_t rdmsr(uint32_t msr) {
  // Logged before the fault check, so a read that ends the case is in the log as well.
  current.msr_reads.push_back(msr);
  if (std::find(current.faulting_msrs.begin(), current.faulting_msrs.end(), msr) != current.faulting_msrs.end())
    check::abort_case("#GP: read of MSR " + check::show(msr) + " that this CPU lacks");
  auto it = current.msrs.find(msr);
  return it == current.msrs.end() ? 0 : it->second;
}
void wrmsr(uint32_t msr, uint64_t value) { current.msrs[msr] = value; }

static uint32_t port_read(uint16_t port, int width) {
  // Without a hook the port reads as all ones in its width: 1 byte gives 0xffffffff >> 24 = 0xff,
  // 2 bytes give 0xffff.
  return current.port_in ? current.port_in(port, width) : 0xffffffffu >> (32 - 8 * width);
}
uint8_t inb(uint16_t port) { return uint8_t(port_read(port, 1)); }
uint16_t inw(uint16_t port) { return uint16_t(port_read(port, 2)); }
uint32_t inl(uint16_t port) { return port_read(port, 4); }
void outb(uint16_t port, uint8_t value) { current.port_writes.push_back({port, value, 1}); }
void outw(uint16_t port, uint16_t value) { current.port_writes.push_back({port, value, 2}); }
void outl(uint16_t port, uint32_t value) { current.port_writes.push_back({port, value, 4}); }

uint64_t read_cr0() { return current.cr0; }
uint64_t read_cr3() { return current.cr3; }
uint64_t read_cr4() { return current.cr4; }
void write_cr0(uint64_t v) { current.cr0 = v; }
void write_cr3(uint64_t v) { current.cr3 = v; }
void write_cr4(uint64_t v) { current.cr4 = v; }
// Advances first, then returns: after reset() the default step makes the first read 1000 and the
// second 2000.
uint64_t rdtsc() { return current.tsc += current.tsc_step; }
bool rdrand64(uint64_t *out) {
  // On failure *out is left unwritten.
  if (current.rdrand_values.empty()) return false;
  *out = current.rdrand_values.front();
  current.rdrand_values.erase(current.rdrand_values.begin());
  return true;
}
void interrupts_disable() { current.interrupts = false; }
void interrupts_enable() { current.interrupts = true; }
bool interrupts_enabled() { return current.interrupts; }
[[noreturn]] void halt_forever() { check::abort_case("processor halted"); }
[[noreturn]] void halt_loop() { check::abort_case("processor halted"); }
void cpu_relax() {}

} // namespace x86
