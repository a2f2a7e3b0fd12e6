// is_confidential_vm over a table of simulated CPUs: bare metal, plain
// guests, AMD SEV/SEV-ES/SEV-SNP, Intel TDX, Hyper-V isolated guests of each
// kind, and other vendors. The SEV status MSR may be read only by an AMD
// guest whose CPUID reports SEV; everywhere else a read faults.

#include "src/boot/confidential-vm.h"

#include "fakecpu/fakecpu.h"
#include "harness/check.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// Builds simulated CPUs out of fake CPUID leaves and MSRs, then checks both what
// is_confidential_vm answers and which registers it consulted to get there. Small helpers each
// install a leaf or a few related ones, and table rows combine them into a whole machine. The
// table test resets the shared fakecpu state, runs a row's setup, arms the SEV status MSR, calls
// the detector and compares the recorded reads with the row. Because that state is global, every
// test has to reset it before installing anything. Two further tests cover repeated calls and the
// Hyper-V isolation helper by itself.
constexpr uint32_t SEV_STATUS = 0xc0010131u;
constexpr uint32_t HV_PRESENT = 1u << 31;

// Packs four characters with the first in the lowest byte, as CPUID registers hold vendor text:
// "Auth" becomes 0x68747541. Going through uint8_t first keeps a negative char from sign-extending
// over the other bytes. Exactly four bytes are read with no search for a terminator, so signatures
// with embedded zeros work, but callers passing a v12 must supply twelve bytes.
uint32_t word(const char *s) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Leaf 0: EAX max leaf, vendor in EBX, EDX, ECX.
void vendor(const char *v12, uint32_t max_leaf) {
  fakecpu::set_cpuid(0, 0, max_leaf, word(v12), word(v12 + 8), word(v12 + 4));
}

// The hypervisor flag is bit 31 of leaf 1 ECX, the fifth argument here. The bare-metal rows leave
// it clear and expect the detector to stop after leaves 0 and 1.
void guest(bool hypervisor) { fakecpu::set_cpuid(1, 0, 0x000a0f11, 0, hypervisor ? HV_PRESENT : 0, 0); }

// Leaf 0x8000001f is installed even when max_ext is below it. The 0x8000001e row depends on this:
// the leaf would report SEV if asked, so only a check of the highest extended leaf gives the
// expected answer.
void amd(uint32_t max_ext, uint32_t leaf_8000001f_eax) {
  vendor("AuthenticAMD", 0x10);
  fakecpu::set_cpuid(0x80000000u, 0, max_ext, word("Auth"), word("cAMD"), word("enti"));
  fakecpu::set_cpuid(0x8000001fu, 0, leaf_8000001f_eax, 0x33, 0x1fd, 0);
}

void intel(uint32_t max_basic) {
  vendor("GenuineIntel", max_basic);
  fakecpu::set_cpuid(0x80000000u, 0, 0x80000008u, 0, 0, 0);
}

// Leaf 0x21 EBX, EDX, ECX in that order.
void tdx_leaf(const char *v12) { fakecpu::set_cpuid(0x21, 0, 0, word(v12), word(v12 + 8), word(v12 + 4)); }

// A hypervisor vendor leaf (EBX, ECX, EDX) and the Hyper-V isolation leaves.
void hypervisor(const char *v12, uint32_t max_leaf, uint32_t leaf3_ebx, uint32_t isolation_type) {
  // The text runs EBX, ECX, EDX here, whereas leaf 0 and leaf 0x21 run EBX, EDX, ECX, so the
  // offsets must not be copied from those helpers.
  fakecpu::set_cpuid(0x40000000u, 0, max_leaf, word(v12), word(v12 + 4), word(v12 + 8));
  fakecpu::set_cpuid(0x40000003u, 0, 0, leaf3_ebx, 0, 0);
  // The 0x50 puts set bits just above the four-bit type, so a reader that forgets to mask fails:
  // type 2 is stored as 0x52, and only 0x52 & 0xf gives 2.
  fakecpu::set_cpuid(0x4000000cu, 0, 0, 0x50 | isolation_type, 0, 0);
}

constexpr uint32_t HV_ISOLATED = 1u << 22;
constexpr uint32_t HV_CPU_MGMT = 1u << 12;

void hyperv(uint32_t isolation_type) { hypervisor("Microsoft Hv", 0x4000000cu, HV_ISOLATED, isolation_type); }

