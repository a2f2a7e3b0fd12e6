// Table-driven x86-64 instruction decoder (see insn-decoder.h).
#include "vexal/boot/insn-decoder.h"

using namespace insn_attr;

namespace {

// Pointer arrays over the read-only attribute tables, filled at run time by
// decoder_tables_init so that the image's data holds no absolute address.
const uint32_t *escape_tables[4][4];   // [escape 1-3][last prefix 0-3]
const uint32_t *group_tables[32][4];   // [group 1-31][last prefix 0-3]
const uint32_t *vex_tables[32][4];     // [map 1-31][last prefix 0-3]; maps 1-3 = escapes
const uint32_t *xop_tables[24];        // [map 8-31]

#include "insn-decoder-tables.inc"

// The two forced-emulation markers: UD2 followed by "xen" or "kvm".
constexpr uint8_t emulate_marker_xen[5] = {0x0f, 0x0b, 0x78, 0x65, 0x6e};
constexpr uint8_t emulate_marker_kvm[5] = {0x0f, 0x0b, 0x6b, 0x76, 0x6d};

// End of the bytes that may be read: end_kaddr, but never beyond kaddr + 15.
inline const uint8_t *read_limit(const decoded_instruction *insn) {
  uintptr_t start = reinterpret_cast<uintptr_t>(insn->kaddr);
  uintptr_t end = reinterpret_cast<uintptr_t>(insn->end_kaddr);
  // An end below the start counts as an empty range, so the first read reports missing data
  // instead of running on a wrapped difference.
  if (end < start) return insn->kaddr;
  if (end - start > insn_max_length) return insn->kaddr + insn_max_length;
  return insn->end_kaddr;
}

// True when n bytes from next_byte + offset are inside the readable bytes.
inline bool available(const decoded_instruction *insn, size_t offset, size_t n) {
  uintptr_t next = reinterpret_cast<uintptr_t>(insn->next_byte);
  uintptr_t limit = reinterpret_cast<uintptr_t>(read_limit(insn));
  // This test must precede the subtraction below, which is unsigned and would wrap to a huge count
  // if next_byte were past the limit.
  if (next > limit) return false;
  return offset + n <= limit - next;
}

// Reads the byte at next_byte + offset; false when it is not available.
inline bool peek(const decoded_instruction *insn, size_t offset, uint8_t *out) {
  if (!available(insn, offset, 1)) return false;
  *out = insn->next_byte[offset];
  return true;
}

// Reads n (1, 2 or 4) little-endian bytes at next_byte and advances.
inline bool take(decoded_instruction *insn, unsigned n, uint32_t *out) {
  // All n bytes are checked before any is read, so a failed take leaves next_byte and *out as they
  // were.
  if (!available(insn, 0, n)) return false;
  uint32_t v = 0;
  for (unsigned i = 0; i < n; i++) v |= uint32_t(insn->next_byte[i]) << (8 * i);
  insn->next_byte += n;
  *out = v;
  return true;
}

// A byte 0x80 becomes 0xffffff80 and a word 0x8000 becomes 0xffff8000; four-byte values pass
// through unchanged.
inline uint32_t sign_extend(uint32_t v, unsigned bytes) {
  if (bytes == 1) return uint32_t(int32_t(int8_t(v)));
  if (bytes == 2) return uint32_t(int32_t(int16_t(v)));
  return v;
}

// Reads an n-byte value into field (sign-extended when it is a byte or a word).
inline int take_field(decoded_instruction *insn, instruction_field *field, unsigned n) {
  uint32_t v;
  if (!take(insn, n, &v)) return insn_no_data;
  field->value = sign_extend(v, n);
  field->nbytes = uint8_t(n);
  return insn_ok;
}

// A 64-bit value as two 4-byte halves.
inline int take_halves(decoded_instruction *insn) {
  uint32_t lo, hi;
  // The low half comes first in the instruction stream. Neither field is written until both halves
  // have been read.
  if (!take(insn, 4, &lo) || !take(insn, 4, &hi)) return insn_no_data;
  insn->immediate.value = lo;
  insn->immediate.nbytes = 4;
  insn->immediate2.value = hi;
  insn->immediate2.nbytes = 4;
  return insn_ok;
}

inline bool has_vex(const decoded_instruction *insn) { return insn->vex_prefix.nbytes != 0; }
inline bool is_xop(const decoded_instruction *insn) { return has_vex(insn) && insn->vex_prefix.bytes[0] == 0x8f; }
inline bool is_evex(const decoded_instruction *insn) { return has_vex(insn) && insn->vex_prefix.bytes[0] == 0x62; }
// VEX/EVEX/XOP pp (for a two-byte VEX, byte 2 is made up from byte 1).
inline uint32_t vex_pp(const decoded_instruction *insn) { return insn->vex_prefix.bytes[2] & 3; }
inline bool is_rex2(const decoded_instruction *insn) { return insn->rex_prefix.nbytes == 2; }

}  // namespace

