// Output helpers shared by the lab's EFI test programs: every line goes to
// the firmware console (ConOut, mirrored by OVMF onto the serial port) and
// to QEMU's debugcon port, so a test can read either channel.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "arch/x86.h"
#include "uefi/tables.h"
#include "uefi/guids.h"
#include "uefi/protocols/console.h"

namespace lab {

inline EFI_SYSTEM_TABLE *st;

constexpr uint16_t debugcon_port = 0xe9;

inline void put_debugcon(const char *s) {
  for (; *s; s++) x86::outb(debugcon_port, uint8_t(*s));
}

// ConOut takes UTF-16; the lab's texts are ASCII, sent in small pieces.
inline void put_conout(const char *s) {
  CHAR16 buf[128];
  while (*s) {
    size_t n = 0;
    while (*s && n < 126) {
      if (*s == '\n') {
        if (n > 124) break;
        buf[n++] = u'\r';
      }
      buf[n++] = CHAR16(uint8_t(*s++));
    }
    buf[n] = 0;
    st->ConOut->OutputString(st->ConOut, buf);
  }
}

inline void put(const char *s) {
  put_debugcon(s);
  put_conout(s);
}

inline void put_hex(uint64_t v) {
  char buf[19] = "0x";
  int n = 0;
  char digits[16];
  do {
    digits[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  for (int i = 0; i < n; i++) buf[2 + i] = digits[n - 1 - i];
  buf[2 + n] = 0;
  put(buf);
}

inline void put_dec(uint32_t v) {
  char digits[11];
  int n = 0;
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  char buf[11];
  for (int i = 0; i < n; i++) buf[i] = digits[n - 1 - i];
  buf[n] = 0;
  put(buf);
}

[[noreturn]] inline void power_off(EFI_STATUS status) {
  st->RuntimeServices->ResetSystem(EfiResetShutdown, status, 0, nullptr);
  // ResetSystem does not return; should it, end QEMU through isa-debug-exit.
  for (;;) x86::outb(0xf4, 0x7f);
}

}  // namespace lab

// memset/memcpy (also for compiler-made calls) live in labrt.cc.
extern "C" void *memset(void *d, int c, size_t n);
extern "C" void *memcpy(void *d, const void *s, size_t n);
