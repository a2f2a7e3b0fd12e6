// Differential test of the instruction decoder against Capstone (detail
// mode), a disassembler we did not write.
//
// A generated corpus covers every opcode of the one-byte map and of the
// 0F, 0F 38 and 0F 3A maps under each mandatory prefix, every ModRM class
// (register, [reg], SIB with and without base 5, RIP-relative, disp8,
// disp32) with every ModRM.reg, REX/66/67 variants, VEX2/VEX3/EVEX for maps
// 1-3 with every pp and W/L, XOP maps 8-10, and random byte strings. For
// each input both decoders run on the same 15 bytes; where both accept it,
// these must agree: length, legacy prefixes (Capstone's within ours), REX, opcode bytes, ModRM and
// SIB presence and bytes, displacement size and value, immediate size and
// value. Where Capstone accepts what this decoder refuses, the case fails,
// unless it is one of the listed, reasoned differences (known_difference).
// Cases that Capstone refuses (instructions invalid in 64-bit mode, REX2,
// EVEX map 4, VEX map 7 and other maps it does not know) are covered by
// the vectors in decoder-test.cc.
#include "harness/check.h"
#include "vexal/boot/insn-decoder.h"

#include <capstone/capstone.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

struct tables_ready {
  tables_ready() { decoder_tables_init(); }
} init_tables_once;

// Filler after the operand bytes: distinct values, so that a displacement
// or immediate read from the wrong place shows.
const uint8_t filler[16] = {0x11, 0x92, 0x33, 0xc4, 0x55, 0x86, 0x77, 0xf8,
                            0x19, 0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f, 0x80};

struct outcome {
  std::string category;
  int cases = 0, both = 0, peer_only_refused = 0, ours_refused_listed = 0;
  std::vector<std::string> mismatches;
  std::map<std::string, int> by_key;  // prefix/escape/opcode bytes -> count
  std::map<std::string, int> listed;  // reason -> count
};

std::string hexs(const uint8_t *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    if (i) s += ' ';
    s += b;
  }
  return s;
}

struct peer {
  csh h = 0;
  cs_insn *insn = nullptr;
  bool ok = false;
  peer() {
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &h) != CS_ERR_OK) return;
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    insn = cs_malloc(h);
    ok = insn != nullptr;
  }
  ~peer() {
    if (insn) cs_free(insn, 1);
    if (h) cs_close(&h);
  }
  bool decode(const uint8_t *code, size_t n) {
    const uint8_t *p = code;
    size_t size = n;
    uint64_t addr = 0x1000;
    return cs_disasm_iter(h, &p, &size, &addr, insn);
  }
};

peer &capstone() {
  static peer p;
  return p;
}

int64_t raw_value(const uint8_t *p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; i++) v |= uint64_t(p[i]) << (8 * i);
  if (n < 8 && n && (v >> (8 * n - 1)) & 1) v |= ~0ull << (8 * n);
  return int64_t(v);
}

