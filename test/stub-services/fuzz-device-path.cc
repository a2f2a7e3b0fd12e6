// Fuzzes the device-path walks and text conversions with node chains made
// from the input: the built-in and the firmware's text form, the partition
// GUID, the sidecar directory name (with the boot-counter cut), the file
// path on a device and the node replacement. Every node's length field is
// either right or, when the input asks for it, below the 4-byte header;
// such a node must stop every walk (the text conversion halts on it). Any
// other halt, a leak or a sanitizer report is a failure.
#include "stub/fuzz-shim.h"

#include "fakefw/services-ext.h"
#include "fakefw/stub-env.h"

#include "src/boot/device-path-util.h"
#include "src/boot/efi-string.h"
#include "src/boot/util.h"

#include <cstdio>
#include <cstdlib>

struct chain {
  std::vector<uint8_t> bytes;
  bool has_short = false;
};

// Input: flags byte, then nodes as (type, subtype, n, n data bytes); the
// top bit of n asks for a node whose length field is n & 3 instead.
static chain make_chain(const uint8_t *data, size_t size) {
  chain c;
  size_t i = 0;
  while (i + 3 <= size && c.bytes.size() < 4096) {
    uint8_t type = data[i], sub = data[i + 1], n = data[i + 2];
    i += 3;
    if (type == 0x7f && sub == 0xff) break;
    if (n & 0x80) {
      uint16_t len = n & 3;
      c.bytes.insert(c.bytes.end(), {type, sub, uint8_t(len), 0});
      c.has_short = true;
      // Whatever follows is never reached by a walk; keep some bytes there.
      c.bytes.insert(c.bytes.end(), {0x7f, 0xff, 4, 0});
      break;
    }
    size_t len = n & 0x7f;
    if (type == 4 && sub == 1) len = 38; // hard drive nodes: full size
    if (len > size - i) len = size - i;
    uint16_t total = uint16_t(4 + len);
    c.bytes.insert(c.bytes.end(), {type, sub, uint8_t(total), uint8_t(total >> 8)});
    c.bytes.insert(c.bytes.end(), data + i, data + i + len);
    i += len;
  }
  c.bytes.insert(c.bytes.end(), {0x7f, 0xff, 4, 0});
  return c;
}

static fakefw::stub_env *env;
static EFI_HANDLE device, text_handle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!env) {
    env = new fakefw::stub_env;
    device = env->fw.new_handle();
    text_handle = env->fw.new_handle();
  }
  if (size < 1) return 0;
  uint8_t flags = data[0];
  chain c = make_chain(data + 1, size - 1);
  EFI_DEVICE_PATH *dp = reinterpret_cast<EFI_DEVICE_PATH *>(c.bytes.data());
  size_t pool_before = env->fw.pool_outstanding();

  EFI_HANDLE h = env->fw.install(device, EFI_DEVICE_PATH_PROTOCOL_GUID, c.bytes.data());

  {
    std::unique_ptr<fakefw::fake_to_text> to_text;
    if (flags & 1) to_text = std::make_unique<fakefw::fake_to_text>(env->fw, text_handle);

    // Text form: the built-in one halts on a short node, and only there.
    if (!to_text) {
      CHAR16 *text = nullptr;
      bool halted = fakefw::runs_into_halt([&] { device_path_to_str(dp, &text); });
      stub_globals.assertion_in_progress = false;
      if (halted != c.has_short) abort();
      // A halt never returns on a real machine; what it left is not a leak.
      if (halted) pool_before = env->fw.pool_outstanding();
      free_pool(text);
    } else {
      CHAR16 *text = nullptr;
      if (device_path_to_str(dp, &text) != EFI_SUCCESS) abort();
      free_pool(text);
    }

    free_pool(partition_uuid_of_handle(h));
    free_pool(image_extra_dir_path(dp));
  }

  EFI_DEVICE_PATH *file_dp = nullptr;
  if (make_file_device_path(h, u"\\EFI\\x+1-2.efi", &file_dp) != EFI_SUCCESS) abort();
  // The result is well formed: its walk reaches the end inside the buffer.
  size_t n = env->fw.pool_size(file_dp), off = 0;
  for (const EFI_DEVICE_PATH *p = file_dp; !device_path_is_end(p); p = device_path_next_node(p)) {
    size_t len = device_path_node_length(p);
    if (len < 4 || off + len + 4 > n) abort();
    off += len;
  }
  if (off + 4 != n) abort();

  // Replace the k-th node (the walk's node boundaries) by the first one.
  unsigned k = flags >> 4, idx = 0;
  const EFI_DEVICE_PATH *node = dp;
  while (idx < k && !device_path_walk_ends(node)) {
    node = device_path_next_node(node);
    idx++;
  }
  free_pool(device_path_replace_node(dp, node, device_path_walk_ends(dp) ? nullptr : dp));
  free_pool(file_dp);

  // The boot-counter cut and the separator clean-up on raw text.
  std::u16string text;
  for (size_t i = 1; i < size && text.size() < 256; i++) {
    static const char16_t alphabet[] = u"+-.0123456789/\\ax9";
    text += alphabet[data[i] % (sizeof(alphabet) / 2 - 1)];
  }
  convert_efi_path(text.data());
  strip_boot_counter(text.data());

  env->fw.uninstall(h, EFI_DEVICE_PATH_PROTOCOL_GUID);
  env->fw.clear_console();
  env->fw.stalls.clear();
  env->fw.attribute_changes.clear();
  if (env->fw.pool_outstanding() != pool_before) abort();
  return 0;
}
