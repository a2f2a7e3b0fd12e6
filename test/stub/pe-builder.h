// Builds small PE32+ images in their loaded form (each section's bytes at
// its VirtualAddress) for the section-lookup tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pe_builder {

// An explicit virtual_size or raw_size goes into the header only. build() places sections and
// sizes the image by data.size(), so a larger virtual_size can describe bytes past the image.
// UINT32_MAX marks the default so that 0 stays usable as a real size.
struct section {
  std::string name; // up to 8 bytes, no NUL when 8 long
  std::vector<uint8_t> data;
  uint32_t virtual_size = UINT32_MAX;    // default: data.size()
  uint32_t virtual_address = 0;          // default: next free page
  uint32_t raw_size = UINT32_MAX;        // default: data.size()
};

inline section sec(const std::string &name, const std::string &text) {
  return section{name, std::vector<uint8_t>(text.begin(), text.end())};
}

struct image {
  std::vector<section> sections;
  uint16_t machine = 0x8664;
  uint16_t optional_magic = 0x20b;
  uint32_t e_lfanew = 0x80;
  uint16_t size_of_optional_header = 0xf0;
  // Changes the count in the header, not the table, which still gets one entry per element of
  // sections. 0 is a count worth testing, so the default is negative.
  int number_of_sections = -1; // default: sections.size()
  bool mz = true;
  uint16_t major_image_version = 1;
};

inline void put16(std::vector<uint8_t> &b, size_t off, uint16_t v) { memcpy(&b[off], &v, 2); }
inline void put32(std::vector<uint8_t> &b, size_t off, uint32_t v) { memcpy(&b[off], &v, 4); }

inline std::vector<uint8_t> build(const image &img) {
  size_t table = img.e_lfanew + 24 + img.size_of_optional_header;
  size_t headers_end = table + 40 * img.sections.size();
  // With the default header and one section, table is 0x80 + 24 + 0xf0 = 0x188 and headers_end is
  // 0x1b0, so the section lands at 0x1000.
  uint32_t next_va = uint32_t((headers_end + 0xfff) & ~size_t(0xfff));
  std::vector<uint32_t> vas;
  size_t image_size = next_va;
  for (auto &s : img.sections) {
    uint32_t va = s.virtual_address ? s.virtual_address : next_va;
    vas.push_back(va);
    size_t end = size_t(va) + s.data.size();
    if (end > image_size) image_size = end;
    // The va + 1 makes an empty section use up a page too; otherwise the next section would get
    // the same address.
    next_va = uint32_t((std::max<size_t>(end, va + 1) + 0xfff) & ~size_t(0xfff));
  }
  image_size = (image_size + 0xfff) & ~size_t(0xfff);
  std::vector<uint8_t> b(image_size, 0);
  if (img.mz) b[0] = 'M', b[1] = 'Z';
  put32(b, 0x3c, img.e_lfanew);
  size_t pe = img.e_lfanew;
  b[pe] = 'P', b[pe + 1] = 'E';
  put16(b, pe + 4, img.machine);
  put16(b, pe + 6, uint16_t(img.number_of_sections >= 0 ? img.number_of_sections : int(img.sections.size())));
  put16(b, pe + 20, img.size_of_optional_header);
  put16(b, pe + 22, 0x2022);
  if (img.size_of_optional_header >= 2) {
    put16(b, pe + 24, img.optional_magic);
    // 112 bytes is the fixed part of a PE32+ optional header. With a shorter one the table starts
    // earlier, and these fields could land in it.
    if (img.size_of_optional_header >= 112) {
      put32(b, pe + 24 + 16, 0x1000);                 // AddressOfEntryPoint
      put16(b, pe + 24 + 44, img.major_image_version); // MajorImageVersion
      put32(b, pe + 24 + 56, uint32_t(image_size));   // SizeOfImage
      put32(b, pe + 24 + 60, uint32_t(headers_end));  // SizeOfHeaders
      put16(b, pe + 24 + 68, 10);                      // EFI application
    }
  }
  for (size_t i = 0; i < img.sections.size(); i++) {
    const section &s = img.sections[i];
    size_t h = table + 40 * i;
    memcpy(&b[h], s.name.data(), std::min<size_t>(8, s.name.size()));
    put32(b, h + 8, s.virtual_size == UINT32_MAX ? uint32_t(s.data.size()) : s.virtual_size);
    put32(b, h + 12, vas[i]);
    put32(b, h + 16, s.raw_size == UINT32_MAX ? uint32_t(s.data.size()) : s.raw_size);
    // The file offset equals the address because the bytes are already in their loaded places.
    put32(b, h + 20, vas[i]);
    put32(b, h + 36, 0x40000040);
    if (!s.data.empty()) memcpy(&b[vas[i]], s.data.data(), s.data.size());
  }
  return b;
}

} // namespace pe_builder
