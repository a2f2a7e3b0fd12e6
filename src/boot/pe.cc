/*
 * Finds named sections in a PE image, either in the whole section table or in the part belonging
 * to one profile. pe_header_walk checks the headers and yields the table, which the caller then
 * passes to the locate functions. A ".profile" header splits the table: the headers before the
 * first one are the base, and each one opens a slice that runs to the next. Results land in a
 * caller's array that runs parallel to the list of wanted names.
 */
#include "pe.h"

#include "efi-string.h"
#include "util.h"

// A name's position here is its index in sections[], so reordering the names moves the results.
// The closing nullptr ends the loops over the list.
const char *const stub_section_table[_SECTION_MAX + 1] = {
    ".vexal", ".osrel", ".cmdline", ".initrd", ".ucode",   ".splash",  ".dtb",   ".uname",
    ".sbat",  ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids", nullptr,
};

bool verify_pe(const void *dos, const void *pe, bool allow_compatibility) {
  assert(dos);
  const auto *h = static_cast<const pe_file_header *>(pe);
  static const uint8_t signature[4] = {'P', 'E', 0, 0};
  for (int i = 0; i < 4; i++)
    if (h->signature[i] != signature[i]) return false;
  if (!(h->Machine == PE_MACHINE_X64 || (h->Machine == 0 && allow_compatibility))) return false;
  if (h->NumberOfSections == 0) return false;
  // The optional header follows the file header directly. Reading Magic needs two bytes beyond *h,
  // which pe_header_walk checks before calling.
  const auto *opt = reinterpret_cast<const pe_optional_header_start *>(h + 1);
  return IN_SET(opt->Magic, PE_OPTIONAL_MAGIC_PE32, PE_OPTIONAL_MAGIC_PE32PLUS);
}

// Section names fill 8 bytes and carry a NUL only when shorter. ".dtbauto" uses all 8, so the loop
// must stop there instead of waiting for a terminator; ".dtb" differs from it at index 4.
bool pe_section_name_equal(const char *section_name, const char *wanted) {
  for (size_t i = 0; i < 8; i++) {
    if (section_name[i] != wanted[i]) return false;
    if (section_name[i] == 0) return true;
  }
  return true;
}

bool pe_header_walk(const void *base, uint64_t image_size, bool allow_compatibility,
                    const pe_section_header **ret_table, size_t *ret_n_table) {
  assert(base);
  const uint8_t *b = static_cast<const uint8_t *>(base);
  if (image_size < sizeof(pe_dos_header)) return false;
  const auto *dos = static_cast<const pe_dos_header *>(base);
  if (dos->magic[0] != 'M' || dos->magic[1] != 'Z') return false;
  uint64_t lfanew = dos->e_lfanew;
  if (lfanew < sizeof(pe_dos_header)) return false;
  // The PE header and the optional header's Magic must lie inside the image.
  if (lfanew > image_size || image_size - lfanew < sizeof(pe_file_header) + sizeof(uint16_t)) return false;
  const auto *pe = reinterpret_cast<const pe_file_header *>(b + lfanew);
  if (!verify_pe(base, pe, allow_compatibility)) return false;
  // The table starts after the optional header, whose size varies. With e_lfanew 128, a 24-byte
  // file header and a 240-byte optional header it starts at 392; three 40-byte entries then need
  // an image of at least 512 bytes.
  uint64_t table = lfanew + sizeof(pe_file_header) + pe->SizeOfOptionalHeader;
  uint64_t table_size = uint64_t(pe->NumberOfSections) * sizeof(pe_section_header);
  if (table > image_size || image_size - table < table_size) return false;
  *ret_table = reinterpret_cast<const pe_section_header *>(b + table);
  *ret_n_table = pe->NumberOfSections;
  return true;
}

EFI_STATUS pe_section_table_from_base(const void *base, uint64_t image_size, const pe_section_header **ret_table,
                                      size_t *ret_n_table) {
  assert(base);
  if (!pe_header_walk(base, image_size, /* allow_compatibility= */ false, ret_table, ret_n_table))
    return log_error(EFI_LOAD_ERROR, "Unable to locate PE section table: %m");
  return EFI_SUCCESS;
}

// Device selection for ".dtbauto" (the firmware's devicetree first, else
// the slice's hardware-ID table). This build carries no hardware-ID
// matching yet: there is no device table and no device.
static void dtbauto_select_device(const pe_section_header *section_table, size_t n_section_table,
                                  uint64_t validate_base, uint64_t validate_size, const void **ret_device_table,
                                  const void **ret_device) {
  *ret_device_table = nullptr;
  *ret_device = nullptr;
}

// Whether one ".dtbauto" section fits this machine. Without a device (see
// above) no section fits.
static bool pe_use_this_dtb(const void *dtb, uint64_t length, const void *device_table, const void *device,
                            size_t section_index) {
  assert(dtb);
  if (!device_table || !device) return false;
  return false;
}

