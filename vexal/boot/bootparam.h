// Records shared by the kernel image's boot path, its EFI stub, the unified
// image stub's hand-over, the image builder and the host tests: the boot
// parameter block with its embedded records, the set-up data chain, the
// image file's records (setup header, .compat entry, info record) and the
// payload format. Everything here is a file or wire format: little-endian,
// packed, with every offset checked below.
//
// Header-only and freestanding: usable from the ELF-linked image, from the
// *-windows stub build (where `long` is 32 bits: fixed-width types only) and
// from host code.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vexal {

// ---------------------------------------------------------------------------
// screen_information (block offset 0x000, 64 bytes)

struct __attribute__((packed)) screen_information {
  uint8_t cursor_column;          // 0x00
  uint8_t cursor_row;             // 0x01
  uint16_t extended_memory_kib;   // 0x02
  uint16_t video_page;            // 0x04
  uint8_t video_mode;             // 0x06 (7 = monochrome text)
  uint8_t text_columns;           // 0x07
  uint8_t video_flags;            // 0x08 (bit 0: no hardware cursor)
  uint8_t reserved_09;            // 0x09
  uint16_t ega_info;              // 0x0a
  uint16_t reserved_0c;           // 0x0c
  uint8_t text_lines;             // 0x0e
  uint8_t video_kind;             // 0x0f
  uint16_t font_height;           // 0x10
  uint16_t fb_width;              // 0x12
  uint16_t fb_height;             // 0x14
  uint16_t fb_depth;              // 0x16
  uint32_t fb_base_low;           // 0x18
  uint32_t fb_size;               // 0x1c
  uint16_t reserved_20;           // 0x20
  uint16_t reserved_22;           // 0x22
  uint16_t fb_line_length;        // 0x24
  uint8_t red_size;               // 0x26
  uint8_t red_position;           // 0x27
  uint8_t green_size;             // 0x28
  uint8_t green_position;         // 0x29
  uint8_t blue_size;              // 0x2a
  uint8_t blue_position;          // 0x2b
  uint8_t reserved_size;          // 0x2c
  uint8_t reserved_position;      // 0x2d
  uint16_t vesa_pm_segment;       // 0x2e
  uint16_t vesa_pm_offset;        // 0x30
  uint16_t fb_pages;              // 0x32
  uint16_t vesa_mode_attributes;  // 0x34
  uint32_t fb_capabilities;       // 0x36
  uint32_t fb_base_high;          // 0x3a
  uint8_t reserved_3e[2];         // 0x3e
};

inline constexpr uint8_t video_mode_monochrome = 7;
inline constexpr uint8_t video_kind_vga_text = 0x01;
inline constexpr uint8_t video_kind_vesa_lfb = 0x23;
inline constexpr uint8_t video_kind_efi_fb = 0x70;
inline constexpr uint32_t fb_capability_efi = 0x1;
inline constexpr uint32_t fb_capability_64bit_base = 0x2;

static_assert(sizeof(screen_information) == 64);
static_assert(offsetof(screen_information, cursor_row) == 0x01);
static_assert(offsetof(screen_information, extended_memory_kib) == 0x02);
static_assert(offsetof(screen_information, video_page) == 0x04);
static_assert(offsetof(screen_information, video_mode) == 0x06);
static_assert(offsetof(screen_information, text_columns) == 0x07);
static_assert(offsetof(screen_information, video_flags) == 0x08);
static_assert(offsetof(screen_information, ega_info) == 0x0a);
static_assert(offsetof(screen_information, text_lines) == 0x0e);
static_assert(offsetof(screen_information, video_kind) == 0x0f);
static_assert(offsetof(screen_information, font_height) == 0x10);
static_assert(offsetof(screen_information, fb_width) == 0x12);
static_assert(offsetof(screen_information, fb_height) == 0x14);
static_assert(offsetof(screen_information, fb_depth) == 0x16);
static_assert(offsetof(screen_information, fb_base_low) == 0x18);
static_assert(offsetof(screen_information, fb_size) == 0x1c);
static_assert(offsetof(screen_information, fb_line_length) == 0x24);
static_assert(offsetof(screen_information, red_size) == 0x26);
static_assert(offsetof(screen_information, reserved_position) == 0x2d);
static_assert(offsetof(screen_information, vesa_pm_segment) == 0x2e);
static_assert(offsetof(screen_information, vesa_pm_offset) == 0x30);
static_assert(offsetof(screen_information, fb_pages) == 0x32);
static_assert(offsetof(screen_information, vesa_mode_attributes) == 0x34);
static_assert(offsetof(screen_information, fb_capabilities) == 0x36);
static_assert(offsetof(screen_information, fb_base_high) == 0x3a);

