// The kernel image's EFI stub: message output and formatter, command line
// and options, memory services, exit_boot and the main flow.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "vexal/boot/bootparam.h"
#include "vexal/efi-stub/firmware.h"

namespace vexal::efi {

// ---------------------------------------------------------------------------
// Messages

// Level prefixes: SOH and a digit; SOH 'c' continues a message.
#define VEXAL_LOG_ERROR "\x01" "3"
#define VEXAL_LOG_WARNING "\x01" "4"
#define VEXAL_LOG_INFO "\x01" "6"
#define VEXAL_LOG_DEBUG "\x01" "7"
#define VEXAL_LOG_CONTINUATION "\x01" "c"

inline constexpr int log_level_error = 3;
inline constexpr int log_level_warning = 4;
inline constexpr int log_level_info = 6;
inline constexpr int log_level_debug = 7;
// The continuation prefix (SOH 'c'): a message part without a level.
inline constexpr char log_continuation[] = VEXAL_LOG_CONTINUATION;

// Threshold: a message prints when its level is below it (5 at start).
extern int32_t stub_loglevel;

int stub_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void conout_puts_utf8(const char *text);

int read_field_width(const char **format, va_list *args);
void format_dec4(char *end, uint32_t x);
uint32_t format_dec4_split(char *end, uint32_t x);

}  // namespace vexal::efi

// The formatter is also called by the boot path (its formatted fatal).
extern "C" int format_string_va(char *buffer, size_t size, const char *format, va_list args);
extern "C" int format_string(char *buffer, size_t size, const char *format, ...);

namespace vexal::efi {

// ---------------------------------------------------------------------------
// Command line and options

struct video_request_record {
  uint8_t given;
};

struct stub_options_record {
  uint8_t no_kaslr;
  uint8_t no_initrd;
  uint8_t no_5lvl;
  int32_t mem_encrypt;  // 1 on, -1 off, 0 not given
  uint8_t no_chunk;
  uint8_t no_vamap;
  uint8_t no_soft_reserve;
  uint8_t disable_early_pci_dma;
  video_request_record video_request;
};
extern stub_options_record stub_options;

// The once-only warnings about a whole EFI_LOAD_OPTION as load options.
inline constexpr uint8_t load_option_warned_descriptor = 1;
inline constexpr uint8_t load_option_warned_optional_data = 2;
extern uint8_t load_option_warnings;

inline constexpr uint32_t command_line_limit = 2047;

char *load_options_to_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *image);
void unwrap_load_option(const void **options, uint32_t *size);
EFI_STATUS parse_stub_options(const char *cmdline);
extern "C" bool soft_reserve_enabled();

// ---------------------------------------------------------------------------
// Memory services

// The memory-map snapshot in pool memory.
struct boot_memory_map {
  uint64_t map_size;
  uint64_t descriptor_size;
  uint32_t descriptor_version;
  uint32_t padding;
  uint64_t map_key;
  uint64_t buffer_size;
  uint8_t descriptors[];
};
static_assert(offsetof(boot_memory_map, descriptor_size) == 8);
static_assert(offsetof(boot_memory_map, descriptor_version) == 16);
static_assert(offsetof(boot_memory_map, map_key) == 24);
static_assert(offsetof(boot_memory_map, buffer_size) == 32);
static_assert(offsetof(boot_memory_map, descriptors) == 40);
static_assert(sizeof(boot_memory_map) == 40);

// Installed under boot_memory_map_guid (uefi/guids.h).

inline constexpr uint64_t memory_attribute_hot_pluggable = 0x100000;

inline EFI_MEMORY_DESCRIPTOR *map_descriptor(boot_memory_map *map, uint64_t i) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map->descriptors + i * map->descriptor_size);
}

void free_pool_ptr(void **p);
EFI_STATUS get_memory_map(boot_memory_map **out, bool install);
EFI_STATUS alloc_pages_below(uint64_t size, uint64_t *out, uint64_t highest);
void free_pages(uint64_t size, uint64_t address);
EFI_STATUS random_aligned_alloc(uint64_t size, uint64_t align, uint64_t *out, uint32_t random,
                                EFI_MEMORY_TYPE type, uint64_t lowest, uint64_t highest);
