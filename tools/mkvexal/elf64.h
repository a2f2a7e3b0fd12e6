// Small ELF64 little-endian reader for the image builder.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mkvexal {

struct elf_error {
  std::string message;
};

// The room left is computed as size minus off, after off itself is checked, so a huge offset
// cannot wrap past the test: with 64 bytes in the file, reading eight at offset 60 throws because
// 8 > 4. memcpy copes with unaligned offsets. Bytes are taken in host order, so the host must be
// little-endian too.
template <typename T> T get(const std::vector<uint8_t> &b, uint64_t off) {
  if (off > b.size() || sizeof(T) > b.size() - off) throw elf_error{"truncated ELF file"};
  T v;
  memcpy(&v, b.data() + off, sizeof v);
  return v;
}
template <typename T> void put(std::vector<uint8_t> &b, uint64_t off, T v) {
  if (off > b.size() || sizeof(T) > b.size() - off) throw elf_error{"write outside the image"};
  memcpy(b.data() + off, &v, sizeof v);
}

struct segment {
  uint32_t type, flags;
  uint64_t offset, vaddr, paddr, filesz, memsz, align;
};
struct section {
  std::string name;
  uint32_t type;
  uint64_t flags, addr, offset, size;
  uint32_t link, info;
  uint64_t entsize;
};
struct symbol {
  std::string name;
  uint64_t value, size;
  uint16_t shndx;
  uint8_t info;
};
struct rela {
  uint64_t offset;
  uint32_t type, sym;
  int64_t addend;
};

constexpr uint32_t pt_load = 1;
constexpr uint32_t pf_x = 1;
constexpr uint32_t sht_symtab = 2, sht_rela = 4, sht_nobits = 8, sht_rel = 9;
constexpr uint64_t shf_alloc = 2;
constexpr uint16_t shn_abs = 0xfff1;

// The caller fills bytes before parse(). The vectors are appended to without being cleared, so
// parse() should run once per object.
struct elf_file {
  std::vector<uint8_t> bytes;
  uint16_t type = 0, machine = 0;
  uint64_t entry = 0, phoff = 0, shoff = 0;
  std::vector<segment> segments;
  std::vector<section> sections;
  std::vector<symbol> symbols;

  // Parses headers, sections and the symbol table; throws elf_error.
  void parse();
  std::vector<rela> relocations(const section &s) const;
  // The result points into symbols, so it lasts only while that vector is unchanged; null means no
  // match.
  const symbol *find_symbol(const std::string &name) const;
};

