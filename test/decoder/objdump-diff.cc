// Second differential peer: GNU objdump (binutils), for the encodings that
// Capstone 4 does not know (EVEX maps 5 and 6, AVX512-FP16; AMX, AVX-VNNI
// and other newer VEX forms) and as a second opinion over the VEX and EVEX
// maps 1-3. Each case is placed in its own 32-byte slot, padded with NOPs,
// so that objdump falls back into step at the next slot whatever it made of
// the case; the instruction at the start of each slot gives objdump's
// length ("(bad)": refused). Where both accept a case the lengths must
// agree; where objdump accepts what the decoder refuses, the case fails
// unless it is one of the listed differences.
#include "harness/check.h"
#include "vexal/boot/insn-decoder.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
constexpr unsigned slot = 32;

struct tables_ready {
  tables_ready() { decoder_tables_init(); }
} init_tables_once;

const uint8_t filler[15] = {0x11, 0x92, 0x33, 0xc4, 0x55, 0x86, 0x77, 0xf8, 0x19, 0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f};

std::string hexs(const uint8_t *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%s%02x", i ? " " : "", p[i]);
    s += b;
  }
  return s;
}

// Lengths objdump gives for the instruction at the start of each slot (0: bad).
bool objdump_lengths(const std::vector<std::array<uint8_t, 15>> &cases, std::vector<int> *out) {
  char path[] = "/tmp/decoder-objdump-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  std::vector<uint8_t> blob(cases.size() * slot, 0x90);
  for (size_t i = 0; i < cases.size(); i++)
    for (unsigned k = 0; k < 15; k++) blob[i * slot + k] = cases[i][k];
  bool ok = write(fd, blob.data(), blob.size()) == ssize_t(blob.size());
  close(fd);
  out->assign(cases.size(), -1);
  std::string cmd = std::string("objdump -D -z -b binary -m i386:x86-64 --insn-width=16 ") + path;
  FILE *p = ok ? popen(cmd.c_str(), "r") : nullptr;
  if (!p) {
    unlink(path);
    return false;
  }
  char line[512];
  while (fgets(line, sizeof line, p)) {
    char *colon = strchr(line, ':');
    if (!colon || line[0] != ' ') continue;
    unsigned long addr = strtoul(line, nullptr, 16);
    if (addr % slot) continue;
    char *tab = strchr(colon, '\t');
    if (!tab) continue;
    char *second = strchr(tab + 1, '\t');
    int n = 0;
    for (char *c = tab + 1; *c && c != second; c++)
      if (isxdigit(uint8_t(c[0])) && isxdigit(uint8_t(c[1])) && (c[2] == ' ' || c[2] == '\t')) n++, c += 1;
    bool bad = second && strstr(second, "(bad)");
    size_t idx = addr / slot;
    if (idx < out->size()) (*out)[idx] = bad ? 0 : n;
  }
  pclose(p);
  unlink(path);
  return true;
}

struct category {
  std::string name;
  std::vector<std::array<uint8_t, 15>> cases;
};