EFI_STATUS protect_kernel_range(uint64_t start, uint64_t size);
// A descriptor's range [start, start + pages x 4096) as an end address;
// false when it is empty or wraps past 2^64.
bool descriptor_end(const EFI_MEMORY_DESCRIPTOR *d, uint64_t *end);

// ---------------------------------------------------------------------------
// exit_boot

struct exit_boot_context {
  boot_parameter_block *block;
  efi_information *efi;
};
using exit_boot_callback = EFI_STATUS (*)(boot_memory_map *map, exit_boot_context *context);

EFI_STATUS exit_boot(EFI_HANDLE handle, boot_parameter_block *block);
EFI_STATUS exit_boot_services_retry(EFI_HANDLE handle, exit_boot_context *context, exit_boot_callback callback);
EFI_STATUS fill_efi_boot_info(boot_memory_map *map, exit_boot_context *context);
// The E820 conversion of the map that efi_information describes, into the
// block's table and (beyond 128 entries) the extension of the given
// capacity in bytes. Runs without firmware.
EFI_STATUS convert_to_e820(boot_parameter_block *block, setup_data_record *extension, uint64_t capacity);
void *find_config_table(const EFI_GUID &guid);

// ---------------------------------------------------------------------------
// Main flow

extern "C" [[noreturn]] EFI_SYSV void efi_stub_entry(EFI_HANDLE handle, EFI_SYSTEM_TABLE *systab,
                                                     boot_parameter_block *block);
[[noreturn]] void stub_exit(EFI_HANDLE handle, EFI_STATUS status);
void report_decompress_error(const char *message);

// The words that turn physical randomisation off.
inline constexpr uint32_t kaslr_blocking_word_slot = 14;
extern const char *kaslr_blocking_hit;
// The blocking-word scan of the command line (null: nothing is found).
const char *find_kaslr_blocking_word(const char *cmdline);
// The randomised virtual base for a seed.
uint64_t kaslr_virtual_base(uint64_t seed, uint64_t kernel_total_size);
// The vendor text equals want (with its NUL), compared unit by unit up to
// the end of the firmware's text and at most max_bytes bytes.
bool firmware_vendor_is(const CHAR16 *vendor, const CHAR16 *want, uint32_t max_bytes);

// Stops the processor for good (after boot services, or when Exit
// returns).
[[noreturn]] void stub_halt();

// Hands over to the kernel proper at entry with the block in rsi.
[[noreturn]] void enter_kernel(uint64_t entry, boot_parameter_block *block);

// ---------------------------------------------------------------------------
// Services of later parts of the stub, called where the main flow needs
// them (pending.cc holds their present forms).

// measure.cc (tagged events into PCR 9; record 0 initrd, 1 load options)
EFI_STATUS measure_tagged_event(uint64_t address, uint64_t length, uint32_t record_index);
uint64_t read_sev_status();
uint64_t snp_unsupported_features(uint64_t status);
void sev_init(boot_parameter_block *block);
EFI_STATUS efi_setup_5level_paging();
void switch_paging_levels();
EFI_STATUS read_rng_protocol(uint64_t size, void *out);
struct initrd_location_table {
  uint64_t base;
  uint64_t size;
};
EFI_STATUS load_initrd(const EFI_LOADED_IMAGE_PROTOCOL *image, uint64_t soft_limit, uint64_t hard_limit,
                       initrd_location_table **out);
uint8_t query_secure_boot_mode();
EFI_STATUS request_memory_overwrite();
EFI_STATUS install_random_seed();
EFI_STATUS save_tpm_event_log();
EFI_STATUS setup_graphics_output(screen_information *screen);
void collect_pci_option_roms(boot_parameter_block *block);
void apply_apple_quirks(boot_parameter_block *block);
void disable_pci_busmaster();
EFI_STATUS alloc_unaccepted_bitmap(uint64_t descriptor_count, boot_memory_map *map);
void record_unaccepted_range(uint64_t start, uint64_t end);
void parse_video_options(const char *text);

}  // namespace vexal::efi
