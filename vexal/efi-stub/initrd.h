// The initrd: through LoadFile2 on the initrd media device path, or from
// the files that "initrd=" options name; and the tagged-event measurements
// into PCR 9 that the load options and the initrd get.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vexal/efi-stub/efistub.h"

namespace vexal::efi {

// ---------------------------------------------------------------------------
// Tagged events

struct tagged_event_record {
  uint32_t pcr_index;
  uint32_t tagged_event_id;
  uint32_t data_size;
  char data[52];
};
static_assert(offsetof(tagged_event_record, tagged_event_id) == 4);
static_assert(offsetof(tagged_event_record, data_size) == 8);
static_assert(offsetof(tagged_event_record, data) == 12);
static_assert(sizeof(tagged_event_record) == 64);

inline constexpr uint32_t tagged_event_initrd = 0;
inline constexpr uint32_t tagged_event_load_options = 1;
extern const tagged_event_record tagged_event_records[2];

// The event that HashLogExtendEvent takes, in its tagged form: header
// (Size, HeaderSize 14, HeaderVersion 1, PCR or register index, EV_EVENT_TAG),
// then the tag and its data.
inline constexpr uint32_t tagged_event_header_bytes = 26;

EFI_STATUS measure_tagged_event(uint64_t address, uint64_t length, uint32_t record_index);

// ---------------------------------------------------------------------------
// Initrd

// The media device path under which a loader publishes the initrd.
struct initrd_media_path {
  uint8_t vendor_type, vendor_subtype, vendor_length[2];
  EFI_GUID guid;
  uint8_t end_type, end_subtype, end_length[2];
};
static_assert(sizeof(initrd_media_path) == 24);
extern const initrd_media_path initrd_media_device_path;

static_assert(sizeof(initrd_location_table) == 16);
static_assert(offsetof(initrd_location_table, size) == 8);

// The record that names the file being read: file information header, then
// the name (GetInfo overwrites it with the firmware's name).
inline constexpr uint32_t file_name_units = 256;
inline constexpr uint32_t file_name_record_size = 80 + 2 * file_name_units;
inline constexpr uint32_t option_value_limit = file_name_units - 1;
inline constexpr uint64_t initrd_read_chunk = 0x100000;

EFI_STATUS load_cmdline_files(const EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option, uint32_t option_bytes,
                              uint64_t soft_limit, uint64_t hard_limit, uint64_t *base, uint64_t *size);

// Forgets the device-path text protocol found earlier (for tests).
void reset_initrd_state();

}  // namespace vexal::efi

namespace vexal::efi {

// A call through the 32-bit gate with each argument one 32-bit word (a
// 64-bit value is passed as two words, low half first, by the caller).
template <typename... T> inline EFI_STATUS call_firmware_32(uint64_t table, uint32_t slot, T... words) {
  const uint64_t argv[sizeof...(T) + 1] = {uint64_t(words)...};
  return invoke_firmware_32(uint32_t(table), slot, sizeof...(T), argv);
}
inline uint64_t word_of(const void *p) { return uint64_t(uintptr_t(p)); }
inline uint32_t low_word(uint64_t v) { return uint32_t(v); }
inline uint32_t high_word(uint64_t v) { return uint32_t(v >> 32); }
// A function slot of a 32-bit protocol whose first member is a 64-bit
// revision (file and simple file system protocols).
inline constexpr uint32_t revision_slot32(uint32_t index) { return 8 + 4 * index; }

}  // namespace vexal::efi
