// Image authentication hooks: the PI security and security2 architectural
// protocols and the shim lock protocol of an earlier boot stage.
#pragma once

#include "uefi/tables.h"

// Gives the binary layout of three tables that decide whether an image may run. Each is looked up
// by its GUID and called through its function pointers. The first judges a file by its device path
// and an authentication status worked out earlier, the second also receives the file's bytes, and
// the shim table works on a buffer alone. The shim calls take no This pointer.
inline constexpr EFI_GUID EFI_SECURITY_ARCH_PROTOCOL_GUID =
    EFI_GUID_INIT(0xa46423e3, 0x4617, 0x49f1, 0xb9, 0xff, 0xd1, 0xbf, 0xa9, 0x11, 0x58, 0x39);
inline constexpr EFI_GUID EFI_SECURITY2_ARCH_PROTOCOL_GUID =
    EFI_GUID_INIT(0x94ab2f58, 0x1438, 0x4ef1, 0x91, 0x52, 0x18, 0x94, 0x1a, 0x3a, 0x0e, 0x68);
inline constexpr EFI_GUID SHIM_LOCK_GUID =
    EFI_GUID_INIT(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);

struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_SECURITY_ARCH_PROTOCOL;
struct EFI_SECURITY2_ARCH_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SECURITY_FILE_AUTHENTICATION_STATE)(const EFI_SECURITY_ARCH_PROTOCOL *This,
                                                                   UINT32 AuthenticationStatus,
                                                                   const EFI_DEVICE_PATH_PROTOCOL *File);
struct EFI_SECURITY_ARCH_PROTOCOL {
  EFI_SECURITY_FILE_AUTHENTICATION_STATE FileAuthenticationState;
};
EFI_CHECK_SIZE(EFI_SECURITY_ARCH_PROTOCOL, 8, 4);

// FileBuffer and FileSize cover the image as already read into memory, so the verdict applies to
// those bytes and not to a later read of DevicePath.
typedef EFI_STATUS(EFIAPI *EFI_SECURITY2_FILE_AUTHENTICATION)(const EFI_SECURITY2_ARCH_PROTOCOL *This,
                                                              const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                              VOID *FileBuffer, UINTN FileSize,
                                                              BOOLEAN BootPolicy);
struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};
EFI_CHECK_SIZE(EFI_SECURITY2_ARCH_PROTOCOL, 8, 4);

// The shim lock protocol's members use the System V convention, not the
// firmware's.
typedef EFI_STATUS(EFI_SYSV *SHIM_LOCK_VERIFY)(const VOID *Buffer, UINT32 Size);
// The caller supplies both result arrays: 32 bytes for Sha256Hash and 20 for Sha1Hash.
typedef EFI_STATUS(EFI_SYSV *SHIM_LOCK_HASH)(const CHAR8 *Data, UINT32 DataSize, VOID *Context, UINT8 *Sha256Hash,
                                             UINT8 *Sha1Hash);
typedef EFI_STATUS(EFI_SYSV *SHIM_LOCK_CONTEXT)(const VOID *Data, UINT32 Size, VOID *Context);
struct SHIM_LOCK_PROTOCOL {
  SHIM_LOCK_VERIFY Verify;
  SHIM_LOCK_HASH Hash;
  SHIM_LOCK_CONTEXT Context;
};
EFI_CHECK_SIZE(SHIM_LOCK_PROTOCOL, 24, 12);
