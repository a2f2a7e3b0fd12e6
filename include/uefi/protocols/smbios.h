// SMBIOS protocol (PI) and the SMBIOS entry points and structure header.
#pragma once

#include "uefi/tables.h"

// Describes SMBIOS data as seen from two sides. Through the protocol, a caller walks the records
// with GetNext and adds, edits or removes them by handle. Through an entry point found in memory,
// it checks anchor and checksum and follows TableAddress to the raw structures. Both ways lead to
// records that begin with the same 4-byte header.
inline constexpr EFI_GUID EFI_SMBIOS_PROTOCOL_GUID =
    EFI_GUID_INIT(0x03583ff6, 0xcb36, 0x4940, 0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7);

typedef UINT16 EFI_SMBIOS_HANDLE;
typedef UINT8 EFI_SMBIOS_TYPE;
// Stands for no record: given to Add it requests a free handle, and in GetNext it starts the walk
// and marks its end.
#define SMBIOS_HANDLE_PI_RESERVED 0xFFFE

#pragma pack(push, 1)
struct EFI_SMBIOS_TABLE_HEADER {
  EFI_SMBIOS_TYPE Type;
  // Covers the formatted part only. The record's strings follow it and end with two zero bytes, so
  // the next record starts after those.
  UINT8 Length;
  EFI_SMBIOS_HANDLE Handle;
};
// "_SM_" entry point (SMBIOS 2.x)
struct SMBIOS_TABLE_ENTRY_POINT {
  UINT8 AnchorString[4];
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT16 MaxStructureSize;
  UINT8 EntryPointRevision;
  UINT8 FormattedArea[5];
  UINT8 IntermediateAnchorString[5];
  UINT8 IntermediateChecksum;
  UINT16 TableLength;
  UINT32 TableAddress;
  UINT16 NumberOfSmbiosStructures;
  UINT8 SmbiosBcdRevision;
};
// "_SM3_" entry point (SMBIOS 3.x)
struct SMBIOS_TABLE_3_0_ENTRY_POINT {
  UINT8 AnchorString[5];
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT8 DocRev;
  UINT8 EntryPointRevision;
  UINT8 Reserved;
  // An upper bound, not the exact length; a walk stops at the end-of-table structure.
  UINT32 TableMaximumSize;
  UINT64 TableAddress;
};
#pragma pack(pop)
EFI_CHECK_SIZE(EFI_SMBIOS_TABLE_HEADER, 4, 4);
EFI_CHECK_OFFSET(SMBIOS_TABLE_ENTRY_POINT, IntermediateAnchorString, 16, 16);
EFI_CHECK_OFFSET(SMBIOS_TABLE_ENTRY_POINT, TableLength, 22, 22);
EFI_CHECK_OFFSET(SMBIOS_TABLE_ENTRY_POINT, TableAddress, 24, 24);
// Packing matters here: with natural alignment the 31 bytes would be padded to 32.
EFI_CHECK_SIZE(SMBIOS_TABLE_ENTRY_POINT, 31, 31);
EFI_CHECK_OFFSET(SMBIOS_TABLE_3_0_ENTRY_POINT, TableMaximumSize, 12, 12);
EFI_CHECK_OFFSET(SMBIOS_TABLE_3_0_ENTRY_POINT, TableAddress, 16, 16);
EFI_CHECK_SIZE(SMBIOS_TABLE_3_0_ENTRY_POINT, 24, 24);

struct EFI_SMBIOS_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_ADD)(const EFI_SMBIOS_PROTOCOL *This, EFI_HANDLE ProducerHandle,
                                           EFI_SMBIOS_HANDLE *SmbiosHandle, EFI_SMBIOS_TABLE_HEADER *Record);
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_UPDATE_STRING)(const EFI_SMBIOS_PROTOCOL *This,
                                                     EFI_SMBIOS_HANDLE *SmbiosHandle, UINTN *StringNumber,
                                                     CHAR8 *String);
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_REMOVE)(const EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE SmbiosHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_GET_NEXT)(const EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *SmbiosHandle,
                                                EFI_SMBIOS_TYPE *Type, EFI_SMBIOS_TABLE_HEADER **Record,
                                                EFI_HANDLE *ProducerHandle);
struct EFI_SMBIOS_PROTOCOL {
  EFI_SMBIOS_ADD Add;
  EFI_SMBIOS_UPDATE_STRING UpdateString;
  EFI_SMBIOS_REMOVE Remove;
  EFI_SMBIOS_GET_NEXT GetNext;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
};
EFI_CHECK_OFFSET(EFI_SMBIOS_PROTOCOL, MajorVersion, 32, 16);
// Two version bytes follow four pointers: 34 bytes pad to 40, or 18 to 20.
EFI_CHECK_SIZE(EFI_SMBIOS_PROTOCOL, 40, 20);
