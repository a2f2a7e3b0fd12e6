// The PI DXE services table (found among the configuration tables under
// DXE_SERVICES_TABLE_GUID): global coherency domain memory and I/O space.
#pragma once

#include "uefi/guids.h"
#include "uefi/tables.h"

// The text is read from the low byte up: 0x44 is 'D', 0x58 is 'X', and so on to 0x56, 'V', in the
// top byte.
#define DXE_SERVICES_SIGNATURE 0x565245535f455844ull // "DXE_SERV"

// This numbering is separate from EFI_MEMORY_TYPE: 2 is system memory here but EfiLoaderData
// there, so values must not be cast from one enum to the other.
enum EFI_GCD_MEMORY_TYPE : UINT32 {
  EfiGcdMemoryTypeNonExistent = 0,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeUnaccepted,
  EfiGcdMemoryTypeMaximum,
};

enum EFI_GCD_IO_TYPE : UINT32 {
  EfiGcdIoTypeNonExistent = 0,
  EfiGcdIoTypeReserved,
  EfiGcdIoTypeIo,
  EfiGcdIoTypeMaximum,
};

// The two MaxAddress modes read *BaseAddress as an upper limit and EfiGcdAllocateAddress reads it
// as the exact start. The AnySearch modes use it just for output. BottomUp and TopDown give the
// direction of the search.
enum EFI_GCD_ALLOCATE_TYPE : UINT32 {
  EfiGcdAllocateAnySearchBottomUp = 0,
  EfiGcdAllocateMaxAddressSearchBottomUp,
  EfiGcdAllocateAddress,
  EfiGcdAllocateAnySearchTopDown,
  EfiGcdAllocateMaxAddressSearchTopDown,
  EfiGcdMaxAllocateType,
};

struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  // Capabilities lists the EFI_MEMORY_ bits that the range can support and Attributes those
  // currently set, so an attribute has to be among the capabilities before it can be applied.
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  // The image that allocated the range; null means that the range isn't allocated.
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
EFI_CHECK_OFFSET(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes, 24, 24);
EFI_CHECK_OFFSET(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType, 32, 32);
// The 4-byte type ends at offset 36. A 32-bit handle fits right there, while an 8-byte handle is
// pushed to 40.
EFI_CHECK_OFFSET(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle, 40, 36);
EFI_CHECK_OFFSET(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, DeviceHandle, 48, 40);
// On 32-bit targets the fields end at 44, and the 8-byte alignment of the UINT64 members rounds
// the size up to 48.
EFI_CHECK_SIZE(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, 56, 48);

struct EFI_GCD_IO_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
// The same effect as in the memory descriptor: the type ends at 20, and an 8-byte handle moves up
// to 24.
EFI_CHECK_OFFSET(EFI_GCD_IO_SPACE_DESCRIPTOR, ImageHandle, 24, 20);
EFI_CHECK_SIZE(EFI_GCD_IO_SPACE_DESCRIPTOR, 40, 32);

typedef EFI_STATUS(EFIAPI *EFI_ADD_MEMORY_SPACE)(EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                                 UINT64 Length, UINT64 Capabilities);
// Alignment is a power-of-two exponent and not a byte count: 12 asks for a 4096-byte boundary.
// BaseAddress is read or just written depending on GcdAllocateType, and holds the chosen address
// on success.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_MEMORY_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                      EFI_GCD_MEMORY_TYPE GcdMemoryType, UINTN Alignment,
                                                      UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress,
                                                      EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
typedef EFI_STATUS(EFIAPI *EFI_FREE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
// Removing takes the range out of the map altogether, while freeing hands an allocated range back
// and leaves it in the map. An allocated range has to be freed before it can be removed.
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_ATTRIBUTES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                            UINT64 Attributes);
// The service allocates the array and the caller must release it with FreePool. The result is a
// snapshot that later changes to the map don't update.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_MAP)(UINTN *NumberOfDescriptors,
                                                     EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);
