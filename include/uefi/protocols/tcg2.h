// TCG2 (TPM 2.0) protocol and the confidential-computing measurement
// protocol, with the event records they take.
#pragma once

#include "uefi/tables.h"

// Lets boot code record what it loads, either in a TPM's PCRs or in the measurement registers of a
// confidential VM. The two protocols run in parallel: a caller reads the capabilities, fills in a
// packed event record, and passes it with the data to HashLogExtendEvent, which hashes the data,
// extends a register and logs the event. The main difference is the register number, which the CC
// side obtains from a PCR number through MapPcrToMrIndex. The packed records have no padding,
// while the capability structures use natural alignment.
inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID =
    EFI_GUID_INIT(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f);
inline constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x96751a3d, 0x72f4, 0x41a6, 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b);

// Event types of the TCG PC client event log
#define EV_EVENT_TAG 0x00000006u
#define EV_IPL 0x0000000Du

// Hash algorithm bitmap
#define EFI_TCG2_BOOT_HASH_ALG_SHA1 0x00000001u
// Each algorithm has its own bit, so a bitmap of 0x6 means SHA256 and SHA384.
#define EFI_TCG2_BOOT_HASH_ALG_SHA256 0x00000002u
#define EFI_TCG2_BOOT_HASH_ALG_SHA384 0x00000004u
#define EFI_TCG2_BOOT_HASH_ALG_SHA512 0x00000008u
#define EFI_TCG2_BOOT_HASH_ALG_SM3_256 0x00000010u

// Event log formats
typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 0x00000001u
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 0x00000002u

// HashLogExtendEvent flags
#define EFI_TCG2_EXTEND_ONLY 0x0000000000000001ull
// Makes DataToHash count as a PE image, hashed the Authenticode way: the checksum field and the
// signature data are left out, so signing a file does not change its measurement.
#define PE_COFF_IMAGE 0x0000000000000010ull

#define EFI_TCG2_EVENT_HEADER_VERSION 1
#define EFI_CC_EVENT_HEADER_VERSION 1

struct EFI_TCG2_VERSION {
  UINT8 Major;
  UINT8 Minor;
};

// Not packed, unlike the event records below; the gaps are part of the layout.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
  // Set by the caller to the room it provides before GetCapability, so that the firmware does not
  // write past an older, shorter structure.
  UINT8 Size;
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  UINT32 HashAlgorithmBitmap;
  UINT32 SupportedEventLogs;
  // The protocol can be present without a usable TPM, so this has to be checked as well.
  BOOLEAN TPMPresentFlag;
  UINT16 MaxCommandSize;
  UINT16 MaxResponseSize;
  UINT32 ManufacturerID;
  UINT32 NumberOfPCRBanks;
  // The banks now in use, in the same bit coding as HashAlgorithmBitmap, which lists what is
  // supported.
  UINT32 ActivePcrBanks;
};
EFI_CHECK_OFFSET(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ProtocolVersion, 3, 3);
// The byte and the two 2-byte versions end at 1 + 2 + 2 = 5, and the UINT32 is then aligned up to
// 8.
EFI_CHECK_OFFSET(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap, 8, 8);
EFI_CHECK_OFFSET(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag, 16, 16);
EFI_CHECK_OFFSET(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxCommandSize, 18, 18);
EFI_CHECK_OFFSET(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ManufacturerID, 24, 24);
EFI_CHECK_OFFSET(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks, 32, 32);
EFI_CHECK_SIZE(EFI_TCG2_BOOT_SERVICE_CAPABILITY, 36, 36);

#pragma pack(push, 1)
struct EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize; // sizeof(EFI_TCG2_EVENT_HEADER) = 14
  UINT16 HeaderVersion;
  UINT32 PCRIndex;
  UINT32 EventType;
};
// Header and data form one block. For 10 bytes of event data, Size is 4 + 14 + 10 = 28, while
// Header.HeaderSize stays 14.
struct EFI_TCG2_EVENT {
  UINT32 Size; // the whole record, event data included
  EFI_TCG2_EVENT_HEADER Header;
  UINT8 Event[];
};
struct EFI_CC_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  // Sits where the TCG2 header has PCRIndex but is numbered differently, so a PCR number must be
  // mapped first, not copied.
  UINT32 MrIndex;
  UINT32 EventType;
};
struct EFI_CC_EVENT {
  UINT32 Size;
  EFI_CC_EVENT_HEADER Header;
  UINT8 Event[];
};
// Data of an EV_EVENT_TAG event
struct TCG_PCClientTaggedEvent {
  UINT32 taggedEventID;
  // Counts the data alone. A tag with 20 data bytes takes 8 + 20 = 28 bytes, and the
  // EFI_TCG2_EVENT around it has Size 18 + 28 = 46.
  UINT32 taggedEventDataSize;
  UINT8 taggedEventData[];
};
#pragma pack(pop)
EFI_CHECK_SIZE(EFI_TCG2_EVENT_HEADER, 14, 14);
EFI_CHECK_OFFSET(EFI_TCG2_EVENT, Header, 4, 4);
EFI_CHECK_OFFSET(EFI_TCG2_EVENT, Event, 18, 18);
// The flexible array adds nothing to sizeof, so an allocation has to add the length of the event
// data to these 18 bytes.
EFI_CHECK_SIZE(EFI_TCG2_EVENT, 18, 18);
EFI_CHECK_SIZE(EFI_CC_EVENT_HEADER, 14, 14);
EFI_CHECK_OFFSET(EFI_CC_EVENT, Event, 18, 18);
EFI_CHECK_SIZE(TCG_PCClientTaggedEvent, 8, 8);

