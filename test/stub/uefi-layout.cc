// Compiles the whole UEFI layer (every layout check is a static_assert) on
// each target that uses it.
#include "uefi/uefi.h"

// Function types of the firmware must use the firmware convention even
// where it is not the default.
static_assert(sizeof(EFI_BOOT_SERVICES::AllocatePool) == sizeof(void *), "slot is one pointer");