// ---------------------------------------------------------------------------
// efi_information (block offset 0x1c0, 32 bytes)

struct __attribute__((packed)) efi_information {
  uint32_t loader_signature;  // "EL64" or "EL32"
  uint32_t system_table_low;
  uint32_t memory_descriptor_size;
  uint32_t memory_descriptor_version;
  uint32_t memory_map_low;
  uint32_t memory_map_size;
  uint32_t system_table_high;
  uint32_t memory_map_high;
};

// The signature as the little-endian u32 of its four bytes.
inline constexpr uint32_t efi_loader_signature_64 = 0x34364c45;  // "EL64"
inline constexpr uint32_t efi_loader_signature_32 = 0x32334c45;  // "EL32"

static_assert(sizeof(efi_information) == 32);
static_assert(offsetof(efi_information, system_table_low) == 0x04);
static_assert(offsetof(efi_information, memory_descriptor_size) == 0x08);
static_assert(offsetof(efi_information, memory_descriptor_version) == 0x0c);
static_assert(offsetof(efi_information, memory_map_low) == 0x10);
static_assert(offsetof(efi_information, memory_map_size) == 0x14);
static_assert(offsetof(efi_information, system_table_high) == 0x18);
static_assert(offsetof(efi_information, memory_map_high) == 0x1c);

// ---------------------------------------------------------------------------
// e820_entry (20 bytes)

struct __attribute__((packed)) e820_entry {
  uint64_t base;
  uint64_t length;
  uint32_t kind;
};

enum e820_kind : uint32_t {
  e820_usable = 1,
  e820_reserved = 2,
  e820_acpi_reclaimable = 3,
  e820_acpi_nvs = 4,
  e820_unusable = 5,
  e820_persistent = 7,
  e820_soft_reserved = 0xefffffff,
};

static_assert(sizeof(e820_entry) == 20);
static_assert(offsetof(e820_entry, length) == 8);
static_assert(offsetof(e820_entry, kind) == 16);

inline constexpr uint32_t e820_table_capacity = 128;

// ---------------------------------------------------------------------------
// EDD record (82 bytes)

struct __attribute__((packed)) edd_record {
  uint8_t drive_number;
  uint8_t edd_version;
  uint16_t interface_support;
  uint16_t legacy_max_cylinder;
  uint8_t legacy_max_head;
  uint8_t legacy_sectors_per_track;
  uint8_t drive_parameters[74];  // INT 13h AH=48h result
};

static_assert(sizeof(edd_record) == 82);
static_assert(offsetof(edd_record, interface_support) == 2);
static_assert(offsetof(edd_record, legacy_max_cylinder) == 4);
static_assert(offsetof(edd_record, legacy_max_head) == 6);
static_assert(offsetof(edd_record, legacy_sectors_per_track) == 7);
static_assert(offsetof(edd_record, drive_parameters) == 8);

inline constexpr uint32_t edd_record_capacity = 6;
inline constexpr uint32_t mbr_signature_capacity = 16;

// ---------------------------------------------------------------------------
// setup_header (file and block offset 0x1f1, 123 bytes). Offsets in the
// comments are block offsets; static_asserts check them through the block.