void decoder_tables_init() {
  // Has to run before the loop, which copies pointers out of escape_tables; in the other order VEX
  // maps 1-3 would be left with null tables on the first call.
  install_attribute_tables();
  // VEX/EVEX maps 1-3 are the escape tables.
  for (int e = 1; e <= 3; e++)
    for (int p = 0; p < 4; p++) vex_tables[e][p] = escape_tables[e][p];
}

bool decoder_table_present(int kind, uint32_t index, uint32_t prefix) {
  if (prefix > 3) return false;
  switch (kind) {
  case 0: return index < 4 && escape_tables[index][prefix];
  case 1: return index < 32 && group_tables[index][prefix];
  case 2: return index < 32 && vex_tables[index][prefix];
  // XOP tables have no prefix dimension, so only prefix 0 can match, and map 8 is stored at index
  // 0.
  case 3: return index >= 8 && index < 32 && prefix == 0 && xop_tables[index - 8];
  }
  return false;
}

uint32_t primary_attribute(uint8_t op) { return attr_primary[op]; }

uint32_t prefix_id_of(uint8_t byte) {
  uint32_t id = prefix_id(attr_primary[byte]);
  return id >= pfx_operand_size && id <= pfx_repne ? id : 0;
}

// The escape id in attr picks the table, and its prefix-less row is consulted first. Only when
// that row is marked variant does a 66, F3 or F2 prefix switch to the prefix's own table;
// otherwise the prefix leaves the opcode's meaning alone. A missing table yields 0.
uint32_t escape_attribute(uint8_t op, uint32_t last_prefix, uint32_t attr) {
  uint32_t n = escape_id(attr);
  const uint32_t *table = escape_tables[n][0];
  if (!table) return 0;
  if ((table[op] & variant) && last_prefix) {
    if (last_prefix > 3) return 0;
    table = escape_tables[n][last_prefix];
    if (!table) return 0;
  }
  return table[op];
}

// Merges two attributes: the opcode's own flags without the group id, and those of the row chosen
// by ModRM's reg field. For ModRM 0xd8, (0xd8 >> 3) & 7 selects row 3. Without a table the
// opcode's own flags are returned alone.
uint32_t group_attribute(uint8_t modrm_byte, uint32_t last_prefix, uint32_t attr) {
  uint32_t base = attr & ~group_mask;
  uint32_t g = group_id(attr);
  uint32_t reg = (modrm_byte >> 3) & 7;
  const uint32_t *table = group_tables[g][0];
  if (!table) return base;
  if ((table[reg] & variant) && last_prefix) {
    if (last_prefix > 3) return base;
    table = group_tables[g][last_prefix];
    if (!table) return base;
  }
  return base | table[reg];
}

// Here last_prefix is the pp field of the VEX or EVEX prefix, not a legacy prefix byte. The result
// 0 for a missing table lacks vex_ok and a group id, which makes decode_opcode reject the
// instruction.
uint32_t vex_attribute(uint8_t op, uint32_t last_prefix, uint32_t map) {
  if (map > 31 || last_prefix > 3) return 0;
  const uint32_t *table = vex_tables[map][0];
  if (!table) return 0;
  // A group's entry lives in the base table; everything else is chosen by pp.
  if (!group_id(table[op]) && last_prefix) {
    table = vex_tables[map][last_prefix];
    if (!table) return 0;
  }
  return table[op];
}

