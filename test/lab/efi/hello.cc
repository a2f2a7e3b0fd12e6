// lab-hello: proves a firmware variant of the lab runs our programs. It
// prints a greeting with the build's word size, the Secure Boot state and
// whether the firmware runs a TPM 2.0 (its TCG2 driver publishes the final
// events table), on ConOut and on debugcon, then powers the machine off.
#include "test/lab/efi/labio.h"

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

  bool tpm = false;
  for (UINTN i = 0; i < system_table->NumberOfTableEntries; i++)
    if (system_table->ConfigurationTable[i].VendorGuid == EFI_TCG2_FINAL_EVENTS_TABLE_GUID) tpm = true;
  lab::put(tpm ? "lab-hello: TCG2 present\n" : "lab-hello: TCG2 absent\n");

  lab::put("lab-hello: powering off\n");
  lab::power_off(EFI_SUCCESS);
}
