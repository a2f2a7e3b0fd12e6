// lab-enroll-keys: enrols test Secure Boot keys from Setup Mode.
//
// The signed variable updates (.auth files made at test time by
// sign-efi-sig-list) come in through QEMU's fw_cfg as the files
// "opt/lab/db.auth", "opt/lab/KEK.auth" and "opt/lab/PK.auth". They are
// written with SetVariable in the order db, KEK, PK (PK last ends Setup
// Mode), then the Secure Boot state is printed and the machine powers off,
// which makes the firmware keep the variables file.
#include "test/lab/efi/fwcfg.h"
#include "test/lab/efi/labio.h"

namespace {

constexpr uint32_t max_auth = 64 * 1024;
alignas(8) uint8_t auth_buf[max_auth];

constexpr UINT32 auth_attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                   EFI_VARIABLE_RUNTIME_ACCESS |
                                   EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
static_assert(auth_attributes == 0x27, "attributes of the Secure Boot key variables");

bool enroll(const char *file, const CHAR16 *var, const EFI_GUID *guid, const char *label) {
  uint32_t size = lab::fw_cfg::load(file, auth_buf, max_auth);
  if (size == 0 || size == UINT32_MAX) {
    lab::put("lab-enroll: missing or oversized fw_cfg file ");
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
  if (!lab::fw_cfg::present()) {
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
