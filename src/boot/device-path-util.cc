/*
 * Builds, cuts and prints firmware device paths, which are byte-packed runs of nodes that each
 * carry their own length and close with an end node. The builders copy the bytes before a chosen
 * point, then add a node and a fresh end node in one pool buffer. Text conversion asks the
 * firmware's protocol first and falls back to a local formatter. The sidecar directory name chains
 * that conversion with separator and boot-counter clean-up. No state is kept between calls.
 */
#include "device-path-util.h"

#include "efi-string.h"
#include "log.h"
#include "util.h"

// The last two bytes are the node's length, 4, low byte first: a bare header with no data.
static const uint8_t end_node_bytes[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

// An end-of-instance node gives false, so a walk built on this runs on into the next instance of a
// multi-instance path.
bool device_path_is_end(const EFI_DEVICE_PATH *node) {
  assert(node);
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

bool device_path_walk_ends(const EFI_DEVICE_PATH *node) {
  return device_path_is_end(node) || device_path_node_length(node) < sizeof(EFI_DEVICE_PATH);
}

static bool is_file_path_node(const EFI_DEVICE_PATH *node) {
  return node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP;
}

EFI_STATUS make_file_device_path(EFI_HANDLE device, const CHAR16 *file, EFI_DEVICE_PATH **ret_dp) {
  assert(file);
  assert(ret_dp);

  EFI_DEVICE_PATH *dp = nullptr;
  EFI_STATUS err = BS->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void **>(&dp));
  if (err != EFI_SUCCESS) return err;
  assert(dp);

  // The walk finds where the device's own nodes stop. The old end node is left out of the prefix,
  // since the file node takes its place.
  const EFI_DEVICE_PATH *end = dp;
  while (!device_path_walk_ends(end)) end = device_path_next_node(end);
  uint64_t prefix = uint64_t(reinterpret_cast<const uint8_t *>(end) - reinterpret_cast<const uint8_t *>(dp));

  uint64_t n = strlen16(file);
  // Header plus the name and its NUL at two bytes a unit: a two-character name gives (2 + 1) * 2 +
  // 4 = 10.
  uint64_t node_size = n + 1;
  assert(MUL_ASSIGN_SAFE(&node_size, 2u));
  assert(INC_SAFE(&node_size, sizeof(EFI_DEVICE_PATH)));
  // The node's length has to fit its 16-bit field.
  assert(node_size <= UINT16_MAX);

  uint64_t total = prefix;
  assert(INC_SAFE(&total, node_size));
  assert(INC_SAFE(&total, sizeof(end_node_bytes)));

  uint8_t *buf = static_cast<uint8_t *>(xmalloc(total));
  memcpy(buf, dp, prefix);
  EFI_DEVICE_PATH *node = reinterpret_cast<EFI_DEVICE_PATH *>(buf + prefix);
  node->Type = MEDIA_DEVICE_PATH;
  node->SubType = MEDIA_FILEPATH_DP;
  device_path_set_node_length(node, uint16_t(node_size));
  memcpy(buf + prefix + sizeof(EFI_DEVICE_PATH), file, (n + 1) * sizeof(CHAR16));
  memcpy(buf + prefix + node_size, end_node_bytes, sizeof(end_node_bytes));

  *ret_dp = reinterpret_cast<EFI_DEVICE_PATH *>(buf);
  return EFI_SUCCESS;
}

// Drops node and everything behind it. The caller must pass a node inside path, since the prefix
// length is a plain pointer difference; when node equals path the prefix is empty.
EFI_DEVICE_PATH *device_path_replace_node(const EFI_DEVICE_PATH *path, const EFI_DEVICE_PATH *node,
                                          const EFI_DEVICE_PATH *replacement) {
  assert(path);
  assert(node);
  const uint8_t *start = reinterpret_cast<const uint8_t *>(path);
  const uint8_t *cut = reinterpret_cast<const uint8_t *>(node);
  assert(cut >= start);
  uint64_t prefix = uint64_t(cut - start);
  // Takes a single node, by its own length field; nodes behind the replacement are not copied.
  uint64_t repl = replacement ? device_path_node_length(replacement) : 0;

  uint64_t total = prefix;
  assert(INC_SAFE(&total, repl));
  assert(INC_SAFE(&total, sizeof(end_node_bytes)));

  uint8_t *buf = static_cast<uint8_t *>(xmalloc(total));
  memcpy(buf, start, prefix);
  if (repl) memcpy(buf + prefix, replacement, repl);
  memcpy(buf + prefix + repl, end_node_bytes, sizeof(end_node_bytes));
  return reinterpret_cast<EFI_DEVICE_PATH *>(buf);
}

// Appends one item to *text (which may be NULL), with separator in front
// when there is text already, and frees the previous text.
static void append_item(CHAR16 **text, const char *separator, const CHAR16 *item) {
  // The old text is an input to the new one, so it can be freed only after the formatting.
  CHAR16 *longer = *text ? format_alloc16("%ls%s%ls", *text, separator, item) : format_alloc16("%ls", item);
  free_pool(*text);
  *text = longer;
}

// The first item gets no separator, so the file path nodes "EFI" and "a.efi" give "EFI\a.efi".
// Nodes of other types are shown as type, subtype and their data in hexadecimal.
CHAR16 *device_path_to_str_builtin(const EFI_DEVICE_PATH *dp) {
  assert(dp);
  CHAR16 *text = nullptr;

  for (const EFI_DEVICE_PATH *node = dp; !device_path_is_end(node); node = device_path_next_node(node)) {
    uint16_t length = device_path_node_length(node);
    // A length of 0 would keep the walk on the same node for ever, and 1 to 3 would step into its
    // header.
    assert(length >= sizeof(EFI_DEVICE_PATH));

    if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE) {
      append_item(&text, "\\", u",");
      continue;
    }

    if (is_file_path_node(node)) {
      // The text ends at its NUL, and in any case at the end of the node.
      uint64_t max_units = (length - sizeof(EFI_DEVICE_PATH)) / sizeof(CHAR16);
      const uint8_t *p = reinterpret_cast<const uint8_t *>(node) + sizeof(EFI_DEVICE_PATH);
      // One unit more than the node can hold, so the NUL fits even when the node's text has none.
      // A node of length 10 has (10 - 4) / 2 = 3 units and gets a buffer of 4.
      CHAR16 *name = xnew<CHAR16>(max_units + 1);
      uint64_t k = 0;
      for (; k < max_units; k++) {
        // Put together from single bytes, low byte first, because a byte-packed node may start at
        // an odd address.
        CHAR16 c = CHAR16(p[2 * k] | (p[2 * k + 1] << 8));
        if (c == 0) break;
        name[k] = c;
      }
      name[k] = 0;
      append_item(&text, "\\", name);
      free_pool(name);
      continue;
    }

    uint64_t data_len = length - sizeof(EFI_DEVICE_PATH);
    CHAR16 *item;
    if (data_len == 0) {
      item = format_alloc16("Path(%u,%u)", unsigned(node->Type), unsigned(node->SubType));
    } else {
      static const char hex[] = "0123456789abcdef";
      const uint8_t *data = reinterpret_cast<const uint8_t *>(node) + sizeof(EFI_DEVICE_PATH);
      CHAR16 *digits = xnew<CHAR16>(data_len * 2 + 1);
      for (uint64_t i = 0; i < data_len; i++) {
        digits[2 * i] = CHAR16(hex[data[i] >> 4]);
        digits[2 * i + 1] = CHAR16(hex[data[i] & 0xf]);
      }
      digits[data_len * 2] = 0;
      item = format_alloc16("Path(%u,%u,%ls)", unsigned(node->Type), unsigned(node->SubType), digits);
      free_pool(digits);
    }
    append_item(&text, "/", item);
    free_pool(item);
  }
  return text;
}

EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH *dp, CHAR16 **ret) {
  assert(dp);
  assert(ret);

  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *to_text = nullptr;
  if (BS->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&to_text)) ==
          EFI_SUCCESS &&
      to_text) {
    // A converter that is present but returns NULL ends in an error; the local form is not tried
    // and *ret is not written.
    CHAR16 *text = to_text->ConvertDevicePathToText(dp, EFI_FALSE, EFI_FALSE);
    if (!text) return EFI_OUT_OF_RESOURCES;
    *ret = text;
    return EFI_SUCCESS;
  }

  *ret = device_path_to_str_builtin(dp);
  return EFI_SUCCESS;
}

static uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
static uint32_t le16(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

CHAR16 *partition_uuid_of_handle(EFI_HANDLE handle) {
  if (!handle) return nullptr;

  EFI_DEVICE_PATH *dp = nullptr;
  if (BS->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void **>(&dp)) != EFI_SUCCESS)
    return nullptr;
  assert(dp);

  for (const EFI_DEVICE_PATH *node = dp; !device_path_walk_ends(node); node = device_path_next_node(node)) {
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_HARDDRIVE_DP) continue;
    // A node too short for the signature fields carries no signature.
    if (device_path_node_length(node) < sizeof(HARDDRIVE_DEVICE_PATH)) continue;
    const HARDDRIVE_DEVICE_PATH *hd = reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(node);
    if (hd->SignatureType != SIGNATURE_TYPE_GUID) continue;

    const uint8_t *s = hd->Signature;
    // The first three GUID fields are stored low byte first and the last eight bytes in printing
    // order: signature bytes 78 56 34 12 print as 12345678.
    return format_alloc16("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", le32(s), le16(s + 4), le16(s + 6),
                          unsigned(s[8]), unsigned(s[9]), unsigned(s[10]), unsigned(s[11]), unsigned(s[12]),
                          unsigned(s[13]), unsigned(s[14]), unsigned(s[15]));
  }
  return nullptr;
}

