// The system table, boot services, runtime services and configuration
// table, in firmware order.
#pragma once

#include "uefi/base.h"

// Lays out the tables through which an EFI image reaches the firmware. The entry point receives
// the system table, which leads to the consoles, the boot services, the runtime services and the
// list of configuration tables. Calls go through function pointers at fixed positions, so member
// order is part of the binary interface, and the checks after the structures stop the build when a
// member moves. Boot services work only until ExitBootServices succeeds, which needs the key of
// the current memory map; runtime services remain after that.
struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_SYSTEM_TABLE;

// ---------------------------------------------------------------------------
// Boot services types

#define TPL_APPLICATION 4
#define TPL_CALLBACK 8
#define TPL_NOTIFY 16
// Levels are ordered: code at a higher one holds off notifications at the same or a lower one
// until the level drops.
#define TPL_HIGH_LEVEL 31

#define EVT_TIMER 0x80000000u
#define EVT_RUNTIME 0x40000000u
#define EVT_NOTIFY_WAIT 0x00000100u
#define EVT_NOTIFY_SIGNAL 0x00000200u
// Contains the EVT_NOTIFY_SIGNAL bit: 0x201 = 0x200 | 0x1. An event of this type therefore needs a
// notify function.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201u
// Contains EVT_RUNTIME (0x40000000) as well as EVT_NOTIFY_SIGNAL (0x200), since the event fires
// after boot services have ended.
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202u

// Runs at the NotifyTpl given when the event was created; Context is the pointer given there.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

// The fixed UINT32 base keeps the argument at 4 bytes whatever size the compiler would choose for
// the enum, here and in the enums below.
enum EFI_TIMER_DELAY : UINT32 {
  TimerCancel = 0,
  TimerPeriodic = 1,
  TimerRelative = 2,
};

enum EFI_INTERFACE_TYPE : UINT32 {
  EFI_NATIVE_INTERFACE = 0,
};

// Decides which arguments of LocateHandle count: AllHandles ignores both Protocol and SearchKey,
// ByRegisterNotify uses SearchKey, and ByProtocol uses Protocol.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};

#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x00000001u
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x00000002u
// Only asks whether the handle supports the protocol; no interface pointer is returned.
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x00000004u
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x00000008u
#define EFI_OPEN_PROTOCOL_BY_DRIVER 0x00000010u
// Asks for sole use: the firmware tries to disconnect drivers that hold the protocol, and the open
// fails if one stays.
#define EFI_OPEN_PROTOCOL_EXCLUSIVE 0x00000020u

// Describes one current user of a protocol, as listed by OpenProtocolInformation.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  // How many times this agent and controller opened the protocol with the same Attributes.
  UINT32 OpenCount;
};
EFI_CHECK_OFFSET(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, Attributes, 16, 8);
EFI_CHECK_SIZE(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, 24, 16);