uint32_t xop_attribute(uint8_t op, uint32_t map) {
  if (map < 8 || map > 31) return 0;
  const uint32_t *table = xop_tables[map - 8];
  return table ? table[op] : 0;
}

int decode_prefixes(decoded_instruction *insn) {
  if (insn->prefixes.got) return insn_ok;
  instruction_field *prefixes = &insn->prefixes;

  // 1. Forced-emulation marker.
  if (available(insn, 0, 5)) {
    bool xen = true, kvm = true;
    for (int i = 0; i < 5; i++) {
      xen = xen && insn->next_byte[i] == emulate_marker_xen[i];
      kvm = kvm && insn->next_byte[i] == emulate_marker_kvm[i];
    }
    if (xen || kvm) {
      // Stepping over the marker lets the instruction behind it decode normally, while length
      // still includes these five bytes because it is measured from kaddr.
      insn->emulate_prefix_size = 5;
      insn->next_byte += 5;
    }
  }

  // 2. Legacy prefixes: up to four distinct ones are kept; repeats only count.
  uint8_t b, last = 0;
  unsigned stored = 0;
  if (!peek(insn, 0, &b)) return insn_no_data;
  uint32_t id = prefix_id(attr_primary[b]);
  while (id >= pfx_operand_size && id <= last_legacy_prefix) {
    // The size toggles below must run once per distinct prefix: 66 66 still means 16-bit operands,
    // whereas toggling twice would bring opnd_bytes back to 4. Repeats still add to nbytes.
    bool seen = false;
    for (unsigned i = 0; i < stored; i++) seen = seen || prefixes->bytes[i] == b;
    if (!seen) {
      if (stored == 4) break;  // left for the opcode
      prefixes->bytes[stored++] = b;
      // XOR switches between the two sizes of the mode: 8 ^ 12 = 4 in 64-bit mode and 4 ^ 6 = 2 in
      // 32-bit mode. The operand size goes from 4 to 2 in the same way.
      if (id == pfx_address_size) insn->addr_bytes ^= insn->x86_64 ? 12 : 6;
      else if (id == pfx_operand_size) insn->opnd_bytes ^= 6;
    }
    prefixes->nbytes++;
    last = b;
    insn->next_byte++;
    if (!peek(insn, 0, &b)) return insn_no_data;
    id = prefix_id(attr_primary[b]);
  }

  // 3. Byte 3 holds the last prefix seen.
  if (last && last != prefixes->bytes[3]) {
    // Slot 3 is occupied only when four distinct prefixes were stored, so its old value moves to
    // the slot of the repeated one. The bytes 66 F3 2E F0 66 are first kept as 66 F3 2E F0 and end
    // as F0 F3 2E 66.
    if (prefixes->bytes[3]) {
      for (unsigned i = 0; i < 3; i++)
        if (prefixes->bytes[i] == last) prefixes->bytes[i] = prefixes->bytes[3];
    }
    prefixes->bytes[3] = last;
  }

  // 4. REX / REX2 (64-bit mode only).
  bool rex2 = false;
  if (insn->x86_64) {
    if (id == pfx_rex) {
      insn->rex_prefix.value = b;
      insn->rex_prefix.nbytes = 1;
      // REX.W takes precedence over an operand-size prefix, so this must come after the legacy
      // loop has possibly set opnd_bytes to 2.
      if (b & 0x08) insn->opnd_bytes = 8;
      insn->next_byte++;
    } else if (id == pfx_rex2) {
      uint8_t payload;
      if (!peek(insn, 1, &payload)) return insn_no_data;
      insn->rex_prefix.bytes[0] = b;
      insn->rex_prefix.bytes[1] = payload;
      insn->rex_prefix.nbytes = 2;
      if (payload & 0x08) insn->opnd_bytes = 8;
      insn->next_byte += 2;
      rex2 = true;
    }
  }
  insn->rex_prefix.got = 1;

  // 5. VEX, EVEX, XOP.
  if (!rex2) {
    // Read again because a REX byte may just have been consumed, which leaves b and id describing
    // the wrong byte.
    if (!peek(insn, 0, &b)) return insn_no_data;
    id = prefix_id(attr_primary[b]);
    if (id == pfx_vex2 || id == pfx_vex3 || id == pfx_evex || id == pfx_xop) {
      uint8_t b1;
      if (!peek(insn, 1, &b1)) return insn_no_data;
      // Outside 64-bit mode C4, C5 and 62 are also LES, LDS and BOUND, which need a memory
      // operand. Their ModRM never has mod 3, so the two top bits being set identifies a prefix.
      bool is_prefix = insn->x86_64 || (b1 & 0xc0) == 0xc0;
      if (id == pfx_xop && (b1 & 0x38) == 0) is_prefix = false;  // POP Ev
      if (is_prefix) {
        instruction_field *vex = &insn->vex_prefix;
        unsigned n = id == pfx_evex ? 4 : id == pfx_vex2 ? 2 : 3;
        if (!available(insn, 0, n)) return insn_no_data;
        for (unsigned i = 0; i < n; i++) vex->bytes[i] = insn->next_byte[i];
        // Bit 7 of the two-byte form's payload is the R bit, but later code reads bit 7 of
        // bytes[2] as W. Masking it makes W read as 0 while pp and the other low bits stay in
        // place.
        if (n == 2) vex->bytes[2] = vex->bytes[1] & 0x7f;
        else if (insn->x86_64 && (vex->bytes[2] & 0x80)) insn->opnd_bytes = 8;
        vex->nbytes = uint8_t(n);
        insn->next_byte += n;
      }
    }
  }

  // 6.
  insn->vex_prefix.got = 1;
  prefixes->got = 1;
  return insn_ok;
}