// Rows fill these fields by position, and neighbouring flags are plain bools, so reordering fields
// would silently change what existing rows mean.
struct cpu_case {
  const char *name;
  std::function<void()> setup;
  bool sev_msr;          // the SEV status MSR exists (and holds sev_status)
  uint64_t sev_status;
  bool expected;
  bool expect_msr_read;  // the SEV status MSR must be read exactly once
  std::vector<uint32_t> leaves_not_asked;
  // Empty means the order is not checked, so a row cannot use it to demand that no leaf at all is
  // asked.
  std::vector<uint32_t> exact_leaves;  // when non-empty: the CPUID leaves asked, in order
};

// Many rows come in pairs around a limit. A highest hypervisor leaf of 0x40000004 is refused and
// 0x40000005 accepted; 0x4000ffff is accepted and 0x40010000 refused. Isolation type 2 counts only
// with the AMD vendor and type 3 only with Intel. The status 0xfffffffffffffff8 sets everything
// except bits 0-2, proving that the other bits are ignored. Setups are stored as lambdas, so
// building the table leaves the fake CPU untouched.
const std::vector<cpu_case> &cases() {
  static const std::vector<cpu_case> t = {
      {"max basic leaf 0", [] { vendor("GenuineIntel", 0); guest(true); tdx_leaf("IntelTDX    "); },
       false, 0, false, false, {}, {0}},
      {"bare Intel", [] { intel(0x23); guest(false); tdx_leaf("IntelTDX    "); hyperv(3); },
       false, 0, false, false, {}, {0, 1}},
      {"bare AMD host with SEV", [] { amd(0x80000021u, 0x1f); guest(false); },
       true, 0x7, false, false, {}, {0, 1}},
      {"bare other vendor", [] { vendor("HygonGenuine", 0xd); guest(false); }, false, 0, false, false, {}, {0, 1}},
      {"plain KVM guest on Intel", [] { intel(0x1f); guest(true); hypervisor("KVMKVMKVM\0\0\0", 0x40000001u, 0, 0); },
       false, 0, false, false, {0x21}, {}},
      {"plain Intel guest, leaf 0x21 without TDX", [] { intel(0x23); guest(true); tdx_leaf("GenuineIntel"); },
       false, 0, false, false, {}, {}},
      {"plain AMD guest", [] { amd(0x80000021u, 0); guest(true); }, false, 0, false, false, {}, {}},
      {"AMD SEV guest", [] { amd(0x80000021u, 0x0f); guest(true); }, true, 0x1, true, true, {0x40000000u}, {}},
      {"AMD SEV-ES guest", [] { amd(0x80000021u, 0x0f); guest(true); }, true, 0x3, true, true, {0x40000000u}, {}},
      {"AMD SEV-SNP guest", [] { amd(0x80000021u, 0x1f); guest(true); }, true, 0x7, true, true, {0x40000000u}, {}},
      {"AMD SNP bit alone", [] { amd(0x80000021u, 0x1f); guest(true); }, true, 0x4, true, true, {}, {}},
      {"AMD SEV reported, status inactive",
       [] { amd(0x80000021u, 0x0f); guest(true); hyperv(2); },
       true, 0xfffffffffffffff8ull, false, true, {0x40000000u, 0x40000003u, 0x4000000cu}, {}},
      {"AMD highest extended leaf 0x8000001e", [] { amd(0x8000001eu, 0x1f); guest(true); hyperv(2); },
       true, 0x7, false, false, {0x8000001fu, 0x40000000u}, {}},
      {"AMD Hyper-V SNP isolation", [] { amd(0x80000021u, 0); guest(true); hyperv(2); },
       false, 0, true, false, {}, {0, 1, 0x80000000u, 0x8000001fu, 0x40000000u, 0x40000003u, 0x4000000cu}},
      {"AMD Hyper-V VBS isolation", [] { amd(0x80000021u, 0); guest(true); hyperv(1); }, false, 0, false, false, {}, {}},
      {"AMD Hyper-V TDX isolation type", [] { amd(0x80000021u, 0); guest(true); hyperv(3); },
       false, 0, false, false, {}, {}},
      {"AMD Hyper-V no isolation", [] { amd(0x80000021u, 0); guest(true); hyperv(0); }, false, 0, false, false, {}, {}},
      {"Intel TDX guest", [] { intel(0x23); guest(true); tdx_leaf("IntelTDX    "); hyperv(2); },
       false, 0, true, false, {0x40000000u}, {0, 1, 0x21}},
      {"Intel TDX guest, max leaf exactly 0x21", [] { intel(0x21); guest(true); tdx_leaf("IntelTDX    "); },
       false, 0, true, false, {}, {}},
      {"Intel max basic 0x20", [] { intel(0x20); guest(true); tdx_leaf("IntelTDX    "); hyperv(3); },
       false, 0, false, false, {0x21, 0x40000000u}, {0, 1}},
      {"Intel TDX signature in wrong register order",
       [] { intel(0x23); guest(true); fakecpu::set_cpuid(0x21, 0, 0, word("Inte"), word("lTDX"), word("    ")); },
       false, 0, false, false, {}, {}},
      {"Intel TDX word without the four spaces", [] { intel(0x23); guest(true); tdx_leaf("IntelTDX\0\0\0\0"); },
       false, 0, false, false, {}, {}},
      {"Intel Hyper-V TDX isolation", [] { intel(0x23); guest(true); tdx_leaf("\0\0\0\0\0\0\0\0\0\0\0\0"); hyperv(3); },
       false, 0, true, false, {}, {0, 1, 0x21, 0x40000000u, 0x40000003u, 0x4000000cu}},
      {"Intel Hyper-V SNP isolation type", [] { intel(0x23); guest(true); hyperv(2); }, false, 0, false, false, {}, {}},
      {"Intel Hyper-V VBS isolation", [] { intel(0x23); guest(true); hyperv(1); }, false, 0, false, false, {}, {}},
      {"Hyper-V highest leaf 0x40000004",
       [] { intel(0x23); guest(true); hypervisor("Microsoft Hv", 0x40000004u, HV_ISOLATED, 3); },
       false, 0, false, false, {0x40000003u, 0x4000000cu}, {}},
      {"Hyper-V highest leaf 0x40000005",
       [] { intel(0x23); guest(true); hypervisor("Microsoft Hv", 0x40000005u, HV_ISOLATED, 3); },
       false, 0, true, false, {}, {}},
      {"Hyper-V highest leaf 0x4000ffff",
       [] { amd(0x80000021u, 0); guest(true); hypervisor("Microsoft Hv", 0x4000ffffu, HV_ISOLATED, 2); },
       false, 0, true, false, {}, {}},
      {"Hyper-V highest leaf 0x40010000",
       [] { amd(0x80000021u, 0); guest(true); hypervisor("Microsoft Hv", 0x40010000u, HV_ISOLATED, 2); },
       false, 0, false, false, {0x40000003u}, {}},
      {"Hyper-V vendor in wrong register order",
       [] {
         amd(0x80000021u, 0);
         guest(true);
         hyperv(2);
         // Must follow hyperv(2), since it replaces the good vendor leaf with one whose ECX and
         // EDX words are swapped. The isolation leaves stay valid, so only the vendor comparison
         // can reject this CPU.
         fakecpu::set_cpuid(0x40000000u, 0, 0x4000000cu, word("Micr"), word("t Hv"), word("osof"));
       },
       false, 0, false, false, {0x40000003u}, {}},
      {"other hypervisor with isolation leaves",
       [] { amd(0x80000021u, 0); guest(true); hypervisor("KVMKVMKVM\0\0\0", 0x4000000cu, HV_ISOLATED, 2); },
       false, 0, false, false, {0x40000003u}, {}},
      {"Hyper-V isolation bit clear",
       [] { amd(0x80000021u, 0); guest(true); hypervisor("Microsoft Hv", 0x4000000cu, 0, 2); },
       false, 0, false, false, {0x4000000cu}, {}},
      {"Hyper-V CPU management bit set",
       [] { intel(0x23); guest(true); hypervisor("Microsoft Hv", 0x4000000cu, HV_ISOLATED | HV_CPU_MGMT, 3); },
       false, 0, false, false, {0x4000000cu}, {}},
      {"Hygon guest with SEV active", [] { amd(0x80000021u, 0x1f); vendor("HygonGenuine", 0xd); guest(true); hyperv(2); },
       true, 0x7, false, false, {0x80000000u, 0x40000000u}, {0, 1}},
      {"Centaur guest", [] { vendor("CentaurHauls", 0x21); guest(true); tdx_leaf("IntelTDX    "); hyperv(3); },
       false, 0, false, false, {}, {0, 1}},
      {"AMD vendor in wrong register order",
       [] {
         amd(0x80000021u, 0x1f);
         guest(true);
         // Overrides the leaf 0 written by amd() with ECX and EDX swapped. SEV is still reported
         // in the extended leaves, yet the detector must stop after leaf 1.
         fakecpu::set_cpuid(0, 0, 0x10, word("Auth"), word("enti"), word("cAMD"));
       },
       true, 0x7, false, false, {}, {0, 1}},
  };
  return t;
}