struct __attribute__((packed)) setup_header {
  uint8_t setup_sector_count;           // 0x1f1
  uint16_t legacy_header_word;          // 0x1f2
  uint32_t protected_mode_paragraphs;   // 0x1f4
  uint16_t reserved_1f8;                // 0x1f8
  uint16_t video_mode_request;          // 0x1fa
  uint16_t reserved_1fc;                // 0x1fc
  uint16_t boot_sector_signature;       // 0x1fe
  uint8_t setup_entry_jump[2];          // 0x200
  uint32_t header_magic;                // 0x202 "HdrS"
  uint16_t protocol_version;            // 0x206
  uint32_t realmode_switch_hook;        // 0x208
  uint16_t reserved_20c;                // 0x20c
  uint16_t version_text_offset;         // 0x20e
  uint8_t loader_type;                  // 0x210
  uint8_t load_flags;                   // 0x211
  uint16_t setup_move_limit;            // 0x212
  uint32_t protected_mode_entry;        // 0x214
  uint32_t initrd_address_low;          // 0x218
  uint32_t initrd_size_low;             // 0x21c
  uint32_t reserved_220;                // 0x220
  uint16_t setup_heap_end;              // 0x224
  uint8_t reserved_226;                 // 0x226
  uint8_t reserved_227;                 // 0x227
  uint32_t cmdline_address_low;         // 0x228
  uint32_t initrd_address_max;          // 0x22c
  uint32_t load_alignment;              // 0x230
  uint8_t is_relocatable;               // 0x234
  uint8_t min_alignment_log2;           // 0x235
  uint16_t extended_load_flags;         // 0x236
  uint32_t cmdline_max_length;          // 0x238
  uint32_t reserved_23c;                // 0x23c
  uint64_t reserved_240;                // 0x240
  uint32_t payload_offset;              // 0x248
  uint32_t payload_length;              // 0x24c
  uint64_t setup_data_list;             // 0x250
  uint64_t preferred_address;           // 0x258
  uint32_t init_memory_size;            // 0x260
  uint32_t handover_entry_offset;       // 0x264
  uint32_t info_record_offset;          // 0x268
};

static_assert(sizeof(setup_header) == 0x7b);

inline constexpr uint32_t setup_header_offset = 0x1f1;
inline constexpr uint32_t setup_header_end = setup_header_offset + sizeof(setup_header);  // 0x26c
inline constexpr uint16_t boot_sector_signature_value = 0xaa55;
inline constexpr uint32_t header_magic_value = 0x53726448;  // "HdrS"
inline constexpr uint16_t protocol_version_value = 0x020f;
// The two-byte short jump at 0x200 over the header to 0x26c.
inline constexpr uint8_t setup_entry_jump_opcode = 0xeb;
inline constexpr uint8_t setup_entry_jump_displacement = setup_header_end - 0x202;  // 0x6a
static_assert(setup_entry_jump_displacement == 0x6a);

// load_flags
inline constexpr uint8_t load_flag_loaded_high = 0x01;
inline constexpr uint8_t load_flag_randomized = 0x02;
inline constexpr uint8_t load_flag_can_use_heap = 0x80;
// extended_load_flags
inline constexpr uint16_t xlf_kernel_64 = 0x01;
inline constexpr uint16_t xlf_can_be_loaded_above_4g = 0x02;
inline constexpr uint16_t xlf_efi_handover_32 = 0x04;
inline constexpr uint16_t xlf_efi_handover_64 = 0x08;
inline constexpr uint16_t xlf_efi_kexec = 0x10;
inline constexpr uint16_t xlf_5level = 0x20;
inline constexpr uint16_t xlf_5level_enabled = 0x40;
inline constexpr uint16_t xlf_mem_encryption = 0x80;
inline constexpr uint16_t xlf_image_value = 0x7f;

// loader_type values written by our own loaders
inline constexpr uint8_t loader_type_efi_stub = 0x21;
inline constexpr uint8_t loader_type_unified_stub = 0xff;

// Fixed values of the image's header (fields that do not follow from the
// image's contents).
inline constexpr uint16_t setup_header_legacy_word = 1;
inline constexpr uint16_t video_mode_request_normal = 0xffff;
inline constexpr uint16_t reserved_20c_value = 0x1000;
inline constexpr uint16_t setup_move_limit_value = 0x8000;
inline constexpr uint32_t protected_mode_entry_default = 0x100000;
inline constexpr uint16_t setup_heap_end_default = 0x5c00;
inline constexpr uint32_t initrd_address_max_value = 0x7fffffff;
inline constexpr uint32_t load_alignment_value = 0x200000;
inline constexpr uint8_t min_alignment_log2_value = 0x15;
inline constexpr uint32_t cmdline_max_length_value = 0x7ff;
inline constexpr uint64_t preferred_address_value = 0x1000000;
// The 64-bit hand-over entry lies this far behind the 32-bit one.
inline constexpr uint32_t handover_entry_64_distance = 0x200;
// The 64-bit head entry lies this far behind the protected-mode start.
inline constexpr uint32_t head_entry_64_offset = 0x200;