int decode_opcode(decoded_instruction *insn) {
  if (insn->opcode.got) return insn_ok;
  int r = decode_prefixes(insn);
  if (r) return r;
  instruction_field *opcode = &insn->opcode;
  uint8_t op;
  if (!peek(insn, 0, &op)) return insn_no_data;
  opcode->bytes[0] = op;
  opcode->nbytes = 1;
  insn->next_byte++;

  if (has_vex(insn)) {
    const uint8_t *v = insn->vex_prefix.bytes;
    if (is_xop(insn)) {
      insn->attr = xop_attribute(op, v[1] & 0x1f);
      if (!(insn->attr & vex_ok)) {
        insn->attr = 0;
        return insn_invalid;
      }
    } else {
      uint32_t map, pp = vex_pp(insn);
      // The two-byte form has no map field and implies map 1, the 0F table.
      if (insn->vex_prefix.nbytes == 2) map = 1;
      else if (is_evex(insn)) map = v[1] & 0x07;
      else map = v[1] & 0x1f;
      insn->attr = vex_attribute(op, pp, map);
      // Operands are 16-bit when pp stands for 66 and W is clear. With W set, decode_prefixes has
      // already chosen 8 bytes in 64-bit mode.
      if ((insn->attr & evex_scalable) && !(v[2] & 0x80) && pp == 1) insn->opnd_bytes = 2;
      // A group opcode without vex_ok is let through, since its validity may depend on the ModRM
      // reg field; decode_modrm repeats the test once the group row is merged in.
      if (((insn->attr & evex_only) && !is_evex(insn)) ||
          (!(insn->attr & vex_ok) && !group_id(insn->attr))) {
        insn->attr = 0;
        return insn_invalid;
      }
    }
    opcode->got = 1;
    return insn_ok;
  }

  // Slot 3 is used because decode_prefixes puts the last prefix there, whatever the number of
  // prefixes; anything other than 66, F3 or F2 gives 0.
  uint32_t last_prefix = prefix_id_of(insn->prefixes.bytes[3]);
  if (is_rex2(insn) && (insn->rex_prefix.bytes[1] & 0x80)) {
    // REX2.M selects the 0F map without the escape byte.
    insn->attr = escape_attribute(op, last_prefix, 1u << escape_shift);
  } else {
    insn->attr = attr_primary[op];
    // Replacing the whole attribute drops the escape, ModRM and immediate flags, so the later
    // steps consume nothing. The decode still succeeds, and callers recognise the case by this
    // flag in attr.
    if (insn->x86_64 && (insn->attr & invalid_64)) {
      insn->attr = invalid_64;  // nothing more follows
    }
    // Each escape byte leads to a table whose row may be another escape. In 0F 38 00, 0F leads to
    // the second byte and 38 to the third, where the limit of three opcode bytes also ends the
    // loop.
    while (escape_id(insn->attr)) {
      if (opcode->nbytes >= 3) break;
      if (!peek(insn, 0, &op)) return insn_no_data;
      opcode->bytes[opcode->nbytes++] = op;
      insn->next_byte++;
      insn->attr = escape_attribute(op, last_prefix, insn->attr);
    }
  }
  // Reached only without a VEX, EVEX or XOP prefix, so an opcode that requires one is invalid
  // here.
  if (insn->attr & (vex_only | evex_only)) {
    insn->attr = 0;
    return insn_invalid;
  }
  opcode->got = 1;
  return insn_ok;
}

