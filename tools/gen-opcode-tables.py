#!/usr/bin/python3
"""gen-opcode-tables.py MAP OUTPUT

Turns the opcode map text (vexal/boot/insn-opcode-map.txt) into the
decoder's attribute tables: a C++ fragment with one read-only array of
attribute words per table and a function that stores the table addresses
into the decoder's pointer arrays at run time.

The attribute word layout is the one of vexal/boot/insn-decoder.h; the
generated fragment static_asserts the bit values it relies on.
"""
import re
import sys

# Attribute word fields.
PFX_MASK = 0x1F
ESC_SHIFT = 5
GRP_SHIFT = 7
IMM_SHIFT = 12
MODRM = 1 << 15
FORCE64 = 1 << 16
SCNDIMM = 1 << 17
MOFFSET = 1 << 18
VARIANT = 1 << 19
VEXOK = 1 << 20
VEXONLY = 1 << 21
EVEXONLY = 1 << 22
NO_REX2 = 1 << 23
REX2_VARIANT = 1 << 24
EVEX_SCALABLE = 1 << 25
INV64 = 1 << 26
LENGTH_BITS = MODRM | SCNDIMM | MOFFSET | (7 << IMM_SHIFT)
VEX_BITS = VEXOK | VEXONLY | EVEXONLY | EVEX_SCALABLE

PREFIX_IDS = {
    'OPSIZE': 1, 'REP': 2, 'REPNE': 3, 'LOCK': 4, 'CS': 5, 'DS': 6, 'ES': 7,
    'FS': 8, 'GS': 9, 'SS': 10, 'ADDRSIZE': 11, 'REX': 12, 'VEX2': 13,
    'VEX3': 14, 'EVEX': 15, 'REX2': 16, 'XOP': 17,
}
IMM_KINDS = {'Ib': 1, 'Jb': 1, 'Iw': 2, 'Id': 3, 'Iq': 4, 'Ap': 5, 'Iz': 6, 'Jz': 6, 'Iv': 7}
MAND_PREFIX = {'66': 1, 'F3': 2, 'F2': 3}
NOTE_TAGS = {'1A', '11B', 'mem', 'o64', '000', '001', '010', '011', '100', '101', '110', '111'}
MODRM_OPERAND = re.compile(r'^[CDEGMNPQRSUVW][a-z0-9]*$')


class MapError(Exception):
    pass


class Entry:
    """One instruction of a row: its attribute bits and its kind."""

    def __init__(self, attr, prefix, vex_form, only, is_prefix_byte):
        self.attr = attr              # bits from operands and tags (no VEX bits)
        self.prefix = prefix          # mandatory prefix 0-3
        self.vex_form = vex_form      # has a VEX/EVEX/XOP form
        self.only = only              # None (also legacy), 'v1' or 'ev'
        self.is_prefix_byte = is_prefix_byte


def parse_entry(text, groups, where):
    text = text.strip()
    tags = []
    for t in re.findall(r'\(([^)]*)\)', text):
        tags += [x.strip() for x in t.split(',') if x.strip()]
    body = re.sub(r'\([^)]*\)', ' ', text).strip()
    words = body.split(None, 1)
    if not words:
        raise MapError(f'{where}: empty entry')
    mnem = words[0]
    operands = [o.strip() for o in words[1].split(',')] if len(words) > 1 else []
    attr = 0
    prefix = 0
    only = None
    vex_form = mnem[0] == 'v'
    if mnem == 'prefix':
        if len(operands) != 0 or len(words) < 2:
            pass
        name = words[1].strip()
        if name not in PREFIX_IDS:
            raise MapError(f'{where}: unknown prefix {name}')
        return Entry(PREFIX_IDS[name], 0, False, None, True)
    if mnem == 'escape':
        n = int(words[1].strip())
        attr = n << ESC_SHIFT
        operands = []
    elif mnem.startswith('Grp'):
        if mnem not in groups:
            raise MapError(f'{where}: unknown group {mnem}')
        attr = (groups[mnem] << GRP_SHIFT) | MODRM
    imm = []
    for op in operands:
        first = op.split('/')[0]
        if first in IMM_KINDS:
            imm.append(IMM_KINDS[first])
        elif first in ('Ob', 'Ov'):
            attr |= MOFFSET
        elif re.match(r'^L[a-z]*$', first):
            imm.append(1)  # register number in imm8[7:4]
        elif MODRM_OPERAND.match(first):
            attr |= MODRM
    if len(imm) > 2 or (len(imm) == 2 and imm[1] != 1):
        raise MapError(f'{where}: unsupported immediates {operands}')
    if imm:
        attr |= imm[0] << IMM_SHIFT
        if len(imm) == 2:
            attr |= SCNDIMM
    for t in tags:
        if t in MAND_PREFIX:
            prefix = MAND_PREFIX[t]
        elif t in ('d64', 'f64'):
            attr |= FORCE64
        elif t == 'i64':
            attr |= INV64
        elif t == 'v':
            vex_form = True
        elif t in ('v1', 'ev'):
            vex_form = True
            only = t
        elif t == 'es':
            attr |= EVEX_SCALABLE
        elif t == '!REX2':
            attr |= NO_REX2
        elif t == 'REX2':
            attr |= REX2_VARIANT
        elif t in NOTE_TAGS:
            pass
        else:
            raise MapError(f'{where}: unknown tag ({t})')
    return Entry(attr, prefix, vex_form, only, False)