// ---------------------------------------------------------------------------
// boot_parameter_block (4,096 bytes)

struct __attribute__((packed)) boot_parameter_block {
  screen_information screen;                       // 0x000
  uint8_t reserved_040[20];                        // 0x040
  uint8_t padding_054[4];                          // 0x054
  uint8_t reserved_058[8];                         // 0x058
  uint32_t gsic_query_result[4];                   // 0x060
  uint64_t acpi_rsdp_address;                      // 0x070
  uint8_t padding_078[8];                          // 0x078
  uint8_t reserved_080[16];                        // 0x080
  uint8_t reserved_090[16];                        // 0x090
  uint8_t reserved_0a0[16];                        // 0x0a0
  uint8_t reserved_0b0[16];                        // 0x0b0
  uint32_t initrd_address_high;                    // 0x0c0
  uint32_t initrd_size_high;                       // 0x0c4
  uint32_t cmdline_address_high;                   // 0x0c8
  uint8_t padding_0cc[112];                        // 0x0cc
  uint32_t cc_blob_phys_addr;                      // 0x13c
  uint8_t edid_block[128];                         // 0x140
  efi_information efi;                             // 0x1c0
  uint32_t alt_memory_kib;                         // 0x1e0
  uint32_t scratch_word;                           // 0x1e4
  uint8_t e820_entry_count;                        // 0x1e8
  uint8_t edd_record_count;                        // 0x1e9
  uint8_t mbr_signature_count;                     // 0x1ea
  uint8_t keyboard_status;                         // 0x1eb
  uint8_t secure_boot_mode;                        // 0x1ec
  uint8_t padding_1ed[2];                          // 0x1ed
  uint8_t stale_fields_sentinel;                   // 0x1ef
  uint8_t padding_1f0;                             // 0x1f0
  setup_header header;                             // 0x1f1
  uint8_t padding_26c[36];                         // 0x26c
  uint32_t mbr_signatures[mbr_signature_capacity]; // 0x290
  e820_entry e820_table[e820_table_capacity];      // 0x2d0
  uint8_t padding_cd0[48];                         // 0xcd0
  edd_record edd_records[edd_record_capacity];     // 0xd00
  uint8_t padding_eec[276];                        // 0xeec
};

inline constexpr uint32_t boot_parameter_block_size = 4096;

enum secure_boot_mode_value : uint8_t {
  secure_boot_not_known = 0,
  secure_boot_unknown = 1,
  secure_boot_disabled = 2,
  secure_boot_enabled = 3,
};

static_assert(sizeof(boot_parameter_block) == boot_parameter_block_size);
static_assert(offsetof(boot_parameter_block, screen) == 0x000);
static_assert(offsetof(boot_parameter_block, reserved_040) == 0x040);
static_assert(offsetof(boot_parameter_block, padding_054) == 0x054);
static_assert(offsetof(boot_parameter_block, reserved_058) == 0x058);
static_assert(offsetof(boot_parameter_block, gsic_query_result) == 0x060);
static_assert(offsetof(boot_parameter_block, acpi_rsdp_address) == 0x070);
static_assert(offsetof(boot_parameter_block, padding_078) == 0x078);
static_assert(offsetof(boot_parameter_block, reserved_080) == 0x080);
static_assert(offsetof(boot_parameter_block, reserved_0b0) == 0x0b0);
static_assert(offsetof(boot_parameter_block, initrd_address_high) == 0x0c0);
static_assert(offsetof(boot_parameter_block, initrd_size_high) == 0x0c4);
static_assert(offsetof(boot_parameter_block, cmdline_address_high) == 0x0c8);
static_assert(offsetof(boot_parameter_block, padding_0cc) == 0x0cc);
static_assert(offsetof(boot_parameter_block, cc_blob_phys_addr) == 0x13c);
static_assert(offsetof(boot_parameter_block, edid_block) == 0x140);
static_assert(offsetof(boot_parameter_block, efi) == 0x1c0);
static_assert(offsetof(boot_parameter_block, alt_memory_kib) == 0x1e0);
static_assert(offsetof(boot_parameter_block, scratch_word) == 0x1e4);
static_assert(offsetof(boot_parameter_block, e820_entry_count) == 0x1e8);
static_assert(offsetof(boot_parameter_block, edd_record_count) == 0x1e9);
static_assert(offsetof(boot_parameter_block, mbr_signature_count) == 0x1ea);
static_assert(offsetof(boot_parameter_block, keyboard_status) == 0x1eb);
static_assert(offsetof(boot_parameter_block, secure_boot_mode) == 0x1ec);
static_assert(offsetof(boot_parameter_block, padding_1ed) == 0x1ed);
static_assert(offsetof(boot_parameter_block, stale_fields_sentinel) == 0x1ef);
static_assert(offsetof(boot_parameter_block, padding_1f0) == 0x1f0);
static_assert(offsetof(boot_parameter_block, header) == setup_header_offset);
static_assert(offsetof(boot_parameter_block, padding_26c) == 0x26c);
static_assert(offsetof(boot_parameter_block, mbr_signatures) == 0x290);
static_assert(offsetof(boot_parameter_block, e820_table) == 0x2d0);
static_assert(offsetof(boot_parameter_block, padding_cd0) == 0xcd0);
static_assert(offsetof(boot_parameter_block, edd_records) == 0xd00);
static_assert(offsetof(boot_parameter_block, padding_eec) == 0xeec);