int decode_modrm(decoded_instruction *insn) {
  if (insn->modrm.got) return insn_ok;
  int r = decode_opcode(insn);
  if (r) return r;
  if (insn->attr & modrm) {
    uint8_t b;
    if (!peek(insn, 0, &b)) return insn_no_data;
    insn->modrm.value = b;
    insn->modrm.nbytes = 1;
    insn->next_byte++;
    if (group_id(insn->attr)) {
      // Vector encodings carry the mandatory prefix in pp, so legacy prefix bytes must not choose
      // their group table.
      uint32_t last_prefix = has_vex(insn) ? vex_pp(insn) : prefix_id_of(insn->prefixes.bytes[3]);
      insn->attr = group_attribute(b, last_prefix, insn->attr);
      if (has_vex(insn) && !(insn->attr & vex_ok)) {
        insn->attr = 0;
        return insn_invalid;
      }
    }
  }
  // Tested after the group merge because the flag may come from the group row instead of the
  // opcode. It overrides a 66 prefix as well.
  if (insn->x86_64 && (insn->attr & force64)) insn->opnd_bytes = 8;
  insn->modrm.got = 1;
  return insn_ok;
}

int decode_sib(decoded_instruction *insn) {
  if (insn->sib.got) return insn_ok;
  int r = decode_modrm(insn);
  if (r) return r;
  // 16-bit addressing has no SIB byte. Otherwise one follows when rm is 4 and the operand is in
  // memory: ModRM 0x44 has mod 1 and rm 4, so it takes a SIB.
  if (insn->modrm.nbytes && insn->addr_bytes != 2) {
    uint8_t m = insn->modrm.bytes[0];
    if ((m >> 6) != 3 && (m & 7) == 4) {
      uint8_t b;
      if (!peek(insn, 0, &b)) return insn_no_data;
      insn->sib.value = b;
      insn->sib.nbytes = 1;
      insn->next_byte++;
    }
  }
  insn->sib.got = 1;
  return insn_ok;
}

