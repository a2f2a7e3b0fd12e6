// The one thin layer over privileged x86 operations.
//
// Image builds get inline assembly. Host builds (HOST_TEST) get plain
// declarations that a test fake implements (test/fakecpu/), so tests can
// play any CPU and a halt ends the running test instead of hanging.
#pragma once

#include <stdint.h>

namespace x86 {

// Fields run EAX, EBX, ECX, EDX. The CPUID vendor string comes back in EBX, EDX, ECX order, so it
// can't be copied straight out of this struct.
struct cpuid_regs {
  uint32_t eax, ebx, ecx, edx;
};

#if defined(HOST_TEST)

// These signatures mirror the inline versions in the other branch, so an operation added or
// changed here needs the same edit there.
cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf = 0);
uint64_t rdmsr(uint32_t msr);
void wrmsr(uint32_t msr, uint64_t value);
uint8_t inb(uint16_t port);
uint16_t inw(uint16_t port);
uint32_t inl(uint16_t port);
void outb(uint16_t port, uint8_t value);
void outw(uint16_t port, uint16_t value);
void outl(uint16_t port, uint32_t value);
uint64_t read_cr0();
uint64_t read_cr3();
uint64_t read_cr4();
void write_cr0(uint64_t v);
void write_cr3(uint64_t v);
void write_cr4(uint64_t v);
uint64_t rdtsc();
bool rdrand64(uint64_t *out);
void interrupts_disable();
void interrupts_enable();
bool interrupts_enabled();
[[noreturn]] void halt_forever();
[[noreturn]] void halt_loop();
void cpu_relax();

#else

// ECX is loaded for every leaf, so a leaf that does read a subleaf never sees a leftover register
// value.
inline cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf = 0) {
  cpuid_regs r;
  __asm__ volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}
// The CPU splits the value over EDX:EAX in 64-bit mode too, so the halves are joined by hand: hi 1
// and lo 2 give 0x100000002. An MSR the CPU doesn't implement raises a general protection fault
// instead of returning.
inline uint64_t rdmsr(uint32_t msr) {
  uint32_t lo, hi;
  __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return (uint64_t(hi) << 32) | lo;
}
// The memory clobber stops the compiler from moving memory accesses across the write, since an MSR
// can change how memory behaves.
inline void wrmsr(uint32_t msr, uint64_t value) {
  __asm__ volatile("wrmsr" ::"c"(msr), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)) : "memory");
}
// The "Nd" constraint lets a constant port from 0 to 255 be encoded in the instruction and puts
// any other port in DX.
inline uint8_t inb(uint16_t port) {
  uint8_t v;
  __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
inline uint16_t inw(uint16_t port) {
  uint16_t v;
  __asm__ volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
inline uint32_t inl(uint16_t port) {
  uint32_t v;
  __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
inline void outb(uint16_t port, uint8_t value) { __asm__ volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }
inline void outw(uint16_t port, uint16_t value) { __asm__ volatile("outw %0, %1" ::"a"(value), "Nd"(port)); }
inline void outl(uint16_t port, uint32_t value) { __asm__ volatile("outl %0, %1" ::"a"(value), "Nd"(port)); }

#if defined(__x86_64__)
#define X86_CR_ACCESSOR(n)                                                       \
  inline uint64_t read_cr##n() {                                                 \
    uint64_t v;                                                                  \
    __asm__ volatile("mov %%cr" #n ", %0" : "=r"(v));                            \
    return v;                                                                    \
  }                                                                              \
  inline void write_cr##n(uint64_t v) { __asm__ volatile("mov %0, %%cr" #n ::"r"(v) : "memory"); }
#else
// Control register moves use the native register width, so this variant goes through 32 bits: a
// read is zero-extended and a write drops the upper half of v.
#define X86_CR_ACCESSOR(n)                                                       \
  inline uint64_t read_cr##n() {                                                 \
    uint32_t v;                                                                  \
    __asm__ volatile("mov %%cr" #n ", %0" : "=r"(v));                            \
    return v;                                                                    \
  }                                                                              \
  inline void write_cr##n(uint64_t v) { __asm__ volatile("mov %0, %%cr" #n ::"r"(uint32_t(v)) : "memory"); }
#endif
// The write forms clobber memory because these registers control paging, and pending stores must
// not drift across a change of mapping.
X86_CR_ACCESSOR(0)
X86_CR_ACCESSOR(3)
X86_CR_ACCESSOR(4)
#undef X86_CR_ACCESSOR

inline uint64_t rdtsc() {
  uint32_t lo, hi;
  // RDTSC doesn't serialize, so the CPU may sample the counter before earlier instructions have
  // finished.
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (uint64_t(hi) << 32) | lo;
}
inline bool rdrand64(uint64_t *out) {
#if defined(__x86_64__)
  unsigned char ok;
  uint64_t v;
  // The carry flag reports whether a random value was ready. SETC sits in the same asm block so
  // that no compiler-generated instruction can change the flag first. The output is stored on
  // failure too, so callers must test the result before using it.
  __asm__ volatile("rdrand %0; setc %1" : "=r"(v), "=qm"(ok));
  *out = v;
  return ok;
#else
  // A 32-bit RDRAND yields half the value, so two draws are made, and one failed draw fails the
  // whole call.
  unsigned char ok1, ok2;
  uint32_t lo, hi;
  __asm__ volatile("rdrand %0; setc %1" : "=r"(lo), "=qm"(ok1));
  __asm__ volatile("rdrand %0; setc %1" : "=r"(hi), "=qm"(ok2));
  *out = (uint64_t(hi) << 32) | lo;
  return ok1 && ok2;
#endif
}
// The memory clobber here and in interrupts_enable keeps the compiler from moving accesses out of
// the section between the two calls.
inline void interrupts_disable() { __asm__ volatile("cli" ::: "memory"); }
inline void interrupts_enable() { __asm__ volatile("sti" ::: "memory"); }
inline bool interrupts_enabled() {
  unsigned long f;
  __asm__ volatile("pushf; pop %0" : "=r"(f));
  // Bit 9 of the flags register is the interrupt flag.
  return f & 0x200;
}
[[noreturn]] inline void halt_forever() {
  // CLI masks ordinary interrupts before each halt. An NMI can still wake the CPU, and the loop
  // then halts it again.
  for (;;) __asm__ volatile("cli; hlt");
}
// HLT in an endless loop, the interrupt flag left as it is: an interrupt
// or NMI wakes it only to halt again.
[[noreturn]] inline void halt_loop() {
  for (;;) __asm__ volatile("hlt");
}
// For the body of spin-wait loops: PAUSE tells the CPU that it is spinning.
inline void cpu_relax() { __asm__ volatile("pause"); }

#endif

} // namespace x86
