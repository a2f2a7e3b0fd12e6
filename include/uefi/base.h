// Basic UEFI data types, calling convention, status codes, GUIDs and the
// common records (table header, time, memory map) shared by every table
// and protocol.
//
// Written for four builds: x86_64 and i686 firmware images (*-windows),
// the x86_64 ELF image and the host (tests and fakes). UINTN and pointers
// follow the target; every firmware function type carries EFIAPI.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The firmware calling convention, explicit on every build (on the host the
// default is System V, so the attribute matters there).
#define EFIAPI __attribute__((ms_abi))
// A System V entry called or provided by us (64-bit builds only; IA32 has
// one convention).
#if defined(__x86_64__)
#define EFI_SYSV __attribute__((sysv_abi))
#else
#define EFI_SYSV
#endif

// Variable argument lists of EFIAPI functions (InstallMultipleProtocolInterfaces).
#if defined(__x86_64__) && !defined(_WIN32)
typedef __builtin_ms_va_list EFI_VA_LIST;
// On these builds the compiler's default list follows System V, while an EFIAPI function receives
// its arguments the Microsoft way, so start and end need the ms builtins. EFI_VA_ARG can use the
// generic builtin because the type of ap selects the layout.
#define EFI_VA_START(ap, last) __builtin_ms_va_start(ap, last)
#define EFI_VA_ARG(ap, type) __builtin_va_arg(ap, type)
#define EFI_VA_END(ap) __builtin_ms_va_end(ap)
#else
// The default list already matches EFIAPI here, so the plain builtins are enough.
typedef __builtin_va_list EFI_VA_LIST;
#define EFI_VA_START(ap, last) __builtin_va_start(ap, last)
#define EFI_VA_ARG(ap, type) __builtin_va_arg(ap, type)
#define EFI_VA_END(ap) __builtin_va_end(ap)
#endif

// One byte can hold values other than 0 and 1, so test a BOOLEAN for nonzero instead of comparing
// it with EFI_TRUE.
typedef uint8_t BOOLEAN;
typedef intptr_t INTN;
typedef uintptr_t UINTN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef char CHAR8;
// Being char16_t, it takes u"" literals directly, whatever width wchar_t has on the build.
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
// Handles and events are both plain void pointers, so the compiler won't notice one being passed
// for the other.
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINT64 EFI_LBA;
typedef UINTN EFI_TPL;
// Physical addresses stay 64 bits wide on 32-bit targets, so check the range before casting one to
// a pointer there.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

#define EFI_TRUE ((BOOLEAN)1)
#define EFI_FALSE ((BOOLEAN)0)

static_assert(sizeof(UINTN) == sizeof(void *), "UINTN is pointer-sized");
static_assert(sizeof(CHAR16) == 2, "CHAR16 is 16 bits");
static_assert(sizeof(BOOLEAN) == 1, "BOOLEAN is one byte");