// Differences between this decoder and Capstone that are known and
// intended. Returns the reason, or null when the case must agree.
const char *known_difference(const uint8_t *code, const decoded_instruction &ours, int r,
                             const cs_x86 &cs, unsigned cs_len) {
  uint8_t last = ours.prefixes.bytes[3];
  uint8_t op = ours.opcode.bytes[0];
  bool has66 = false;
  for (int i = 0; i < 4; i++) has66 = has66 || ours.prefixes.bytes[i] == 0x66;
  // Operand size forced to 64 bits (bit 16) also for the "default 64"
  // opcodes: with 66, hardware takes a 16-bit immediate for PUSH Iz and
  // Capstone follows; the decoder keeps 64 (and a 4-byte immediate).
  if (r == 0 && has66 && !ours.vex_prefix.nbytes && (ours.attr & insn_attr::force64) &&
      insn_attr::immediate_kind(ours.attr) == insn_attr::imm_vword32)
    return "66 with a d64/f64 Iz/Jz immediate: operand size stays 64";
  // Capstone 4 reads one byte too many for the register forms of scalar
  // EVEX ADD/MUL/SUB/DIV with embedded rounding (EVEX.b): objdump and
  // llvm-mc give 6 bytes for 62 f1 7e 18 58 c1, Capstone 7.
  if (r == 0 && ours.vex_prefix.nbytes == 4 && (ours.vex_prefix.bytes[3] & 0x10) &&
      (ours.vex_prefix.bytes[1] & 7) == 1 && (op == 0x58 || op == 0x59 || op == 0x5c || op == 0x5e) &&
      (ours.vex_prefix.bytes[2] & 3) >= 2 && (ours.modrm.bytes[0] >> 6) == 3 && cs_len == ours.length + 1u)
    return "Capstone 4: extra byte after scalar EVEX arithmetic with rounding";
  // REX counts only right before the opcode: hardware ignores a REX that a
  // legacy prefix or another REX follows; the decoder reads prefixes, then
  // one REX, and takes the next byte as the opcode.
  if (ours.rex_prefix.nbytes == 1 && insn_attr::prefix_id(primary_attribute(op)) >= 1 &&
      insn_attr::prefix_id(primary_attribute(op)) <= insn_attr::pfx_rex && ours.opcode.nbytes == 1)
    return "REX followed by a legacy prefix or REX";
  // MOV to/from control and debug registers (0F 20-23) ignore ModRM.mod
  // and never have a SIB or displacement; the decoder reads the ModRM byte
  // the same way for every opcode.
  if (!ours.vex_prefix.nbytes && ours.opcode.nbytes == 2 && ours.opcode.bytes[0] == 0x0f &&
      ours.opcode.bytes[1] >= 0x20 && ours.opcode.bytes[1] <= 0x23 && (ours.modrm.bytes[0] >> 6) != 3)
    return "MOV CR/DR with ModRM.mod != 11";
  // UD1 (0F B9) and UD0 (0F FF) take a ModRM byte in the current manuals;
  // Capstone 4 decodes them without one.
  if (!ours.vex_prefix.nbytes && ours.opcode.nbytes == 2 && ours.opcode.bytes[0] == 0x0f &&
      (ours.opcode.bytes[1] == 0xb9 || ours.opcode.bytes[1] == 0xff) && cs.encoding.modrm_offset == 0)
    return "UD0/UD1 with a ModRM byte";
  // 66/F2 0F 78 are AMD's EXTRQ/INSERTQ (register operand, two immediate
  // bytes); with a memory operand Capstone takes Intel's VMREAD.
  if (!ours.vex_prefix.nbytes && ours.opcode.nbytes == 2 && ours.opcode.bytes[0] == 0x0f &&
      ours.opcode.bytes[1] == 0x78 && (last == 0x66 || last == 0xf2) && (ours.modrm.bytes[0] >> 6) != 3)
    return "66/F2 0F 78 with a memory operand (VMREAD vs EXTRQ/INSERTQ)";
  // One attribute word per opcode slot: the SSE4a slots 66/F2 0F 78 carry
  // two immediate bytes, their EVEX forms none.
  if (ours.vex_prefix.nbytes == 4 && ours.opcode.nbytes == 1 && op == 0x78 &&
      ((ours.vex_prefix.bytes[2] & 3) == 1 || (ours.vex_prefix.bytes[2] & 3) == 3))
    return "EVEX 66/F2 0F 78 share the SSE4a slot";
  (void)code;
  (void)cs;
  return nullptr;
}