def slot_word(entries, where, group=False):
    """Attribute word of one (opcode, prefix) slot from its entries."""
    if not entries:
        return 0
    word = 0
    length = None
    # In a group the opcode's own row already has the ModRM byte.
    check = LENGTH_BITS & ~MODRM if group else LENGTH_BITS
    for e in entries:
        word |= e.attr
        if not e.is_prefix_byte:
            lb = e.attr & check
            if length is not None and lb != length:
                raise MapError(f'{where}: entries disagree on ModRM/immediates')
            length = lb
    instr = [e for e in entries if not e.is_prefix_byte]
    if any(e.vex_form for e in instr):
        word |= VEXOK
    if instr and all(e.only == 'v1' for e in instr):
        word |= VEXONLY
    if instr and all(e.only == 'ev' for e in instr):
        word |= EVEXONLY
    if not any(e.vex_form for e in instr):
        word &= ~EVEX_SCALABLE
    return word


class Table:
    def __init__(self, kind, number, prefixes, size):
        self.kind = kind          # primary, escape, vex, xop, group
        self.number = number
        self.prefixes = prefixes  # prefix tables that exist
        self.size = size
        self.rows = {}            # index -> list of Entry
        self.name = None


def parse(path):
    lines = open(path).read().split('\n')
    # First pass: group names and ids.
    groups = {}
    for n, line in enumerate(lines, 1):
        m = re.match(r'^group\s+(\d+)\s+(\S+)\s*$', line)
        if m:
            gid = int(m.group(1))
            if not 1 <= gid <= 31 or gid in groups.values() or m.group(2) in groups:
                raise MapError(f'{path}:{n}: bad or repeated group {line}')
            groups[m.group(2)] = gid
    tables = []
    cur = None
    for n, raw in enumerate(lines, 1):
        where = f'{path}:{n}'
        line = raw.split('#', 1)[0].rstrip()
        if not line.strip():
            continue
        m = re.match(r'^map\s+(primary|escape|vex|xop)(?:\s+(\d+))?(?:\s+prefixes\s+([0-3,]+))?\s*$', line)
        if m:
            kind, num, pf = m.group(1), m.group(2), m.group(3)
            prefixes = [int(x) for x in pf.split(',')] if pf else [0]
            cur = Table(kind, int(num) if num else 0, prefixes, 256)
            tables.append(cur)
            continue
        m = re.match(r'^group\s+(\d+)\s+(\S+)\s*$', line)
        if m:
            cur = Table('group', int(m.group(1)), [0, 1, 2, 3], 8)
            cur.name = m.group(2)
            tables.append(cur)
            continue
        m = re.match(r'^([0-9a-fA-F]{1,2})(?:-([0-9a-fA-F]{1,2}))?:\s*(.*)$', line)
        if not m or cur is None:
            raise MapError(f'{where}: cannot parse: {raw}')
        lo = int(m.group(1), 16)
        hi = int(m.group(2), 16) if m.group(2) else lo
        if hi < lo or hi >= cur.size:
            raise MapError(f'{where}: bad index range')
        entries = [parse_entry(t, groups, where) for t in m.group(3).split('|')]
        for e in entries:
            if e.prefix and e.prefix not in cur.prefixes and cur.kind != 'group':
                raise MapError(f'{where}: table has no prefix {e.prefix} table')
        for i in range(lo, hi + 1):
            if i in cur.rows:
                raise MapError(f'{where}: index {i:#x} given twice')
            cur.rows[i] = entries
    return tables, groups