// Layout checks: offsets and sizes for the 64-bit and the 32-bit layout.
#if UINTPTR_MAX == 0xffffffffffffffffull
#define EFI_64BIT 1
// off32 isn't evaluated in this branch. A wrong 32-bit number therefore shows up only in a 32-bit
// build, so build both layouts after changing a struct.
#define EFI_CHECK_OFFSET(type, field, off64, off32)                              \
  static_assert(offsetof(type, field) == (off64), #type "." #field " offset")
#define EFI_CHECK_SIZE(type, size64, size32) static_assert(sizeof(type) == (size64), "size of " #type)
#else
#define EFI_64BIT 0
#define EFI_CHECK_OFFSET(type, field, off64, off32)                              \
  static_assert(offsetof(type, field) == (off32), #type "." #field " offset")
#define EFI_CHECK_SIZE(type, size64, size32) static_assert(sizeof(type) == (size32), "size of " #type)
#endif
// A function slot of a table: after the 24-byte header, one pointer each.
#define EFI_CHECK_SLOT(type, field, index) EFI_CHECK_OFFSET(type, field, 24 + 8 * (index), 24 + 4 * (index))

// ---------------------------------------------------------------------------
// Status codes

#define EFI_ERROR_BIT ((EFI_STATUS)1 << (sizeof(EFI_STATUS) * 8 - 1))
// The error bit is the top bit of a pointer-sized integer, so EFIERR(14) is 0x800000000000000E on
// 64-bit targets and 0x8000000E on 32-bit ones. Don't store a status in a fixed 32-bit type, which
// would lose the bit on 64-bit targets.
#define EFIERR(code) (EFI_ERROR_BIT | (EFI_STATUS)(code))
// Warnings don't count as errors: EFI_WARN_STALE_DATA is plain 5 and gives false, while
// EFI_BUFFER_TOO_SMALL is 5 with the top bit set and gives true.
#define EFI_ERROR(status) (((EFI_STATUS)(status) & EFI_ERROR_BIT) != 0)

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EFIERR(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFIERR(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EFIERR(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFIERR(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFIERR(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EFIERR(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EFIERR(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFIERR(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFIERR(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFIERR(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EFIERR(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EFIERR(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFIERR(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EFIERR(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EFIERR(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EFIERR(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EFIERR(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EFIERR(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EFIERR(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EFIERR(20);
inline constexpr EFI_STATUS EFI_ABORTED = EFIERR(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EFIERR(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EFIERR(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EFIERR(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EFIERR(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFIERR(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EFIERR(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EFIERR(28);
// The numbering jumps from 28 to 31; efi_status_name has no name for 29 and 30 either.
inline constexpr EFI_STATUS EFI_END_OF_FILE = EFIERR(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EFIERR(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EFIERR(33);
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EFIERR(34);
inline constexpr EFI_STATUS EFI_HTTP_ERROR = EFIERR(35);

// Warnings reuse the small numbers of the errors without the top bit, so compare whole status
// values and never just the low part.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
inline constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
inline constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

// The symbolic name of a status ("EFI_NOT_FOUND"), or NULL for a code
// without one.
constexpr const char *efi_status_name(EFI_STATUS status) {
  if (EFI_ERROR(status)) {
    // Removing the width-dependent top bit lets the same case labels serve both targets:
    // EFI_NOT_FOUND becomes 14 on each. A new error constant needs a case here as well.
    switch (status & ~EFI_ERROR_BIT) {
    case 1: return "EFI_LOAD_ERROR";
    case 2: return "EFI_INVALID_PARAMETER";
    case 3: return "EFI_UNSUPPORTED";
    case 4: return "EFI_BAD_BUFFER_SIZE";
    case 5: return "EFI_BUFFER_TOO_SMALL";
    case 6: return "EFI_NOT_READY";
    case 7: return "EFI_DEVICE_ERROR";
    case 8: return "EFI_WRITE_PROTECTED";
    case 9: return "EFI_OUT_OF_RESOURCES";
    case 10: return "EFI_VOLUME_CORRUPTED";
    case 11: return "EFI_VOLUME_FULL";
    case 12: return "EFI_NO_MEDIA";
    case 13: return "EFI_MEDIA_CHANGED";
    case 14: return "EFI_NOT_FOUND";
    case 15: return "EFI_ACCESS_DENIED";
    case 16: return "EFI_NO_RESPONSE";
    case 17: return "EFI_NO_MAPPING";
    case 18: return "EFI_TIMEOUT";
    case 19: return "EFI_NOT_STARTED";
    case 20: return "EFI_ALREADY_STARTED";
    case 21: return "EFI_ABORTED";
    case 22: return "EFI_ICMP_ERROR";
    case 23: return "EFI_TFTP_ERROR";
    case 24: return "EFI_PROTOCOL_ERROR";
    case 25: return "EFI_INCOMPATIBLE_VERSION";
    case 26: return "EFI_SECURITY_VIOLATION";
    case 27: return "EFI_CRC_ERROR";
    case 28: return "EFI_END_OF_MEDIA";
    case 31: return "EFI_END_OF_FILE";
    case 32: return "EFI_INVALID_LANGUAGE";
    case 33: return "EFI_COMPROMISED_DATA";
    case 34: return "EFI_IP_ADDRESS_CONFLICT";
    case 35: return "EFI_HTTP_ERROR";
    // Reached for 29, 30, anything above 35 and the bare error bit with code 0. Callers must
    // handle the null before printing.
    default: return nullptr;
    }
  }
  // The top bit is clear here, leaving success and the warnings.
  switch (status) {
  case 0: return "EFI_SUCCESS";
  case 1: return "EFI_WARN_UNKNOWN_GLYPH";
  case 2: return "EFI_WARN_DELETE_FAILURE";
  case 3: return "EFI_WARN_WRITE_FAILURE";
  case 4: return "EFI_WARN_BUFFER_TOO_SMALL";
  case 5: return "EFI_WARN_STALE_DATA";
  case 6: return "EFI_WARN_FILE_SYSTEM";
  case 7: return "EFI_WARN_RESET_REQUIRED";
  default: return nullptr;
  }
}

// ---------------------------------------------------------------------------
// GUIDs

struct EFI_GUID {
  // The first three fields are integers in native byte order, so on x86 a Data1 of 0x964e5b21 lies
  // in memory as 21 5b 4e 96. Data4 is a byte array and keeps its printed order.
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID");
// Four-byte alignment means that a GUID inside a packed byte stream should be copied out before
// its fields are read.
static_assert(alignof(EFI_GUID) == 4, "EFI_GUID alignment");

// Comparing field by field, not with memcmp, keeps this usable in constant expressions. The fields
// fill all 16 bytes, so there is no padding to consider.
constexpr bool efi_guid_equal(const EFI_GUID &a, const EFI_GUID &b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; i++)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
constexpr bool operator==(const EFI_GUID &a, const EFI_GUID &b) { return efi_guid_equal(a, b); }
constexpr bool operator!=(const EFI_GUID &a, const EFI_GUID &b) { return !efi_guid_equal(a, b); }

// Writes a GUID the way it is printed: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.
#define EFI_GUID_INIT(d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7)                \
  { d1, d2, d3, { b0, b1, b2, b3, b4, b5, b6, b7 } }

// ---------------------------------------------------------------------------
// Table header and time

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  // Counts the bytes of the whole table, including the function slots behind this header, and not
  // just these 24 bytes.
  UINT32 HeaderSize;
  // Computed over HeaderSize bytes with this field taken as zero, so replacing a function pointer
  // in a table means computing it again.
  UINT32 CRC32;
  UINT32 Reserved;
};
EFI_CHECK_OFFSET(EFI_TABLE_HEADER, Revision, 8, 8);
EFI_CHECK_OFFSET(EFI_TABLE_HEADER, HeaderSize, 12, 12);
EFI_CHECK_OFFSET(EFI_TABLE_HEADER, CRC32, 16, 16);
// EFI_CHECK_SLOT builds on this size: slot 0 of a table starts at byte 24 in both layouts.
EFI_CHECK_SIZE(EFI_TABLE_HEADER, 24, 24);

// Major goes in the upper 16 bits and minor in the lower: (2, 70) gives 0x00020046. Values made
// this way can be compared as plain numbers.
#define EFI_SPECIFICATION_REVISION_MAJORMINOR(major, minor) (((UINT32)(major) << 16) | (UINT32)(minor))

struct EFI_TIME {
  UINT16 Year;  // 1900 - 9999
  UINT8 Month;  // 1 - 12
  UINT8 Day;    // 1 - 31
  UINT8 Hour;   // 0 - 23
  UINT8 Minute; // 0 - 59
  UINT8 Second; // 0 - 59
  // Fills byte 7 so that Nanosecond starts at its natural offset of 8 without hidden padding.
  UINT8 Pad1;
  UINT32 Nanosecond; // 0 - 999,999,999
  // Minutes in the sense UTC = local time + TimeZone, so zones west of Greenwich are positive: a
  // zone eight hours behind UTC has 480.
  INT16 TimeZone;    // -1440 to 1440 or EFI_UNSPECIFIED_TIMEZONE
  UINT8 Daylight;
  UINT8 Pad2;
};
EFI_CHECK_OFFSET(EFI_TIME, Second, 6, 6);
EFI_CHECK_OFFSET(EFI_TIME, Nanosecond, 8, 8);
EFI_CHECK_OFFSET(EFI_TIME, TimeZone, 12, 12);
EFI_CHECK_OFFSET(EFI_TIME, Daylight, 14, 14);
EFI_CHECK_SIZE(EFI_TIME, 16, 16);

// Bits for EFI_TIME.Daylight. The first says that the zone observes daylight saving, the second
// that it is already applied to the time.
#define EFI_TIME_ADJUST_DAYLIGHT 0x01
#define EFI_TIME_IN_DAYLIGHT 0x02
// 2047 lies outside the valid range of -1440 to 1440, so it can't collide with a real offset.
#define EFI_UNSPECIFIED_TIMEZONE 0x07FF

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};
// The fields take 9 bytes; three bytes of tail padding bring the size to 12.
EFI_CHECK_SIZE(EFI_TIME_CAPABILITIES, 12, 12);

// ---------------------------------------------------------------------------
// Memory

enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
  // A bound, not a memory type. Firmware may report vendor or OS-defined types far above it, so
  // check the range before using a type as an array index.
  EfiMaxMemoryType = 16,
};
static_assert(sizeof(EFI_MEMORY_TYPE) == 4, "EFI_MEMORY_TYPE");

// With AllocateMaxAddress the caller's address is an upper limit and with AllocateAddress it is
// the exact place wanted; AllocateAnyPages ignores it as input.
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
  MaxAllocateType = 3,
};

#define EFI_PAGE_SIZE 4096u
// The mask is a 32-bit unsigned value. Widen it before inverting: ~EFI_PAGE_MASK is 0xFFFFF000,
// which would clear the upper half of a 64-bit address.
#define EFI_PAGE_MASK 0xFFFu
#define EFI_PAGE_SHIFT 12
// Rounds up: 0 gives 0, 4096 gives 1 and 4097 gives 2. Adding the remainder after the shift avoids
// the overflow that adding the mask first would cause near the top of the range. The argument is
// evaluated twice, so it must have no side effects.
#define EFI_SIZE_TO_PAGES(size) (((size) >> EFI_PAGE_SHIFT) + (((size) & EFI_PAGE_MASK) ? 1 : 0))
// The shift happens in the type of the argument: 0x100000 pages in a UINT32 wrap to 0, so widen
// large counts to UINT64 first.
#define EFI_PAGES_TO_SIZE(pages) ((pages) << EFI_PAGE_SHIFT)

// Memory attributes of a descriptor.
#define EFI_MEMORY_UC 0x0000000000000001ull
// In a memory map descriptor the cacheability bits state what the region supports, and several can
// be set at once; they don't tell which mode is active.
#define EFI_MEMORY_WC 0x0000000000000002ull
#define EFI_MEMORY_WT 0x0000000000000004ull
#define EFI_MEMORY_WB 0x0000000000000008ull
#define EFI_MEMORY_UCE 0x0000000000000010ull
#define EFI_MEMORY_WP 0x0000000000001000ull
#define EFI_MEMORY_RP 0x0000000000002000ull
#define EFI_MEMORY_XP 0x0000000000004000ull
#define EFI_MEMORY_NV 0x0000000000008000ull
#define EFI_MEMORY_MORE_RELIABLE 0x0000000000010000ull
#define EFI_MEMORY_RO 0x0000000000020000ull
#define EFI_MEMORY_SP 0x0000000000040000ull
#define EFI_MEMORY_CPU_CRYPTO 0x0000000000080000ull
// Marks regions that the operating system must keep mapped for runtime services after boot
// services have ended.
#define EFI_MEMORY_RUNTIME 0x8000000000000000ull
#define EFI_MEMORY_ISA_VALID 0x4000000000000000ull
#define EFI_MEMORY_ISA_MASK 0x0FFFF00000000000ull

#define EFI_MEMORY_DESCRIPTOR_VERSION 1

// When walking a memory map, step by the descriptor size that the firmware returns and not by
// sizeof: firmware may use larger records, and a 40-byte step would then land inside one.
struct EFI_MEMORY_DESCRIPTOR {
  // A plain UINT32 and not EFI_MEMORY_TYPE, so values outside the enum can be held and compared as
  // they come.
  UINT32 Type;
  // Puts PhysicalStart at offset 8 whatever alignment the target gives 64-bit integers.
  UINT32 Pad;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counted in 4096-byte units: 16 pages from 0x100000 end just before 0x110000.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
EFI_CHECK_OFFSET(EFI_MEMORY_DESCRIPTOR, PhysicalStart, 8, 8);
EFI_CHECK_OFFSET(EFI_MEMORY_DESCRIPTOR, VirtualStart, 16, 16);
EFI_CHECK_OFFSET(EFI_MEMORY_DESCRIPTOR, NumberOfPages, 24, 24);
EFI_CHECK_OFFSET(EFI_MEMORY_DESCRIPTOR, Attribute, 32, 32);
EFI_CHECK_SIZE(EFI_MEMORY_DESCRIPTOR, 40, 40);

// ---------------------------------------------------------------------------
// Variables

#define EFI_VARIABLE_NON_VOLATILE 0x00000001u
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002u
// Valid only together with EFI_VARIABLE_BOOTSERVICE_ACCESS, so a runtime variable carries both
// bits, 0x6.
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004u
#define EFI_VARIABLE_HARDWARE_ERROR_RECORD 0x00000008u
#define EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS 0x00000010u
#define EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS 0x00000020u
// Acts on a single write, adding the data to the existing value instead of replacing it; it isn't
// kept as an attribute of the variable.
#define EFI_VARIABLE_APPEND_WRITE 0x00000040u
#define EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS 0x00000080u