// Returns the previous level, which must go to RestoreTPL; nested raises are undone in reverse
// order.
typedef EFI_TPL(EFIAPI *EFI_RAISE_TPL)(EFI_TPL NewTpl);
typedef VOID(EFIAPI *EFI_RESTORE_TPL)(EFI_TPL OldTpl);
// Pages are 4 KiB, so 5000 bytes need 2. Memory is read as well as written: depending on Type it
// brings in an exact address or an upper limit, and it returns the address allocated.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                               EFI_PHYSICAL_ADDRESS *Memory);
// Needs the page count again, so the caller has to keep it together with the address.
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// Entries are DescriptorSize bytes apart, which can be more than sizeof(EFI_MEMORY_DESCRIPTOR), so
// array indexing may go astray. MapKey identifies this state of the map and is what
// ExitBootServices asks for. Allocating a buffer for the map can itself add entries, so some spare
// room is needed.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                               UINTN *DescriptorSize, UINT32 *DescriptorVersion);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID *NotifyContext, EFI_EVENT *Event);
// TriggerTime is in units of 100 ns: one second is 10,000,000.
typedef EFI_STATUS(EFIAPI *EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
// Blocks until one of the events is signaled and returns its position in the array through Index.
// It has to be called at TPL_APPLICATION.
typedef EFI_STATUS(EFIAPI *EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CHECK_EVENT)(EFI_EVENT Event);
// Handle is a pointer to a handle: if it holds NULL, a new handle is created and stored there;
// otherwise the protocol is added to the existing one.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                             VOID *OldInterface, VOID *NewInterface);
// Interface must be the pointer that was installed, as it is compared with the one on the handle.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                             VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                         VOID **Registration);
// BufferSize is in bytes: five handles need 5 * 8 = 40 on 64-bit. Too small a buffer gets
// EFI_BUFFER_TOO_SMALL and the size needed.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                              VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
// Finds the handle whose path matches the longest leading part of *DevicePath, then moves
// *DevicePath to the unmatched rest. Pass a copy of the pointer if the start is needed later.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                   EFI_HANDLE *Device);
// The GUID is the key: an existing entry gets the new pointer, and a NULL Table removes the entry.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(const EFI_GUID *Guid, VOID *Table);
// With a SourceBuffer the image is taken from memory; without one it is read through DevicePath.
// Loading does not run it; that is left to StartImage.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE *ImageHandle);
// Returns when the started image exits. ExitData, if set, is pool memory that the caller frees.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                     CHAR16 *ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// Fails if the memory map has changed since MapKey was obtained. The caller then fetches the map
// again and retries with the new key, without other boot service calls that could change it in
// between.
typedef EFI_STATUS(EFIAPI *EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64 *Count);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
// Timeout is in seconds, and 0 turns the watchdog off.
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                                   CHAR16 *WatchdogData);
// DriverImageHandle is a list closed by a NULL handle, not a pointer to a single one.
typedef EFI_STATUS(EFIAPI *EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI *EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);
// AgentHandle and ControllerHandle are recorded with the open, and CloseProtocol must be given the
// same pair to find it again.
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                              EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                               EFI_HANDLE ControllerHandle);
// The entry array is allocated for the caller, who releases it with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL_INFORMATION)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                                          UINTN *EntryCount);
// Only the array of pointers is the caller's to free; the GUIDs they point to belong to the
// firmware.
typedef EFI_STATUS(EFIAPI *EFI_PROTOCOLS_PER_HANDLE)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                                     UINTN *ProtocolBufferCount);
// Allocates the array itself, to be released with FreePool. NoHandles is a count, unlike the byte
// size used by LocateHandle.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                                     VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
// Returns the first match without saying which handle it is on, so it suits protocols that exist
// once.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
// Arguments after Handle: pairs of (const EFI_GUID *, VOID *) closed by NULL.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE *Handle, ...);
// Takes the handle by value, where the install call takes a pointer to it; the list of pairs has
// the same form and also ends with NULL.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);
typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(const VOID *Data, UINTN DataSize, UINT32 *Crc32);
// Source and Destination may overlap.
typedef VOID(EFIAPI *EFI_COPY_MEM)(VOID *Destination, const VOID *Source, UINTN Length);
// Size comes before Value, the reverse of memset; swapped arguments would still compile.
typedef VOID(EFIAPI *EFI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
// EventGroup ties events together: signaling one signals every event in its group.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID *NotifyContext, const EFI_GUID *EventGroup,
                                                EFI_EVENT *Event);

// Read as little-endian bytes, 0x42 comes first, so the text stands in memory in reading order.
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544f4f42ull // "BOOTSERV"

