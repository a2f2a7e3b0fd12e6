// Hands the firmware's TPM state to the test: the TCG2 event log (crypto-
// agile format) as hex lines on debugcon, and the SHA-256 values of PCRs
// 0-15 read from the TPM. lablib turns them back into bytes, so a test can
// replay the log with tpm2_eventlog and compare it with the TPM.
//
//   lab-eventlog: <hex, up to 64 bytes a line>
//   lab-eventlog: end <N> bytes          (or "lab-eventlog: none, status 0x...")
//   lab-pcr: sha256 <index> <64 hex digits>
#pragma once

#include "test/lab/efi/labio.h"
#include "uefi/protocols/tcg2.h"

namespace lab {

inline void put_debugcon_hex(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    x86::outb(debugcon_port, uint8_t("0123456789abcdef"[p[i] >> 4]));
    x86::outb(debugcon_port, uint8_t("0123456789abcdef"[p[i] & 15]));
  }
}

inline uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// Size of the crypto-agile event record at p, or 0 when it cannot be parsed.
inline size_t event2_size(const uint8_t *p) {
  uint32_t count = le32(p + 8);
  if (count > 8) return 0;
  size_t off = 12;
  for (uint32_t i = 0; i < count; i++) {
    size_t d;
    switch (le16(p + off)) {
    case 0x0004: d = 20; break;  // SHA-1
    case 0x000b: d = 32; break;  // SHA-256
    case 0x000c: d = 48; break;  // SHA-384
    case 0x000d: d = 64; break;  // SHA-512
    case 0x0012: d = 32; break;  // SM3-256
    default: return 0;
    }
    off += 2 + d;
  }
  return off + 4 + le32(p + off);
}

inline void dump_event_log(EFI_TCG2_PROTOCOL *tcg2) {
  EFI_PHYSICAL_ADDRESS first = 0, last = 0;
  BOOLEAN truncated = EFI_FALSE;
  EFI_STATUS s = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &first, &last, &truncated);
  if (s != EFI_SUCCESS || first == 0) {
    put_debugcon("lab-eventlog: none, status ");
    put_debugcon(s == EFI_SUCCESS ? "0x0" : "error");
    put_debugcon("\n");
    return;
  }
  auto *base = reinterpret_cast<const uint8_t *>(uintptr_t(first));
  auto *tail = reinterpret_cast<const uint8_t *>(uintptr_t(last));
  // The first record (the log header event) has the old fixed layout.
  size_t tail_size = last == first ? 32 + le32(tail + 28) : event2_size(tail);
  if (last < first || tail_size == 0) {
    put_debugcon("lab-eventlog: none, unparsable last record\n");
    return;
  }
  size_t total = size_t(last - first) + tail_size;
  for (size_t off = 0; off < total; off += 64) {
    put_debugcon("lab-eventlog: ");
    put_debugcon_hex(base + off, total - off < 64 ? total - off : 64);
    put_debugcon("\n");
  }
  put_debugcon("lab-eventlog: end ");
  char num[24];
  int n = 0;
  size_t v = total;
  do {
    num[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  char out[24];
  for (int i = 0; i < n; i++) out[i] = num[n - 1 - i];
  out[n] = 0;
  put_debugcon(out);
  put_debugcon(truncated ? " bytes, truncated\n" : " bytes\n");
}

// TPM2_PCR_Read of one SHA-256 PCR.
inline void dump_pcrs(EFI_TCG2_PROTOCOL *tcg2) {
  for (uint32_t pcr = 0; pcr < 16; pcr++) {
    uint8_t cmd[20] = {0x80, 0x01, 0, 0, 0, 20, 0, 0, 0x01, 0x7e,  // no sessions, size, TPM_CC_PCR_Read
                       0, 0, 0, 1, 0x00, 0x0b, 3, 0, 0, 0};       // one selection: SHA-256, 3 bytes
    cmd[17 + pcr / 8] = uint8_t(1u << (pcr % 8));
    uint8_t rsp[128] = {};
    EFI_STATUS s = tcg2->SubmitCommand(tcg2, sizeof(cmd), cmd, sizeof(rsp), rsp);
    // Response: header (10), update counter (4), selection (4 + 2 + 1 + 3),
    // digest count (4), digest size (2), digest.
    uint32_t rc = uint32_t(rsp[6]) << 24 | uint32_t(rsp[7]) << 16 | uint32_t(rsp[8]) << 8 | rsp[9];
    const uint8_t *d = rsp + 10 + 4 + 10;
    uint32_t count = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
    uint16_t size = uint16_t(d[4] << 8 | d[5]);
    put_debugcon("lab-pcr: sha256 ");
    char idx[3] = {char(pcr >= 10 ? '1' : '0' + pcr), char(pcr >= 10 ? '0' + pcr - 10 : 0), 0};
    put_debugcon(idx);
    put_debugcon(" ");
    if (s == EFI_SUCCESS && rc == 0 && count == 1 && size == 32)
      put_debugcon_hex(d + 6, 32);
    else
      put_debugcon("unreadable");
    put_debugcon("\n");
  }
}

}  // namespace lab