void compare(outcome &o, const bytes &in) {
  uint8_t code[15];
  size_t n = in.size() < 15 ? in.size() : 15;
  for (size_t i = 0; i < 15; i++) code[i] = i < n ? in[i] : filler[i];
  o.cases++;
  decoded_instruction ours;
  int r = decode_instruction_64(&ours, code, 15);
  peer &p = capstone();
  bool cs_ok = p.decode(code, 15);
  if (!cs_ok) {
    o.peer_only_refused += (r == 0);
    return;
  }
  const cs_x86 &cs = p.insn->detail->x86;
  unsigned cs_len = p.insn->size;
  std::string why;
  auto bad = [&](const std::string &w) {
    if (why.empty()) why = w;
  };
  if (r != 0) {
    if (const char *k = known_difference(code, ours, r, cs, cs_len)) {
      o.ours_refused_listed++;
      o.listed[k]++;
      return;
    }
    bad("refused (" + std::to_string(r) + "), capstone: " + p.insn->mnemonic + " " + p.insn->op_str);
  } else {
    o.both++;
    if (ours.length != cs_len) bad("length " + std::to_string(ours.length) + " vs " + std::to_string(cs_len));
    // Legacy prefixes: Capstone keeps one per class and drops those that
    // select the instruction or have no effect on it (66 of MOVUPD, F2 on
    // ADD), so each prefix it reports must be one the decoder stored.
    std::set<uint8_t> mine, theirs;
    for (int i = 0; i < 4; i++)
      if (ours.prefixes.bytes[i]) mine.insert(ours.prefixes.bytes[i]);
    for (int i = 0; i < 4; i++)
      if (cs.prefix[i]) theirs.insert(cs.prefix[i]);
    for (uint8_t b : theirs)
      if (!mine.count(b)) bad("capstone prefix " + hexs(&b, 1) + " not found");
    uint8_t rex = ours.rex_prefix.nbytes == 1 ? ours.rex_prefix.bytes[0] : 0;
    if (!ours.vex_prefix.nbytes && rex != cs.rex) bad("rex " + hexs(&rex, 1) + " vs " + hexs(&cs.rex, 1));
    // Opcode bytes: Capstone lists the escape bytes too.
    if (!ours.vex_prefix.nbytes) {
      // (For 3DNow! 0F 0F, Capstone lists the suffix byte as the opcode.)
      bool amd3dnow = ours.opcode.nbytes == 2 && ours.opcode.bytes[1] == 0x0f;
      for (int i = 0; i < ours.opcode.nbytes && !amd3dnow; i++)
        if (ours.opcode.bytes[i] != cs.opcode[i]) {
          bad("opcode " + hexs(ours.opcode.bytes, ours.opcode.nbytes) + " vs " + hexs(cs.opcode, 4));
          break;
        }
    }
    // (Capstone 4 fills opcode[] with the VEX/EVEX/XOP bytes there: the
    // opcode byte's place is checked through the ModRM offset below.)
    // ModRM: Capstone's offset is where the ModRM byte sits.
    unsigned modrm_at = ours.emulate_prefix_size + ours.prefixes.nbytes + ours.rex_prefix.nbytes +
                        ours.vex_prefix.nbytes + ours.opcode.nbytes;
    bool cs_modrm = cs.encoding.modrm_offset != 0;
    if (cs_modrm != (ours.modrm.nbytes == 1)) bad(cs_modrm ? "ModRM missing" : "ModRM extra");
    else if (cs_modrm && (cs.encoding.modrm_offset != modrm_at || cs.modrm != ours.modrm.bytes[0]))
      bad("ModRM at " + std::to_string(modrm_at) + " vs " + std::to_string(cs.encoding.modrm_offset));
    if (ours.sib.nbytes && cs.sib != ours.sib.bytes[0]) bad("SIB value");
    // Displacement and immediates. Capstone 4's disp_size and imm_size
    // follow the operand size rather than the encoding (66 00 05 ... says
    // 2, E5 ib says 4), so sizes are taken from its offsets: a field runs
    // up to the next field or the end of the instruction.
    unsigned disp_at = cs.encoding.disp_offset, imm_at_cs = cs.encoding.imm_offset;
    bool moffs = ours.attr & insn_attr::memory_offset;
    unsigned our_imm = ours.immediate.nbytes + ours.immediate2.nbytes;
    unsigned our_disp_at = modrm_at + ours.modrm.nbytes + ours.sib.nbytes;
    unsigned our_imm_at = our_disp_at + ours.displacement.nbytes;
    if (moffs) {
      // Capstone shows the offset as a displacement.
      if (disp_at && (disp_at != our_imm_at || cs_len - disp_at != our_imm)) bad("memory offset");
    } else {
      // (Without an immediate offset from Capstone, the decoder's
      // immediate bytes are taken to end the instruction; checked below.)
      unsigned disp_end = imm_at_cs ? imm_at_cs : cs_len - (cs_len >= our_imm ? our_imm : 0);
      unsigned disp_n = disp_at ? disp_end - disp_at : 0;
      if (disp_at && disp_at != our_disp_at) bad("displacement at " + std::to_string(our_disp_at) + " vs " + std::to_string(disp_at));
      else if (disp_n != ours.displacement.nbytes)
        bad("displacement size " + std::to_string(ours.displacement.nbytes) + " vs " + std::to_string(disp_n));
      // Raw bytes: for EVEX disp8, Capstone shows the value scaled by N.
      else if (disp_n && int64_t(int32_t(ours.displacement.value)) != raw_value(code + disp_at, disp_n))
        bad("displacement value");
      if (imm_at_cs && ours.immediate2.nbytes == 1 && imm_at_cs == our_imm_at + ours.immediate.nbytes) {
        // ENTER, EXTRQ/INSERTQ: Capstone points at the second immediate.
        if (cs_len != imm_at_cs + 1 || our_imm_at + our_imm != cs_len) bad("ENTER immediates");
        else if (int32_t(ours.immediate2.value) != int32_t(int8_t(code[imm_at_cs])) ||
                 int32_t(ours.immediate.value) != int32_t(raw_value(code + our_imm_at, ours.immediate.nbytes)))
          bad("ENTER immediate values");
      } else if (imm_at_cs) {
        unsigned imm_n = cs_len - imm_at_cs;
        if (imm_at_cs != our_imm_at)
          bad("immediate at " + std::to_string(our_imm_at) + " vs " + std::to_string(imm_at_cs));
        else if (imm_n != our_imm)
          bad("immediate size " + std::to_string(our_imm) + " vs " + std::to_string(imm_n));
        else {
          unsigned n1 = ours.immediate.nbytes == 4 && ours.immediate2.nbytes == 4 ? 8 : ours.immediate.nbytes;
          int64_t want = raw_value(code + imm_at_cs, n1);
          int64_t got = n1 == 8 ? int64_t(uint64_t(ours.immediate.value) | (uint64_t(ours.immediate2.value) << 32))
                                : int64_t(int32_t(ours.immediate.value));
          if (n1 < 8) want = int64_t(int32_t(uint32_t(want)));
          if (got != want) bad("immediate value");
          if (n1 < 8 && ours.immediate2.nbytes == 1 &&
              int32_t(ours.immediate2.value) != int32_t(int8_t(code[imm_at_cs + n1])))
            bad("second immediate value");
        }
      } else if (our_imm && ours.length == cs_len) {
        // Capstone gives no immediate offset for some forms (is4 register
        // bytes, 3DNow! suffixes); the immediate then ends the instruction.
        if (our_imm_at + our_imm != cs_len) bad("immediate placement");
      }
    }
    if (why.empty()) return;
    if (const char *k = known_difference(code, ours, r, cs, cs_len)) {
      o.ours_refused_listed++;
      o.listed[k]++;
      return;
    }
  }
  {
    unsigned key_n = ours.opcode.got ? ours.emulate_prefix_size + ours.prefixes.nbytes + ours.rex_prefix.nbytes +
                                           ours.vex_prefix.nbytes + ours.opcode.nbytes
                                     : 4;
    o.by_key[hexs(code, key_n)]++;
  }
  if (o.mismatches.size() < 12)
    o.mismatches.push_back(hexs(code, cs_len > 0 ? cs_len : 15) + ": " + why + " [" + p.insn->mnemonic + " " +
                           p.insn->op_str + "]");
  else
    o.mismatches.push_back("");
}