typedef EFI_STATUS(EFIAPI *EFI_ADD_IO_SPACE)(EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                             UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_IO_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_IO_TYPE GcdIoType,
                                                  UINTN Alignment, UINT64 Length,
                                                  EFI_PHYSICAL_ADDRESS *BaseAddress, EFI_HANDLE ImageHandle,
                                                  EFI_HANDLE DeviceHandle);
typedef EFI_STATUS(EFIAPI *EFI_FREE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                        EFI_GCD_IO_SPACE_DESCRIPTOR *Descriptor);
// Ownership is as for the memory map: the returned array belongs to the caller, who frees it.
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_MAP)(UINTN *NumberOfDescriptors,
                                                 EFI_GCD_IO_SPACE_DESCRIPTOR **IoSpaceMap);
typedef EFI_STATUS(EFIAPI *EFI_DISPATCH)(VOID);
// The file is named by GUID within one firmware volume, so both arguments are needed to identify a
// driver. EFI_TRUST has the same parameters, and the compiler won't catch the two being swapped.
typedef EFI_STATUS(EFIAPI *EFI_SCHEDULE)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
typedef EFI_STATUS(EFIAPI *EFI_TRUST)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
typedef EFI_STATUS(EFIAPI *EFI_PROCESS_FIRMWARE_VOLUME)(const VOID *FirmwareVolumeHeader, UINTN Size,
                                                        EFI_HANDLE *FirmwareVolumeHandle);
// This changes what a range may support, whereas SetMemorySpaceAttributes picks from it. To apply
// an attribute that the range lacks, widen the capabilities first.
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_CAPABILITIES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                              UINT64 Capabilities);

// The order of the members is the binary interface: firmware fills the slots by position, so
// nothing may be moved, removed or inserted.
struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_ADD_MEMORY_SPACE AddMemorySpace;
  EFI_ALLOCATE_MEMORY_SPACE AllocateMemorySpace;
  EFI_FREE_MEMORY_SPACE FreeMemorySpace;
  EFI_REMOVE_MEMORY_SPACE RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  EFI_GET_MEMORY_SPACE_MAP GetMemorySpaceMap;
  EFI_ADD_IO_SPACE AddIoSpace;
  EFI_ALLOCATE_IO_SPACE AllocateIoSpace;
  EFI_FREE_IO_SPACE FreeIoSpace;
  EFI_REMOVE_IO_SPACE RemoveIoSpace;
  EFI_GET_IO_SPACE_DESCRIPTOR GetIoSpaceDescriptor;
  EFI_GET_IO_SPACE_MAP GetIoSpaceMap;
  EFI_DISPATCH Dispatch;
  EFI_SCHEDULE Schedule;
  EFI_TRUST Trust;
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  EFI_SET_MEMORY_SPACE_CAPABILITIES SetMemorySpaceCapabilities;
};
EFI_CHECK_SLOT(EFI_DXE_SERVICES, AddMemorySpace, 0);
// Slot 4 lies at 24 + 4 * 8 = 56 on 64-bit and 24 + 4 * 4 = 40 on 32-bit targets. The checks
// sample some slots, so keep the order of the others by hand.
EFI_CHECK_SLOT(EFI_DXE_SERVICES, GetMemorySpaceDescriptor, 4);
EFI_CHECK_SLOT(EFI_DXE_SERVICES, SetMemorySpaceAttributes, 5);
EFI_CHECK_SLOT(EFI_DXE_SERVICES, GetIoSpaceMap, 12);
EFI_CHECK_SLOT(EFI_DXE_SERVICES, SetMemorySpaceCapabilities, 17);
// 18 slots after the header: 168 bytes on 64-bit and 96 on 32-bit targets.
EFI_CHECK_SIZE(EFI_DXE_SERVICES, 24 + 18 * 8, 24 + 18 * 4);
