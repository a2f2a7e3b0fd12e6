// The fake firmware's extensions for device paths, device-path text,
// scripted files, the security protocols with LoadImage, and shim lock.
#include "fakefw/services-ext.h"

#include "harness/check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace fakefw {

// ---------------------------------------------------------------------------
// Device paths

dp_builder &dp_builder::raw_node(uint8_t type, uint8_t subtype, uint16_t length, const std::vector<uint8_t> &data) {
  // The length goes out as passed, low byte first (0x012c becomes 2c 01), and is not compared with
  // data.size(), so a caller can build a node whose header disagrees with its payload.
  bytes.push_back(type);
  bytes.push_back(subtype);
  bytes.push_back(uint8_t(length));
  bytes.push_back(uint8_t(length >> 8));
  bytes.insert(bytes.end(), data.begin(), data.end());
  return *this;
}

// The length field counts the 4 header bytes too: a 2-byte payload gives 6. The payload must stay
// at or below 65531 bytes for the sum to fit in 16 bits.
dp_builder &dp_builder::node(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &data) {
  return raw_node(type, subtype, uint16_t(4 + data.size()), data);
}

// Appends the low n bytes of x, least significant first; put_le(v, 2048, 8) adds 00 08 and six
// zero bytes.
static void put_le(std::vector<uint8_t> &v, uint64_t x, int n) {
  for (int i = 0; i < n; i++) v.push_back(uint8_t(x >> (8 * i)));
}

dp_builder &dp_builder::pci(uint8_t function, uint8_t device) { return node(1, 1, {function, device}); }

dp_builder &dp_builder::acpi(uint32_t hid, uint32_t uid) {
  std::vector<uint8_t> d;
  put_le(d, hid, 4);
  put_le(d, uid, 4);
  return node(2, 1, d);
}

// The payload is 4 + 8 + 8 + 16 + 1 + 1 = 38 bytes, so the node is 42 bytes long with the
// signature at offset 24. render() relies on both numbers, so a layout change here has to be made
// there as well.
dp_builder &dp_builder::hard_drive(uint32_t number, const uint8_t signature[16], uint8_t signature_type) {
  std::vector<uint8_t> d;
  put_le(d, number, 4);
  put_le(d, 2048, 8);   // start
  put_le(d, 131072, 8); // size
  d.insert(d.end(), signature, signature + 16);
  d.push_back(2); // GPT
  d.push_back(signature_type);
  return node(4, 1, d);
}

// The terminating NUL is part of the payload: a one-character path gives 4 payload bytes and a
// node length of 8.
dp_builder &dp_builder::file(const std::u16string &path) {
  std::vector<uint8_t> d;
  for (char16_t c : path) put_le(d, c, 2);
  put_le(d, 0, 2);
  return node(4, 4, d);
}

dp_builder &dp_builder::vendor(const EFI_GUID &guid) {
  std::vector<uint8_t> d(16);
  memcpy(d.data(), &guid, 16);
  return node(4, 3, d);
}

// Both are bare 4-byte nodes, but only the 0x7f/0xff one ends the walk in render(). An instance
// end is printed there as Node(127,1) and the walk goes on.
dp_builder &dp_builder::end_instance() { return node(0x7f, 0x01); }
dp_builder &dp_builder::end() { return node(0x7f, 0xff); }

// The installed interface points straight into the copied bytes, so paths_ has to keep them alive
// while the protocol is in use. Later changes to the builder do not reach the copy. The handle
// recorded is the one fw.install returns, because a null argument asks for a new one.
EFI_HANDLE device_paths::install(firmware &fw, EFI_HANDLE handle, const dp_builder &path) {
  auto copy = std::make_unique<std::vector<uint8_t>>(path.bytes);
  EFI_HANDLE h = fw.install(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, copy->data());
  paths_.emplace_back(h, std::move(copy));
  return h;
}

EFI_DEVICE_PATH *device_paths::path_of(EFI_HANDLE handle) {
  for (auto &p : paths_)
    if (p.first == handle) return reinterpret_cast<EFI_DEVICE_PATH *>(p.second->data());
  return nullptr;
}