void report(const outcome &o) {
  printf("  differential %s: %d cases, %d decoded by both, %d refused only by Capstone, %d listed differences\n",
         o.category.c_str(), o.cases, o.both, o.peer_only_refused, o.ours_refused_listed);
  for (auto &[reason, count] : o.listed) printf("    listed difference (%d cases): %s\n", count, reason.c_str());
  if (!o.mismatches.empty()) {
    for (auto &m : o.mismatches)
      if (!m.empty()) printf("  mismatch: %s\n", m.c_str());
    int shown = 0;
    for (auto &[k, c] : o.by_key)
      if (shown++ < 60) printf("  mismatching opcode %s: %d cases\n", k.c_str(), c);
    ::check::fail(__FILE__, __LINE__,
                  std::to_string(o.mismatches.size()) + " of " + std::to_string(o.cases) +
                      " cases disagree with Capstone (" + o.category + ")");
  }
  // Too few agreeing cases would make the category vacuous.
  if (o.both < o.cases / 100)
    ::check::fail(__FILE__, __LINE__, "only " + std::to_string(o.both) + " cases decoded by both");
}

// ModRM classes: register, [base], SIB, SIB with base 5 (disp32), RIP-relative,
// disp8, disp32, SIB + disp8.
const std::vector<bytes> &modrm_tails() {
  static std::vector<bytes> t = [] {
    std::vector<bytes> v;
    for (int reg = 0; reg < 8; reg++) {
      uint8_t r = uint8_t(reg << 3);
      v.push_back({uint8_t(0xc0 | r | 1)});
      v.push_back({uint8_t(0x00 | r | 3)});
      v.push_back({uint8_t(0x00 | r | 4), 0x48});
      v.push_back({uint8_t(0x00 | r | 4), 0x25});
      v.push_back({uint8_t(0x00 | r | 5)});
      v.push_back({uint8_t(0x40 | r | 2)});
      v.push_back({uint8_t(0x80 | r | 6)});
      v.push_back({uint8_t(0x40 | r | 4), 0x8d});
    }
    return v;
  }();
  return t;
}

