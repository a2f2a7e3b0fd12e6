// Table-driven x86-64 instruction decoder for the #VC handler.
//
// Decodes the standard instruction format of the Intel and AMD manuals
// (legacy prefixes, REX, REX2, VEX, EVEX, XOP, one- to three-byte opcodes,
// ModRM, SIB, displacement, immediates) from at most 15 bytes into one
// decoded_instruction. The opcode maps live in insn-opcode-map.txt; the
// build turns them into the attribute tables (read-only data), and
// decoder_tables_init stores their addresses at run time.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Results of the decode steps.
constexpr int insn_ok = 0;
constexpr int insn_no_data = -61;  // the bytes ran out (a read past end_kaddr)
constexpr int insn_invalid = -22;  // an invalid prefix/opcode combination

constexpr unsigned insn_max_length = 15;

struct instruction_field {
  union {
    uint32_t value;
    uint8_t bytes[4];
  };
  uint8_t got;     // this field has been decoded
  uint8_t nbytes;  // bytes it occupies
};
static_assert(sizeof(instruction_field) == 8);
static_assert(offsetof(instruction_field, got) == 4 && offsetof(instruction_field, nbytes) == 5);

struct decoded_instruction {
  instruction_field prefixes;     // up to four distinct legacy prefixes; bytes[3] = the last one seen
  instruction_field rex_prefix;   // REX (1 byte) or REX2 (0xD5 + payload, 2 bytes)
  instruction_field vex_prefix;   // VEX2/VEX3/EVEX/XOP bytes (VEX2: bytes[2] = bytes[1] & 0x7f)
  instruction_field opcode;       // one to three opcode bytes
  instruction_field modrm;
  instruction_field sib;
  instruction_field displacement; // sign-extended
  instruction_field immediate;    // first immediate, memory offset or far-pointer offset
  instruction_field immediate2;   // ENTER's byte, far-pointer segment, high half of 64 bits
  int32_t emulate_prefix_size;    // 5 after a forced-emulation marker, else 0
  uint32_t attr;                  // attribute of the opcode
  uint8_t opnd_bytes;
  uint8_t addr_bytes;
  uint8_t length;
  uint8_t x86_64;
  const uint8_t *kaddr;           // first byte
  const uint8_t *end_kaddr;       // end of the available bytes (at most kaddr + 15)
  const uint8_t *next_byte;       // next byte to read
};

// The attribute word.
namespace insn_attr {
constexpr uint32_t prefix_mask = 0x1f;        // bits 0-4: prefix id
constexpr uint32_t escape_shift = 5;          // bits 5-6: escape id
constexpr uint32_t escape_mask = 0x3u << escape_shift;
constexpr uint32_t group_shift = 7;           // bits 7-11: group id
constexpr uint32_t group_mask = 0x1fu << group_shift;
constexpr uint32_t immediate_shift = 12;      // bits 12-14: immediate kind
constexpr uint32_t immediate_mask = 0x7u << immediate_shift;
constexpr uint32_t modrm = 1u << 15;
constexpr uint32_t force64 = 1u << 16;
constexpr uint32_t second_immediate = 1u << 17;
constexpr uint32_t memory_offset = 1u << 18;
constexpr uint32_t variant = 1u << 19;
constexpr uint32_t vex_ok = 1u << 20;
constexpr uint32_t vex_only = 1u << 21;
constexpr uint32_t evex_only = 1u << 22;
constexpr uint32_t no_rex2 = 1u << 23;
constexpr uint32_t rex2_variant = 1u << 24;
constexpr uint32_t evex_scalable = 1u << 25;
constexpr uint32_t invalid_64 = 1u << 26;

// Prefix ids.
constexpr uint32_t pfx_operand_size = 1, pfx_rep = 2, pfx_repne = 3, pfx_lock = 4;
constexpr uint32_t pfx_cs = 5, pfx_ds = 6, pfx_es = 7, pfx_fs = 8, pfx_gs = 9, pfx_ss = 10;
constexpr uint32_t pfx_address_size = 11, pfx_rex = 12, pfx_vex2 = 13, pfx_vex3 = 14;
constexpr uint32_t pfx_evex = 15, pfx_rex2 = 16, pfx_xop = 17;
constexpr uint32_t last_legacy_prefix = pfx_address_size;

// Immediate kinds.
constexpr uint32_t imm_byte = 1, imm_word = 2, imm_dword = 3, imm_qword = 4, imm_far_pointer = 5,
                   imm_vword32 = 6, imm_vword = 7;

constexpr uint32_t prefix_id(uint32_t a) { return a & prefix_mask; }
constexpr uint32_t escape_id(uint32_t a) { return (a & escape_mask) >> escape_shift; }
constexpr uint32_t group_id(uint32_t a) { return (a & group_mask) >> group_shift; }
constexpr uint32_t immediate_kind(uint32_t a) { return (a & immediate_mask) >> immediate_shift; }
}  // namespace insn_attr

// Fills the pointer arrays that index the attribute tables. Called once
// (by ghcb_setup) before the first decode; calling it again is harmless.
void decoder_tables_init();

// The decode steps. Each one runs the steps before it, returns 0 at once
// when its field is already marked got, and never reads at or past
// end_kaddr (nor past kaddr + 15).
int decode_prefixes(decoded_instruction *insn);
int decode_opcode(decoded_instruction *insn);
int decode_modrm(decoded_instruction *insn);
int decode_sib(decoded_instruction *insn);
int decode_displacement(decoded_instruction *insn);
int decode_immediates(decoded_instruction *insn);

// Table lookups. last_prefix: 0 none, 1 = 66, 2 = F3, 3 = F2.
uint32_t primary_attribute(uint8_t op);
uint32_t escape_attribute(uint8_t op, uint32_t last_prefix, uint32_t attr);
uint32_t group_attribute(uint8_t modrm, uint32_t last_prefix, uint32_t attr);
uint32_t vex_attribute(uint8_t op, uint32_t last_prefix, uint32_t map);
uint32_t xop_attribute(uint8_t op, uint32_t map);
// The prefix id of byte when it is 1-3 (66, F3, F2), else 0.
uint32_t prefix_id_of(uint8_t byte);

// Table presence, for tests and diagnostics: the table for the given
// indices exists (kind 0 escape [escape][prefix], 1 group [group][prefix],
// 2 VEX/EVEX map [map][prefix], 3 XOP [map]).
bool decoder_table_present(int kind, uint32_t index, uint32_t prefix);

// Decodes, in 64-bit mode, the instruction at the trapped RIP of a #VC:
// copies 15 bytes from rip into a local buffer and decodes them into
// *insn. The #VC handler passes its context's decoded_instruction and the
// RIP of the saved frame. 0 when opcode, ModRM, SIB, displacement and
// immediates were all decoded; a negative result otherwise. kaddr,
// end_kaddr and next_byte point into the function's own buffer and are
// not to be used once it has returned.
int vc_fetch_and_decode(decoded_instruction *insn, uint64_t rip);

// The decoding half of vc_fetch_and_decode, over bytes already in memory:
// zeroes *insn, decodes [bytes, bytes + min(size, 15)) in 64-bit mode and
// sets length. Used by vc_fetch_and_decode and by the tests.
int decode_instruction_64(decoded_instruction *insn, const uint8_t *bytes, size_t size);