// Listed differences: the reason, or null.
const char *known_difference(const decoded_instruction &d, int r) {
  if (r != -22 && r != 0) return nullptr;
  bool has66 = false;
  for (int i = 0; i < 4; i++) has66 = has66 || d.prefixes.bytes[i] == 0x66;
  // As in the Capstone test: bit 16 keeps 64-bit operands under 66.
  if (r == 0 && has66 && !d.vex_prefix.nbytes && (d.attr & insn_attr::force64) &&
      insn_attr::immediate_kind(d.attr) == insn_attr::imm_vword32)
    return "66 with a d64/f64 Iz/Jz immediate: operand size stays 64";
  // MOV CR/DR (0F 20-23) ignore ModRM.mod; the decoder follows it.
  if (r == 0 && !d.vex_prefix.nbytes && d.opcode.nbytes == 2 && d.opcode.bytes[0] == 0x0f &&
      d.opcode.bytes[1] >= 0x20 && d.opcode.bytes[1] <= 0x23 && (d.modrm.bytes[0] >> 6) != 3)
    return "MOV CR/DR with ModRM.mod != 11";
  // objdump shows a REX before FWAIT as an instruction of its own.
  if (r == 0 && d.rex_prefix.nbytes == 1 && d.opcode.bytes[0] == 0x9b && d.opcode.nbytes == 1)
    return "REX before FWAIT";
  // The SSE4a slots 66/F2 0F 78 carry two immediate bytes, their EVEX
  // forms (VCVTTPD2UQQ, VCVTTSD2USI) none.
  if (d.vex_prefix.nbytes == 4 && (d.vex_prefix.bytes[1] & 7) == 1 && d.opcode.bytes[0] == 0x78 &&
      ((d.vex_prefix.bytes[2] & 3) == 1 || (d.vex_prefix.bytes[2] & 3) == 3))
    return "EVEX 66/F2 0F 78 share the SSE4a slot";
  // objdump decodes these with a pp the manuals do not give them (it
  // ignores VEX.pp for VZEROUPPER/VZEROALL and EVEX.pp for the VRSQRT14,
  // VPDPBUSD, VDBPSADBW, VPSHLDW and VPSHRDW rows); Capstone, which checks
  // pp, refuses them as well.
  if (d.vex_prefix.nbytes) {
    uint32_t pp = d.vex_prefix.bytes[2] & 3;
    uint32_t map = d.vex_prefix.nbytes == 2 ? 1 : d.vex_prefix.bytes[1] & (d.vex_prefix.nbytes == 4 ? 7 : 0x1f);
    uint8_t op = d.opcode.bytes[0];
    if (d.vex_prefix.nbytes != 4 && map == 1 && op == 0x77 && pp != 0) return "VEX 0F 77 with pp != 0";
    if (d.vex_prefix.nbytes == 4 && pp != 1 &&
        ((map == 2 && (op == 0x4e || op == 0x50 || op == 0x51)) || (map == 3 && (op == 0x42 || op == 0x70 || op == 0x72))))
      return "EVEX.pp the row does not have";
  }
  return nullptr;
}

void run(const category &c) {
  std::vector<int> lens;
  if (!objdump_lengths(c.cases, &lens)) {
    ::check::fail(__FILE__, __LINE__, "objdump did not run");
    return;
  }
  int both = 0, ours_only = 0, listed = 0, bad = 0, unparsed = 0;
  std::map<std::string, int> keys, reasons;
  std::vector<std::string> shown;
  for (size_t i = 0; i < c.cases.size(); i++) {
    decoded_instruction d;
    int r = decode_instruction_64(&d, c.cases[i].data(), 15);
    int theirs = lens[i];
    if (theirs < 0) {
      unparsed++;
      continue;
    }
    if (theirs == 0) {
      ours_only += r == 0;
      continue;
    }
    if (r == 0 && d.length == theirs) {
      both++;
      continue;
    }
    if (const char *why = known_difference(d, r)) {
      listed++;
      reasons[why]++;
      continue;
    }
    bad++;
    keys[hexs(c.cases[i].data(), 4) + (c.cases[i][0] == 0x62 ? " " + hexs(&c.cases[i][4], 1) : "")]++;
    if (shown.size() < 12)
      shown.push_back(hexs(c.cases[i].data(), 15) + ": ours " + (r ? "refused " + std::to_string(r) : "length " + std::to_string(d.length)) +
                      ", objdump length " + std::to_string(theirs));
  }
  printf("  objdump %s: %zu cases, %d agree, %d refused only by objdump, %d listed differences\n", c.name.c_str(),
         c.cases.size(), both, ours_only, listed);
  for (auto &[why, n] : reasons) printf("    listed difference (%d cases): %s\n", n, why.c_str());
  for (auto &s : shown) printf("  mismatch: %s\n", s.c_str());
  int k = 0;
  for (auto &[key, n] : keys)
    if (k++ < 400) printf("  mismatching %s: %d\n", key.c_str(), n);
  if (bad) ::check::fail(__FILE__, __LINE__, std::to_string(bad) + " cases disagree with objdump (" + c.name + ")");
  if (unparsed) ::check::fail(__FILE__, __LINE__, std::to_string(unparsed) + " slots not found in objdump's output");
  if (both < int(c.cases.size()) / 100) ::check::fail(__FILE__, __LINE__, "too few cases decoded by both");
}

