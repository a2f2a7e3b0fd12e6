// PE/COFF header checks, section lookup by name and profile slices.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi/uefi.h"

// On-disk and in-memory PE records. Packed: the PE header may start at any
// offset the DOS header names.
#pragma pack(push, 1)
struct pe_dos_header {
  uint8_t magic[2]; // "MZ"
  uint8_t unused[0x3a];
  uint32_t e_lfanew; // offset of the PE header
};
struct pe_file_header {
  uint8_t signature[4]; // "PE\0\0"
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
// The fields both optional-header forms (PE32 and PE32+) share.
struct pe_optional_header_start {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
};
struct pe_optional_header_pe32plus {
  pe_optional_header_start start;
  uint64_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint64_t SizeOfStackReserve;
  uint64_t SizeOfStackCommit;
  uint64_t SizeOfHeapReserve;
  uint64_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
};
struct pe_section_header {
  char Name[8];
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
#pragma pack(pop)
static_assert(offsetof(pe_dos_header, e_lfanew) == 0x3c && sizeof(pe_dos_header) == 64, "DOS header");
static_assert(offsetof(pe_file_header, Machine) == 4, "PE header");
static_assert(offsetof(pe_file_header, NumberOfSections) == 6, "PE header");
static_assert(offsetof(pe_file_header, SizeOfOptionalHeader) == 20, "PE header");
static_assert(sizeof(pe_file_header) == 24, "PE header");
static_assert(sizeof(pe_optional_header_start) == 24, "optional header start");
static_assert(offsetof(pe_optional_header_pe32plus, ImageBase) == 24, "PE32+ optional header");
static_assert(offsetof(pe_optional_header_pe32plus, MajorImageVersion) == 44, "PE32+ optional header");
static_assert(offsetof(pe_optional_header_pe32plus, SizeOfImage) == 56, "PE32+ optional header");
static_assert(offsetof(pe_optional_header_pe32plus, Subsystem) == 68, "PE32+ optional header");
static_assert(sizeof(pe_optional_header_pe32plus) == 112, "PE32+ optional header without data directories");
static_assert(offsetof(pe_section_header, VirtualSize) == 8, "section header");
static_assert(offsetof(pe_section_header, VirtualAddress) == 12, "section header");
static_assert(offsetof(pe_section_header, SizeOfRawData) == 16, "section header");
static_assert(offsetof(pe_section_header, PointerToRawData) == 20, "section header");
static_assert(sizeof(pe_section_header) == 40, "section header");

#define PE_MACHINE_X64 0x8664
#define PE_MACHINE_I386 0x014c
#define PE_OPTIONAL_MAGIC_PE32 0x10b
#define PE_OPTIONAL_MAGIC_PE32PLUS 0x20b

// Where one section lies; memory_size 0 means absent.
struct pe_section_location {
  uint64_t memory_size;
  uint64_t memory_offset;
  uint64_t file_size;
  uint64_t file_offset;
};
static_assert(sizeof(pe_section_location) == 32, "four u64 fields");

enum section_kind : uint32_t {
  SECTION_VEXAL,
  SECTION_OSREL,
  SECTION_CMDLINE,
  SECTION_INITRD,
  SECTION_UCODE,
  SECTION_SPLASH,
  SECTION_DTB,
  SECTION_UNAME,
  SECTION_SBAT,
  SECTION_PCRSIG,
  SECTION_PCRPKEY,
  SECTION_PROFILE,
  SECTION_DTBAUTO,
  SECTION_HWIDS,
  _SECTION_MAX,
};

// The names the stub looks for, indexed by section_kind, NULL-terminated.
extern const char *const stub_section_table[_SECTION_MAX + 1];

bool verify_pe(const void *dos, const void *pe, bool allow_compatibility);
// Equality of an 8-byte section Name field with a wanted name.
bool pe_section_name_equal(const char *section_name, const char *wanted);

// validate_base: where the sections lie at their VirtualAddress (0: not
// given). validate_size: the size of the image there; with a base given, a
// section that does not end inside it is skipped.
void pe_locate_sections_internal(const pe_section_header *section_table, size_t n_section_table,
                                 const char *const section_names[], uint64_t validate_base, uint64_t validate_size,
                                 const void *device_table, const void *device, pe_section_location sections[]);
void pe_locate_sections(const pe_section_header *section_table, size_t n_section_table,
                        const char *const section_names[], uint64_t validate_base, uint64_t validate_size,
                        pe_section_location sections[]);
// profile UINT32_MAX: the base slice.
EFI_STATUS pe_locate_profile_sections(const pe_section_header *section_table, size_t n_section_table, uint32_t profile,
                                      uint64_t validate_base, uint64_t validate_size, pe_section_location sections[]);
size_t pe_section_table_find_profile_length(const pe_section_header *section_table, size_t n_section_table,
                                            const pe_section_header *start, uint32_t profile);

// The header walk over an image of image_size bytes at base: checks the DOS
// and PE headers and that the section table lies inside the image. Logs
// and returns EFI_LOAD_ERROR on failure.
EFI_STATUS pe_section_table_from_base(const void *base, uint64_t image_size, const pe_section_header **ret_table,
                                      size_t *ret_n_table);
// The same checks without a message: true with the table on success.
bool pe_header_walk(const void *base, uint64_t image_size, bool allow_compatibility,
                    const pe_section_header **ret_table, size_t *ret_n_table);