def build_words(t):
    """Returns {prefix: [words]} for the prefix tables of t that exist."""
    out = {p: [0] * t.size for p in t.prefixes}
    explicit_prefixes = set()
    for i, entries in t.rows.items():
        where = f'{t.kind} {t.number} index {i:#x}'
        by_prefix = {p: [e for e in entries if e.prefix == p] for p in range(4)}
        grp = t.kind == 'group'
        base = slot_word(by_prefix[0], where, grp)
        variant = any(by_prefix[p] for p in (1, 2, 3))
        if variant:
            base |= VARIANT
        out[0][i] = base
        for p in (1, 2, 3):
            if by_prefix[p]:
                explicit_prefixes.add(p)
                ents = by_prefix[p]
                if all(e.only for e in ents):
                    # Only VEX/EVEX forms are listed: the legacy instruction
                    # of the row keeps its meaning with this prefix.
                    ents = ents + [e for e in by_prefix[0] if not e.vex_form or e.only is None]
                w = slot_word(ents, where, grp)
            elif t.kind == 'vex':
                # VEX/EVEX-only maps: an unlisted pp is invalid, except for
                # EVEX-scalable instructions, which take 66 as operand size.
                w = base & ~VARIANT if (p == 1 and base & EVEX_SCALABLE) else 0
            else:
                # Legacy meaning: 66 is the operand size, F2/F3 are ignored.
                w = base & ~(VARIANT | VEX_BITS)
            if p in out:
                out[p][i] = w
            elif by_prefix[p]:
                raise MapError(f'{where}: no table for prefix {p}')
    if t.kind == 'group':
        # Groups: a table exists only where some entry adds attributes.
        present = {0: out[0]} if any(out[0]) else {}
        if present:
            for p in explicit_prefixes:
                present[p] = out[p]
        return present
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit('usage: gen-opcode-tables.py MAP OUTPUT')
    try:
        tables, groups = parse(sys.argv[1])
        kinds = [(t.kind, t.number) for t in tables]
        if kinds.count(('primary', 0)) != 1:
            raise MapError('exactly one primary map is needed')
        out = []
        out.append('// Generated by tools/gen-opcode-tables.py from vexal/boot/insn-opcode-map.txt.')
        out.append('// Do not edit: change the map and rebuild.')
        checks = [('insn_attr::modrm', MODRM), ('insn_attr::force64', FORCE64),
                  ('insn_attr::second_immediate', SCNDIMM), ('insn_attr::memory_offset', MOFFSET),
                  ('insn_attr::variant', VARIANT), ('insn_attr::vex_ok', VEXOK),
                  ('insn_attr::vex_only', VEXONLY), ('insn_attr::evex_only', EVEXONLY),
                  ('insn_attr::no_rex2', NO_REX2), ('insn_attr::rex2_variant', REX2_VARIANT),
                  ('insn_attr::evex_scalable', EVEX_SCALABLE), ('insn_attr::invalid_64', INV64)]
        for name, v in checks:
            out.append(f'static_assert({name} == {v:#x}u);')
        assigns = []
        for t in tables:
            words = build_words(t)
            for p, w in sorted(words.items()):
                if t.kind == 'primary':
                    cname = 'attr_primary'
                elif t.kind == 'group':
                    cname = f'attr_group{t.number}_p{p}'
                else:
                    cname = f'attr_{t.kind}{t.number}_p{p}'
                out.append(f'static const uint32_t {cname}[{t.size}] = {{')
                for k in range(0, t.size, 8):
                    out.append('  ' + ' '.join(f'{x:#010x},' for x in w[k:k + 8]) + f'  // {k:02x}')
                out.append('};')
                if t.kind == 'escape':
                    assigns.append(f'  escape_tables[{t.number}][{p}] = {cname};')
                elif t.kind == 'vex':
                    assigns.append(f'  vex_tables[{t.number}][{p}] = {cname};')
                elif t.kind == 'xop':
                    assigns.append(f'  xop_tables[{t.number} - 8] = {cname};')
                elif t.kind == 'group':
                    assigns.append(f'  group_tables[{t.number}][{p}] = {cname};  // {t.name}')
        out.append('')
        out.append('static void install_attribute_tables() {')
        out += assigns
        out.append('}')
        with open(sys.argv[2], 'w') as f:
            f.write('\n'.join(out) + '\n')
    except MapError as e:
        sys.exit(f'gen-opcode-tables: {e}')


if __name__ == '__main__':
    main()
