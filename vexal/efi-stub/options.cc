// The kernel command line from the load options, and the options the EFI
// stub itself obeys.
#include "vexal/boot/cmdline.h"
#include "vexal/boot/string.h"
#include "vexal/efi-stub/efistub.h"

namespace vexal::efi {

// Turns the image's load options into a UTF-8 command line and applies the parameters that concern
// the stub. load_options_to_cmdline measures the raw bytes, strips a boot-entry wrapper if one is
// found, computes the UTF-8 length and then formats the text. parse_stub_options reads such a
// string and records the results in stub_options and stub_loglevel. random_aligned_alloc consults
// them through soft_reserve_enabled, so parsing has to come before placement for nosoftreserve to
// count.
stub_options_record stub_options;
// Remembers which of the two warnings below were printed, so that each appears once.
uint8_t load_option_warnings;

namespace {

constexpr uint32_t load_options_record = 1;  // the load options' tagged event
// Only the bits in 0x1f09 may be set in a wrapper's first word. Plain UTF-16 text usually fails
// this: "ro" reads as 0x006f0072.
constexpr uint32_t load_option_attribute_reject = 0xffffe0f6;

bool is_wide_blank(uint32_t u) { return (u >= 0x09 && u <= 0x0d) || u == 0x20; }

uint16_t read_u16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t read_u32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool equal(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

bool starts_with(const char *text, const char *prefix) {
  while (*prefix)
    if (*text++ != *prefix++) return false;
  return true;
}

}  // namespace

// Changes *options and *size only after the whole header has been checked: attributes, a
// terminated description, and a device path whose length equals the stated one. Anything else is
// left as it was and treated as text.
void unwrap_load_option(const void **options, uint32_t *size) {
  const uint8_t *bytes = static_cast<const uint8_t *>(*options);
  uint32_t total = *size;
  if (!bytes || total <= 5) return;
  uint32_t attributes = read_u32(bytes);
  if (attributes & load_option_attribute_reject) return;
  uint32_t file_path_length = read_u16(bytes + 4);

  // The description: UTF-16 up to and including its NUL.
  uint32_t at = 6;
  bool closed = false;
  // The offset never exceeds total, because it starts at 6 with at least 6 bytes present and grows
  // only after a check, so the unsigned subtraction cannot wrap.
  while (total - at >= 2) {
    uint16_t unit = read_u16(bytes + at);
    at += 2;
    if (unit == 0) {
      closed = true;
      break;
    }
  }
  if (!closed) return;
  uint32_t paths_start = at;

  // Device-path nodes up to and including the end of the entire path.
  bool ended = false;
  while (!ended) {
    uint32_t remaining = total - at;
    if (remaining < 4) return;
    uint8_t type = bytes[at], subtype = bytes[at + 1];
    uint32_t node_length = read_u16(bytes + at + 2);
    // A node's length includes its own 4-byte header. Refusing smaller values also ensures that
    // the loop advances.
    if (node_length < 4 || node_length > remaining) return;
    at += node_length;
    ended = (type & 0x7f) == 0x7f && subtype == 0xff;
  }
  if (at - paths_start != file_path_length) return;

  if (!(load_option_warnings & load_option_warned_descriptor)) {
    load_option_warnings |= load_option_warned_descriptor;
    stub_log(VEXAL_LOG_WARNING "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
  }
  if (!(load_option_warnings & load_option_warned_optional_data)) {
    load_option_warnings |= load_option_warned_optional_data;
    stub_log(VEXAL_LOG_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
  }
  // Nothing follows the device path, so the options become null and the caller produces an empty
  // string.
  if (at == total) {
    *options = nullptr;
    *size = 0;
  } else {
    *options = bytes + at;
    *size = total - at;
  }
}

// Returns NUL-terminated pool text, empty if there are no options, or null if the allocation
// fails. Measuring comes before unwrapping so that the event covers the bytes exactly as the
// firmware passed them.
char *load_options_to_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *image) {
  const void *options = loaded_image_options(image);
  uint32_t size = loaded_image_options_size(image);
  if (size != 0 && options)
    measure_tagged_event(uint64_t(uintptr_t(options)), size, load_options_record);
  unwrap_load_option(&options, &size);

  int32_t final_length = 0;
  if (options) {
    const uint8_t *bytes = static_cast<const uint8_t *>(options);
    // A trailing odd byte is dropped.
    uint32_t units = size / 2;
    int32_t length = 0, cut = 0;
    bool quoted = false;
    uint32_t i = 0;
    // Counts output bytes without writing any, stopping at a NUL or newline. The result later
    // sizes the buffer and limits the formatter.
    for (; i < units; i++) {
      uint32_t unit = read_u16(bytes + 2 * i);
      if (unit == 0 || unit == 0x0a) break;
      if (unit < 0x80) {
        if (unit == 0x22) quoted = !quoted;
        else if (is_wide_blank(unit) && !quoted) cut = length;
        length += 1;
      } else if (unit < 0x800) {
        length += 2;
      } else {
        length += 3;
        // A surrogate pair needs 4 bytes: 3 are already counted, one is added and the low half is
        // skipped, as for d83d de00. A high surrogate in the last unit is left out.
        if (unit >= 0xd800 && unit <= 0xdbff) {
          if (i + 1 == units) {
            length -= 3;
            break;
          }
          uint32_t next = read_u16(bytes + 2 * (i + 1));
          if (next >= 0xdc00 && next <= 0xdfff) {
            length += 1;
            i++;
          }
        }
      }
      // If no unquoted blank came earlier, cut is still 0 and the command line becomes empty.
      if (length > int32_t(command_line_limit)) {
        stub_log(VEXAL_LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", cut);
        length = cut;
        break;
      }
    }
    final_length = length;
  }

  void *buffer = nullptr;
  if (EFI_ERROR(bs_allocate_pool(EfiLoaderData, uint64_t(final_length) + 1, &buffer))) return nullptr;
  char *text = static_cast<char *>(buffer);
  if (options) {
    // The options need not be aligned for char16 access; the formatter
    // reads them as units, which x86 allows unaligned.
    format_string(text, size_t(final_length) + 1, "%.*ls", final_length, options);
  } else {
    text[0] = 0;
  }
  return text;
}

EFI_STATUS parse_stub_options(const char *cmdline) {
  if (!cmdline) return EFI_SUCCESS;
  uint32_t length = 0;
  while (length < command_line_limit && cmdline[length]) length++;
  void *buffer = nullptr;
  EFI_STATUS status = bs_allocate_pool(EfiLoaderData, length + 1, &buffer);
  if (EFI_ERROR(status)) return status;
  char *copy = static_cast<char *>(buffer);
  for (uint32_t i = 0; i < length; i++) copy[i] = cmdline[i];
  copy[length] = 0;

  char *p = skip_blanks(copy);
  while (*p) {
    char *key = nullptr, *value = nullptr;
    p = next_param(p, &key, &value);
    // A bare "--" ends the parameters that the stub looks at.
    if (equal(key, "--") && !value) break;
    if (equal(key, "nokaslr")) {
      stub_options.no_kaslr = 1;
    } else if (equal(key, "quiet")) {
      stub_loglevel = log_level_warning;
    } else if (equal(key, "noinitrd")) {
      stub_options.no_initrd = 1;
    } else if (equal(key, "no5lvl")) {
      stub_options.no_5lvl = 1;
    } else if (equal(key, "mem_encrypt") && value) {
      if (option_list_contains(value, "on")) stub_options.mem_encrypt = 1;
      else if (option_list_contains(value, "off")) stub_options.mem_encrypt = -1;
    } else if (equal(key, "efi") && value) {
      // With several efi= parameters, the plain assignments let the last one decide nochunk and
      // nosoftreserve, while novamap, once seen, stays set.
      stub_options.no_chunk = option_list_contains(value, "nochunk");
      stub_options.no_vamap = stub_options.no_vamap | option_list_contains(value, "novamap");
      stub_options.no_soft_reserve = option_list_contains(value, "nosoftreserve");
      if (option_list_contains(value, "disable_early_pci_dma")) stub_options.disable_early_pci_dma = 1;
      if (option_list_contains(value, "no_disable_early_pci_dma")) stub_options.disable_early_pci_dma = 0;
      if (option_list_contains(value, "debug")) stub_loglevel = 10;
    } else if (equal(key, "video") && value && starts_with(value, "efifb:")) {
      parse_video_options(value + 6);
    }
  }
  bs_free_pool(copy);
  return EFI_SUCCESS;
}

extern "C" bool soft_reserve_enabled() { return !stub_options.no_soft_reserve; }

}  // namespace vexal::efi