// setup_header fields at their block offsets.
#define VEXAL_HDR_AT(field, off) \
  static_assert(offsetof(boot_parameter_block, header) + offsetof(setup_header, field) == (off), #field)
VEXAL_HDR_AT(setup_sector_count, 0x1f1);
VEXAL_HDR_AT(legacy_header_word, 0x1f2);
VEXAL_HDR_AT(protected_mode_paragraphs, 0x1f4);
VEXAL_HDR_AT(reserved_1f8, 0x1f8);
VEXAL_HDR_AT(video_mode_request, 0x1fa);
VEXAL_HDR_AT(reserved_1fc, 0x1fc);
VEXAL_HDR_AT(boot_sector_signature, 0x1fe);
VEXAL_HDR_AT(setup_entry_jump, 0x200);
VEXAL_HDR_AT(header_magic, 0x202);
VEXAL_HDR_AT(protocol_version, 0x206);
VEXAL_HDR_AT(realmode_switch_hook, 0x208);
VEXAL_HDR_AT(reserved_20c, 0x20c);
VEXAL_HDR_AT(version_text_offset, 0x20e);
VEXAL_HDR_AT(loader_type, 0x210);
VEXAL_HDR_AT(load_flags, 0x211);
VEXAL_HDR_AT(setup_move_limit, 0x212);
VEXAL_HDR_AT(protected_mode_entry, 0x214);
VEXAL_HDR_AT(initrd_address_low, 0x218);
VEXAL_HDR_AT(initrd_size_low, 0x21c);
VEXAL_HDR_AT(reserved_220, 0x220);
VEXAL_HDR_AT(setup_heap_end, 0x224);
VEXAL_HDR_AT(reserved_226, 0x226);
VEXAL_HDR_AT(reserved_227, 0x227);
VEXAL_HDR_AT(cmdline_address_low, 0x228);
VEXAL_HDR_AT(initrd_address_max, 0x22c);
VEXAL_HDR_AT(load_alignment, 0x230);
VEXAL_HDR_AT(is_relocatable, 0x234);
VEXAL_HDR_AT(min_alignment_log2, 0x235);
VEXAL_HDR_AT(extended_load_flags, 0x236);
VEXAL_HDR_AT(cmdline_max_length, 0x238);
VEXAL_HDR_AT(reserved_23c, 0x23c);
VEXAL_HDR_AT(reserved_240, 0x240);
VEXAL_HDR_AT(payload_offset, 0x248);
VEXAL_HDR_AT(payload_length, 0x24c);
VEXAL_HDR_AT(setup_data_list, 0x250);
VEXAL_HDR_AT(preferred_address, 0x258);
VEXAL_HDR_AT(init_memory_size, 0x260);
VEXAL_HDR_AT(handover_entry_offset, 0x264);
VEXAL_HDR_AT(info_record_offset, 0x268);
#undef VEXAL_HDR_AT

// A 64-bit value split into a low half in the header and a high half in
// the block: (high << 32) | low.
inline uint64_t join_halves(uint32_t low, uint32_t high) { return (uint64_t(high) << 32) | low; }
inline uint64_t block_cmdline_address(const boot_parameter_block &b) {
  return join_halves(b.header.cmdline_address_low, b.cmdline_address_high);
}
inline uint64_t block_initrd_address(const boot_parameter_block &b) {
  return join_halves(b.header.initrd_address_low, b.initrd_address_high);
}
inline uint64_t block_initrd_size(const boot_parameter_block &b) {
  return join_halves(b.header.initrd_size_low, b.initrd_size_high);
}
// Bytes of the header a loader copies from the image: [0x1f1, 0x202 + the
// jump's displacement byte at 0x201).
inline uint32_t setup_header_copy_end(uint8_t jump_displacement) { return 0x202u + jump_displacement; }

// ---------------------------------------------------------------------------
// Keep list: the ranges of a stale block that survive sanitising.

struct keep_range {
  uint32_t offset;
  uint32_t length;
};
static_assert(sizeof(keep_range) == 8);

inline constexpr uint32_t keep_list_length = 20;
// The list's contents in their order; users place their own copy in
// read-only data (it holds no addresses).
#define VEXAL_KEEP_LIST_INIT                                                          \
  {                                                                                   \
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x8}, {0x060, 0x10}, {0x080, 0x10},         \
        {0x090, 0x10}, {0x0a0, 0x10}, {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 0x4},     \
        {0x1e4, 0x4}, {0x1e8, 0x1}, {0x1e9, 0x1}, {0x1ea, 0x1}, {0x290, 0x40},        \
        {0x1ec, 0x1}, {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x4},    \
  }