int decode_displacement(decoded_instruction *insn) {
  if (insn->displacement.got) return insn_ok;
  int r = decode_sib(insn);
  if (r) return r;
  if (insn->modrm.nbytes) {
    uint8_t m = insn->modrm.bytes[0];
    uint32_t mod = m >> 6, rm = m & 7;
    unsigned n = 0;
    // Mod 0 normally has no displacement, with exceptions: rm 6 in 16-bit addressing takes 2
    // bytes, while rm 5, or a SIB whose base is 5, takes 4. ModRM 0x04 with SIB 0x25 is the latter
    // case. The SIB must therefore be decoded first.
    if (mod == 1) n = 1;
    else if (mod == 3) n = 0;
    else if (insn->addr_bytes == 2) n = (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
    else if (mod == 2 || (mod == 0 && rm == 5) ||
             (mod == 0 && insn->sib.nbytes && (insn->sib.bytes[0] & 7) == 5))
      n = 4;
    if (n) {
      r = take_field(insn, &insn->displacement, n);
      if (r) return r;
    }
  }
  insn->displacement.got = 1;
  return insn_ok;
}

int decode_immediates(decoded_instruction *insn) {
  if (insn->immediate.got) return insn_ok;
  int r = decode_displacement(insn);
  if (r) return r;
  uint32_t attr = insn->attr;
  // The address in such an instruction follows the address size, not the operand size, and takes
  // the place of an ordinary immediate: 8 bytes by default in 64-bit mode, 4 after a 67 prefix.
  if (attr & memory_offset) {
    switch (insn->addr_bytes) {
    case 2: r = take_field(insn, &insn->immediate, 2); break;
    case 4: r = take_field(insn, &insn->immediate, 4); break;
    case 8: r = take_halves(insn); break;
    default: r = insn_no_data; break;
    }
    if (r) return r;
  } else {
    switch (immediate_kind(attr)) {
    case imm_byte: r = take_field(insn, &insn->immediate, 1); break;
    case imm_word: r = take_field(insn, &insn->immediate, 2); break;
    case imm_dword: r = take_field(insn, &insn->immediate, 4); break;
    case imm_qword: r = take_halves(insn); break;
    case imm_far_pointer:
      if (insn->opnd_bytes == 2) r = take_field(insn, &insn->immediate, 2);
      else if (insn->opnd_bytes == 4) r = take_field(insn, &insn->immediate, 4);
      else r = insn_no_data;
      // The segment selector follows the offset in memory, so it can be read only after the offset
      // has been taken successfully.
      if (!r) {
        uint32_t seg;
        if (!take(insn, 2, &seg)) return insn_no_data;
        insn->immediate2.value = seg;  // zero-extended
        insn->immediate2.nbytes = 2;
      }
      break;
    // This kind stops at 4 bytes: with 8-byte operands the value is still a dword, whereas
    // imm_vword below then reads a full 8 bytes in two halves.
    case imm_vword32: r = take_field(insn, &insn->immediate, insn->opnd_bytes == 2 ? 2 : 4); break;
    case imm_vword:
      if (insn->opnd_bytes == 2) r = take_field(insn, &insn->immediate, 2);
      else if (insn->opnd_bytes == 4) r = take_field(insn, &insn->immediate, 4);
      else r = take_halves(insn);
      break;
    default: break;
    }
    if (r) return r;
  }
  // Comes after the first immediate because that is the byte order, as in ENTER with its word
  // followed by a byte.
  if (attr & second_immediate) {
    r = take_field(insn, &insn->immediate2, 1);
    if (r) return r;
  }
  insn->immediate.got = 1;
  insn->immediate2.got = 1;
  return insn_ok;
}

int decode_instruction_64(decoded_instruction *insn, const uint8_t *bytes, size_t size) {
  uint8_t *raw = reinterpret_cast<uint8_t *>(insn);
  // The steps rely on zeroed fields: a stale got flag would skip a step, and decode_prefixes takes
  // a nonzero prefixes.bytes[3] as a fourth stored prefix.
  for (size_t i = 0; i < sizeof *insn; i++) raw[i] = 0;
  insn->kaddr = insn->next_byte = bytes;
  insn->end_kaddr = bytes + (size < insn_max_length ? size : insn_max_length);
  insn->opnd_bytes = 4;
  insn->addr_bytes = 8;
  insn->x86_64 = 1;
  int r = decode_immediates(insn);
  // Set on failure too, when it counts only the bytes consumed before the decode stopped; an empty
  // input gives 0 and insn_no_data.
  insn->length = uint8_t(insn->next_byte - insn->kaddr);
  if (r) return r;
  if (!insn->opcode.got || !insn->modrm.got || !insn->sib.got || !insn->displacement.got ||
      !insn->immediate.got)
    return insn_invalid;
  return insn_ok;
}

int vc_fetch_and_decode(decoded_instruction *insn, uint64_t rip) {
  uint8_t buffer[insn_max_length];
  // The steps look at some bytes more than once, so they work on a copy in which each byte was
  // loaded exactly once. All 15 bytes are read even for a shorter instruction, so the whole range
  // from rip must be readable.
  const volatile uint8_t *src = reinterpret_cast<const volatile uint8_t *>(uintptr_t(rip));
  for (unsigned i = 0; i < insn_max_length; i++) buffer[i] = src[i];
  return decode_instruction_64(insn, buffer, sizeof buffer);
}