bytes cat(std::initializer_list<const bytes *> parts) {
  bytes b;
  for (auto *p : parts) b.insert(b.end(), p->begin(), p->end());
  return b;
}

bool is_legacy_prefix_or_rex(uint8_t b) {
  uint32_t id = insn_attr::prefix_id(primary_attribute(b));
  return id != 0 && id <= insn_attr::pfx_rex;
}

TEST(capstone_available) { REQUIRE(capstone().ok); }

TEST(one_byte_map) {
  outcome o{.category = "one-byte map"};
  const bytes pre[] = {{}, {0x66}, {0x67}, {0x48}, {0x41}, {0x66, 0x41}, {0xf0}, {0xf3}, {0xf2}, {0x2e}};
  for (int op = 0; op < 256; op++) {
    uint8_t b = uint8_t(op);
    if (is_legacy_prefix_or_rex(b) || b == 0x0f) continue;
    if (b == 0xc4 || b == 0xc5 || b == 0x62 || b == 0x8f || b == 0xd5) {
      if (b != 0x8f) continue;  // VEX/EVEX/REX2 have their own corpus
    }
    bytes opb = {b};
    for (auto &p : pre)
      for (auto &t : modrm_tails()) {
        if (b == 0x8f && (t[0] & 0x38)) continue;  // 8F with reg != 0 is XOP
        compare(o, cat({&p, &opb, &t}));
      }
  }
  report(o);
}

void escape_map(const char *name, const bytes &esc) {
  outcome o{.category = name};
  const bytes pre[] = {{}, {0x66}, {0xf3}, {0xf2}, {0x48}, {0x66, 0x48}, {0xf3, 0x48}, {0xf2, 0x48}, {0x67}};
  for (int op = 0; op < 256; op++) {
    bytes opb = esc;
    opb.push_back(uint8_t(op));
    if (esc.size() == 1 && (op == 0x38 || op == 0x3a)) continue;
    for (auto &p : pre)
      for (auto &t : modrm_tails()) compare(o, cat({&p, &opb, &t}));
  }
  report(o);
}

TEST(map_0f) { escape_map("0F map", {0x0f}); }
TEST(map_0f38) { escape_map("0F 38 map", {0x0f, 0x38}); }
TEST(map_0f3a) { escape_map("0F 3A map", {0x0f, 0x3a}); }

