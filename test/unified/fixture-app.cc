// A minimal EFI application used as the stub input of the unified image
// builder's tests; it only returns.
#include "uefi/uefi.h"

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
