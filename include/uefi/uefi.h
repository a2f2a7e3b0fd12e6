// Our UEFI and PI definitions, all of them. Include the narrower headers
// where compile time matters.
//
//   uefi/base.h          types, EFIAPI, status codes and efi_status_name,
//                        EFI_GUID, table header, time, memory map, variable attributes
//   uefi/tables.h        system table, boot services, runtime services, configuration table
//   uefi/guids.h         configuration-table and variable GUIDs
//   uefi/dxe-services.h  PI DXE services table
//   uefi/protocols/      loaded-image, device-path, console (text in/out, console
//                        control, graphics output), file, misc (RNG, shell parameters,
//                        load file 2, devicetree fixup, memory attribute), block-io,
//                        security (security arch, security2, shim lock), tcg2 (TCG2 and
//                        CC measurement), pci-io, smbios
#pragma once

#include "uefi/base.h"
#include "uefi/dxe-services.h"
#include "uefi/guids.h"
#include "uefi/tables.h"
#include "uefi/protocols/block-io.h"
#include "uefi/protocols/console.h"
#include "uefi/protocols/device-path.h"
#include "uefi/protocols/file.h"
#include "uefi/protocols/loaded-image.h"
#include "uefi/protocols/misc.h"
#include "uefi/protocols/pci-io.h"
#include "uefi/protocols/security.h"
#include "uefi/protocols/smbios.h"
#include "uefi/protocols/tcg2.h"