// ---------------------------------------------------------------------------
// Device-path-to-text

static fake_to_text *current_to_text;

static uint16_t node_len(const uint8_t *p) { return uint16_t(p[2] | p[3] << 8); }

// Walks the nodes by their length fields until the end node, joining the texts with "/". There is
// no overall size to check against, so the path must be non-null and properly terminated.
std::u16string fake_to_text::render(const EFI_DEVICE_PATH *path) {
  std::u16string out;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(path);
  for (;;) {
    uint8_t type = p[0], sub = p[1];
    uint16_t len = node_len(p);
    if (type == 0x7f && sub == 0xff) break;
    // A length below 4 cannot even cover the header, and a length of 0 would keep p in place
    // forever.
    if (len < 4) break;
    if (!out.empty()) out += u"/";
    char buf[128];
    if (type == 4 && sub == 4) {
      // Testing i + 1 keeps both bytes of a character inside the node, so an odd trailing byte is
      // ignored. The text also stops at the first NUL.
      for (size_t i = 4; i + 1 < len; i += 2) {
        char16_t c = char16_t(p[i] | p[i + 1] << 8);
        if (!c) break;
        out += c;
      }
    } else if (type == 4 && sub == 1 && len >= 42) {
      const uint8_t *s = p + 24;
      // The first three GUID fields are stored little-endian, so their bytes are printed in
      // reverse: 00 11 22 33 reads as 33221100. The last eight bytes are printed in stored order.
      snprintf(buf, sizeof buf, "HD(%u,GPT,%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x)",
               unsigned(p[4] | p[5] << 8 | p[6] << 16 | p[7] << 24), s[3], s[2], s[1], s[0], s[5], s[4], s[7], s[6],
               s[8], s[9], s[10], s[11], s[12], s[13], s[14], s[15]);
      out += u16(buf);
    } else {
      snprintf(buf, sizeof buf, "Node(%u,%u)", type, sub);
      out += u16(buf);
    }
    p += len;
  }
  return out;
}

static CHAR16 *EFIAPI to_text_node(const EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, BOOLEAN) {
  check::abort_case("fake firmware: ConvertDeviceNodeToText not expected");
}

// The protocol function receives no pointer to its own protocol, so the state is reached through
// current_to_text, which allows one active fake at a time. The call is recorded before any null
// return, so failed conversions show up in calls too.
static CHAR16 *EFIAPI to_text_path(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN display_only,
                                   BOOLEAN allow_shortcuts) {
  fake_to_text *t = current_to_text;
  if (!t) check::abort_case("fake firmware: to-text protocol gone");
  t->calls.push_back({path, display_only != 0, allow_shortcuts != 0});
  if (t->return_null || !path) return nullptr;
  std::u16string s = fake_to_text::render(path);
  void *buf = nullptr;
  // The text lives in fake pool memory that the caller must free, or it stays in
  // pool_outstanding(). The size includes the NUL (3 characters take 8 bytes), and an injected
  // allocation failure comes back as null.
  if (firmware::current().allocate_pool(EfiBootServicesData, (s.size() + 1) * 2, &buf) != EFI_SUCCESS) return nullptr;
  memcpy(buf, s.c_str(), (s.size() + 1) * 2);
  return static_cast<CHAR16 *>(buf);
}

fake_to_text::fake_to_text(firmware &fw, EFI_HANDLE on) {
  proto.ConvertDeviceNodeToText = to_text_node;
  proto.ConvertDevicePathToText = to_text_path;
  handle = fw.install(on, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, &proto);
  current_to_text = this;
}

// Uninstalls through firmware::current(), so this object has to be destroyed while its firmware is
// still alive and current.
fake_to_text::~fake_to_text() {
  firmware::current().uninstall(handle, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID);
  current_to_text = nullptr;
}

// ---------------------------------------------------------------------------
// Scripted file system