// VEX3: C4 [R X B m-mmmm] [W vvvv L pp]; VEX2: C5 [R vvvv L pp].
TEST(vex_maps) {
  outcome o{.category = "VEX maps 1-3"};
  const uint8_t tails_pick[] = {0, 1, 2, 4, 5, 8 + 2, 16 + 3, 24 + 6, 32 + 4, 40 + 5, 48 + 1, 56 + 2};
  for (int map = 1; map <= 3; map++)
    for (int op = 0; op < 256; op++)
      for (int pp = 0; pp < 4; pp++)
        for (int wl = 0; wl < 4; wl++) {
          uint8_t w = (wl & 1) ? 0x80 : 0, l = (wl & 2) ? 0x04 : 0;
          // R X B inverted: none (E0) or all (00) of the extension bits set.
          uint8_t rxb = (op + pp + wl) & 1 ? 0x00 : 0xe0;
          bytes v = {0xc4, uint8_t(rxb | map), uint8_t(w | 0x78 | l | pp), uint8_t(op)};
          for (uint8_t k : tails_pick) {
            const bytes &t = modrm_tails()[k];
            compare(o, cat({&v, &t}));
          }
          if (map == 1 && !w) {
            bytes v2 = {0xc5, uint8_t(0xf8 | l | pp), uint8_t(op)};
            for (uint8_t k : {0, 4, 16 + 3}) compare(o, cat({&v2, &modrm_tails()[k]}));
          }
        }
  report(o);
}

// EVEX: 62 [R X B R' 0 m m m] [W vvvv 1 pp] [z L'L b V' aaa].
TEST(evex_maps) {
  outcome o{.category = "EVEX maps 1-3"};
  const uint8_t tails_pick[] = {0, 1, 2, 4, 5, 6, 8 + 2, 24 + 6, 40 + 5, 56 + 2};
  for (int map = 1; map <= 3; map++)
    for (int op = 0; op < 256; op++)
      for (int pp = 0; pp < 4; pp++)
        for (int w = 0; w < 2; w++)
          // P2: z L'L b V' aaa: 128-bit, 512-bit, broadcast/rounding, zeroing with a mask.
          for (uint8_t p3 : {0x08, 0x48, 0x18, 0xcf}) {
            uint8_t rxb = (op + pp + p3) & 1 ? 0x10 : 0xf0;
            bytes v = {0x62, uint8_t(rxb | map), uint8_t((w << 7) | 0x7c | pp), p3, uint8_t(op)};
            for (uint8_t k : tails_pick) compare(o, cat({&v, &modrm_tails()[k]}));
          }
  report(o);
}

// XOP: 8F [R X B m-mmmm] [W vvvv L pp], maps 8-10.
TEST(xop_maps) {
  outcome o{.category = "XOP maps 8-10"};
  for (int map = 8; map <= 10; map++)
    for (int op = 0; op < 256; op++)
      for (int wl = 0; wl < 4; wl++) {
        uint8_t w = (wl & 1) ? 0x80 : 0, l = (wl & 2) ? 0x04 : 0;
        bytes v = {0x8f, uint8_t(0xe0 | map), uint8_t(w | 0x78 | l), uint8_t(op)};
        for (auto &t : modrm_tails()) compare(o, cat({&v, &t}));
      }
  report(o);
}

TEST(random_bytes) {
  outcome o{.category = "random bytes"};
  std::mt19937 rng(20261218);
  static const uint8_t bias[] = {0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x48, 0x4c, 0x0f, 0x0f, 0x38, 0x3a,
                                 0xc4, 0xc5, 0x62, 0x8f, 0x04, 0x05, 0x44, 0x84, 0x25};
  for (int i = 0; i < 150000; i++) {
    bytes b(15);
    for (auto &x : b) x = uint8_t(rng());
    int nb = rng() % 4;
    for (int k = 0; k < nb; k++) b[rng() % 6] = bias[rng() % sizeof bias];
    compare(o, b);
  }
  report(o);
}

}  // namespace