// Also used for MSR numbers. The longest entry, "0xffffffff " with its terminator, takes 12 of the
// 16 bytes, and the trailing space separates the list from any text appended after it.
std::string leaves(const std::vector<uint32_t> &v) {
  std::string s;
  char b[16];
  for (uint32_t l : v) {
    snprintf(b, sizeof b, "%#x ", l);
    s += b;
  }
  return s;
}

TEST(simulated_cpus) {
  for (const auto &c : cases()) {
    fakecpu::reset();
    c.setup();
    auto &st = fakecpu::state();
    // The MSR answers only on the path allowed to read it; anywhere else a
    // read faults (whether or not this CPU has the MSR) and fails the case.
    if (c.expect_msr_read) st.msrs[SEV_STATUS] = c.sev_status;
    else st.faulting_msrs.push_back(SEV_STATUS);

    bool got = false;
    try {
      got = is_confidential_vm();
    } catch (...) {
      ::check::fail(__FILE__, __LINE__, std::string(c.name) + ": faulted");
      // Without an answer the remaining comparisons would mean nothing, so the loop moves on to
      // the next CPU.
      continue;
    }
    if (got != c.expected) ::check::fail(__FILE__, __LINE__, std::string(c.name) + ": wrong answer");

    std::vector<uint32_t> want_msr;
    if (c.expect_msr_read) want_msr.push_back(SEV_STATUS);
    // Comparing whole vectors catches a missing read, a repeated read and a read of some other MSR
    // alike; when no read is expected the list must be empty.
    if (st.msr_reads != want_msr)
      ::check::fail(__FILE__, __LINE__, std::string(c.name) + ": MSR reads " + leaves(st.msr_reads));
    for (uint32_t l : c.leaves_not_asked)
      if (std::find(st.cpuid_calls.begin(), st.cpuid_calls.end(), l) != st.cpuid_calls.end())
        ::check::fail(__FILE__, __LINE__, std::string(c.name) + ": asked leaf " + leaves({l}));
    // Order and repeats count here, so asking the same leaf twice fails the row even if the answer
    // is right.
    if (!c.exact_leaves.empty() && st.cpuid_calls != c.exact_leaves)
      ::check::fail(__FILE__, __LINE__,
                    std::string(c.name) + ": leaves asked " + leaves(st.cpuid_calls) + "expected " +
                        leaves(c.exact_leaves));
  }
}

