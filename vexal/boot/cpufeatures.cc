/*
 * Collects processor feature bits in one shared record, which the lookup fills on first use and
 * only reads after that. The probe tests the x87 unit directly, then reads the basic and extended
 * CPUID leaves, checking the highest leaf the processor reports before each read. A feature number
 * is the word index times 32 plus the bit position.
 */
#include "vexal/boot/cpufeatures.h"

#include "arch/x86.h"

namespace vexal {

cpu_feature_record cpu_feature_words;

namespace {

constexpr uint64_t cr0_em = 1u << 2;
constexpr uint64_t cr0_ts = 1u << 3;

}  // namespace

void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) {
  x86::cpuid_regs r = x86::cpuid(leaf, subleaf);
  *eax = r.eax;
  *ebx = r.ebx;
  *ecx = r.ecx;
  *edx = r.edx;
}

#if !defined(HOST_TEST)
void x87_probe(uint16_t *status_word, uint16_t *control_word) {
  *status_word = 0xffff;
  *control_word = 0xffff;
  __asm__ volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status_word), "+m"(*control_word));
}
#endif

void probe_cpu_features() {
  cpu_feature_record &f = cpu_feature_words;
  f.probed = 1;

  uint64_t cr0 = x86::read_cr0();
  // FNINIT raises a device-not-available fault while EM or TS is set, so both are cleared before
  // the x87 probe.
  if (cr0 & (cr0_em | cr0_ts)) x86::write_cr0(cr0 & ~(cr0_em | cr0_ts));
  uint16_t status = 0xffff, control = 0xffff;
  x87_probe(&status, &control);
  if (status == 0 && (control & 0x103f) == 0x3f) f.words[0] |= 1u << cpu_feature_fpu;

  uint32_t eax, ebx, ecx, edx;
  cpuid_query(0, 0, &eax, &ebx, &ecx, &edx);
  uint32_t max_basic = eax;
  if (max_basic >= 1 && max_basic <= 0xffff) {
    cpuid_query(1, 0, &eax, &ebx, &ecx, &edx);
    f.words[0] = edx;
    f.words[4] = ecx;
  }
  if (max_basic >= 7) {
    cpuid_query(7, 0, &eax, &ebx, &ecx, &edx);
    f.words[16] = ecx;
  }
  cpuid_query(0x80000000, 0, &eax, &ebx, &ecx, &edx);
  if (eax >= 0x80000001 && eax <= 0x8000ffff) {
    cpuid_query(0x80000001, 0, &eax, &ebx, &ecx, &edx);
    f.words[6] = ecx;
    f.words[1] = edx;
  }
}

bool cpu_has_feature(uint32_t n) {
  if (!cpu_feature_words.probed) probe_cpu_features();
  // Number 158 gives word 4, bit 30; numbers from 640 up lie outside the record and read as
  // absent.
  if (n / 32 >= cpu_feature_word_count) return false;
  return (cpu_feature_words.words[n / 32] >> (n % 32)) & 1;
}

}  // namespace vexal