inline void elf_file::parse() {
  const auto &b = bytes;
  if (b.size() < 64 || memcmp(b.data(), "\x7f" "ELF", 4) != 0) throw elf_error{"not an ELF file"};
  if (b[4] != 2) throw elf_error{"not a 64-bit ELF file"};
  if (b[5] != 1) throw elf_error{"not a little-endian ELF file"};
  type = get<uint16_t>(b, 0x10);
  machine = get<uint16_t>(b, 0x12);
  entry = get<uint64_t>(b, 0x18);
  phoff = get<uint64_t>(b, 0x20);
  shoff = get<uint64_t>(b, 0x28);
  uint16_t phentsize = get<uint16_t>(b, 0x36), phnum = get<uint16_t>(b, 0x38);
  uint16_t shentsize = get<uint16_t>(b, 0x3a), shnum = get<uint16_t>(b, 0x3c), shstrndx = get<uint16_t>(b, 0x3e);
  if (phnum && phentsize != 56) throw elf_error{"unexpected program header size"};
  for (uint16_t i = 0; i < phnum; i++) {
    uint64_t o = phoff + uint64_t(i) * 56;
    segment s{get<uint32_t>(b, o), get<uint32_t>(b, o + 4), get<uint64_t>(b, o + 8), get<uint64_t>(b, o + 16),
              get<uint64_t>(b, o + 24), get<uint64_t>(b, o + 32), get<uint64_t>(b, o + 40), get<uint64_t>(b, o + 48)};
    // Callers copy filesz bytes from offset straight out of the file, so the range is proved here.
    // The memory size is not checked.
    if (s.type == pt_load && (s.offset > b.size() || s.filesz > b.size() - s.offset))
      throw elf_error{"a LOAD segment lies outside the file"};
    segments.push_back(s);
  }
  if (shnum && shentsize != 64) throw elf_error{"unexpected section header size"};
  // The string table may come later in the section list than the sections it names, so name
  // offsets wait here until the headers have been read.
  std::vector<uint64_t> name_offsets;
  for (uint16_t i = 0; i < shnum; i++) {
    uint64_t o = shoff + uint64_t(i) * 64;
    section s;
    name_offsets.push_back(get<uint32_t>(b, o));
    s.type = get<uint32_t>(b, o + 4);
    s.flags = get<uint64_t>(b, o + 8);
    s.addr = get<uint64_t>(b, o + 16);
    s.offset = get<uint64_t>(b, o + 24);
    s.size = get<uint64_t>(b, o + 32);
    s.link = get<uint32_t>(b, o + 40);
    s.info = get<uint32_t>(b, o + 44);
    s.entsize = get<uint64_t>(b, o + 56);
    // NOBITS sections occupy no file space, so their offset and size may reach past the end.
    if (s.type != sht_nobits && (s.offset > b.size() || s.size > b.size() - s.offset))
      throw elf_error{"a section lies outside the file"};
    sections.push_back(s);
  }
  auto string_at = [&](const section &strtab, uint64_t off) {
    std::string r;
    if (strtab.type == sht_nobits || off >= strtab.size) throw elf_error{"bad string table offset"};
    // The table itself was checked against the file (it is not NOBITS).
    for (uint64_t i = strtab.offset + off; i < strtab.offset + strtab.size && i < b.size() && b[i]; i++) r += char(b[i]);
    return r;
  };
  // An index outside the section list leaves the names empty instead of failing.
  if (shstrndx < sections.size())
    for (size_t i = 0; i < sections.size(); i++) sections[i].name = string_at(sections[shstrndx], name_offsets[i]);
  for (const section &s : sections) {
    if (s.type != sht_symtab) continue;
    if (s.link >= sections.size()) throw elf_error{"bad symbol table link"};
    // Entries keep their table order, the null symbol at index 0 included, because relocations
    // name a symbol by its position.
    for (uint64_t o = s.offset; o + 24 <= s.offset + s.size; o += 24) {
      symbol y;
      uint32_t name = get<uint32_t>(b, o);
      y.info = b[o + 4];
      y.shndx = get<uint16_t>(b, o + 6);
      y.value = get<uint64_t>(b, o + 8);
      y.size = get<uint64_t>(b, o + 16);
      y.name = name ? string_at(sections[s.link], name) : std::string();
      symbols.push_back(y);
    }
  }
}

inline std::vector<rela> elf_file::relocations(const section &s) const {
  std::vector<rela> r;
  // Entries are taken as 24 bytes whatever entsize says; a shorter remainder at the end is
  // ignored.
  for (uint64_t o = s.offset; o + 24 <= s.offset + s.size; o += 24) {
    uint64_t info = get<uint64_t>(bytes, o + 8);
    // The info word holds the type in its low half and the symbol index in its high half:
    // 0x0000000500000002 gives type 2 and symbol 5.
    r.push_back({get<uint64_t>(bytes, o), uint32_t(info), uint32_t(info >> 32), get<int64_t>(bytes, o + 16)});
  }
  return r;
}

inline const symbol *elf_file::find_symbol(const std::string &name) const {
  // Section index 0 marks an undefined symbol, which has no usable value, so the search passes
  // over it. The first defined match wins.
  for (const symbol &s : symbols)
    if (s.name == name && s.shndx != 0) return &s;
  return nullptr;
}

}  // namespace mkvexal
