// Small protocols: RNG, shell parameters, load file (2), devicetree fixup,
// memory attribute.
#pragma once

#include "uefi/tables.h"

// ---------------------------------------------------------------------------
// Random number generator

inline constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID =
    EFI_GUID_INIT(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44);
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW =
    EFI_GUID_INIT(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61);
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_SP800_90_HASH_256_GUID =
    EFI_GUID_INIT(0xa7af67cb, 0x603b, 0x4d42, 0xba, 0x21, 0x70, 0xbf, 0xb6, 0x29, 0x3f, 0x96);
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_SP800_90_CTR_256_GUID =
    EFI_GUID_INIT(0x44f0de6e, 0x4d8c, 0x4045, 0xa8, 0xc7, 0x4d, 0xd1, 0x68, 0x85, 0x6b, 0x9e);

// An algorithm is named by a GUID, so a list entry takes 16 bytes and is matched by value, not by
// address.
typedef EFI_GUID EFI_RNG_ALGORITHM;
struct EFI_RNG_PROTOCOL;

// RNGAlgorithmListSize counts bytes, not entries. It goes in as the room at RNGAlgorithmList and
// comes back as the size used or needed: three algorithms take 3 * 16 = 48 bytes, and a smaller
// buffer gets EFI_BUFFER_TOO_SMALL.
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_INFO)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
                                             EFI_RNG_ALGORITHM *RNGAlgorithmList);
// RNGAlgorithm NULL asks for the default algorithm.
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_RNG)(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *RNGAlgorithm,
                                            UINTN RNGValueLength, UINT8 *RNGValue);
struct EFI_RNG_PROTOCOL {
  EFI_RNG_GET_INFO GetInfo;
  EFI_RNG_GET_RNG GetRNG;
};
// The two figures are the 64-bit and the 32-bit layout, here and in the checks below: two pointers
// take 16 or 8 bytes.
EFI_CHECK_SIZE(EFI_RNG_PROTOCOL, 16, 8);

// ---------------------------------------------------------------------------
// Shell parameters (installed on an image started from the UEFI shell)

inline constexpr EFI_GUID EFI_SHELL_PARAMETERS_PROTOCOL_GUID =
    EFI_GUID_INIT(0x752f3136, 0x4e16, 0x4fdc, 0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca);

// Opaque to the image: a handle is passed back to the shell's file functions, not dereferenced.
typedef VOID *SHELL_FILE_HANDLE;

struct EFI_SHELL_PARAMETERS_PROTOCOL {
  CHAR16 **Argv;
  // Counts the program's own name in Argv[0], so it is 1 when no arguments were typed.
  UINTN Argc;
  SHELL_FILE_HANDLE StdIn;
  SHELL_FILE_HANDLE StdOut;
  SHELL_FILE_HANDLE StdErr;
};
EFI_CHECK_OFFSET(EFI_SHELL_PARAMETERS_PROTOCOL, Argc, 8, 4);
EFI_CHECK_OFFSET(EFI_SHELL_PARAMETERS_PROTOCOL, StdErr, 32, 16);
EFI_CHECK_SIZE(EFI_SHELL_PARAMETERS_PROTOCOL, 40, 20);

// ---------------------------------------------------------------------------
// Load file and load file 2 (same layout; LoadFile2 is never a boot option)

inline constexpr EFI_GUID EFI_LOAD_FILE_PROTOCOL_GUID =
    EFI_GUID_INIT(0x56ec3091, 0x954c, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID =
    EFI_GUID_INIT(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d);

struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_LOAD_FILE_PROTOCOL;
// BufferSize is read and written. A first call without a buffer fails with EFI_BUFFER_TOO_SMALL
// and reports the size, and a second call with that much room gets the file. BootPolicy has to be
// FALSE for LoadFile2.
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE)(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                          BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);
struct EFI_LOAD_FILE_PROTOCOL {
  EFI_LOAD_FILE LoadFile;
};
// An alias, not a new type: the compiler cannot tell the two apart, so only the GUID used in the
// lookup decides which one the caller holds.
typedef EFI_LOAD_FILE_PROTOCOL EFI_LOAD_FILE2_PROTOCOL;
EFI_CHECK_SIZE(EFI_LOAD_FILE_PROTOCOL, 8, 4);

// ---------------------------------------------------------------------------
// Devicetree fixup

inline constexpr EFI_GUID EFI_DT_FIXUP_PROTOCOL_GUID =
    EFI_GUID_INIT(0xe617d64c, 0xfe08, 0x46da, 0xf4, 0xdc, 0xbb, 0xd5, 0x87, 0x0c, 0x73, 0x00);

#define EFI_DT_FIXUP_PROTOCOL_REVISION 0x00010000ull
// The flags are single bits and can be combined: 1 | 2 | 4 = 7 requests all three actions in one
// call.
#define EFI_DT_APPLY_FIXUPS 0x00000001u
#define EFI_DT_RESERVE_MEMORY 0x00000002u
#define EFI_DT_INSTALL_TABLE 0x00000004u

struct EFI_DT_FIXUP_PROTOCOL;
// The tree at Fdt is edited in place and may grow, so BufferSize has to give the whole buffer,
// spare room included. If that is too little, it comes back as the size needed.
typedef EFI_STATUS(EFIAPI *EFI_DT_FIXUP)(EFI_DT_FIXUP_PROTOCOL *This, VOID *Fdt, UINTN *BufferSize, UINT32 Flags);
struct EFI_DT_FIXUP_PROTOCOL {
  UINT64 Revision;
  EFI_DT_FIXUP Fixup;
};
EFI_CHECK_OFFSET(EFI_DT_FIXUP_PROTOCOL, Fixup, 8, 8);
// On 32-bit the members end at 8 + 4 = 12, and the 8-byte alignment of Revision pads the size to
// 16.
EFI_CHECK_SIZE(EFI_DT_FIXUP_PROTOCOL, 16, 16);

// ---------------------------------------------------------------------------
// Memory attribute protocol

inline constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID =
    EFI_GUID_INIT(0xf4560cf6, 0x40ec, 0x4b4a, 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89);

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL;
// One value is returned for the whole range, so the call fails when its pages do not share the
// same attributes.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                      EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                      UINT64 *Attributes);
// Adds the given bits and leaves the others as they were. It cannot lift a restriction; that takes
// ClearMemoryAttributes.
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                      EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                      UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_CLEAR_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                        EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                        UINT64 Attributes);
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
  EFI_GET_MEMORY_ATTRIBUTES GetMemoryAttributes;
  EFI_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
  EFI_CLEAR_MEMORY_ATTRIBUTES ClearMemoryAttributes;
};
EFI_CHECK_SIZE(EFI_MEMORY_ATTRIBUTE_PROTOCOL, 24, 12);