// Members must not be sorted, dropped or inserted: a call uses the pointer found at the member's
// offset, so a shift by one would call a different service with the wrong arguments.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Task priority
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  // Memory
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  // Events and timers
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  // Protocol handlers
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Takes up slot 17; without it every later member would move down by one pointer.
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  // Images
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  // Miscellaneous
  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  // Driver support
  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  // Open and close protocol
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
  // Library
  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
  // CRC
  EFI_CALCULATE_CRC32 CalculateCrc32;
  // Memory utilities
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};
// Slots count pointers after the header, which is 24 bytes in both layouts. Slot n is at 24 + 8n
// on 64-bit and 24 + 4n on 32-bit, so one index serves both.
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, RaiseTPL, 0);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, RestoreTPL, 1);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, AllocatePages, 2);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, FreePages, 3);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, GetMemoryMap, 4);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, AllocatePool, 5);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, FreePool, 6);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, CreateEvent, 7);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, SetTimer, 8);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, WaitForEvent, 9);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, SignalEvent, 10);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, CloseEvent, 11);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, CheckEvent, 12);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, InstallProtocolInterface, 13);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, ReinstallProtocolInterface, 14);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, UninstallProtocolInterface, 15);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, HandleProtocol, 16);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, Reserved, 17);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, RegisterProtocolNotify, 18);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, LocateHandle, 19);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, LocateDevicePath, 20);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, InstallConfigurationTable, 21);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, LoadImage, 22);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, StartImage, 23);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, Exit, 24);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, UnloadImage, 25);
// As an example, slot 26 is at 24 + 26 * 8 = 232 on 64-bit and at 24 + 26 * 4 = 128 on 32-bit.
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, ExitBootServices, 26);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, GetNextMonotonicCount, 27);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, Stall, 28);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, SetWatchdogTimer, 29);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, ConnectController, 30);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, DisconnectController, 31);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, OpenProtocol, 32);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, CloseProtocol, 33);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, OpenProtocolInformation, 34);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, ProtocolsPerHandle, 35);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, LocateHandleBuffer, 36);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, LocateProtocol, 37);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces, 38);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces, 39);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, CalculateCrc32, 40);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, CopyMem, 41);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, SetMem, 42);
EFI_CHECK_SLOT(EFI_BOOT_SERVICES, CreateEventEx, 43);
// 44 slots and the header: 24 + 44 * 8 = 376 = 0x178, and 24 + 44 * 4 = 200 = 0xC8.
EFI_CHECK_SIZE(EFI_BOOT_SERVICES, 0x178, 0xC8);

// ---------------------------------------------------------------------------
// Runtime services

enum EFI_RESET_TYPE : UINT32 {
  EfiResetCold = 0,
  EfiResetWarm = 1,
  EfiResetShutdown = 2,
  EfiResetPlatformSpecific = 3,
};

struct EFI_CAPSULE_HEADER {
  EFI_GUID CapsuleGuid;
  // Where the payload begins, counted from the start of the capsule; it can exceed the 28 bytes
  // declared here when the header is extended.
  UINT32 HeaderSize;
  UINT32 Flags;
  // The whole capsule, header included, so the payload is CapsuleImageSize - HeaderSize bytes.
  UINT32 CapsuleImageSize;
};
EFI_CHECK_SIZE(EFI_CAPSULE_HEADER, 28, 28);

typedef EFI_STATUS(EFIAPI *EFI_GET_TIME)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
typedef EFI_STATUS(EFIAPI *EFI_SET_TIME)(EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_GET_WAKEUP_TIME)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, EFI_TIME *Time);
// Can be called once, after ExitBootServices. Entries are stepped by DescriptorSize, as in the map
// that GetMemoryMap returned.
typedef EFI_STATUS(EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion, EFI_MEMORY_DESCRIPTOR *VirtualMap);
// Works only while SetVirtualAddressMap is running, from a virtual address change handler; it
// rewrites the pointer at Address in place.
typedef EFI_STATUS(EFIAPI *EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID **Address);
// DataSize goes in as the room at Data and comes back as the variable's size, also with
// EFI_BUFFER_TOO_SMALL. The data is raw bytes, so a string in it need not end with a zero.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             UINT32 *Attributes, UINTN *DataSize, VOID *Data);
// Name and GUID are both input and output: each call takes the previous pair and returns the next.
// The walk starts with an empty name and ends with EFI_NOT_FOUND. VariableNameSize is in bytes,
// two for each CHAR16.
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                       EFI_GUID *VendorGuid);
// A DataSize of 0 deletes the variable, unless Attributes asks for an append, where it changes
// nothing.
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, const VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32 *HighCount);
// Has no status to return, because a successful reset does not come back to the caller.
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                       const VOID *ResetData);
// The array holds pointers to the capsules, while ScatterGatherList is a physical address
// describing the same data for use across a reset.
typedef EFI_STATUS(EFIAPI *EFI_UPDATE_CAPSULE)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                               EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_CAPSULE_CAPABILITIES)(EFI_CAPSULE_HEADER **CapsuleHeaderArray,
                                                           UINTN CapsuleCount, UINT64 *MaximumCapsuleSize,
                                                           EFI_RESET_TYPE *ResetType);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                                    UINT64 *RemainingVariableStorageSize,
                                                    UINT64 *MaximumVariableSize);