// ---------------------------------------------------------------------------
// setup_data_record chain

struct __attribute__((packed)) setup_data_record {
  uint64_t next;  // physical address of the next node, 0 ends
  uint32_t type;
  uint32_t len;
  uint8_t data[];
};
static_assert(sizeof(setup_data_record) == 16);
static_assert(offsetof(setup_data_record, type) == 8);
static_assert(offsetof(setup_data_record, len) == 12);
static_assert(offsetof(setup_data_record, data) == 16);

enum setup_data_kind : uint32_t {
  setup_data_e820_extension = 1,
  setup_data_pci_option_rom = 3,
  setup_data_efi_setup_record = 4,
  setup_data_apple_device_properties = 5,
  setup_data_cc_blob_reference = 7,
  setup_data_indirect = 0x80000000,
};

// Data of a setup_data_indirect node.
struct __attribute__((packed)) indirect_setup_record {
  uint32_t type;
  uint32_t reserved;
  uint64_t len;
  uint64_t addr;
};
static_assert(sizeof(indirect_setup_record) == 24);
static_assert(offsetof(indirect_setup_record, reserved) == 4);
static_assert(offsetof(indirect_setup_record, len) == 8);
static_assert(offsetof(indirect_setup_record, addr) == 16);

// On "EL64", the u64 at this data offset of an efi_setup_record is the
// configuration-table array address.
inline constexpr uint32_t efi_setup_record_tables_offset = 0x10;

// ---------------------------------------------------------------------------
// The image file's own records

// One entry of the .compat section (a list ended by a type byte of 0).
struct __attribute__((packed)) compat_entry_record {
  uint8_t type;      // 1 = entry point
  uint8_t size;      // 8
  uint16_t machine;  // PE machine, 0x014c
  uint32_t entry_rva;
};
static_assert(sizeof(compat_entry_record) == 8);
static_assert(offsetof(compat_entry_record, size) == 1);
static_assert(offsetof(compat_entry_record, machine) == 2);
static_assert(offsetof(compat_entry_record, entry_rva) == 4);
inline constexpr uint8_t compat_entry_type_entry_point = 1;
inline constexpr uint16_t pe_machine_i386 = 0x014c;
inline constexpr uint16_t pe_machine_x86_64 = 0x8664;