TEST(answer_is_stateless) {
  // Asked twice on the same CPU, the second answer comes from a fresh look
  // and does not depend on the first.
  fakecpu::reset();
  amd(0x80000021u, 0x1f);
  guest(true);
  fakecpu::state().msrs[SEV_STATUS] = 0x4;
  EXPECT(is_confidential_vm());
  EXPECT(is_confidential_vm());
  // Reads accumulate from the reset onward, so two calls must leave two entries; a cached answer
  // would leave one. This has to be checked before the third call below.
  EXPECT_EQ(fakecpu::state().msr_reads.size(), size_t(2));
  // Only the MSR changes while CPUID still reports SEV, so the answer can turn false only if the
  // status is read again.
  fakecpu::state().msrs[SEV_STATUS] = 0;
  EXPECT(!is_confidential_vm());
}

TEST(hyperv_isolation_type_direct) {
  fakecpu::reset();
  // Makes a read of the SEV status MSR fault, so the helper has to decide from the hypervisor
  // leaves alone. Leaves 0 and 1 are not set up either.
  fakecpu::state().faulting_msrs.push_back(SEV_STATUS);
  hyperv(2);
  EXPECT(hyperv_isolation_type_is(2));
  EXPECT(!hyperv_isolation_type_is(3));
  EXPECT(!hyperv_isolation_type_is(0));
  // Only bits 0-3 of EBX carry the type.
  fakecpu::set_cpuid(0x4000000cu, 0, 0, 0xfffffff3u, 0, 0);
  EXPECT(hyperv_isolation_type_is(3));
  fakecpu::reset();
  // Type 0 is the telling question: a type field that merely reads as zero would match it, so the
  // helper must first establish that Hyper-V isolation is present.
  EXPECT(!hyperv_isolation_type_is(0));  // no hypervisor leaves at all
}

} // namespace