struct scripted_volume::handle_rec {
  EFI_FILE_PROTOCOL proto; // first: the protocol pointer is the record pointer
  scripted_volume *vol;
  std::shared_ptr<scripted_node> node;
  // A byte offset for a file, but the index of the next entry for a directory.
  uint64_t pos = 0;
  // Cleared by sf_close while the record itself stays in handles_, which lets rec_of detect a
  // later use instead of reading freed memory.
  bool open = true;
};

// OpenVolume is handed only the protocol pointer, so the address of each volume's sfs member is
// the key that leads back to its object.
static std::map<const void *, scripted_volume *> scripted_volumes;

static std::shared_ptr<scripted_node> child_of(const std::shared_ptr<scripted_node> &dir, const std::u16string &name) {
  for (auto &c : dir->children)
    if (fs_names_equal(c->name, name)) return c;
  return nullptr;
}

static scripted_volume::handle_rec *rec_of(EFI_FILE_PROTOCOL *p) {
  auto *r = reinterpret_cast<scripted_volume::handle_rec *>(p);
  if (!r || !r->open) check::abort_case("fake firmware: file handle used after Close");
  return r;
}

// The name is counted with its NUL: "ab" adds 6 bytes, and the root's empty name adds 2.
static UINTN info_size(const scripted_node &n) { return SIZE_OF_EFI_FILE_INFO + (n.name.size() + 1) * 2; }
static void fill_info(const scripted_node &n, EFI_FILE_INFO *info) {
  memset(info, 0, SIZE_OF_EFI_FILE_INFO);
  info->Size = info_size(n);
  // claim_size makes the reported size independent of the data, so a test can have GetInfo
  // announce more or fewer bytes than Read delivers.
  info->FileSize = n.directory ? 0 : (n.claim_size ? n.claimed_size : n.data.size());
  info->Attribute = n.directory ? EFI_FILE_DIRECTORY : 0;
  memcpy(info->FileName, n.name.c_str(), (n.name.size() + 1) * 2);
}

