// lab-hello: proves a firmware variant of the lab runs our programs. It
// prints a greeting with the build's word size, the Secure Boot state and
// whether the firmware offers the TCG2 protocol of a TPM 2.0 (and its active
// PCR banks) and its load options, on ConOut and on debugcon, then powers the
// machine off. Load options "return=N" (decimal) make it return to its
// caller instead, with status N | the error bit (e.g. 14: EFI_NOT_FOUND; 0:
// EFI_SUCCESS).
#include "test/lab/efi/labio.h"
#include "uefi/protocols/loaded-image.h"
#include "uefi/protocols/tcg2.h"

#if defined(__x86_64__)
#define LAB_ARCH "x64"
#else
#define LAB_ARCH "ia32"
#endif

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  lab::st = system_table;
  lab::put("lab-hello: running on " LAB_ARCH "\n");

  UINT8 value = 0;
  UINTN size = sizeof(value);
  UINT32 attributes = 0;
  EFI_STATUS s = system_table->RuntimeServices->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE,
                                                            &attributes, &size, &value);
  if (s == EFI_SUCCESS && size == 1) {
    lab::put("lab-hello: SecureBoot=");
    lab::put_dec(value);
    lab::put("\n");
  } else {
    lab::put("lab-hello: SecureBoot variable absent, status ");
    lab::put_hex(s);
    lab::put("\n");
  }

  VOID *tcg2 = nullptr;
  bool tpm = system_table->BootServices->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &tcg2) == EFI_SUCCESS &&
             tcg2 != nullptr;
  lab::put(tpm ? "lab-hello: TCG2 present\n" : "lab-hello: TCG2 absent\n");
  if (tpm) {
    auto *proto = static_cast<EFI_TCG2_PROTOCOL *>(tcg2);
    EFI_TCG2_BOOT_SERVICE_CAPABILITY cap = {};
    cap.Size = sizeof(cap);
    s = proto->GetCapability(proto, &cap);
    if (s == EFI_SUCCESS) {
      lab::put(cap.TPMPresentFlag ? "lab-hello: TPM present, active PCR banks " : "lab-hello: TPM absent, banks ");
      lab::put_hex(cap.ActivePcrBanks);
      lab::put("\n");
    } else {
      lab::put("lab-hello: GetCapability failed, status ");
      lab::put_hex(s);
      lab::put("\n");
    }
  }

  // Load options, shown as ASCII (other units as '?').
  EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
  int32_t ret = -1;
  if (system_table->BootServices->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                 reinterpret_cast<VOID **>(&li)) == EFI_SUCCESS) {
    lab::put("lab-hello: load options ");
    lab::put_dec(li->LoadOptionsSize);
    lab::put(" bytes [");
    char text[129];
    uint32_t units = li->LoadOptionsSize / 2, n = 0;
    auto *o = static_cast<const CHAR16 *>(li->LoadOptions);
    for (uint32_t i = 0; o && i < units && n < 128 && o[i]; i++) text[n++] = o[i] >= 0x20 && o[i] < 0x7f ? char(o[i]) : '?';
    text[n] = 0;
    lab::put(text);
    lab::put("]\n");
    const char *key = "return=";
    uint32_t k = 0;
    while (key[k] && k < n && text[k] == key[k]) k++;
    if (!key[k] && k < n) {
      ret = 0;
      for (; k < n && text[k] >= '0' && text[k] <= '9' && ret < 1000; k++) ret = ret * 10 + (text[k] - '0');
    }
  }
  if (ret >= 0) {
    lab::put("lab-hello: returning\n");
    return ret == 0 ? EFI_SUCCESS : EFIERR(ret);
  }

  lab::put("lab-hello: powering off\n");
  lab::power_off(EFI_SUCCESS);
}