struct EFI_TCG2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_CAPABILITY)(EFI_TCG2_PROTOCOL *This,
                                                    EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
// EventLogLastEntry is where the last entry starts, not where the log ends; a reader must still
// parse that entry to find the end.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                                   BOOLEAN *EventLogTruncated);
// Two separate inputs: the bytes at DataToHash are hashed, while EfiTcgEvent describes them and
// goes into the log. The hashed data itself is not logged.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_HASH_LOG_EXTEND_EVENT)(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
                                                           EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                                           EFI_TCG2_EVENT *EfiTcgEvent);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SUBMIT_COMMAND)(EFI_TCG2_PROTOCOL *This, UINT32 InputParameterBlockSize,
                                                    UINT8 *InputParameterBlock, UINT32 OutputParameterBlockSize,
                                                    UINT8 *OutputParameterBlock);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This, UINT32 *ActivePcrBanks);
// A change takes effect after a restart, so its outcome is read in a later boot through
// GetResultOfSetActivePcrBanks.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This, UINT32 ActivePcrBanks);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This,
                                                                        UINT32 *OperationPresent, UINT32 *Response);
struct EFI_TCG2_PROTOCOL {
  EFI_TCG2_GET_CAPABILITY GetCapability;
  EFI_TCG2_GET_EVENT_LOG GetEventLog;
  EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
  EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
  EFI_TCG2_GET_ACTIVE_PCR_BANKS GetActivePcrBanks;
  EFI_TCG2_SET_ACTIVE_PCR_BANKS SetActivePcrBanks;
  EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS GetResultOfSetActivePcrBanks;
};
EFI_CHECK_OFFSET(EFI_TCG2_PROTOCOL, HashLogExtendEvent, 16, 8);
EFI_CHECK_SIZE(EFI_TCG2_PROTOCOL, 56, 28);

// Confidential-computing measurement (TDX measurement registers)
#define EFI_CC_TYPE_NONE 0
#define EFI_CC_TYPE_AMD_SEV 1
#define EFI_CC_TYPE_INTEL_TDX 2

struct EFI_CC_TYPE {
  UINT8 Type;
  UINT8 SubType;
};
struct EFI_CC_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  UINT32 HashAlgorithmBitmap;
  UINT32 SupportedEventLogs;
  EFI_CC_TYPE CcType;
};
EFI_CHECK_OFFSET(EFI_CC_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap, 8, 8);
EFI_CHECK_OFFSET(EFI_CC_BOOT_SERVICE_CAPABILITY, CcType, 16, 16);
// CcType ends at 18, and the UINT32 members' alignment pads the size to 20.
EFI_CHECK_SIZE(EFI_CC_BOOT_SERVICE_CAPABILITY, 20, 20);

typedef UINT32 EFI_CC_MR_INDEX;
struct EFI_CC_MEASUREMENT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_CC_GET_CAPABILITY)(EFI_CC_MEASUREMENT_PROTOCOL *This,
                                                  EFI_CC_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
typedef EFI_STATUS(EFIAPI *EFI_CC_GET_EVENT_LOG)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT32 EventLogFormat,
                                                 EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                                 EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                                 BOOLEAN *EventLogTruncated);
typedef EFI_STATUS(EFIAPI *EFI_CC_HASH_LOG_EXTEND_EVENT)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT64 Flags,
                                                         EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                                         EFI_CC_EVENT *EfiCcEvent);
// Called before an event is built: its result goes into the header's MrIndex.
typedef EFI_STATUS(EFIAPI *EFI_CC_MAP_PCR_TO_MR_INDEX)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT32 PcrIndex,
                                                       EFI_CC_MR_INDEX *MrIndex);
struct EFI_CC_MEASUREMENT_PROTOCOL {
  EFI_CC_GET_CAPABILITY GetCapability;
  EFI_CC_GET_EVENT_LOG GetEventLog;
  EFI_CC_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
  EFI_CC_MAP_PCR_TO_MR_INDEX MapPcrToMrIndex;
};
EFI_CHECK_SIZE(EFI_CC_MEASUREMENT_PROTOCOL, 32, 16);