static EFI_STATUS EFIAPI sf_open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64 mode,
                                 UINT64) {
  auto *r = rec_of(This);
  if (!out || !name) return EFI_INVALID_PARAMETER;
  // Only a plain read mode is accepted, and a refused mode returns before the name is added to
  // opened.
  if (mode != EFI_FILE_MODE_READ) return EFI_WRITE_PROTECTED;
  r->vol->opened.push_back(name);
  std::u16string path(name);
  // A leading backslash starts at the root; other names are resolved from the node behind this
  // handle. A path without components opens the starting node again, under a new handle.
  std::shared_ptr<scripted_node> cur = (!path.empty() && path[0] == u'\\') ? r->vol->root : r->node;
  for (auto &part : fs_path_components(path)) {
    if (!cur->directory) return EFI_NOT_FOUND;
    // Only "." is special; ".." is looked up like an ordinary child name.
    if (part == u".") continue;
    cur = child_of(cur, part);
    if (!cur) return EFI_NOT_FOUND;
  }
  *out = &r->vol->open_node(cur)->proto;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI sf_close(EFI_FILE_PROTOCOL *This) {
  auto *r = rec_of(This);
  r->open = false;
  r->vol->open_--;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI sf_read(EFI_FILE_PROTOCOL *This, UINTN *size, VOID *buf) {
  auto *r = rec_of(This);
  if (!size) return EFI_INVALID_PARAMETER;
  scripted_node &n = *r->node;
  if (n.directory) {
    // The dot entries are made up for each call and come before the children: with them, positions
    // 0 and 1 are "." and "..", and position 2 is children[0].
    std::vector<scripted_node> dots;
    if (n.dot_entries) {
      scripted_node d;
      d.directory = true;
      d.name = u".";
      dots.push_back(d);
      d.name = u"..";
      dots.push_back(d);
    }
    uint64_t total = dots.size() + n.children.size();
    if (r->pos >= total) {
      *size = 0;
      return EFI_SUCCESS;
    }
    const scripted_node &e = r->pos < dots.size() ? dots[r->pos] : *n.children[r->pos - dots.size()];
    UINTN need = info_size(e);
    // The position is left alone here, so a retry with a buffer of the returned size gets the same
    // entry.
    if (*size < need) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    fill_info(e, static_cast<EFI_FILE_INFO *>(buf));
    *size = need;
    r->pos++;
    return EFI_SUCCESS;
  }
  // The counter belongs to the node, so reads through different handles add up. read_fail_at
  // counts from 1 and 0 turns it off: with 2, only the second read fails, and it moves no
  // position.
  n.reads++;
  n.read_requests.push_back(*size);
  if (n.read_fail_at && n.reads == n.read_fail_at) return n.read_fail_status;
  // A position at or past the end gives 0 bytes, which the caller sees as a successful read of
  // size 0.
  uint64_t avail = r->pos < n.data.size() ? n.data.size() - r->pos : 0;
  uint64_t k = std::min<uint64_t>(*size, avail);
  // Forces short reads: with 10 bytes left, a request for 8 and a limit of 3, the caller gets 3
  // and must read again for more.
  if (n.read_limit) k = std::min<uint64_t>(k, n.read_limit);
  if (k) memcpy(buf, n.data.data() + r->pos, k);
  // The position advances by the bytes really copied, while the size reported to the caller has
  // read_overreport added on top.
  r->pos += k;
  *size = k + n.read_overreport;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI sf_write(EFI_FILE_PROTOCOL *, UINTN *, const VOID *) { return EFI_WRITE_PROTECTED; }
// Delete closes the handle even though the file stays, so the open count drops just as it does for
// Close.
static EFI_STATUS EFIAPI sf_delete(EFI_FILE_PROTOCOL *This) {
  sf_close(This);
  return EFI_WARN_DELETE_FAILURE;
}
static EFI_STATUS EFIAPI sf_getpos(EFI_FILE_PROTOCOL *This, UINT64 *pos) {
  *pos = rec_of(This)->pos;
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI sf_setpos(EFI_FILE_PROTOCOL *This, UINT64 pos) {
  rec_of(This)->pos = pos;
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI sf_getinfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *type, UINTN *size, VOID *buf) {
  auto *r = rec_of(This);
  if (!type || !size) return EFI_INVALID_PARAMETER;
  if (*type != EFI_FILE_INFO_ID) return EFI_UNSUPPORTED;
  // Recorded before the scripted failure and the size check, so each attempt of a probe-then-retry
  // caller is kept.
  r->vol->getinfo_sizes.push_back(*size);
  if (r->node->getinfo_status != EFI_SUCCESS) return r->node->getinfo_status;
  UINTN need = info_size(*r->node);
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  fill_info(*r->node, static_cast<EFI_FILE_INFO *>(buf));
  *size = need;
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI sf_setinfo(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, const VOID *) {
  return EFI_WRITE_PROTECTED;
}
static EFI_STATUS EFIAPI sf_flush(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }

// The volume owns the record. handles_ stores it behind a unique_ptr, so protocol pointers already
// given out stay valid when the vector grows. The increment of open_ is paired with the decrement
// in sf_close.
scripted_volume::handle_rec *scripted_volume::open_node(std::shared_ptr<scripted_node> n) {
  auto r = std::make_unique<handle_rec>();
  memset(&r->proto, 0, sizeof r->proto);
  r->proto.Revision = EFI_FILE_PROTOCOL_REVISION;
  r->proto.Open = sf_open;
  r->proto.Close = sf_close;
  r->proto.Delete = sf_delete;
  r->proto.Read = sf_read;
  r->proto.Write = sf_write;
  r->proto.GetPosition = sf_getpos;
  r->proto.SetPosition = sf_setpos;
  r->proto.GetInfo = sf_getinfo;
  r->proto.SetInfo = sf_setinfo;
  r->proto.Flush = sf_flush;
  r->vol = this;
  r->node = std::move(n);
  open_++;
  handles_.push_back(std::move(r));
  return handles_.back().get();
}

static EFI_STATUS EFIAPI sfs_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **root) {
  auto it = scripted_volumes.find(This);
  if (it == scripted_volumes.end()) check::abort_case("fake firmware: unknown scripted volume");
  scripted_volume *v = it->second;
  // A scripted failure returns before a handle is created, so the open count does not change.
  if (v->open_volume_status != EFI_SUCCESS) return v->open_volume_status;
  *root = &v->open_node(v->root)->proto;
  return EFI_SUCCESS;
}

scripted_volume::scripted_volume(firmware &fw, EFI_HANDLE h) {
  root = std::make_shared<scripted_node>();
  root->directory = true;
  root->name = u"";
  sfs.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  sfs.OpenVolume = sfs_open_volume;
  handle = fw.install(h, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &sfs);
  scripted_volumes[&sfs] = this;
}

scripted_volume::~scripted_volume() {
  firmware::current().uninstall(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  scripted_volumes.erase(&sfs);
}

// Reuses the components that exist and creates the others as directories. An empty path returns
// the root, which add_file depends on for top-level files.
std::shared_ptr<scripted_node> scripted_volume::add_dir(const std::u16string &path) {
  std::shared_ptr<scripted_node> cur = root;
  for (auto &part : fs_path_components(path)) {
    auto c = child_of(cur, part);
    if (!c) {
      c = std::make_shared<scripted_node>();
      c->name = part;
      c->directory = true;
      cur->children.push_back(c);
    }
    cur = c;
  }
  return cur;
}

std::shared_ptr<scripted_node> scripted_volume::add_file(const std::u16string &path, const std::vector<uint8_t> &data) {
  auto parts = fs_path_components(path);
  std::u16string dir;
  // Rebuilds the parent path without the last component: \a\b\c.efi gives \a\b. The path needs at
  // least one component, since parts.back() names the file.
  for (size_t i = 0; i + 1 < parts.size(); i++) dir += u"\\" + parts[i];
  auto d = add_dir(dir);
  auto f = std::make_shared<scripted_node>();
  f->name = parts.back();
  f->data = data;
  // Appended without looking for an existing name. With a duplicate, a directory listing shows
  // both, while child_of keeps finding the first.
  d->children.push_back(f);
  return f;
}

// Returns the shared node itself, so changes to its data or scripted behaviour also affect handles
// that are already open.
std::shared_ptr<scripted_node> scripted_volume::find(const std::u16string &path) {
  std::shared_ptr<scripted_node> cur = root;
  for (auto &part : fs_path_components(path)) {
    cur = child_of(cur, part);
    if (!cur) return nullptr;
  }
  return cur;
}

// ---------------------------------------------------------------------------
// Security protocols and LoadImage

static fake_security *current_security;

static fake_security &S() {
  if (!current_security) check::abort_case("fake firmware: security protocols gone");
  return *current_security;
}

static EFI_STATUS EFIAPI firmware_file_authentication_state(const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32 status,
                                                            const EFI_DEVICE_PATH_PROTOCOL *file) {
  S().firmware_calls.push_back({This, status, file});
  return S().verdict;
}

static EFI_STATUS EFIAPI firmware_file_authentication(const EFI_SECURITY2_ARCH_PROTOCOL *This,
                                                      const EFI_DEVICE_PATH_PROTOCOL *path, VOID *buffer,
                                                      UINTN size, BOOLEAN boot_policy) {
  S().firmware_calls2.push_back({This, path, buffer, size, boot_policy});
  return S().verdict2;
}

static EFI_STATUS EFIAPI fake_load_image(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path,
                                         VOID *buffer, UINTN size, EFI_HANDLE *image) {
  fake_security &s = S();
  if (!image || (!path && !buffer)) return EFI_INVALID_PARAMETER;
  EFI_STATUS st = EFI_SUCCESS;
  // Looked up on each load rather than remembered from construction, so a protocol uninstalled in
  // the meantime is no longer consulted.
  bool with1 = !s.fw.handles_with(EFI_SECURITY_ARCH_PROTOCOL_GUID).empty();
  bool with2 = !s.fw.handles_with(EFI_SECURITY2_ARCH_PROTOCOL_GUID).empty();
  // What the tables hold now: the firmware's functions or a hook.
  if (buffer) {
    // A load from a buffer asks only the Security2 protocol, and one from a path only the Security
    // protocol. When the protocol in question is not installed, st stays EFI_SUCCESS and the load
    // proceeds.
    if (with2) st = s.security2.FileAuthentication(&s.security2, path, buffer, size, boot_policy);
  } else {
    if (with1) st = s.security.FileAuthenticationState(&s.security, 0, path);
  }
  // Logged with its status before the early return, so refused loads can be checked as well.
  s.loads.push_back({path, buffer, size, st});
  if (st != EFI_SUCCESS) return st;
  // A load from a path stands for an image whose bytes do not matter here.
  std::vector<uint8_t> bytes(1, 0);
  if (buffer && size) bytes.assign(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size);
  *image = s.fw.add_image(bytes);
  return EFI_SUCCESS;
}

fake_security::fake_security(firmware &f, bool with_security, bool with_security2) : fw(f) {
  security.FileAuthenticationState = firmware_file_authentication_state;
  security2.FileAuthentication = firmware_file_authentication;
  // These copies keep the original function pointers even after a hook overwrites the slots in
  // security and security2.
  firmware_hook = security.FileAuthenticationState;
  firmware_hook2 = security2.FileAuthentication;
  if (with_security) fw.install(nullptr, EFI_SECURITY_ARCH_PROTOCOL_GUID, &security);
  if (with_security2) fw.install(nullptr, EFI_SECURITY2_ARCH_PROTOCOL_GUID, &security2);
  saved_load_image = fw.bs.LoadImage;
  fw.bs.LoadImage = fake_load_image;
  current_security = this;
}

fake_security::~fake_security() {
  // handles_with returns its own vector, so uninstalling inside the loop does not disturb the
  // iteration.
  for (EFI_HANDLE h : fw.handles_with(EFI_SECURITY_ARCH_PROTOCOL_GUID)) fw.uninstall(h, EFI_SECURITY_ARCH_PROTOCOL_GUID);
  for (EFI_HANDLE h : fw.handles_with(EFI_SECURITY2_ARCH_PROTOCOL_GUID))
    fw.uninstall(h, EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  // Puts back the slot saved by the constructor, so LoadImage no longer reaches fake_load_image,
  // which needs current_security.
  fw.bs.LoadImage = saved_load_image;
  current_security = nullptr;
}

// ---------------------------------------------------------------------------
// Shim lock

static fake_shim_lock *current_shim;

static EFI_STATUS EFI_SYSV shim_verify(const VOID *buffer, UINT32 size) {
  if (!current_shim) check::abort_case("fake firmware: shim lock gone");
  fake_shim_lock::call c{buffer, size, {}};
  // Keeps a copy of at most the first 64 bytes, so a test can inspect the content even after the
  // caller frees the buffer. A 4096-byte image is recorded with size 4096 and 64 bytes; a null
  // buffer leaves bytes empty.
  if (buffer) c.bytes.assign(static_cast<const uint8_t *>(buffer), static_cast<const uint8_t *>(buffer) + std::min<UINT32>(size, 64));
  current_shim->calls.push_back(c);
  return current_shim->verdict;
}
static EFI_STATUS EFI_SYSV shim_hash(const CHAR8 *, UINT32, VOID *, UINT8 *, UINT8 *) {
  check::abort_case("fake firmware: shim Hash not expected");
}
static EFI_STATUS EFI_SYSV shim_context(const VOID *, UINT32, VOID *) {
  check::abort_case("fake firmware: shim Context not expected");
}

fake_shim_lock::fake_shim_lock(firmware &fw) {
  proto.Verify = shim_verify;
  proto.Hash = shim_hash;
  proto.Context = shim_context;
  handle = fw.install(nullptr, SHIM_LOCK_GUID, &proto);
  current_shim = this;
}

// Like the to-text fake, this must go away before the firmware does. Afterwards a Verify pointer
// that was kept ends the case instead of reaching a dead object.
fake_shim_lock::~fake_shim_lock() {
  firmware::current().uninstall(handle, SHIM_LOCK_GUID);
  current_shim = nullptr;
}

} // namespace fakefw