// Little-endian text, as with the boot services signature.
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ull // "RUNTSERV"

// The order is fixed here too; a caller finds each service by its position after the header.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  EFI_UPDATE_CAPSULE UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
EFI_CHECK_SLOT(EFI_RUNTIME_SERVICES, GetTime, 0);
EFI_CHECK_SLOT(EFI_RUNTIME_SERVICES, SetTime, 1);
EFI_CHECK_SLOT(EFI_RUNTIME_SERVICES, GetWakeupTime, 2);
EFI_CHECK_SLOT(EFI_RUNTIME_SERVICES, SetWakeupTime, 3);
EFI_CHECK_SLOT(EFI_RUNTIME_SERVICES, SetVirtualAddressMap, 4);
EFI_CHECK_SLOT(EFI_RUNTIME_SERVICES, ConvertPointer, 5);
EFI_CHECK_SLOT(EFI_RUNTIME_SERVICES, GetVariable, 6);
EFI_CHECK_SLOT(EFI_RUNTIME_SERVICES, GetNextVariableName, 7);
EFI_CHECK_SLOT(EFI_RUNTIME_SERVICES, SetVariable, 8);
EFI_CHECK_SLOT(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount, 9);
EFI_CHECK_SLOT(EFI_RUNTIME_SERVICES, ResetSystem, 10);
EFI_CHECK_SLOT(EFI_RUNTIME_SERVICES, UpdateCapsule, 11);
EFI_CHECK_SLOT(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities, 12);
EFI_CHECK_SLOT(EFI_RUNTIME_SERVICES, QueryVariableInfo, 13);
// 14 slots and the header: 24 + 14 * 8 = 136 = 0x88, and 24 + 14 * 4 = 80 = 0x50.
EFI_CHECK_SIZE(EFI_RUNTIME_SERVICES, 0x88, 0x50);

// ---------------------------------------------------------------------------
// System table

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  // Its type depends on VendorGuid, so the GUID has to be compared before the pointer is cast.
  VOID *VendorTable;
};
EFI_CHECK_OFFSET(EFI_CONFIGURATION_TABLE, VendorTable, 16, 16);
// The 16-byte GUID and a pointer leave no padding: 24 or 20 bytes for each entry of the array.
EFI_CHECK_SIZE(EFI_CONFIGURATION_TABLE, 24, 20);

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ull // "IBI SYST"
// Major version in the upper 16 bits, minor in the lower: 0x20000 + 70 = 0x20046. Revisions can
// therefore be compared as plain numbers.
#define EFI_2_70_SYSTEM_TABLE_REVISION ((2 << 16) | 70)
#define EFI_2_00_SYSTEM_TABLE_REVISION ((2 << 16) | 0)

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  // Can be NULL on a system without a console, as can the other console pointers.
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // No longer usable once ExitBootServices has succeeded; code that runs later must not call
  // through it.
  EFI_BOOT_SERVICES *BootServices;
  // The length of the array at ConfigurationTable. There is no closing entry, so a search by GUID
  // has to stop at this count.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, FirmwareVendor, 24, 24);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, FirmwareRevision, 32, 28);
// FirmwareRevision ends at 36 on 64-bit, and four bytes of padding bring the handle to 40. On
// 32-bit it follows directly at 32.
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConsoleInHandle, 40, 32);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConIn, 48, 36);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConsoleOutHandle, 56, 40);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConOut, 64, 44);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, StandardErrorHandle, 72, 48);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, StdErr, 80, 52);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, RuntimeServices, 88, 56);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, BootServices, 96, 60);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, NumberOfTableEntries, 104, 64);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConfigurationTable, 112, 68);
EFI_CHECK_SIZE(EFI_SYSTEM_TABLE, 120, 72);

// What the firmware calls in a started image. Returning a status from it ends the image, as
// calling Exit does.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
