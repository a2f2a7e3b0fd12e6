// Host tests of the instruction decoder: the attribute rows the decoder's
// behaviour depends on, a table of decoded instructions (edge cases of each
// step, REX2 and VEX map 7 from the manuals), and reads at the end of the
// available bytes with a PROT_NONE page right behind them.
#include "harness/check.h"
#include "vexal/boot/insn-decoder.h"

#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <vector>

namespace {

// The constructor of the namespace-scope object runs during static initialization, so no test has
// to call decoder_tables_init itself before its first lookup.
struct tables_ready {
  tables_ready() { decoder_tables_init(); }
} init_tables_once;

// Looks up a two-byte or longer opcode: n is the escape number, shifted into its attribute field
// as escape_attribute expects, and lp the id of the last prefix. F3 0F B8 is esc(0xb8, 2, 1).
uint32_t esc(uint8_t op, uint32_t lp, uint32_t n) { return escape_attribute(op, lp, n << insn_attr::escape_shift); }

TEST(primary_and_escape_rows) {
  // The words are compared whole, so a stray flag fails as well as a missing one. For 0x80, 0x9080
  // is ModRM (0x8000), a one-byte immediate (0x1000) and group bits (0x80); group_attribute takes
  // the group bits off again.
  struct row { uint8_t op; uint32_t attr; } rows[] = {
      {0x00, 0x8000}, {0x05, 0x6000}, {0x0f, 0x20}, {0x26, 0x7}, {0x62, 0x800f}, {0x66, 0x1},
      {0x67, 0xb}, {0x6a, 0x11000}, {0x80, 0x9080}, {0x8f, 0x18111}, {0x9a, 0x4005000},
      {0xa0, 0x840000}, {0xb8, 0x7000}, {0xc2, 0x12000}, {0xc4, 0x800e}, {0xc5, 0x800d},
      {0xc8, 0x22000}, {0xd5, 0x1010}, {0xe8, 0x816000}, {0xf0, 0x4}, {0xf2, 0x3}, {0xf3, 0x2},
      {0xf6, 0x8300},
  };
  for (auto &r : rows) EXPECT_EQ(primary_attribute(r.op), r.attr);
  // The row does not depend on the mode. Outside 64-bit mode 40 still has to decode as INC (see
  // legacy_mode), so the mode check belongs to the decoding step and not to the table.
  for (int op = 0x40; op <= 0x4f; op++) EXPECT_EQ(primary_attribute(uint8_t(op)), 0xcu);
  // A zero row is a valid answer here: CPUID has no operand bytes, and the decode table expects it
  // to succeed with length 2.
  EXPECT_EQ(esc(0xa2, 0, 1), 0u);
  EXPECT_EQ(esc(0x01, 0, 1), 0x8580u);
  EXPECT_EQ(esc(0x31, 0, 1), 0x800000u);
  // The ids follow the order of the VEX pp field (1 = 66, 2 = F3, 3 = F2), so one index serves
  // both legacy and VEX lookups. Prefixes that select no variant give 0, the unprefixed row.
  EXPECT_EQ(prefix_id_of(0x66), 1u);
  EXPECT_EQ(prefix_id_of(0xf3), 2u);
  EXPECT_EQ(prefix_id_of(0xf2), 3u);
  EXPECT_EQ(prefix_id_of(0xf0), 0u);
  EXPECT_EQ(prefix_id_of(0x2e), 0u);
  EXPECT_EQ(prefix_id_of(0x48), 0u);
}

TEST(variant_lookups) {
  // 0F 10: MOVUPS / MOVUPD / MOVSS / MOVSD all carry a ModRM byte and a VEX form.
  EXPECT(esc(0x10, 0, 1) & insn_attr::variant);
  // Exact equality also demands that the prefixed rows do not carry the variant bit themselves.
  for (uint32_t p = 1; p <= 3; p++) EXPECT_EQ(esc(0x10, p, 1), insn_attr::modrm | insn_attr::vex_ok);
  // 0F B8: JMPE (nothing) / F3 POPCNT Gv,Ev; 66 alone keeps the unprefixed row.
  EXPECT_EQ(esc(0xb8, 2, 1), insn_attr::modrm);
  EXPECT_EQ(esc(0xb8, 1, 1), 0u);
  // 0F BC: BSF, TZCNT (F3); 66 BSF keeps its ModRM byte.
  EXPECT_EQ(esc(0xbc, 1, 1), insn_attr::modrm);
  // Group 6 (F6): /0 TEST Eb,Ib adds an immediate byte, /2 NOT does not.
  uint32_t f6 = primary_attribute(0xf6);
  // ModRM.reg is bits 3-5: 0xc0 gives 0 and 0xd0 gives 2. The base word 0x8300 loses its group
  // bits 0x300 in both cases, and /0 adds 0x1000 for the immediate.
  EXPECT_EQ(group_attribute(0xc0, 0, f6), 0x9000u);
  EXPECT_EQ(group_attribute(0xd0, 0, f6), 0x8000u);
  // Group 1 (80-83) has no table: the base attribute without its group bits.
  EXPECT_EQ(group_attribute(0xf8, 0, primary_attribute(0x80)), 0x9000u);
  // 0F 71 /2: PSRLW Nq,Ib and 66 VPSRLW Hx,Ux,Ib (VEX-capable).
  uint32_t g12 = esc(0x71, 0, 1);
  // The mask leaves just the two fields that differ between the forms: both have a one-byte
  // immediate (0x1000), and the 66 form adds vex_ok (0x100000).
  EXPECT_EQ(group_attribute(0xd0, 0, g12) & (insn_attr::vex_ok | insn_attr::immediate_mask), 0x1000u);
  EXPECT_EQ(group_attribute(0xd0, 1, g12) & (insn_attr::vex_ok | insn_attr::immediate_mask), 0x101000u);
  // VEX map 7 F8: URDMSR (F2) / UWRMSR (F3) with imm32; no table for 66.
  EXPECT_EQ(vex_attribute(0xf8, 3, 7), insn_attr::modrm | (3u << 12) | insn_attr::vex_ok | insn_attr::vex_only);
  EXPECT_EQ(vex_attribute(0xf8, 1, 7), 0u);
  // Unlike 66, pp 0 does have a table in map 7. Its row lacks vex_ok, which is why the decode
  // table still expects -22 for it.
  EXPECT_EQ(vex_attribute(0xf8, 0, 7) & insn_attr::vex_ok, 0u);
  // XOP map 8 C0 VPROTB imm; map 10 10 BEXTR imm32; maps outside 8-31: nothing.
  EXPECT_EQ(xop_attribute(0xc0, 8), insn_attr::modrm | 0x1000u | insn_attr::vex_ok);
  EXPECT_EQ(xop_attribute(0x10, 10), insn_attr::modrm | 0x3000u | insn_attr::vex_ok);
  EXPECT_EQ(xop_attribute(0xc0, 7), 0u);
  // Map 11 lies inside the XOP range but has no table, while map 7 above lies below the range;
  // both end in 0.
  EXPECT_EQ(xop_attribute(0xc0, 11), 0u);
  // Out-of-range indices yield 0.
  EXPECT_EQ(vex_attribute(0x10, 4, 1), 0u);
  // The fields in the instruction are two bits (pp) and five bits (map), so 4 and 32 are the first
  // values past each range.
  EXPECT_EQ(vex_attribute(0x10, 0, 32), 0u);
}

// The first argument of decoder_table_present picks the kind of table: 0 escape, 1 group, 2 VEX
// map, 3 XOP map. The second is the index within the kind and the third the prefix id.
TEST(table_layout) {
  for (uint32_t e = 1; e <= 3; e++)
    for (uint32_t p = 0; p < 4; p++) {
      EXPECT(decoder_table_present(0, e, p));
      EXPECT(decoder_table_present(2, e, p));
    }
  // Escape 0 would be the one-byte map, which is reached through primary_attribute instead.
  EXPECT(!decoder_table_present(0, 0, 0));
  // Groups with tables (prefix 0): 4-11, 13-18, 21, 24-31; 36 tables in all.
  const uint32_t with_table[] = {4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 21,
                                 24, 25, 26, 27, 28, 29, 30, 31};
  int total = 0;
  for (uint32_t g = 0; g < 32; g++) {
    bool expected = false;
    for (uint32_t w : with_table) expected = expected || w == g;
    EXPECT_EQ(decoder_table_present(1, g, 0), expected);
    for (uint32_t p = 0; p < 4; p++) total += decoder_table_present(1, g, p);
  }
  // 23 of the 36 are the unprefixed tables listed above; the other 13 belong to prefixes 1-3. A
  // new group table changes this total and possibly the list.
  EXPECT_EQ(total, 36);
  for (uint32_t m = 4; m <= 6; m++)
    for (uint32_t p = 0; p < 4; p++) EXPECT(decoder_table_present(2, m, p));
  EXPECT(decoder_table_present(2, 7, 0));
  EXPECT(!decoder_table_present(2, 7, 1));
  EXPECT(decoder_table_present(2, 7, 2));
  EXPECT(decoder_table_present(2, 7, 3));
  for (uint32_t m = 8; m < 32; m++) {
    EXPECT(!decoder_table_present(2, m, 0));
    // XOP maps start at 8, just where the VEX tables end, so no map number has both kinds.
    EXPECT_EQ(decoder_table_present(3, m, 0), m <= 10);
  }
}

// One instruction and what decoding it must give. Fields left at -1 are not compared. Results are
// 0, -61 (bytes ran out) or -22 (refused). Displacements and immediates are written as unsigned
// 32-bit patterns, so a sign-extended 0x80 is 0xffffff80 and cannot be mistaken for the -1 marker.
struct decode_case {
  const char *name;
  std::vector<uint8_t> bytes;
  int result;
  int length;        // -1: not checked
  int opnd = -1, addr = -1;
  int prefix_n = -1, rex_n = -1, vex_n = -1, opcode_n = -1, modrm_n = -1, sib_n = -1;
  int disp_n = -1;
  int64_t disp = -1;
  int imm_n = -1;
  int64_t imm = -1;
  int imm2_n = -1;
  int64_t imm2 = -1;
};

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Built once, on the first call, and shared by decode_table and no_read_past_end. A case added
// here is therefore also decoded at each shorter length, so its length must be right or -1.
const std::vector<decode_case> &cases() {
  static const std::vector<decode_case> table = [] {
    std::vector<decode_case> t;
    auto add = [&](decode_case c) { t.push_back(c); };
    // nbytes counts repeated prefixes, while the stored bytes hold 66 without a copy per repeat;
    // prefix_bytes below checks the storage.
    add({.name = "66x5 nop", .bytes = {0x66, 0x66, 0x66, 0x66, 0x66, 0x90}, .result = 0, .length = 6,
         .opnd = 2, .prefix_n = 5});
    add({.name = "f2 f3 nop", .bytes = {0xf2, 0xf3, 0x90}, .result = 0, .length = 3, .prefix_n = 2});
    add({.name = "in al,0x80", .bytes = {0xe4, 0x80}, .result = 0, .length = 2, .modrm_n = 0,
         .imm_n = 1, .imm = 0xffffff80});
    add({.name = "in al,dx", .bytes = {0xec}, .result = 0, .length = 1, .modrm_n = 0, .imm_n = 0});
    add({.name = "cpuid", .bytes = {0x0f, 0xa2}, .result = 0, .length = 2, .opcode_n = 2, .modrm_n = 0});
    // REX.W makes the operand 8 bytes, but this immediate stays at 4. The B8 form further down is
    // the one that grows to 8.
    add({.name = "mov rax,imm32", .bytes = {0x48, 0xc7, 0xc0, 0x01, 0x00, 0x00, 0x00}, .result = 0,
         .length = 7, .opnd = 8, .rex_n = 1, .modrm_n = 1, .imm_n = 4, .imm = 1});
    // ModRM 05 is mod 0, rm 5: a 4-byte displacement follows without a SIB byte.
    add({.name = "mov eax,[rip+d32]", .bytes = {0x8b, 0x05, 0x78, 0x56, 0x34, 0x12}, .result = 0,
         .length = 6, .modrm_n = 1, .sib_n = 0, .disp_n = 4, .disp = 0x12345678});
    add({.name = "mov eax,[rip+d32] short", .bytes = {0x8b, 0x05, 0x78, 0x56, 0x34}, .result = -61,
         .length = -1});
    // In 64-bit mode C4 is a VEX prefix whatever the top bits of the next byte are. legacy_mode
    // runs the same first three bytes and gets LES.
    add({.name = "c4 with 01 top bits", .bytes = {0xc4, 0x41, 0x79, 0x6f, 0xc1}, .result = 0,
         .length = 5, .vex_n = 3, .opcode_n = 1, .modrm_n = 1});
    add({.name = "vex2 vzeroupper", .bytes = {0xc5, 0xf8, 0x77}, .result = 0, .length = 3, .vex_n = 2,
         .modrm_n = 0});
    // VEX2 implies the 0F map, and the row of 0F FF has no vex_ok.
    add({.name = "vex2 on legacy-only opcode", .bytes = {0xc5, 0xf8, 0xff, 0xc0}, .result = -22,
         .length = -1});
    // 67 narrows addresses to 4 bytes, which still use a SIB byte; 16-bit addressing, tested in
    // legacy_mode, does not.
    add({.name = "67 sib", .bytes = {0x67, 0x8b, 0x04, 0x24}, .result = 0, .length = 4, .addr = 4,
         .sib_n = 1, .disp_n = 0});
    // SIB 25 has base 5, which under mod 0 means no base register but a 4-byte displacement.
    add({.name = "sib base 5 mod 0", .bytes = {0x8b, 0x04, 0x25, 0x44, 0x33, 0x22, 0x11}, .result = 0,
         .length = 7, .sib_n = 1, .disp_n = 4, .disp = 0x11223344});
    // ModRM 44 is mod 1, rm 4, so a SIB byte and one displacement byte follow; F0 is
    // sign-extended.
    add({.name = "disp8 negative", .bytes = {0x8b, 0x44, 0x24, 0xf0}, .result = 0, .length = 4,
         .sib_n = 1, .disp_n = 1, .disp = 0xfffffff0});
    // A direct memory offset is reported in the two immediate fields, low half first, and not as a
    // displacement. Its size follows the address size, so the 67 form below fills just the first
    // field.
    add({.name = "mov al,moffs64", .bytes = {0xa0, 1, 2, 3, 4, 5, 6, 7, 8}, .result = 0, .length = 9,
         .imm_n = 4, .imm = 0x04030201, .imm2_n = 4, .imm2 = 0x08070605});
    add({.name = "67 mov al,moffs32", .bytes = {0x67, 0xa0, 1, 2, 3, 4}, .result = 0, .length = 6,
         .addr = 4, .imm_n = 4, .imm = 0x04030201});
    add({.name = "mov rax,imm64", .bytes = {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, .result = 0,
         .length = 10, .opnd = 8, .imm_n = 4, .imm = 0x04030201, .imm2_n = 4, .imm2 = 0x08070605});
    // Two-byte immediates are sign-extended to 32 bits too: 0x8234 becomes 0xffff8234.
    add({.name = "mov ax,imm16", .bytes = {0x66, 0xb8, 0x34, 0x82}, .result = 0, .length = 4, .opnd = 2,
         .imm_n = 2, .imm = 0xffff8234});
    add({.name = "enter", .bytes = {0xc8, 0x10, 0x00, 0x81}, .result = 0, .length = 4, .imm_n = 2,
         .imm = 0x10, .imm2_n = 1, .imm2 = 0xffffff81});
    add({.name = "push imm8 forces 64", .bytes = {0x6a, 0x01}, .result = 0, .length = 2, .opnd = 8});
    // The decoder accepts the opcode but consumes no operand bytes, hence length 1. Result 0 thus
    // does not say that the instruction exists in 64-bit mode. Outside it the same bytes take 7.
    add({.name = "callf invalid in 64", .bytes = {0x9a, 1, 2, 3, 4, 5, 6}, .result = 0, .length = 1,
         .modrm_n = 0, .imm_n = 0});
    // There are four prefix slots. 66, 67, F2 and 2E fill them, so the fifth distinct prefix, 3E,
    // is taken as the opcode and 90 is left over: 4 + 1 = 5.
    add({.name = "five distinct prefixes", .bytes = {0x66, 0x67, 0xf2, 0x2e, 0x3e, 0x90}, .result = 0,
         .length = 5, .prefix_n = 4, .opcode_n = 1});
    // UD2 followed by the three marker bytes counts as a 5-byte emulation prefix, and the real
    // instruction comes after it: 5 + 2 = 7. Keep the word marker in such names, since
    // no_read_past_end looks for it.
    add({.name = "emulation marker kvm", .bytes = {0x0f, 0x0b, 0x6b, 0x76, 0x6d, 0x0f, 0xa2}, .result = 0,
         .length = 7, .opcode_n = 2});
    add({.name = "emulation marker xen", .bytes = {0x0f, 0x0b, 0x78, 0x65, 0x6e, 0xec}, .result = 0,
         .length = 6, .opcode_n = 1});
    // Three bytes cannot hold the 5-byte marker, so the test for it must give up quietly and leave
    // a plain UD2 instead of reporting -61.
    add({.name = "ud2 without room for a marker", .bytes = {0x0f, 0x0b, 0x6b}, .result = 0, .length = 2});
    add({.name = "rdtscp", .bytes = {0x0f, 0x01, 0xf9}, .result = 0, .length = 3, .modrm_n = 1});
    add({.name = "test bl,imm8 (F6 /0)", .bytes = {0xf6, 0xc3, 0x01}, .result = 0, .length = 3, .imm_n = 1});
    add({.name = "not bl (F6 /2)", .bytes = {0xf6, 0xd3}, .result = 0, .length = 2, .imm_n = 0});
    add({.name = "test eax,imm32 (F7 /0)", .bytes = {0xf7, 0xc0, 1, 2, 3, 4}, .result = 0, .length = 6});
    // The immediate that /0 adds follows the operand size: 4 bytes in the case above, 2 with 66.
    add({.name = "test ax,imm16 (66 F7 /0)", .bytes = {0x66, 0xf7, 0xc0, 1, 2}, .result = 0, .length = 5});
    add({.name = "call [rax] forces 64", .bytes = {0xff, 0x10}, .result = 0, .length = 2, .opnd = 8});
    add({.name = "66 psrlw xmm0,5", .bytes = {0x66, 0x0f, 0x71, 0xd0, 0x05}, .result = 0, .length = 5,
         .opcode_n = 2, .imm_n = 1, .imm = 5});
    // opcode.nbytes includes the escape bytes 0F 38 here. Under VEX and REX2 the map comes from
    // the prefix, and the count is 1.
    add({.name = "crc32 (F2 0F 38 F0)", .bytes = {0xf2, 0x0f, 0x38, 0xf0, 0xc1}, .result = 0, .length = 5,
         .opcode_n = 3});
    add({.name = "pshufb 0F 38", .bytes = {0x66, 0x0f, 0x38, 0x00, 0xc1}, .result = 0, .length = 5, .opcode_n = 3});
    add({.name = "palignr 0F 3A", .bytes = {0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x08}, .result = 0, .length = 6,
         .opcode_n = 3, .imm_n = 1});
    add({.name = "lock cmpxchg", .bytes = {0xf0, 0x0f, 0xb1, 0x0f}, .result = 0, .length = 4});
    add({.name = "rex then vex opcode byte", .bytes = {0x41, 0x8b, 0x00}, .result = 0, .length = 3, .rex_n = 1});
    // REX2 (Intel APX): D5, payload {M0 R4 X4 B4 W R3 X3 B3}.
    add({.name = "rex2 add rax,rcx (W)", .bytes = {0xd5, 0x08, 0x01, 0xc8}, .result = 0, .length = 4,
         .opnd = 8, .rex_n = 2, .opcode_n = 1, .modrm_n = 1});
    // Payload CC is 1100 1100: M0 selects the 0F map, so no 0F byte appears, and W gives 8-byte
    // operands.
    add({.name = "rex2 map1 imul r16,rcx", .bytes = {0xd5, 0xcc, 0xaf, 0xc1}, .result = 0, .length = 4,
         .opnd = 8, .rex_n = 2, .opcode_n = 1, .modrm_n = 1});
    add({.name = "rex2 jmpabs", .bytes = {0xd5, 0x00, 0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, .result = 0,
         .length = 11, .imm_n = 4, .imm = 0x04030201, .imm2_n = 4, .imm2 = 0x08070605});
    add({.name = "rex2 mov r16d,imm32", .bytes = {0xd5, 0x10, 0xb8, 1, 2, 3, 4}, .result = 0, .length = 7,
         .opnd = 4, .imm_n = 4});
    add({.name = "rex2 truncated", .bytes = {0xd5}, .result = -61, .length = -1});
    add({.name = "rex2 map1 bt imm8", .bytes = {0xd5, 0xc8, 0xba, 0xe0, 0x05}, .result = 0, .length = 5,
         .opnd = 8, .opcode_n = 1, .imm_n = 1, .imm = 5});
    // W wins over 66, so the operand is 8 bytes and the immediate 4. In the next case payload 01
    // has W clear, 66 takes effect and the immediate shrinks to 2.
    add({.name = "66 rex2.w add imm32", .bytes = {0x66, 0xd5, 0x08, 0x81, 0xc0, 1, 2, 3, 4}, .result = 0,
         .length = 9, .opnd = 8, .imm_n = 4});
    add({.name = "66 rex2 add imm16", .bytes = {0x66, 0xd5, 0x01, 0x81, 0xc0, 1, 2}, .result = 0, .length = 7,
         .opnd = 2, .imm_n = 2});
    // After REX2 the byte C5 is not looked at as a VEX prefix; it is an ordinary opcode with C0 as
    // its ModRM byte.
    add({.name = "rex2 skips vex", .bytes = {0xd5, 0x00, 0xc5, 0xc0}, .result = 0, .length = 4, .vex_n = 0,
         .modrm_n = 1});
    // VEX map 7: VEX.128.F2.M7.W0 F8 /0 id URDMSR, F3 UWRMSR; F6 /0 RDMSR/WRMSRNS.
    add({.name = "vex map7 urdmsr", .bytes = {0xc4, 0xe7, 0x7b, 0xf8, 0xc0, 0x10, 0x00, 0x00, 0x00},
         .result = 0, .length = 9, .vex_n = 3, .modrm_n = 1, .imm_n = 4, .imm = 0x10});
    // In the third byte 7A the low two bits are pp = 2, the F3 row; 7B in the previous case gives
    // 3, the F2 row. The immediate is little-endian: 01 02 00 00 is 0x201.
    add({.name = "vex map7 uwrmsr", .bytes = {0xc4, 0xe7, 0x7a, 0xf8, 0xc1, 0x01, 0x02, 0x00, 0x00},
         .result = 0, .length = 9, .imm_n = 4, .imm = 0x201});
    add({.name = "vex map7 rdmsr imm", .bytes = {0xc4, 0xe7, 0x7b, 0xf6, 0xc0, 0x10, 0x00, 0x00, 0x00},
         .result = 0, .length = 9, .imm_n = 4});
    add({.name = "vex map7 wrmsrns imm", .bytes = {0xc4, 0xe7, 0x7a, 0xf6, 0xc0, 0x10, 0x00, 0x00, 0x00},
         .result = 0, .length = 9, .imm_n = 4});
    add({.name = "vex map7 without pp", .bytes = {0xc4, 0xe7, 0x78, 0xf8, 0xc0, 0, 0, 0, 0}, .result = -22,
         .length = -1});
    // Here pp = 1 finds no table at all, whereas pp = 0 in the case before finds a row without
    // vex_ok. Both must be refused.
    add({.name = "vex map7 with 66", .bytes = {0xc4, 0xe7, 0x79, 0xf8, 0xc0, 0, 0, 0, 0}, .result = -22,
         .length = -1});
    // EVEX map 4 (APX): ADD r/m, r with new data destination; pp 66 + W0 = 16-bit.
    add({.name = "evex map4 add", .bytes = {0x62, 0xf4, 0x74, 0x18, 0x01, 0xc8}, .result = 0, .length = 6,
         .opnd = 4, .vex_n = 4, .modrm_n = 1});
    // The third byte sets the size: 74 has W and pp clear (4 bytes), 75 has pp = 1 (2 bytes) and
    // F4 has W set (8 bytes).
    add({.name = "evex map4 add 16-bit", .bytes = {0x62, 0xf4, 0x75, 0x18, 0x01, 0xc8}, .result = 0,
         .length = 6, .opnd = 2});
    add({.name = "evex map4 add 64-bit", .bytes = {0x62, 0xf4, 0xf4, 0x18, 0x01, 0xc8}, .result = 0,
         .length = 6, .opnd = 8});
    add({.name = "evex map4 test imm (F7 /0)", .bytes = {0x62, 0xf4, 0x74, 0x18, 0xf7, 0xc0, 1, 2, 3, 4},
         .result = 0, .length = 10, .imm_n = 4});
    add({.name = "evex map4 push2", .bytes = {0x62, 0xf4, 0x64, 0x18, 0xff, 0xf0}, .result = 0, .length = 6,
         .modrm_n = 1});
    add({.name = "evex map4 pop2", .bytes = {0x62, 0xf4, 0x64, 0x18, 0x8f, 0xc0}, .result = 0, .length = 6});
    add({.name = "evex map4 shld imm", .bytes = {0x62, 0xf4, 0x7c, 0x18, 0x24, 0xc8, 0x03}, .result = 0,
         .length = 7, .imm_n = 1});
    // The same pp = 1 that made opcode 01 a 16-bit operation is refused on opcode 00, which works
    // on bytes.
    add({.name = "evex map4 byte op with 66", .bytes = {0x62, 0xf4, 0x75, 0x18, 0x00, 0xc8}, .result = -22,
         .length = -1});
    add({.name = "evex map4 unused opcode", .bytes = {0x62, 0xf4, 0x74, 0x18, 0x06, 0xc8}, .result = -22,
         .length = -1});
    add({.name = "evex-only opcode under vex", .bytes = {0xc4, 0xe2, 0x79, 0x1f, 0xc1}, .result = -22,
         .length = -1});
    // Map 4 has tables, but they serve EVEX; reaching them through a C4 prefix has to fail.
    add({.name = "vex3 on map 4", .bytes = {0xc4, 0xe4, 0x78, 0x01, 0xc8}, .result = -22, .length = -1});
    // XOP.
    add({.name = "xop vprotb imm", .bytes = {0x8f, 0xe8, 0x78, 0xc0, 0xc1, 0x05}, .result = 0, .length = 6,
         .vex_n = 3, .imm_n = 1, .imm = 5});
    add({.name = "xop bextr imm32", .bytes = {0x8f, 0xea, 0x78, 0x10, 0xc0, 1, 2, 3, 4}, .result = 0,
         .length = 9, .imm_n = 4, .imm = 0x04030201});
    add({.name = "xop blcfill group", .bytes = {0x8f, 0xe9, 0x78, 0x01, 0xc8}, .result = 0, .length = 5});
    // A group entry without a row of its own keeps the opcode row, which
    // carries the XOP-allowed bit for the whole group.
    add({.name = "xop group unlisted reg", .bytes = {0x8f, 0xe9, 0x78, 0x01, 0xc0}, .result = 0, .length = 5});
    add({.name = "xop bad opcode", .bytes = {0x8f, 0xe8, 0x78, 0x00, 0xc0}, .result = -22, .length = -1});
    // The low five bits of C0 give map 0, below the first XOP map 8, so 8F stays POP.
    add({.name = "pop rax (8F not XOP)", .bytes = {0x8f, 0xc0}, .result = 0, .length = 2, .opnd = 8, .vex_n = 0});
    // Running out of bytes.
    add({.name = "only prefixes", .bytes = {0x66, 0x66}, .result = -61, .length = -1});
    add({.name = "only rex", .bytes = {0x48}, .result = -61, .length = -1});
    add({.name = "vex truncated", .bytes = {0xc4, 0xe1}, .result = -61, .length = -1});
    add({.name = "escape truncated", .bytes = {0x0f, 0x38}, .result = -61, .length = -1});
    add({.name = "imm truncated", .bytes = {0xb8, 1, 2}, .result = -61, .length = -1});
    add({.name = "empty", .bytes = {}, .result = -61, .length = -1});
    std::vector<uint8_t> p11(11, 0x66);
    // 11 prefixes, opcode, ModRM and a 2-byte immediate make exactly 15, the architectural limit.
    // One more prefix in the next case pushes the last immediate byte outside the window, hence
    // -61.
    add({.name = "15 bytes", .bytes = cat(p11, {0xc7, 0xc0, 1, 2}), .result = 0, .length = 15, .opnd = 2,
         .prefix_n = 11});
    std::vector<uint8_t> p12(12, 0x66);
    add({.name = "16 bytes", .bytes = cat(p12, {0xc7, 0xc0, 1, 2}), .result = -61, .length = -1});
    return t;
  }();
  return table;
}

// Compares a decode with its case. Failures are reported at a line in this function, so the case
// name in the message is what identifies the input.
void check_case(const decode_case &c, const decoded_instruction &insn, int r) {
  std::string n = c.name;
  auto eq = [&](const char *what, int64_t got, int64_t want) {
    // -1 switches the comparison off, so a case cannot demand -1 itself.
    if (want != -1 && got != want)
      ::check::fail(__FILE__, __LINE__, n + ": " + what + " " + std::to_string(got) + " != " + std::to_string(want));
  };
  eq("result", r, c.result);
  // After a failure the remaining fields may be partly filled, and a failing case promises nothing
  // but its result code.
  if (r != 0) return;
  eq("length", insn.length, c.length);
  eq("opnd_bytes", insn.opnd_bytes, c.opnd);
  eq("addr_bytes", insn.addr_bytes, c.addr);
  eq("prefixes.nbytes", insn.prefixes.nbytes, c.prefix_n);
  eq("rex.nbytes", insn.rex_prefix.nbytes, c.rex_n);
  eq("vex.nbytes", insn.vex_prefix.nbytes, c.vex_n);
  eq("opcode.nbytes", insn.opcode.nbytes, c.opcode_n);
  eq("modrm.nbytes", insn.modrm.nbytes, c.modrm_n);
  eq("sib.nbytes", insn.sib.nbytes, c.sib_n);
  eq("disp.nbytes", insn.displacement.nbytes, c.disp_n);
  eq("disp", insn.displacement.value, c.disp);
  eq("imm.nbytes", insn.immediate.nbytes, c.imm_n);
  eq("imm", insn.immediate.value, c.imm);
  eq("imm2.nbytes", insn.immediate2.nbytes, c.imm2_n);
  eq("imm2", insn.immediate2.value, c.imm2);
}

TEST(decode_table) {
  for (auto &c : cases()) {
    // No setup is needed here: decode_instruction_64 puts in the pointers, mode and default sizes
    // that steps_are_incremental has to supply by hand.
    decoded_instruction insn;
    int r = decode_instruction_64(&insn, c.bytes.data(), c.bytes.size());
    check_case(c, insn, r);
  }
}

// Checks how prefixes are stored: distinct ones in order of appearance, with bytes[3] reserved for
// the last one read, because that one selects the opcode variant.
TEST(prefix_bytes) {
  decoded_instruction insn;
  const uint8_t a[] = {0x66, 0x66, 0x66, 0x66, 0x66, 0x90};
  REQUIRE(decode_instruction_64(&insn, a, sizeof a) == 0);
  EXPECT_EQ(insn.prefixes.bytes[0], 0x66);
  // The repeats take no further slots: 66 sits in byte 0 and, as the last prefix, in byte 3.
  EXPECT_EQ(insn.prefixes.bytes[1], 0);
  EXPECT_EQ(insn.prefixes.bytes[3], 0x66);
  const uint8_t b[] = {0xf2, 0xf3, 0x90};
  REQUIRE(decode_instruction_64(&insn, b, sizeof b) == 0);
  EXPECT_EQ(insn.prefixes.bytes[3], 0xf3);
  // The last prefix takes byte 3; byte 3's previous holder moves to its slot.
  const uint8_t c[] = {0x66, 0x67, 0xf2, 0x2e, 0x67, 0x90};
  REQUIRE(decode_instruction_64(&insn, c, sizeof c) == 0);
  EXPECT_EQ(insn.prefixes.bytes[3], 0x67);
  // After four prefixes the slots hold 66 67 F2 2E. The second 67 is last and takes byte 3, and 2E
  // moves to byte 1, where 67 was.
  EXPECT_EQ(insn.prefixes.bytes[1], 0x2e);
  EXPECT_EQ(insn.prefixes.nbytes, 5);
  EXPECT_EQ(insn.addr_bytes, 4);  // 67 counted once
  // The two-byte VEX prefix's made-up byte 2.
  const uint8_t d[] = {0xc5, 0xf9, 0x6f, 0xc1};
  REQUIRE(decode_instruction_64(&insn, d, sizeof d) == 0);
  // F9 with its top bit cleared is 79. That bit is R in the two-byte form but W in the three-byte
  // form, so clearing it makes W read as 0 while vvvv, L and pp keep their places.
  EXPECT_EQ(insn.vex_prefix.bytes[2], 0x79);
  EXPECT_EQ(insn.emulate_prefix_size, 0);
  const uint8_t e[] = {0x0f, 0x0b, 0x78, 0x65, 0x6e, 0x90};
  REQUIRE(decode_instruction_64(&insn, e, sizeof e) == 0);
  EXPECT_EQ(insn.emulate_prefix_size, 5);
  EXPECT_EQ(insn.opcode.bytes[0], 0x90);
}

// Steps run on their own: each one pulls in the steps before it and returns
// at once when its field is done.
TEST(steps_are_incremental) {
  const uint8_t b[] = {0x48, 0x8b, 0x44, 0x24, 0x08};
  decoded_instruction insn{};
  // Steps called directly rely on the caller for the start, the end, the default sizes and the
  // mode.
  insn.kaddr = insn.next_byte = b;
  insn.end_kaddr = b + sizeof b;
  insn.opnd_bytes = 4;
  insn.addr_bytes = 8;
  insn.x86_64 = 1;
  REQUIRE(decode_modrm(&insn) == 0);
  EXPECT(insn.prefixes.got && insn.opcode.got && insn.modrm.got);
  // A step pulls in its predecessors but nothing beyond itself.
  EXPECT(!insn.sib.got);
  const uint8_t *at = insn.next_byte;
  EXPECT_EQ(decode_modrm(&insn), 0);
  // The repeated call must not move next_byte, or a field would be read twice.
  EXPECT(insn.next_byte == at);
  REQUIRE(decode_immediates(&insn) == 0);
  // The instruction has no immediate, yet asking for it reads the SIB and displacement on the way
  // and reaches the end: 1 + 1 + 1 + 1 + 1 bytes.
  EXPECT_EQ(insn.next_byte - insn.kaddr, 5);
  EXPECT_EQ(insn.displacement.value, 8u);
}

// Outside 64-bit mode: C4/C5/62/8F are LES/LDS/BOUND/POP unless the next
// byte's top bits are 11; 67 selects 16-bit addressing.
TEST(legacy_mode) {
  // Runs the steps with x86_64 left at 0 and 32-bit defaults. v is destroyed on return, so the
  // pointers in insn dangle afterwards and callers may use just the decoded values.
  auto run = [](std::vector<uint8_t> v, decoded_instruction *insn) {
    *insn = {};
    insn->kaddr = insn->next_byte = v.data();
    insn->end_kaddr = v.data() + v.size();
    insn->opnd_bytes = 4;
    insn->addr_bytes = 4;
    int r = decode_immediates(insn);
    // decode_immediates is called without the decode_instruction_64 wrapper, so the length is
    // worked out here, while the buffer still exists.
    insn->length = uint8_t(insn->next_byte - insn->kaddr);
    return r;
  };
  decoded_instruction insn;
  EXPECT_EQ(run({0xc4, 0x41, 0x79}, &insn), 0);  // LES eax,[ecx+0x79]
  EXPECT_EQ(insn.vex_prefix.nbytes, 0);
  EXPECT_EQ(insn.length, 3);
  EXPECT_EQ(run({0xc5, 0xf8, 0x77}, &insn), 0);  // VZEROUPPER
  EXPECT_EQ(insn.vex_prefix.nbytes, 2);
  // With 16-bit addressing, mod 0 and rm 6 mean a bare 2-byte displacement.
  EXPECT_EQ(run({0x67, 0x8b, 0x06, 0x34, 0x12}, &insn), 0);  // mov eax,[0x1234]
  EXPECT_EQ(insn.addr_bytes, 2);
  EXPECT_EQ(insn.displacement.nbytes, 2);
  EXPECT_EQ(insn.length, 5);
  // rm 4 would announce a SIB byte in 32-bit addressing; here 10 is the one-byte displacement of
  // mod 1.
  EXPECT_EQ(run({0x67, 0x8b, 0x44, 0x10}, &insn), 0);  // no SIB in 16-bit addressing
  EXPECT_EQ(insn.sib.nbytes, 0);
  EXPECT_EQ(insn.length, 4);
  EXPECT_EQ(run({0x9a, 1, 2, 3, 4, 5, 6}, &insn), 0);  // CALLF ptr16:32
  EXPECT_EQ(insn.length, 7);
  EXPECT_EQ(insn.immediate.value, 0x04030201u);
  EXPECT_EQ(insn.immediate2.value, 0x0605u);
  EXPECT_EQ(run({0x66, 0x9a, 1, 2, 0x85, 0x86}, &insn), 0);  // CALLF ptr16:16
  EXPECT_EQ(insn.immediate2.value, 0x8685u);  // segment zero-extended
  EXPECT_EQ(insn.length, 6);
  EXPECT_EQ(run({0x40}, &insn), 0);  // INC eAX: no REX outside 64-bit mode
  EXPECT_EQ(insn.rex_prefix.nbytes, 0);
  EXPECT_EQ(insn.length, 1);
  // D5 is REX2 in 64-bit mode only; here it is an opcode with one immediate byte.
  EXPECT_EQ(run({0xd5, 0x0a}, &insn), 0);  // AAD 10
  EXPECT_EQ(insn.length, 2);
}

// A page of bytes followed by a PROT_NONE page: a read past the end faults.
struct guarded_page {
  // Stays null when the mapping or its protection fails, so users must check it before calling
  // place.
  uint8_t *page = nullptr;
  size_t size = 0;
  guarded_page() {
    size = size_t(sysconf(_SC_PAGESIZE));
    void *p = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    page = static_cast<uint8_t *>(p);
    if (mprotect(page + size, size, PROT_NONE) != 0) page = nullptr;
  }
  ~guarded_page() {
    if (page) munmap(page, 2 * size);
  }
  // Copies bytes so that they end exactly at the guard page.
  const uint8_t *place(const uint8_t *bytes, size_t n) {
    // n must not exceed size. With n = 0 the result is the guard page itself, where a single read
    // faults. Each call reuses the end of the page and overwrites the bytes placed before.
    uint8_t *at = page + size - n;
    for (size_t i = 0; i < n; i++) at[i] = bytes[i];
    return at;
  }
};

TEST(no_read_past_end) {
  guarded_page g;
  REQUIRE(g.page);
  // Every prefix of every case, ending at the guard page.
  for (auto &c : cases()) {
    // k runs from 0 up to the full size, so the uncut instruction is also decoded right against
    // the guard page.
    for (size_t k = 0; k <= c.bytes.size(); k++) {
      const uint8_t *at = g.place(c.bytes.data(), k);
      decoded_instruction insn;
      int r = decode_instruction_64(&insn, at, k);
      EXPECT(insn.length <= k);
      // A cut instruction runs out of bytes (a cut marker leaves a UD2).
      bool marker = std::string(c.name).find("marker") != std::string::npos;
      // The cut is judged by length and not by the number of bytes, since some cases carry bytes
      // past their instruction. Marker cases are exempt: 0F 0B 78 is a complete UD2 and gives 0.
      if (c.result == 0 && c.length >= 0 && k < size_t(c.length) && !marker) EXPECT_EQ(r, -61);
    }
  }
  // Random bytes of every length up to 15 at the end of the page.
  std::mt19937 rng(1234);
  // The generator has a fixed seed, so a failing input comes up again on the next run.
  for (int i = 0; i < 200000; i++) {
    uint8_t buf[15];
    size_t n = rng() % 16;
    for (auto &b : buf) b = uint8_t(rng());
    // Bias towards prefix and escape bytes.
    static const uint8_t interesting[] = {0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x2e, 0x48, 0xd5, 0xc4, 0xc5,
                                          0x62, 0x8f, 0x0f, 0x38, 0x3a, 0x0b};
    // About a third of the bytes are replaced, because uniform bytes would seldom form long prefix
    // and escape sequences.
    for (auto &b : buf)
      if (rng() % 3 == 0) b = interesting[rng() % sizeof interesting];
    const uint8_t *at = g.place(buf, n);
    decoded_instruction insn;
    int r = decode_instruction_64(&insn, at, n);
    EXPECT(r == 0 || r == -61 || r == -22);
    EXPECT(insn.length <= n);
    EXPECT(insn.length <= 15);
  }
}

TEST(end_is_clamped_to_15) {
  // A caller that offers more than 15 bytes still gets at most 15 read.
  guarded_page g;
  REQUIRE(g.page);
  uint8_t many[15];
  for (auto &b : many) b = 0x66;
  const uint8_t *at = g.place(many, 15);
  decoded_instruction insn{};
  insn.kaddr = insn.next_byte = at;
  // The claimed end lies 49 bytes into the guard page. Without the clamp, the search for an opcode
  // after 15 prefixes would read byte 16 and fault.
  insn.end_kaddr = at + 64;  // past the guard page
  insn.opnd_bytes = 4;
  insn.addr_bytes = 8;
  insn.x86_64 = 1;
  EXPECT_EQ(decode_immediates(&insn), -61);
  EXPECT(insn.next_byte - insn.kaddr <= 15);
  // end_kaddr before kaddr: nothing is readable.
  decoded_instruction back{};
  // These addresses are readable, so no fault would reveal a mistake. The result does: a negative
  // distance treated as an unsigned size would look like plenty of room.
  back.kaddr = back.next_byte = at + 4;
  back.end_kaddr = at;
  back.x86_64 = 1;
  EXPECT_EQ(decode_prefixes(&back), -61);
}

TEST(vc_fetch_and_decode_reads_fifteen) {
  uint8_t code[32];
  // The buffer is longer than the 15 bytes fetched, and the filler gives the bytes after the
  // instruction a known value.
  for (auto &b : code) b = 0xcc;
  const uint8_t in_dx[] = {0x66, 0xed};  // in ax,dx
  memcpy(code, in_dx, sizeof in_dx);
  decoded_instruction insn;
  EXPECT_EQ(vc_fetch_and_decode(&insn, uint64_t(uintptr_t(code))), 0);
  EXPECT_EQ(insn.length, 2);
  EXPECT_EQ(insn.opnd_bytes, 2);
  EXPECT_EQ(insn.opcode.bytes[0], 0xed);
  // The window is 15 bytes wide although the instruction takes 2.
  EXPECT_EQ(insn.end_kaddr - insn.kaddr, 15);
  // A failing decode fails the fetch.
  uint8_t bad[32];
  // Nothing but prefixes fills the window, so no opcode is found within 15 bytes.
  for (auto &b : bad) b = 0x66;
  EXPECT_EQ(vc_fetch_and_decode(&insn, uint64_t(uintptr_t(bad))), -61);
  const uint8_t vex_bad[] = {0xc5, 0xf8, 0xff, 0xc0};
  memcpy(code, vex_bad, sizeof vex_bad);
  EXPECT_EQ(vc_fetch_and_decode(&insn, uint64_t(uintptr_t(code))), -22);
}

}  // namespace