// Fills sections[i] from the first acceptable header named section_names[i]. Entries without a
// match keep their old contents, so the caller must initialise the array. A validate_base of 0
// skips the range checks and never yields a ".dtbauto".
void pe_locate_sections_internal(const pe_section_header *section_table, size_t n_section_table,
                                 const char *const section_names[], uint64_t validate_base, uint64_t validate_size,
                                 const void *device_table, const void *device, pe_section_location sections[]) {
  assert(section_table || n_section_table == 0);
  assert(section_names);
  assert(sections);
  if (!section_table || n_section_table == 0) return;

  for (size_t i = 0; section_names[i]; i++) {
    bool is_dtbauto = streq8(section_names[i], ".dtbauto");
    for (size_t j = 0; j < n_section_table; j++) {
      const pe_section_header *s = section_table + j;
      if (validate_base != 0) {
        // Headers whose addresses would wrap or leave the image are passed over, and a later
        // header of the same name can still match. The sum is taken in 64 bits because 0xfffff000
        // + 0x2000 would wrap to 0x1000 in 32.
        uint64_t start, end;
        if (!ADD_SAFE(&start, validate_base, uint64_t(s->VirtualAddress))) continue;
        if (!ADD_SAFE(&end, start, uint64_t(s->VirtualSize))) continue;
        // The section must lie inside the image.
        if (uint64_t(s->VirtualAddress) + s->VirtualSize > validate_size) continue;
      }
      if (!pe_section_name_equal(s->Name, section_names[i])) continue;
      if (is_dtbauto) {
        if (validate_base == 0) break;
        if (!pe_use_this_dtb(PHYSICAL_ADDRESS_TO_POINTER(validate_base + s->VirtualAddress), s->VirtualSize,
                             device_table, device, j))
          continue;
      }
      sections[i].memory_size = s->VirtualSize;
      sections[i].memory_offset = s->VirtualAddress;
      // Raw data is usually padded to the file alignment, so the smaller size counts: 0x1234 in
      // memory and 0x1400 in the file give 0x1234. A section larger in memory gives its raw size.
      sections[i].file_size = s->VirtualSize < s->SizeOfRawData ? s->VirtualSize : s->SizeOfRawData;
      sections[i].file_offset = s->PointerToRawData;
      break;
    }
  }
}

void pe_locate_sections(const pe_section_header *section_table, size_t n_section_table,
                        const char *const section_names[], uint64_t validate_base, uint64_t validate_size,
                        pe_section_location sections[]) {
  assert(section_names);
  bool looking_for_dbauto = false;
  for (size_t i = 0; section_names[i]; i++)
    if (streq8(section_names[i], ".dtbauto")) looking_for_dbauto = true;
  const void *device_table = nullptr, *device = nullptr;
  if (looking_for_dbauto) {
    // Devicetree candidates are read from the loaded image, so its address is required once
    // ".dtbauto" is wanted.
    assert(validate_base != 0);
    dtbauto_select_device(section_table, n_section_table, validate_base, validate_size, &device_table, &device);
  }
  pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base, validate_size,
                              device_table, device, sections);
}

static bool is_profile_section(const pe_section_header *s) { return pe_section_name_equal(s->Name, ".profile"); }

size_t pe_section_table_find_profile_length(const pe_section_header *section_table, size_t n_section_table,
                                            const pe_section_header *start, uint32_t profile) {
  assert(n_section_table >= 1);
  assert(start >= section_table && start < section_table + n_section_table);
  const pe_section_header *end = section_table + n_section_table;
  const pe_section_header *p = start;
  // UINT32_MAX means the base, where start itself may already be a ".profile" and the length is 0.
  // For a profile, its own header is stepped over first, or the scan would stop at once. In
  // .osrel, .cmdline, .profile, .cmdline the base has length 2 and profile 0 has length 2.
  if (profile != UINT32_MAX) {
    assert(is_profile_section(start));
    p++;
  }
  while (p < end && !is_profile_section(p)) p++;
  return size_t(p - start);
}

// Profiles are numbered from 0 by the order of their ".profile" headers, not by their contents.
// Only the chosen slice is searched, so a lookup of the base followed by one of a profile into the
// same array lets the profile's sections replace the base's.
EFI_STATUS pe_locate_profile_sections(const pe_section_header *section_table, size_t n_section_table, uint32_t profile,
                                      uint64_t validate_base, uint64_t validate_size, pe_section_location sections[]) {
  assert(section_table || n_section_table == 0);
  assert(sections);
  const pe_section_header *start = nullptr;
  size_t n = 0;
  if (profile == UINT32_MAX) {
    if (!section_table) return EFI_NOT_FOUND;
    start = section_table;
    n = pe_section_table_find_profile_length(section_table, n_section_table, start, profile);
  } else {
    if (!section_table || n_section_table == 0) return EFI_NOT_FOUND;
    uint64_t count = 0;
    for (size_t i = 0; i < n_section_table; i++) {
      if (!is_profile_section(section_table + i)) continue;
      if (count == profile) {
        start = section_table + i;
        break;
      }
      count++;
    }
    if (!start) return EFI_NOT_FOUND;
    n = pe_section_table_find_profile_length(section_table, n_section_table, start, profile);
  }
  // The name list includes ".dtbauto", so validate_base must not be 0 here or the assertion in
  // pe_locate_sections halts the boot.
  pe_locate_sections(start, n, stub_section_table, validate_base, validate_size, sections);
  return EFI_SUCCESS;
}
