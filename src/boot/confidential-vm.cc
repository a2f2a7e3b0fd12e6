// Confidential-guest detection from CPUID and, on AMD, the SEV status MSR.
// No state, no side effects; the answer is computed afresh at each call.

#include "src/boot/confidential-vm.h"

#include "arch/x86.h"

namespace {

constexpr uint32_t CPUID_HYPERVISOR_PRESENT = 1u << 31;  // leaf 1, ECX
constexpr uint32_t CPUID_AMD_SEV = 1u << 1;              // leaf 0x8000001f, EAX
constexpr uint32_t MSR_AMD_SEV_STATUS = 0xc0010131u;
constexpr uint64_t SEV_STATUS_ACTIVE_BITS = 0x7;         // SEV, SEV-ES, SEV-SNP

// Hyper-V: leaf 0x40000003 EBX privilege bits.
constexpr uint32_t HYPERV_ISOLATION = 1u << 22;
constexpr uint32_t HYPERV_CPU_MANAGEMENT = 1u << 12;

// Compares the 12 bytes of three CPUID registers, in the order given, with
// a 12-character string.
bool signature_is(uint32_t first, uint32_t second, uint32_t third, const char (&want)[13]) {
  const uint32_t words[3] = {first, second, third};
  for (unsigned i = 0; i < 12; i++)
    if (uint8_t(words[i / 4] >> (8 * (i % 4))) != uint8_t(want[i])) return false;
  return true;
}

} // namespace

bool hyperv_isolation_type_is(uint32_t isolation_type) {
  x86::cpuid_regs r = x86::cpuid(0x40000000u);
  if (r.eax < 0x40000005u || r.eax > 0x4000ffffu) return false;
  if (!signature_is(r.ebx, r.ecx, r.edx, "Microsoft Hv")) return false;

  r = x86::cpuid(0x40000003u);
  if (!(r.ebx & HYPERV_ISOLATION) || (r.ebx & HYPERV_CPU_MANAGEMENT)) return false;

  r = x86::cpuid(0x4000000cu);
  return (r.ebx & 0xf) == isolation_type;
}

bool is_confidential_vm() {
  x86::cpuid_regs vendor = x86::cpuid(0, 0);
  uint32_t max_basic_leaf = vendor.eax;
  if (max_basic_leaf == 0) return false;

  if (!(x86::cpuid(1).ecx & CPUID_HYPERVISOR_PRESENT)) return false;

  if (signature_is(vendor.ebx, vendor.edx, vendor.ecx, "AuthenticAMD")) {
    if (x86::cpuid(0x80000000u).eax <= 0x8000001eu) return false;
    if (x86::cpuid(0x8000001fu).eax & CPUID_AMD_SEV)
      return (x86::rdmsr(MSR_AMD_SEV_STATUS) & SEV_STATUS_ACTIVE_BITS) != 0;
    return hyperv_isolation_type_is(HYPERV_ISOLATION_TYPE_SNP);
  }

  if (signature_is(vendor.ebx, vendor.edx, vendor.ecx, "GenuineIntel")) {
    if (max_basic_leaf < 0x21) return false;
    x86::cpuid_regs tdx = x86::cpuid(0x21, 0);
    if (signature_is(tdx.ebx, tdx.edx, tdx.ecx, "IntelTDX    ")) return true;
    return hyperv_isolation_type_is(HYPERV_ISOLATION_TYPE_TDX);
  }

  return false;
}