static bool is_digit(CHAR16 c) { return c >= u'0' && c <= u'9'; }

// Reads one or more decimal digits at *p whose value fits in 64 bits and
// moves *p past them.
static bool parse_number(CHAR16 **p) {
  // Works on a copy of the position, so *p stays put when there is no digit or the value
  // overflows. The value itself is computed only for that overflow check.
  CHAR16 *q = *p;
  if (!is_digit(*q)) return false;
  uint64_t v = 0;
  for (; is_digit(*q); q++) {
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, uint64_t(*q - u'0'), &v)) return false;
  }
  *p = q;
  return true;
}

// Parses the whole tag before writing anything. "linux+3-1.efi" becomes "linux.efi" and "linux+3"
// becomes "linux", while "a+b+3.efi" stays as it is because no digit follows its first '+'.
void strip_boot_counter(CHAR16 *text) {
  assert(text);
  CHAR16 *plus = text;
  while (*plus && *plus != u'+') plus++;
  if (*plus != u'+') return;

  CHAR16 *p = plus + 1;
  if (!parse_number(&p)) return;
  if (*p == u'-') {
    p++;
    if (!parse_number(&p)) return;
  }
  if (*p == 0) {
    *plus = 0;
    return;
  }
  if (*p != u'.') return;
  // Close up the gap: the '.' and what follows move to where '+' stood.
  CHAR16 *d = plus;
  // d stays behind p, so a forward copy within the same buffer reads each unit before it is
  // overwritten. The NUL is copied too and ends the loop.
  while ((*d++ = *p++) != 0) {
  }
}

CHAR16 *image_extra_dir_path(const EFI_DEVICE_PATH *file_path) {
  if (!file_path) return nullptr;

  const EFI_DEVICE_PATH *node = file_path;
  // Checks the nodes before any conversion. The length test comes before the step to the next
  // node, so the walk cannot stall, and an end-of-instance node is refused like any other node
  // that is not a file path.
  for (; !device_path_is_end(node); node = device_path_next_node(node)) {
    if (device_path_node_length(node) < sizeof(EFI_DEVICE_PATH)) return nullptr;
    if (!is_file_path_node(node)) return nullptr;
  }

  // Starts as NULL because a failed conversion can leave it unwritten. A path that is only an end
  // node can also succeed with NULL text.
  CHAR16 *text = nullptr;
  if (device_path_to_str(file_path, &text) != EFI_SUCCESS || !text) {
    free_pool(text);
    return nullptr;
  }
  convert_efi_path(text);
  strip_boot_counter(text);
  CHAR16 *dir = format_alloc16("%ls.extra.d", text);
  free_pool(text);
  return dir;
}
