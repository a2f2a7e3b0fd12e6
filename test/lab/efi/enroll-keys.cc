// lab-enroll-keys: enrols test Secure Boot keys from Setup Mode.
//
// The signed variable updates (.auth files made at test time by
// sign-efi-sig-list) come in through QEMU's fw_cfg as the files
// "opt/lab/db.auth", "opt/lab/KEK.auth" and "opt/lab/PK.auth". They are
// written with SetVariable in the order db, KEK, PK (PK last ends Setup
// Mode), then the Secure Boot state is printed and the machine powers off,
// which makes the firmware keep the variables file.
#include "test/lab/efi/labio.h"

namespace {

// QEMU's firmware configuration device, I/O port interface.
constexpr uint16_t fw_cfg_selector = 0x510;
constexpr uint16_t fw_cfg_data = 0x511;
constexpr uint16_t fw_cfg_signature = 0x0000;
constexpr uint16_t fw_cfg_file_dir = 0x0019;

struct fw_cfg_file {  // one directory entry, big-endian fields
  uint8_t size[4];
  uint8_t select[2];
  uint8_t reserved[2];
  char name[56];
};
static_assert(sizeof(fw_cfg_file) == 64, "fw_cfg directory entry");

void fw_cfg_read(void *buf, size_t n) {
  auto *p = static_cast<uint8_t *>(buf);
  for (size_t i = 0; i < n; i++) p[i] = x86::inb(fw_cfg_data);
}

uint32_t be32(const uint8_t *b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }

bool same(const char *a, const char *b, size_t max) {
  for (size_t i = 0; i < max; i++) {
    if (a[i] != b[i]) return false;
    if (!a[i]) return true;
  }
  return false;
}

constexpr uint32_t max_auth = 64 * 1024;
alignas(8) uint8_t auth_buf[max_auth];

// Finds fw_cfg file NAME and reads it into auth_buf; returns its size or 0.
uint32_t fw_cfg_load(const char *name) {
  x86::outw(fw_cfg_selector, fw_cfg_file_dir);
  uint8_t count_be[4];
  fw_cfg_read(count_be, 4);
  uint32_t count = be32(count_be);
  for (uint32_t i = 0; i < count && i < 4096; i++) {
    fw_cfg_file f;
    fw_cfg_read(&f, sizeof(f));
    f.name[55] = 0;
    if (!same(f.name, name, sizeof(f.name))) continue;
    uint32_t size = be32(f.size);
    if (size == 0 || size > max_auth) return 0;
    x86::outw(fw_cfg_selector, uint16_t(f.select[0] << 8 | f.select[1]));
    fw_cfg_read(auth_buf, size);
    return size;
  }
  return 0;
}

constexpr UINT32 auth_attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                   EFI_VARIABLE_RUNTIME_ACCESS |
                                   EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
static_assert(auth_attributes == 0x27, "attributes of the Secure Boot key variables");

bool enroll(const char *file, const CHAR16 *var, const EFI_GUID *guid, const char *label) {
  uint32_t size = fw_cfg_load(file);
  if (size == 0) {
    lab::put("lab-enroll: missing fw_cfg file ");
    lab::put(file);
    lab::put("\n");
    return false;
  }
  EFI_STATUS s = lab::st->RuntimeServices->SetVariable(var, guid, auth_attributes, size, auth_buf);
  lab::put("lab-enroll: ");
  lab::put(label);
  lab::put(s == EFI_SUCCESS ? " enrolled\n" : " refused, status ");
  if (s != EFI_SUCCESS) {
    lab::put_hex(s);
    lab::put("\n");
  }
  return s == EFI_SUCCESS;
}

void put_state(const CHAR16 *name, const char *label) {
  UINT8 v = 0xff;
  UINTN size = 1;
  EFI_STATUS s = lab::st->RuntimeServices->GetVariable(name, &EFI_GLOBAL_VARIABLE, nullptr, &size, &v);
  lab::put("lab-enroll: ");
  lab::put(label);
  lab::put("=");
  if (s == EFI_SUCCESS && size == 1)
    lab::put_dec(v);
  else
    lab::put("absent");
  lab::put("\n");
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  lab::st = system_table;
  x86::outw(fw_cfg_selector, fw_cfg_signature);
  char sig[5] = {};
  fw_cfg_read(sig, 4);
  if (!same(sig, "QEMU", 5)) {
    lab::put("lab-enroll: no fw_cfg device\n");
    lab::power_off(EFI_UNSUPPORTED);
  }
  put_state(u"SetupMode", "SetupMode");
  bool ok = enroll("opt/lab/db.auth", u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, "db") &&
            enroll("opt/lab/KEK.auth", u"KEK", &EFI_GLOBAL_VARIABLE, "KEK") &&
            enroll("opt/lab/PK.auth", u"PK", &EFI_GLOBAL_VARIABLE, "PK");
  put_state(u"SetupMode", "SetupMode");
  put_state(u"SecureBoot", "SecureBoot");
  lab::put(ok ? "lab-enroll: done\n" : "lab-enroll: failed\n");
  lab::power_off(ok ? EFI_SUCCESS : EFI_SECURITY_VIOLATION);
}
