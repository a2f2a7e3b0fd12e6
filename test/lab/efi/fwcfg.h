// QEMU's firmware configuration device (fw_cfg) through its I/O ports: how
// the lab hands data made at test time (keys, paths, load options) to its
// EFI programs. Only the named-file directory is used.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "arch/x86.h"

namespace lab::fw_cfg {

constexpr uint16_t selector_port = 0x510;
constexpr uint16_t data_port = 0x511;
constexpr uint16_t key_signature = 0x0000;
constexpr uint16_t key_file_dir = 0x0019;

struct file_entry {  // one directory entry, big-endian fields
  uint8_t size[4];
  uint8_t select[2];
  uint8_t reserved[2];
  char name[56];
};
static_assert(sizeof(file_entry) == 64, "fw_cfg directory entry");

inline void read(void *buf, size_t n) {
  auto *p = static_cast<uint8_t *>(buf);
  for (size_t i = 0; i < n; i++) p[i] = x86::inb(data_port);
}

inline uint32_t be32(const uint8_t *b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

inline bool present() {
  x86::outw(selector_port, key_signature);
  char sig[4];
  read(sig, 4);
  return sig[0] == 'Q' && sig[1] == 'E' && sig[2] == 'M' && sig[3] == 'U';
}

inline bool name_is(const char (&entry)[56], const char *name) {
  for (size_t i = 0; i < 56; i++) {
    if (entry[i] != name[i]) return false;
    if (!name[i]) return true;
  }
  return false;
}

// Reads the file NAME into buf (at most max bytes). Returns its size, 0
// when absent, or UINT32_MAX when larger than max (nothing is read then).
inline uint32_t load(const char *name, void *buf, uint32_t max) {
  x86::outw(selector_port, key_file_dir);
  uint8_t count_be[4];
  read(count_be, 4);
  uint32_t count = be32(count_be);
  for (uint32_t i = 0; i < count && i < 4096; i++) {
    file_entry f;
    read(&f, sizeof(f));
    if (!name_is(f.name, name)) continue;
    uint32_t size = be32(f.size);
    if (size > max) return UINT32_MAX;
    x86::outw(selector_port, uint16_t(f.select[0] << 8 | f.select[1]));
    read(buf, size);
    return size;
  }
  return 0;
}

}  // namespace lab::fw_cfg