std::array<uint8_t, 15> make(const bytes &b) {
  std::array<uint8_t, 15> a;
  for (unsigned i = 0; i < 15; i++) a[i] = i < b.size() ? b[i] : filler[i];
  return a;
}

const bytes tails[] = {{0xc1}, {0xd3}, {0x03}, {0x04, 0x48}, {0x05}, {0x42}, {0x86}, {0x0c, 0x25}, {0xe9}, {0x7c, 0x8d}};

// EVEX: 62 [R X B R' 0 m m m] [W vvvv 1 pp] [z L'L b V' aaa] op modrm...
category evex_maps(std::initializer_list<int> maps, const char *name) {
  category c{name, {}};
  for (int map : maps)
    for (int op = 0; op < 256; op++)
      for (int pp = 0; pp < 4; pp++)
        for (int w = 0; w < 2; w++)
          for (auto &t : tails) {
            bytes b = {0x62, uint8_t(0xf0 | map), uint8_t((w << 7) | 0x7c | pp), 0x08, uint8_t(op)};
            b.insert(b.end(), t.begin(), t.end());
            c.cases.push_back(make(b));
          }
  return c;
}

category vex_maps() {
  category c{"VEX maps 1-3", {}};
  for (int map = 1; map <= 3; map++)
    for (int op = 0; op < 256; op++)
      for (int pp = 0; pp < 4; pp++)
        for (int wl = 0; wl < 4; wl++)
          for (auto &t : tails) {
            uint8_t w = (wl & 1) ? 0x80 : 0, l = (wl & 2) ? 0x04 : 0;
            bytes b = {0xc4, uint8_t(0xe0 | map), uint8_t(w | 0x78 | l | pp), uint8_t(op)};
            b.insert(b.end(), t.begin(), t.end());
            c.cases.push_back(make(b));
          }
  return c;
}

// Legacy encodings: the one-byte map and the 0F, 0F 38, 0F 3A maps with
// each mandatory prefix and REX.W.
category legacy_maps() {
  category c{"legacy maps", {}};
  const bytes pre[] = {{}, {0x66}, {0xf3}, {0xf2}, {0x48}, {0x66, 0x48}};
  const bytes esc[] = {{}, {0x0f}, {0x0f, 0x38}, {0x0f, 0x3a}};
  for (auto &e : esc)
    for (int op = 0; op < 256; op++) {
      uint8_t o = uint8_t(op);
      if (e.empty() && (insn_attr::prefix_id(primary_attribute(o)) || o == 0x0f)) continue;
      if (e.size() == 1 && (o == 0x38 || o == 0x3a)) continue;
      for (auto &p : pre)
        for (auto &t : tails) {
          bytes b = p;
          b.insert(b.end(), e.begin(), e.end());
          b.push_back(o);
          b.insert(b.end(), t.begin(), t.end());
          c.cases.push_back(make(b));
        }
    }
  return c;
}

TEST(legacy_maps) { run(legacy_maps()); }
TEST(evex_fp16_maps_5_6) { run(evex_maps({5, 6}, "EVEX maps 5-6")); }
TEST(evex_maps_1_3) { run(evex_maps({1, 2, 3}, "EVEX maps 1-3")); }
TEST(vex_maps_1_3) { run(vex_maps()); }

}  // namespace