// info_record: 16 bytes at protected-mode start + info_record_offset.
struct __attribute__((packed)) info_record {
  uint32_t magic;  // "VToP"
  uint32_t length_a;
  uint32_t length_b;
  uint32_t kind;
};
static_assert(sizeof(info_record) == 16);
static_assert(offsetof(info_record, length_a) == 4);
static_assert(offsetof(info_record, length_b) == 8);
static_assert(offsetof(info_record, kind) == 12);
inline constexpr uint32_t info_record_magic = 0x506f5456;  // "VToP"
inline constexpr uint32_t info_record_kind = 0x8000000a;

// Build constants beside the boot path, in this order.
struct image_layout_constants {
  uint64_t kernel_total_size;       // memory the kernel proper occupies from its load address
  uint64_t kernel_inittext_size;
  uint64_t kernel_inittext_offset;
  uint64_t kernel_text_size;
};
static_assert(sizeof(image_layout_constants) == 32);
static_assert(offsetof(image_layout_constants, kernel_inittext_size) == 8);
static_assert(offsetof(image_layout_constants, kernel_inittext_offset) == 16);
static_assert(offsetof(image_layout_constants, kernel_text_size) == 24);

// ---------------------------------------------------------------------------
// kernel_payload and the kernel proper's link constants

// kernel_payload: one zstd frame (with content checksum), then a u32 LE
// decompressed size. The frame holds the kernel proper ELF followed by
// relocation_lists.
inline constexpr uint32_t zstd_frame_magic = 0xfd2fb528;  // bytes 28 b5 2f fd
inline constexpr uint32_t payload_trailer_size = 4;

inline constexpr uint64_t kernel_physical_base = 0x1000000;
inline constexpr uint64_t kernel_virtual_base = 0xffffffff81000000ull;
// Field address in the output = output + relocation_bias + sign-extended entry.
inline constexpr uint64_t relocation_bias = 0x7f000000;
static_assert(uint64_t(relocation_bias + uint64_t(int64_t(int32_t(uint32_t(kernel_virtual_base))))) == 0);
// Fix-up addresses must lie in [output, output + this], both ends included.
inline constexpr uint64_t relocatable_extent = 0x35f0000;
inline constexpr uint64_t kernel_alignment = 0x200000;

// relocation_lists, read backwards from the last u32 of the decompressed
// data: non-zero 32-bit fix-up entries, a zero, non-zero 64-bit fix-up
// entries, a zero. Each entry is the low 32 bits of the field's kernel
// virtual address.

// The output buffer both entry routes provide.
constexpr uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }
constexpr uint64_t output_buffer_size(uint64_t payload_output_length, uint64_t kernel_total_size) {
  return align_up(payload_output_length > kernel_total_size ? payload_output_length : kernel_total_size,
                  kernel_alignment);
}

// ---------------------------------------------------------------------------
// Kernel image file layout (file offset = RVA)

inline constexpr uint32_t image_pe_header_offset = 0x40;   // e_lfanew
inline constexpr uint32_t image_marker_offset = 0x38;
inline constexpr uint32_t image_marker_value = 0x818223cd;
inline constexpr uint32_t image_section_table_offset = 0xf8;
inline constexpr uint32_t image_filler_start = 0x198;       // 0xff up to 0x1f0 inclusive
inline constexpr uint32_t image_setup_code_offset = setup_header_end;  // 0x26c
inline constexpr uint32_t image_setup_section_offset = 0x1000;
inline constexpr uint32_t image_compat_offset = 0x4000;
inline constexpr uint32_t image_compat_size = 0x1000;
inline constexpr uint32_t image_version_text_offset = 0x4500;
inline constexpr uint32_t image_protected_mode_offset = 0x5000;
inline constexpr uint32_t image_setup_sectors = image_protected_mode_offset / 512 - 1;  // 39
inline constexpr uint32_t image_size_of_headers = 0x1000;
inline constexpr uint32_t image_section_alignment = 0x1000;
inline constexpr uint32_t image_file_alignment = 0x200;
inline constexpr uint16_t image_major_version = 3;

// ---------------------------------------------------------------------------
// The boot path's one pointer to the block in use (defined in the image's
// boot path; the EFI stub sets it before it calls into the boot path).
#if defined(__ELF__) && !defined(HOST_TEST)
extern boot_parameter_block *boot_block_pointer __attribute__((visibility("hidden")));
#else
extern boot_parameter_block *boot_block_pointer;
#endif

}  // namespace vexal
