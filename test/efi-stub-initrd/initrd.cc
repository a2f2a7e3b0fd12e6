// The EFI stub's initrd loading and its PCR 9 measurements against the
// fake firmware (test/fakefw) with its TCG2 fake: the LoadFile2 route, the
// "initrd=" files, the location table, and the exact event records.
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fakefw/fakefw.h"
#include "fakefw/tcg2-fake.h"
#include "harness/check.h"
#include "uefi/protocols/device-path.h"
#include "uefi/protocols/file.h"
#include "vexal/efi-stub/initrd.h"

using namespace vexal::efi;
using bytes = std::vector<uint8_t>;

namespace {

// Byte i is seed + 7*i + i/512, cut to 8 bits, so pattern(3, 1) is 1, 8, 15. The first two terms
// alone repeat after 256 bytes; the last one changes every 512 bytes, so data that lands a whole
// page off is noticed: byte 4096 is seed + 8, not seed.
bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7 + (i >> 9));
  return b;
}
bytes cat(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Copies the bytes out of raw memory, so it has to run before the pages at that address are freed.
// The result stays usable afterwards.
bytes at(uint64_t address, uint64_t size) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(uintptr_t(address));
  return bytes(p, p + size);
}
// Least significant byte first, whatever the host's order: 0x8f3b22ec is appended as ec 22 3b 8f.
void put32(bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}

// The stub's state wired to one fake firmware.
struct env {
  // Built before the constructor body runs, which takes the system table from it.
  fakefw::firmware fw;
  fakefw::volume *esp;
  EFI_HANDLE image;
  // The stub keeps its state in globals, so a new env puts them back to a known start; otherwise
  // options or a kept protocol pointer from one case would leak into the next. Log level 10 lets
  // the warnings that the cases look for reach the console.
  env() {
    efi_system_table = fw.system_table();
    native_firmware_flag = 1;
    stub_loglevel = 10;
    stub_options = {};
    load_option_warnings = 0;
    reset_initrd_state();
    esp = fw.add_volume();
    image = fw.add_image(bytes(4096, 0xcc), esp->handle());
  }
  ~env() { stub_loglevel = 5; }
  // Hands out the live record, not a copy: cases redirect the image by assigning DeviceHandle
  // through it and then pass li() to the loader.
  EFI_LOADED_IMAGE_PROTOCOL *li() { return fw.loaded_image(image); }
  void options(const std::u16string &text) { fw.set_load_options(image, text); }
  bool console_has(const std::string &s) const { return fw.console_plain().find(s) != std::string::npos; }
  // Looks the table up by GUID as a later consumer would, so a case can tell an installed table
  // from one that was merely returned. Null means that none is installed.
  const initrd_location_table *table() const {
    return static_cast<const initrd_location_table *>(fw.configuration_table(VEXAL_EFI_INITRD_MEDIA_GUID));
  }
};

// A LoadFile2 provider on the initrd media device path.
struct provider {
  // Has to stay the first member: load() turns the protocol pointer the firmware passes back into
  // the provider by a plain cast.
  EFI_LOAD_FILE2_PROTOCOL proto;  // first
  bytes data;
  EFI_STATUS probe_status = EFI_BUFFER_TOO_SMALL;
  EFI_STATUS load_status = EFI_SUCCESS;
  uint64_t claim_extra = 0;  // reported beyond the data on the second call
  int calls = 0;
  // Starts true and is only ever cleared, so one bad call out of several still shows at the end.
  bool remaining_was_end = true;
  // A copy per provider, because the firmware is given its address. The provider must therefore
  // stay in place for as long as the stub may look for it.
  initrd_media_path path = initrd_media_device_path;

  // Plays both halves of the LoadFile2 exchange. A call without a buffer asks for the size and
  // gets probe_status; a call with one gets the data and load_status. The failure cases bend these
  // fields rather than replace the function.
  static EFI_STATUS EFIAPI load(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *rest, BOOLEAN boot_policy,
                                UINTN *size, VOID *buffer) {
    auto *self = reinterpret_cast<provider *>(This);
    self->calls++;
    // The installed path is exactly the initrd media path, so a correct lookup consumes it whole
    // and leaves just the end node. LoadFile2 also wants the boot policy to be false.
    if (!rest || rest->Type != END_DEVICE_PATH_TYPE || boot_policy) self->remaining_was_end = false;
    if (!buffer) {
      *size = self->data.size();
      // The size is stored before this whatever the status is, so a row can pair a valid size with
      // an error, or size 0 with "buffer too small".
      return self->probe_status;
    }
    if (*size < self->data.size()) return EFI_BUFFER_TOO_SMALL;
    memcpy(buffer, self->data.data(), self->data.size());
    *size = self->data.size() + self->claim_extra;
    // A failing load_status comes after the bytes have been copied, so the caller already holds
    // filled pages that it has to give back.
    return self->load_status;
  }
  // The path goes on a new handle and the protocol on that same handle; the device path lookup
  // finds the handle by the first and calls through the second.
  explicit provider(fakefw::firmware &fw, bytes d) : data(std::move(d)) {
    proto.LoadFile = load;
    EFI_HANDLE h = fw.install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, &path);
    fw.install(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &proto);
  }
};

// The device-path text protocol: "VOL2" names a second volume's device
// (a vendor hardware node), "VOL2PCI" a PCI node below it; text after the
// first '/' becomes a file-path node, as the firmware makes of text that
// names no node. The result is pool memory (the caller frees it).
constexpr EFI_GUID vol2_guid = EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 1, 2, 3, 4, 5, 6);
// 4 header bytes and a 16-byte GUID make the node's length 20, stored as the two bytes 20, 0.
bytes vol2_node() {
  bytes p = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  const uint8_t *g = reinterpret_cast<const uint8_t *>(&vol2_guid);
  p.insert(p.end(), g, g + 16);
  return p;
}
bytes end_node() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }
// The length covers the 4-byte header, the UTF-16 units and their NUL. "a.img" gives 4 + 2 * 6 =
// 16; a name of 300 units gives 606, or 0x25e, which is why the high length byte is filled in too.
bytes file_node(const std::u16string &name) {
  size_t len = 4 + 2 * (name.size() + 1);
  bytes p = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, uint8_t(len), uint8_t(len >> 8)};
  for (char16_t c : name) p.push_back(uint8_t(c)), p.push_back(uint8_t(c >> 8));
  p.push_back(0), p.push_back(0);
  return p;
}
// The texts the stub asked to convert, in order. Installing the protocol clears the list, so a
// case sees only its own.
std::vector<std::u16string> converted_texts;

// "VOL2/\boot\c.img" becomes a vendor node, a file node for "\boot\c.img" and the end node. The
// '/' itself is dropped, as it only separates the device from the file.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI text_to_path(const CHAR16 *text) {
  std::u16string t(text);
  converted_texts.push_back(t);
  bytes p;
  size_t slash = t.find(u'/');
  std::u16string head = t.substr(0, slash == std::u16string::npos ? t.size() : slash);
  std::u16string tail = slash == std::u16string::npos ? u"" : t.substr(slash + 1);
  if (head == u"VOL2" || head == u"VOL2PCI") {
    p = vol2_node();
    if (head == u"VOL2PCI") p.insert(p.end(), {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 1, 2});
    if (!tail.empty()) p = cat(p, file_node(tail));
  } else {
    // An unknown head is no device, so the whole text goes into one file node, slashes included,
    // and not just the part after the first '/'.
    p = file_node(t);
  }
  p = cat(p, end_node());
  void *out = nullptr;
  // The protocol function gets no This pointer, so the firmware in use is reached through
  // current(). The memory has to come from its pool, because the cases count outstanding pool
  // blocks to see that the stub frees the path.
  if (fakefw::firmware::current().allocate_pool(EfiBootServicesData, p.size(), &out) != EFI_SUCCESS) return nullptr;
  memcpy(out, p.data(), p.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(out);
}
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL text_protocol = {nullptr, text_to_path};

void install_text_protocol(fakefw::firmware &fw) {
  converted_texts.clear();
  fw.install(nullptr, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &text_protocol);
}

// A second volume with a device path (for values that name a device).
bytes vol2_device_path_bytes;
// The path equals the start of what text_to_path builds for "VOL2", and that match is how the stub
// gets from the text to this volume.
fakefw::volume *add_vol2(fakefw::firmware &fw) {
  vol2_device_path_bytes = cat(vol2_node(), end_node());
  fakefw::volume *v = fw.add_volume();
  fw.install(v->handle(), EFI_DEVICE_PATH_PROTOCOL_GUID, vol2_device_path_bytes.data());
  return v;
}

// A volume whose one file reports a size of its choosing and reads as the
// test says: for sizes the file system gets wrong.
struct odd_volume {
  // The protocol comes first so that of() can cast a protocol pointer back to the file and find
  // its owner.
  struct file {
    EFI_FILE_PROTOCOL proto;
    odd_volume *owner;
  };
  // First for the same reason: open_volume casts This straight to the odd_volume.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL sfs;  // first
  file root, leaf;
  uint64_t file_size = 0;
  std::function<EFI_STATUS(UINTN *size, void *buffer)> read;
  // One counter serves the root and the leaf. It goes up on each open and down on each close, so 0
  // after a load means that the stub closed as many handles as it opened.
  int reads = 0, open_handles = 0;

  static odd_volume *of(EFI_FILE_PROTOCOL *p) { return reinterpret_cast<file *>(p)->owner; }
  static EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **out) {
    auto *self = reinterpret_cast<odd_volume *>(This);
    self->open_handles++;
    *out = &self->root.proto;
    return EFI_SUCCESS;
  }
  // The name is ignored: whatever is asked for opens the same leaf. Two "initrd=" values therefore
  // read the same odd file twice.
  static EFI_STATUS EFIAPI open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **out, const CHAR16 *, UINT64, UINT64) {
    of(This)->open_handles++;
    *out = &of(This)->leaf.proto;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI close(EFI_FILE_PROTOCOL *This) {
    of(This)->open_handles--;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI read_fn(EFI_FILE_PROTOCOL *This, UINTN *size, VOID *buffer) {
    of(This)->reads++;
    return of(This)->read(size, buffer);
  }
  // Reports file_size as it stands at the time of the call, so a case can change the size between
  // two files. The 2 extra bytes hold the NUL of an empty file name, and clearing the buffer
  // writes it.
  static EFI_STATUS EFIAPI get_info(EFI_FILE_PROTOCOL *This, const EFI_GUID *, UINTN *size, VOID *buffer) {
    if (*size < SIZE_OF_EFI_FILE_INFO + 2) return EFI_BUFFER_TOO_SMALL;
    auto *info = static_cast<EFI_FILE_INFO *>(buffer);
    memset(info, 0, SIZE_OF_EFI_FILE_INFO + 2);
    info->Size = SIZE_OF_EFI_FILE_INFO + 2;
    info->FileSize = of(This)->file_size;
    return EFI_SUCCESS;
  }
  // Functions that are not set here stay null, so a call the cases do not expect crashes instead
  // of passing unnoticed. The owner pointers refer to this object, so an odd_volume must not be
  // copied or moved.
  odd_volume() {
    sfs = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, open_volume};
    memset(&root, 0, sizeof root);
    root.proto.Open = open;
    root.proto.Close = close;
    root.owner = this;
    // Copied only after Open, Close and owner are set, so the leaf needs just its own two
    // functions added.
    leaf = root;
    leaf.proto.Read = read_fn;
    leaf.proto.GetInfo = get_info;
  }
};

// Rounds up: 5000 bytes take 2 pages, 4096 take 1 and 0 take none.
uint64_t pages_of(uint64_t n) { return (n + 4095) / 4096; }

}  // namespace

// ---------------------------------------------------------------------------
// LoadFile2

TEST(loadfile2_provider_wins_over_initrd_options) {
  env e;
  // The file really exists, so a stub that tried the command line would succeed with the wrong
  // data rather than fail by chance.
  e.esp->add_file(u"\\a.img", pattern(100, 1));
  e.options(u"initrd=\\a.img");
  int volume_opens = 0;
  // The fault hook serves as a counter here: it sees each file system operation and answers
  // success, so nothing is made to fail.
  e.esp->fault = [&](const char *op, const std::u16string &) {
    if (!strcmp(op, "openvolume")) volume_opens++;
    return EFI_SUCCESS;
  };
  provider p(e.fw, pattern(5000, 9));
  initrd_location_table *t = nullptr;
  // The two numbers are the soft and the hard address ceiling for the initrd; allocation_ceilings
  // below shows how they work together.
  EXPECT_EQ(load_initrd(e.li(), 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
  REQUIRE(t != nullptr);
  EXPECT(t == e.table());
  // 16 bytes are the two 64-bit fields, base and size. The type matters because the table has to
  // outlive the stub: the kernel reads it after boot services have ended.
  EXPECT(e.fw.is_pool(t) && e.fw.pool_type(t) == EfiLoaderData && e.fw.pool_size(t) == 16);
  EXPECT_EQ(t->size, uint64_t(5000));
  EXPECT(at(t->base, t->size) == p.data);
  EXPECT_EQ(t->base & 0xfff, uint64_t(0));
  // One call for the size and one for the data; a third would mean that the provider was asked
  // again for nothing.
  EXPECT_EQ(p.calls, 2);
  EXPECT(p.remaining_was_end);
  EXPECT_EQ(volume_opens, 0);
  EXPECT(e.console_has("EFI stub: Loaded initrd from VEXAL_EFI_INITRD_MEDIA_GUID device path\n"));
  EXPECT(!e.console_has("command line option"));
  // The initrd's own 2 pages remain. They now belong to whoever reads the table, so success must
  // not free them.
  EXPECT_EQ(e.fw.pages_outstanding(), pages_of(5000));
}

// Once a provider has been found, its failure is final. Each row also offers a loadable a.img, and
// the expected error shows that the stub does not quietly boot with that file instead.
TEST(loadfile2_failures) {
  // probe answer, second answer, extra claimed size: every one is a load error
  struct row {
    const char *what;
    EFI_STATUS probe, load;
    uint64_t extra;
    size_t data;
  } rows[] = {
      {"probe answers success", EFI_SUCCESS, EFI_SUCCESS, 0, 10},
      {"empty initrd", EFI_SUCCESS, EFI_SUCCESS, 0, 0},
      {"probe device error", EFI_DEVICE_ERROR, EFI_SUCCESS, 0, 10},
      {"too small with size 0", EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 0, 0},
      {"second call fails", EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR, 0, 9000},
      {"second call claims more than its room", EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 5000, 9000},
  };
  // In the last row 9000 bytes get 3 pages, 12288 bytes, while the provider claims 14000. The
  // claim passes even the rounded-up room, and believing it would publish memory that was never
  // allocated.
  for (const row &r : rows) {
    env e;
    e.options(u"initrd=\\a.img");
    e.esp->add_file(u"\\a.img", pattern(100, 1));
    provider p(e.fw, pattern(r.data, 3));
    p.probe_status = r.probe;
    p.load_status = r.load;
    p.claim_extra = r.extra;
    initrd_location_table *t = nullptr;
    EFI_STATUS s = load_initrd(e.li(), 0x7fffffff, ~0ull, &t);
    // Reported by hand so that the message names the row; a plain EXPECT_EQ would show only the
    // status. The device errors of the provider also have to come out as EFI_LOAD_ERROR.
    if (s != EFI_LOAD_ERROR) check::fail(__FILE__, __LINE__, std::string(r.what) + ": " + check::show(s));
    EXPECT(t == nullptr && e.table() == nullptr);
    EXPECT(e.console_has("EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\n"));
    EXPECT_EQ(e.fw.pages_outstanding(), uint64_t(0));
    EXPECT_EQ(e.fw.pool_outstanding(), size_t(0));
  }
}

namespace {
// The replacements below are plain function pointers in the firmware's tables and cannot capture,
// so what they need is kept in globals.
EFI_STATUS next_answer;
EFI_ALLOCATE_PAGES real_allocate_pages;
// Puts the real function back before it answers, so exactly one request is refused. The fallback
// to the files needs pages of its own and must get them.
EFI_STATUS EFIAPI refuse_pages_once(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *) {
  fakefw::firmware::current().bs.AllocatePages = real_allocate_pages;
  return next_answer;
}
EFI_STATUS EFIAPI refuse_table(const EFI_GUID *, VOID *) { return EFI_OUT_OF_RESOURCES; }
}  // namespace

// Of the two refusals only EFI_NOT_FOUND makes the stub go on to the "initrd=" files, since it
// reads that status as "no provider". Running out of memory is reported and ends the load.
TEST(loadfile2_without_room_falls_back_only_on_not_found) {
  for (EFI_STATUS answer : {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES}) {
    env e;
    e.esp->add_file(u"\\a.img", pattern(100, 1));
    e.options(u"initrd=\\a.img");
    provider p(e.fw, pattern(3000, 3));
    bool first = true;
    e.fw.fail_allocation = [&](const fakefw::alloc_request &r) {
      bool fail = r.kind == fakefw::alloc_kind::pages && first;
      first = first && !fail;
      return fail;
    };
    // The fake answers EFI_OUT_OF_RESOURCES; a firmware that says
    // EFI_NOT_FOUND is modelled by replacing AllocatePages once.
    next_answer = answer;
    // Saved before the swap. In the other order refuse_pages_once would save and restore itself,
    // and the fallback's requests would be refused as well.
    real_allocate_pages = e.fw.bs.AllocatePages;
    e.fw.fail_allocation = nullptr;
    e.fw.bs.AllocatePages = refuse_pages_once;
    initrd_location_table *t = nullptr;
    EFI_STATUS s = load_initrd(e.li(), 0x7fffffff, ~0ull, &t);
    if (answer == EFI_NOT_FOUND) {
      EXPECT_EQ(s, EFI_SUCCESS);
      REQUIRE(t != nullptr);
      // 100 bytes of a.img, not the provider's 3000: the data did come from the other route.
      EXPECT(at(t->base, t->size) == pattern(100, 1));
      EXPECT(e.console_has("Loaded initrd from command line option"));
    } else {
      EXPECT_EQ(s, EFI_OUT_OF_RESOURCES);
      EXPECT(t == nullptr);
      EXPECT(e.console_has("EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\n"));
    }
  }
}

TEST(noinitrd_loads_nothing) {
  env e;
  stub_options.no_initrd = 1;
  provider p(e.fw, pattern(10, 1));
  // A made-up value that is never followed. Finding it unchanged shows that the out pointer is
  // left alone, not set to null, when nothing is loaded.
  initrd_location_table *t = reinterpret_cast<initrd_location_table *>(0x1234);
  EXPECT_EQ(load_initrd(e.li(), 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
  EXPECT(t == reinterpret_cast<initrd_location_table *>(0x1234));
  EXPECT_EQ(p.calls, 0);
  EXPECT(e.table() == nullptr);
}

TEST(handover_entry_without_provider_has_no_initrd) {
  env e;
  e.esp->add_file(u"\\a.img", pattern(100, 1));
  e.options(u"initrd=\\a.img");
  initrd_location_table *t = reinterpret_cast<initrd_location_table *>(0x1234);
  // Without a loaded image there are no load options to read, so the a.img set up above cannot be
  // found. Only a LoadFile2 provider can supply an initrd on this route, and its absence is no
  // error.
  EXPECT_EQ(load_initrd(nullptr, 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
  EXPECT(t == reinterpret_cast<initrd_location_table *>(0x1234));
  EXPECT(e.table() == nullptr);
  EXPECT_EQ(e.fw.console_plain(), std::string());
  // a null out pointer is allowed
  provider p(e.fw, pattern(10, 1));
  EXPECT_EQ(load_initrd(nullptr, 0x7fffffff, ~0ull, nullptr), EFI_SUCCESS);
  // With no out pointer the configuration table is the only way to the initrd, so it has to be
  // installed all the same.
  REQUIRE(e.table() != nullptr);
  EXPECT_EQ(e.table()->size, uint64_t(10));
}

// Two ways to lose the table after the provider was found: no pool memory for it, or memory but a
// refused installation. In both the 2 pages of initrd must go back, and in the second the table's
// pool block too.
TEST(table_failures_free_everything) {
  for (int which = 0; which < 2; which++) {
    env e;
    provider p(e.fw, pattern(5000, 1));
    if (which == 0) {
      // Refuses pool requests only, so the pages for the initrd can still be had.
      e.fw.fail_allocation = [](const fakefw::alloc_request &r) { return r.kind == fakefw::alloc_kind::pool; };
    } else {
      e.fw.bs.InstallConfigurationTable = refuse_table;
    }
    initrd_location_table *t = nullptr;
    EXPECT_EQ(load_initrd(e.li(), 0x7fffffff, ~0ull, &t), EFI_OUT_OF_RESOURCES);
    EXPECT(t == nullptr);
    EXPECT_EQ(e.fw.pages_outstanding(), uint64_t(0));
    EXPECT_EQ(e.fw.pool_outstanding(), size_t(0));
    EXPECT(e.console_has("EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\n"));
  }
}

// ---------------------------------------------------------------------------
// "initrd=" files

TEST(two_initrd_options_back_to_back) {
  env e;
  // Odd lengths on purpose: 1001 + 27 = 1028 with nothing between the files. Aligning the second
  // file would change both the size and the bytes.
  bytes a = pattern(1001, 1), b = pattern(27, 2);
  e.esp->add_file(u"\\a.img", a);
  e.esp->add_file(u"\\b.img", b);
  // The first value ends at the space, and unrelated words in between are skipped. The '/' of the
  // second value has to become '\', as the file is stored under "\b.img".
  e.options(u"root=/dev/vda initrd=\\a.img quiet initrd=/b.img");
  initrd_location_table *t = nullptr;
  EXPECT_EQ(load_initrd(e.li(), 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
  REQUIRE(t != nullptr && t == e.table());
  EXPECT_EQ(t->size, uint64_t(1028));
  EXPECT(at(t->base, t->size) == cat(a, b));
  EXPECT(e.console_has("EFI stub: Loaded initrd from command line option\n"));
  EXPECT(e.console_has("EFI stub: Measured initrd data into PCR 9\n") == false);  // no TPM here
  EXPECT_EQ(e.esp->open_handles(), size_t(0));
  EXPECT_EQ(e.fw.pages_outstanding(), uint64_t(1));
}

// The option is found wherever its text occurs, even inside "xinitrd=". A value ends at a space or
// a newline, leading slashes of both kinds are dropped, and a later '/' becomes '\'. Naming a file
// twice loads it twice.
TEST(option_matching_and_value_ends) {
  struct row {
    std::u16string options;
    std::vector<std::u16string> files;  // loaded in this order
  } rows[] = {
      {u"xinitrd=a.img", {u"a.img"}},
      {u"initrd=a.img\nfoo initrd=b.img", {u"a.img", u"b.img"}},
      {u"initrd=a.img\nfoo", {u"a.img"}},
      {u"initrd=//\\\\sub/c.img", {u"sub\\c.img"}},
      {u"initrd=a.img initrd=a.img", {u"a.img", u"a.img"}},
      {u"initrdx=a.img", {}},
      {u"initrd=", {}},  // nothing follows the option: no match
  };
  for (const row &r : rows) {
    env e;
    e.esp->add_file(u"\\a.img", pattern(300, 1));
    e.esp->add_file(u"\\b.img", pattern(5000, 2));
    e.esp->add_file(u"\\sub\\c.img", pattern(7, 3));
    e.options(r.options);
    uint64_t base = 0xdead, size = 0xdead;
    // 14 is the option's length in bytes: 7 UTF-16 units of 2 bytes.
    EFI_STATUS s = load_cmdline_files(e.li(), u"initrd=", 14, 0x7fffffff, ~0ull, &base, &size);
    bytes want;
    // Built in the row's order, so a wrong order or a dropped duplicate shows up as different
    // bytes.
    for (auto &f : r.files) want = cat(want, e.esp->read_file(u"\\" + f));
    if (r.files.empty()) {
      // "No such option" has its own status, and the outputs are set to 0 in place of 0xdead. An
      // actual failure leaves them untouched, as file_system_faults checks.
      EXPECT_EQ(s, EFI_NOT_READY);
      EXPECT_EQ(base, uint64_t(0));
      EXPECT_EQ(size, uint64_t(0));
    } else {
      EXPECT_EQ(s, EFI_SUCCESS);
      EXPECT_EQ(size, uint64_t(want.size()));
      EXPECT(at(base, size) == want);
      e.fw.free_pages(base, pages_of(size));
    }
    EXPECT_EQ(e.fw.pages_outstanding(), uint64_t(0));
  }
}

TEST(long_value_is_cut_after_255_units_and_the_search_goes_on) {
  env e;
  std::u16string cut(255, u'n');
  e.esp->add_file(u"\\" + cut, pattern(40, 5));
  e.esp->add_file(u"\\b.img", pattern(60, 6));
  // 255 units are taken; the search resumes at the 256th unit, where a
  // second option starts.
  e.options(u"initrd=" + cut + u"initrd=b.img");
  uint64_t base = 0, size = 0;
  EXPECT_EQ(load_cmdline_files(e.li(), u"initrd=", 14, ~0ull, ~0ull, &base, &size), EFI_SUCCESS);
  EXPECT(at(base, size) == cat(pattern(40, 5), pattern(60, 6)));
  e.fw.free_pages(base, pages_of(size));
}

// The 45 units left over hold no further option, so they are passed over without an error and just
// one file is loaded.
TEST(value_of_300_units_opens_the_first_255) {
  std::u16string name(300, u'n');
  std::u16string cut(255, u'n');
  uint64_t base = 0, size = 0;
  env f;
  f.esp->add_file(u"\\" + cut, pattern(40, 5));
  f.options(u"initrd=" + name);
  EXPECT_EQ(load_cmdline_files(f.li(), u"initrd=", 14, ~0ull, ~0ull, &base, &size), EFI_SUCCESS);
  EXPECT_EQ(size, uint64_t(40));
  f.fw.free_pages(base, pages_of(size));
  EXPECT_EQ(f.fw.pages_outstanding(), uint64_t(0));
}

// 3 MiB take 3 reads because a read asks for at most 1 MiB; with no_chunk set one read takes it
// whole. The exact counts also rule out an extra read at the end of the file.
TEST(read_chunks_and_nochunk) {
  for (int no_chunk = 0; no_chunk < 2; no_chunk++) {
    env e;
    stub_options.no_chunk = uint8_t(no_chunk);
    bytes big = pattern(3 << 20, 4);
    e.esp->add_file(u"\\big.img", big);
    int reads = 0;
    e.esp->fault = [&](const char *op, const std::u16string &) {
      if (!strcmp(op, "read")) reads++;
      return EFI_SUCCESS;
    };
    e.options(u"initrd=big.img");
    uint64_t base = 0, size = 0;
    EXPECT_EQ(load_cmdline_files(e.li(), u"initrd=", 14, ~0ull, ~0ull, &base, &size), EFI_SUCCESS);
    EXPECT_EQ(reads, no_chunk ? 1 : 3);
    EXPECT(size == big.size() && at(base, size) == big);
    e.fw.free_pages(base, pages_of(size));
  }
}

TEST(allocation_ceilings) {
  // soft below all memory: falls back to the hard ceiling; soft at or above
  // hard: one request; room below soft: placed below it.
  for (int c = 0; c < 3; c++) {
    env e;
    e.esp->add_file(u"\\a.img", pattern(5000, 1));
    e.options(u"initrd=a.img");
    int page_requests = 0;
    // Counts the requests and refuses none; in the first round the failure comes from the ceiling
    // itself.
    e.fw.fail_allocation = [&](const fakefw::alloc_request &r) {
      if (r.kind == fakefw::alloc_kind::pages) page_requests++;
      return false;
    };
    uint64_t arena = e.fw.arena_base();
    // 5000 bytes need 2 pages, but below arena + 0x1000 the arena has only one, so the first round
    // must ask twice. The last round has 8 MiB of room below soft and has to stay there.
    uint64_t soft = c == 0 ? arena + 0x1000 : c == 1 ? ~0ull : arena + 0x800000 - 1;
    uint64_t hard = c == 1 ? arena + e.fw.arena_size() - 1 : ~0ull;
    uint64_t base = 0, size = 0;
    EXPECT_EQ(load_cmdline_files(e.li(), u"initrd=", 14, soft, hard, &base, &size), EFI_SUCCESS);
    EXPECT_EQ(page_requests, c == 0 ? 2 : 1);
    // Ceilings name the last usable address, hence the - 1.
    if (c == 2) EXPECT(base + size - 1 <= soft);
    EXPECT(at(base, size) == pattern(5000, 1));
    e.fw.free_pages(base, pages_of(size));
  }
}

// The files are laid end to end, so room is added only when the total no longer fits the pages in
// hand: 4000 bytes fit 1 page, 4200 need 2 and 13200 need 4.
TEST(regrowing_moves_the_loaded_bytes_and_frees_the_old_pages) {
  env e;
  bytes a = pattern(4000, 1), b = pattern(200, 2), c = pattern(9000, 3);
  e.esp->add_file(u"\\a", a);
  e.esp->add_file(u"\\b", b);
  e.esp->add_file(u"\\c", c);
  int page_requests = 0;
  e.fw.fail_allocation = [&](const fakefw::alloc_request &r) {
    if (r.kind == fakefw::alloc_kind::pages) page_requests++;
    return false;
  };
  e.options(u"initrd=a initrd=b initrd=c");
  uint64_t base = 0, size = 0;
  EXPECT_EQ(load_cmdline_files(e.li(), u"initrd=", 14, ~0ull, ~0ull, &base, &size), EFI_SUCCESS);
  EXPECT_EQ(page_requests, 3);  // 1 page, 2 pages (4200 bytes), 4 pages (13200 bytes)
  EXPECT(at(base, size) == cat(cat(a, b), c));
  // 4 pages, not 1 + 2 + 4 = 7: each smaller block was freed after its bytes had been moved.
  EXPECT_EQ(e.fw.pages_outstanding(), pages_of(size));
  e.fw.free_pages(base, pages_of(size));
}

// The options match and the files open, yet the total is 0 bytes. That counts as success without
// an initrd, so no table may announce an empty one.
TEST(empty_files_are_no_initrd) {
  env e;
  e.esp->add_file(u"\\empty", bytes());
  e.options(u"initrd=empty initrd=empty");
  initrd_location_table *t = nullptr;
  EXPECT_EQ(load_initrd(e.li(), 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
  EXPECT(t == nullptr && e.table() == nullptr);
  EXPECT_EQ(e.fw.pages_outstanding(), uint64_t(0));
}

TEST(missing_file_fails_the_load_and_frees_earlier_files) {
  env e;
  e.esp->add_file(u"\\a.img", pattern(100, 1));
  e.options(u"initrd=a.img initrd=/dir/missing.img");
  initrd_location_table *t = nullptr;
  // A file that was named but is missing is an error, unlike EFI_NOT_FOUND from the provider
  // route, which only means "try the files".
  EXPECT_EQ(load_initrd(e.li(), 0x7fffffff, ~0ull, &t), EFI_NOT_FOUND);
  // The message shows the name after conversion: the leading '/' is gone and the inner one is a
  // '\'.
  EXPECT(e.console_has("EFI stub: ERROR: Failed to open file: dir\\missing.img\n"));
  EXPECT(e.console_has("EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\n"));
  EXPECT_EQ(e.fw.pages_outstanding(), uint64_t(0));
  EXPECT_EQ(e.esp->open_handles(), size_t(0));
}

TEST(file_system_faults) {
  struct row {
    const char *op;
    const char *message;
  } rows[] = {
      {"getinfo", "EFI stub: ERROR: Failed to get file info\n"},
      {"read", "EFI stub: ERROR: Failed to read file\n"},
      {"openvolume", "EFI stub: ERROR: Failed to open volume\n"},
  };
  for (const row &r : rows) {
    env e;
    e.esp->add_file(u"\\a.img", pattern(100, 1));
    e.esp->add_file(u"\\b.img", pattern(100, 2));
    e.options(u"initrd=a.img initrd=b.img");
    // The fault must hit the second file, when the first already occupies a page that has to be
    // freed. For "getinfo" and "read" the path tells the files apart. "openvolume" always sees the
    // root, so outstanding pages serve as the sign that a.img is loaded.
    e.esp->fault = [&](const char *op, const std::u16string &path) {
      bool second = path == u"\\b.img" || (!strcmp(op, "openvolume") && e.esp->open_handles() == 0 && path == u"\\" &&
                                           e.fw.pages_outstanding() > 0);
      return !strcmp(op, r.op) && second ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    };
    uint64_t base = 0x77, size = 0x77;
    EXPECT_EQ(load_cmdline_files(e.li(), u"initrd=", 14, ~0ull, ~0ull, &base, &size), EFI_DEVICE_ERROR);
    EXPECT(e.console_has(r.message));
    // On failure the outputs keep their old values, so a caller never sees the address of freed
    // pages.
    EXPECT(base == 0x77 && size == 0x77);
    EXPECT_EQ(e.fw.pages_outstanding(), uint64_t(0));
    EXPECT_EQ(e.esp->open_handles(), size_t(0));
  }
}

// The two layers answer differently: load_cmdline_files reports EFI_UNSUPPORTED, and load_initrd
// takes that as "no initrd here" and lets the boot go on.
TEST(image_device_without_file_system_means_no_initrd) {
  env e;
  EFI_HANDLE bare = e.fw.new_handle();
  e.fw.install(bare, EFI_DEVICE_PATH_PROTOCOL_GUID, nullptr);
  // The loader starts from the image's device, so changing this handle is enough to take its file
  // system away.
  e.li()->DeviceHandle = bare;
  e.options(u"initrd=a.img");
  uint64_t base = 0, size = 0;
  EXPECT_EQ(load_cmdline_files(e.li(), u"initrd=", 14, ~0ull, ~0ull, &base, &size), EFI_UNSUPPORTED);
  EXPECT(e.console_has("EFI stub: ERROR: Failed to handle fs_proto\n"));
  initrd_location_table *t = nullptr;
  EXPECT_EQ(load_initrd(e.li(), 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
  EXPECT(t == nullptr && e.table() == nullptr);
  EXPECT(!e.console_has("Failed to load initrd"));
}

TEST(null_out_pointers) {
  env e;
  uint64_t v = 0;
  EXPECT_EQ(load_cmdline_files(e.li(), u"initrd=", 14, ~0ull, ~0ull, nullptr, &v), EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_cmdline_files(e.li(), u"initrd=", 14, ~0ull, ~0ull, &v, nullptr), EFI_INVALID_PARAMETER);
}

// Some firmware passes the whole boot entry as load options. The stub has to step over the
// description and the path to reach the text behind them, or it would search binary data.
TEST(load_option_descriptor_is_unwrapped) {
  env e;
  e.esp->add_file(u"\\a.img", pattern(33, 1));
  // an EFI_LOAD_OPTION: attributes, path length, description, path, data
  bytes o;
  put32(o, 1);
  bytes path = cat(file_node(u"\\x.efi"), end_node());
  // The path is 18 + 4 = 22 bytes, so the high byte of the length is 0.
  o.push_back(uint8_t(path.size())), o.push_back(0);
  for (char16_t c : std::u16string(u"Desc")) o.push_back(uint8_t(c)), o.push_back(0);
  o.push_back(0), o.push_back(0);
  o = cat(o, path);
  // No NUL is added after the text, so the value has to end with the size of the options.
  for (char16_t c : std::u16string(u"initrd=a.img")) o.push_back(uint8_t(c)), o.push_back(0);
  e.fw.set_load_options_raw(e.image, o);
  uint64_t base = 0, size = 0;
  EXPECT_EQ(load_cmdline_files(e.li(), u"initrd=", 14, ~0ull, ~0ull, &base, &size), EFI_SUCCESS);
  EXPECT_EQ(size, uint64_t(33));
  e.fw.free_pages(base, pages_of(size));
}

// ---------------------------------------------------------------------------
// Values that name a device

TEST(value_with_a_device_path_reads_from_that_volume) {
  env e;
  install_text_protocol(e.fw);
  fakefw::volume *v2 = add_vol2(e.fw);
  v2->add_file(u"\\boot\\c.img", pattern(77, 7));
  e.esp->add_file(u"\\a.img", pattern(11, 1));
  // The first value names its own device and the second does not. The second must come from the
  // image's volume again, even though VOL2 was used just before.
  e.options(u"initrd=VOL2/\\boot\\c.img initrd=a.img");
  uint64_t base = 0, size = 0;
  EXPECT_EQ(load_cmdline_files(e.li(), u"initrd=", 14, ~0ull, ~0ull, &base, &size), EFI_SUCCESS);
  EXPECT(at(base, size) == cat(pattern(77, 7), pattern(11, 1)));
  // Both values go through the converter, and with their slashes unchanged: the '/' after VOL2 has
  // to survive for the device to be recognised.
  REQUIRE(converted_texts.size() == 2);
  EXPECT(converted_texts[0] == u"VOL2/\\boot\\c.img");
  EXPECT(converted_texts[1] == u"a.img");
  EXPECT_EQ(e.fw.pool_outstanding(), size_t(0));  // converted paths freed
  EXPECT_EQ(v2->open_handles(), size_t(0));
  e.fw.free_pages(base, pages_of(size));
}

TEST(value_whose_device_path_goes_on_without_a_file_node) {
  env e;
  install_text_protocol(e.fw);
  add_vol2(e.fw);
  e.esp->add_file(u"\\a.img", pattern(11, 1));
  // The device lookup matches VOL2 and stops at the PCI node, where a file node is needed. The
  // stub prints that node's type and subtype, (1, 1), and gives up, dropping the page of a.img as
  // well.
  e.options(u"initrd=a.img initrd=VOL2PCI/c.img");
  initrd_location_table *t = nullptr;
  EXPECT_EQ(load_initrd(e.li(), 0x7fffffff, ~0ull, &t), EFI_LOAD_ERROR);
  EXPECT(e.console_has("EFI stub: WARNING: Unexpected device path node type: (1, 1)\n"));
  EXPECT(e.console_has("EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\n"));
  EXPECT_EQ(e.fw.pages_outstanding(), uint64_t(0));
  EXPECT_EQ(e.fw.pool_outstanding(), size_t(0));
}

namespace {
// Set by the case before it loads anything; long_path_from_text returns a pool copy of it and
// ignores the text it is given.
bytes long_path;
EFI_DEVICE_PATH_PROTOCOL *EFIAPI long_path_from_text(const CHAR16 *) {
  void *out = nullptr;
  fakefw::firmware::current().allocate_pool(EfiBootServicesData, long_path.size(), &out);
  memcpy(out, long_path.data(), long_path.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(out);
}
int *lookup_counter;
EFI_LOCATE_PROTOCOL real_locate_protocol;
// Counts only lookups of the text protocol and passes each call on, so other protocols are found
// as usual.
EFI_STATUS EFIAPI counting_locate_protocol(const EFI_GUID *g, VOID *r, VOID **i) {
  if (*g == EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID) ++*lookup_counter;
  return real_locate_protocol(g, r, i);
}
}  // namespace

TEST(device_path_file_name_stays_terminated_in_its_buffer) {
  // A file-path node of 300 units (no room for it and a NUL in the name)
  // is cut to 255 units and terminated.
  env e;
  std::u16string n300(300, u'q');
  long_path = cat(cat(vol2_node(), file_node(n300)), end_node());
  static EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL long_text = {nullptr, long_path_from_text};
  e.fw.install(nullptr, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &long_text);
  fakefw::volume *v2 = add_vol2(e.fw);
  // Only the name cut to 255 units exists on the volume. Opening it proves the cut, since a longer
  // name or one with stray units behind it would not be found.
  v2->add_file(u"\\" + std::u16string(255, u'q'), pattern(19, 9));
  // The text does not matter here, because the converter returns long_path for whatever it is
  // given.
  e.options(u"initrd=VOL2/x");
  uint64_t base = 0, size = 0;
  EXPECT_EQ(load_cmdline_files(e.li(), u"initrd=", 14, ~0ull, ~0ull, &base, &size), EFI_SUCCESS);
  EXPECT_EQ(size, uint64_t(19));
  e.fw.free_pages(base, pages_of(size));
}

// A failed lookup is not remembered, as the protocol may turn up later; a successful one is kept
// across values. With two values that makes 2 lookups while it is absent and 1 once it is there.
TEST(text_protocol_lookup_is_kept_and_retried) {
  env e;
  e.esp->add_file(u"\\a.img", pattern(5, 1));
  e.options(u"initrd=a.img initrd=a.img");
  int lookups = 0;
  lookup_counter = &lookups;
  // Saved first, because the counting version forwards to it.
  real_locate_protocol = e.fw.bs.LocateProtocol;
  e.fw.bs.LocateProtocol = counting_locate_protocol;
  uint64_t base = 0, size = 0;
  EXPECT_EQ(load_cmdline_files(e.li(), u"initrd=", 14, ~0ull, ~0ull, &base, &size), EFI_SUCCESS);
  EXPECT_EQ(lookups, 2);  // absent: asked for each value
  e.fw.free_pages(base, pages_of(size));
  install_text_protocol(e.fw);
  lookups = 0;
  EXPECT_EQ(load_cmdline_files(e.li(), u"initrd=", 14, ~0ull, ~0ull, &base, &size), EFI_SUCCESS);
  EXPECT_EQ(lookups, 1);  // found once, then kept
  EXPECT_EQ(converted_texts.size(), size_t(2));
  e.fw.free_pages(base, pages_of(size));
}

// ---------------------------------------------------------------------------
// Sizes the file system gets wrong

TEST(file_sizes_whose_sum_overflows_are_refused) {
  env e;
  e.esp->add_file(u"\\a.img", pattern(100, 1));
  odd_volume odd;
  // 2^64 - 51, close enough to the top that adding a second such file or rounding up to pages
  // passes 2^64.
  odd.file_size = ~0ull - 50;
  odd.read = [](UINTN *, void *) { return EFI_SUCCESS; };
  install_text_protocol(e.fw);
  add_vol2(e.fw);
  // a second device whose path is VOL2's: the odd volume is found there
  static bytes odd_path;
  odd_path = cat(vol2_node(), end_node());
  // Byte 4 is the first GUID byte after the 4-byte node header. Changing it keeps this device
  // apart from the one add_vol2 has just installed.
  odd_path[4] ^= 0xff;  // a different vendor GUID
  EFI_HANDLE h = e.fw.install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, odd_path.data());
  e.fw.install(h, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &odd.sfs);
  // Both values are now opened on the odd volume, so the a.img added to the ESP above plays no
  // part.
  e.li()->DeviceHandle = h;
  e.options(u"initrd=a.img initrd=huge.img");
  // a.img from the image's volume (now the odd one) is the huge file too:
  // both sizes are ~0 - 50, so the second wraps the total
  uint64_t base = 0x55, size = 0x55;
  EXPECT_EQ(load_cmdline_files(e.li(), u"initrd=", 14, ~0ull, ~0ull, &base, &size), EFI_OUT_OF_RESOURCES);
  EXPECT(e.console_has("EFI stub: ERROR: Failed to allocate memory for files\n"));
  EXPECT(base == 0x55 && size == 0x55);
  // The size is refused before any data is asked for; a wrapped size would have given a small
  // buffer for a huge file.
  EXPECT_EQ(odd.reads, 0);
  EXPECT_EQ(odd.open_handles, 0);
  EXPECT_EQ(e.fw.pages_outstanding(), uint64_t(0));

  // a first file of 100 bytes, then one whose size would wrap the total
  odd.file_size = 100;
  int opened = 0;
  static odd_volume *current;
  current = &odd;
  // The first read completes the 100-byte file and then raises the size the next file will report
  // to 2^64 - 2049. Together that is 2^64 - 1949, which passes 2^64 when it is rounded up to whole
  // pages.
  odd.read = [&](UINTN *n, void *buf) {
    memset(buf, 0x5a, *n);
    if (++opened == 1) current->file_size = ~0ull - 0x800;
    return EFI_SUCCESS;
  };
  EXPECT_EQ(load_cmdline_files(e.li(), u"initrd=", 14, ~0ull, ~0ull, &base, &size), EFI_OUT_OF_RESOURCES);
  // The page that held the first file is freed again.
  EXPECT_EQ(e.fw.pages_outstanding(), uint64_t(0));
  EXPECT_EQ(odd.open_handles, 0);
}

// A read may return less than was asked, but not nothing and not more. Zero bytes would keep the
// loop going forever, and a count above the request would run past the end of the file.
TEST(read_that_makes_no_progress_is_an_error) {
  struct row {
    const char *what;
    std::function<EFI_STATUS(UINTN *, void *)> read;
  } rows[] = {
      {"no bytes at once", [](UINTN *n, void *) { *n = 0; return EFI_SUCCESS; }},
      {"more than asked", [](UINTN *n, void *b) { memset(b, 1, *n); *n += 1; return EFI_SUCCESS; }},
  };
  for (const row &r : rows) {
    env e;
    odd_volume odd;
    odd.file_size = 10000;
    int calls = 0;
    odd.read = [&](UINTN *n, void *b) {
      if (++calls == 1) {  // a first short piece is fine
        *n = 4000;
        memset(b, 2, 4000);
        return EFI_SUCCESS;
      }
      // Turns a loader that never gives up into a failed case instead of a hanging run.
      if (calls > 50) check::abort_case("read loop does not end");
      return r.read(n, b);
    };
    EFI_HANDLE h = e.fw.new_handle();
    e.fw.install(h, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &odd.sfs);
    e.li()->DeviceHandle = h;
    e.options(u"initrd=odd.img");
    uint64_t base = 0, size = 0;
    EFI_STATUS s = load_cmdline_files(e.li(), u"initrd=", 14, ~0ull, ~0ull, &base, &size);
    if (s != EFI_DEVICE_ERROR) check::fail(__FILE__, __LINE__, std::string(r.what) + ": " + check::show(s));
    // The short first piece was accepted and the loader went on; the bad second answer stopped it
    // at once.
    EXPECT_EQ(calls, 2);
    EXPECT(e.console_has("EFI stub: ERROR: Failed to read file\n"));
    EXPECT_EQ(e.fw.pages_outstanding(), uint64_t(0));
    EXPECT_EQ(odd.open_handles, 0);
  }
}

// ---------------------------------------------------------------------------
// Measurements

namespace {
// Builds the expected record byte by byte instead of through the stub's structs, so a wrong layout
// cannot cancel itself out. The fixed fields take 4 + 4 + 2 + 4 + 4 + 4 + 4 = 26 bytes, and n
// counts the text with its NUL: "Vexal initrd" gives 26 + 13 = 39.
bytes tagged_event(uint32_t index, uint32_t id, const std::string &data) {
  bytes e;
  uint32_t n = uint32_t(data.size() + 1);
  put32(e, 26 + n);
  // The header's size: this field and the next three, 4 + 2 + 4 + 4 bytes. It leaves out the total
  // size before it.
  put32(e, 14);
  e.push_back(1), e.push_back(0);
  put32(e, index);
  put32(e, 6);
  put32(e, id);
  put32(e, n);
  e.insert(e.end(), data.begin(), data.end());
  e.push_back(0);
  return e;
}
}  // namespace

TEST(initrd_event_bytes_with_a_tpm) {
  env e;
  fakefw::tcg2_fake tpm(e.fw);
  provider p(e.fw, pattern(4321, 8));
  initrd_location_table *t = nullptr;
  EXPECT_EQ(load_initrd(e.li(), 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
  REQUIRE(tpm.events.size() == 1);
  const bytes want = tagged_event(9, 0x8f3b22ec, "Vexal initrd");
  EXPECT_EQ(want.size(), size_t(39));
  EXPECT(tpm.events[0].event == want);
  // Exactly the 4321 bytes of the initrd are measured, not the 2 full pages they lie in; padding
  // would make the PCR value depend on stray memory.
  EXPECT(tpm.events[0].data == p.data);
  EXPECT_EQ(tpm.events[0].flags, uint64_t(0));
  EXPECT_EQ(tpm.capability_calls, 0);
  EXPECT(e.console_has("EFI stub: Measured initrd data into PCR 9\n"));
  // The event record was a pool block as well and is gone once the measurement is made.
  EXPECT_EQ(e.fw.pool_outstanding(), size_t(1));  // the table only
}

TEST(load_options_event_bytes_with_a_tpm) {
  env e;
  fakefw::tcg2_fake tpm(e.fw);
  e.options(u"console=ttyS0 initrd=x");
  // Converts the options to 8-bit text and measures them on the way. The result is a pool block
  // that the caller frees.
  char *cmdline = load_options_to_cmdline(e.li());
  REQUIRE(cmdline != nullptr);
  EXPECT_EQ(std::string(cmdline), std::string("console=ttyS0 initrd=x"));
  REQUIRE(tpm.events.size() == 1);
  const bytes want = tagged_event(9, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions");
  EXPECT_EQ(want.size(), size_t(52));
  EXPECT(tpm.events[0].event == want);
  // the raw options, their NUL included
  const uint8_t *raw = static_cast<const uint8_t *>(e.li()->LoadOptions);
  EXPECT(tpm.events[0].data == bytes(raw, raw + e.li()->LoadOptionsSize));
  // 22 characters and the NUL, 2 bytes each, make 46. The measurement covers the UTF-16 text as
  // the firmware passed it, not the converted command line.
  EXPECT_EQ(tpm.events[0].data.size(), size_t(2 * 23));
  e.fw.free_pool(cmdline);
  EXPECT_EQ(e.fw.pool_outstanding(), size_t(0));
}

TEST(confidential_computing_register_and_precedence) {
  {
    env e;
    fakefw::cc_fake cc(e.fw);
    cc.mr_index = 2;
    bytes data = pattern(64, 1);
    EXPECT_EQ(measure_tagged_event(uint64_t(uintptr_t(data.data())), data.size(), tagged_event_initrd), EFI_SUCCESS);
    REQUIRE(cc.events.size() == 1);
    // The event carries the register the firmware mapped PCR 9 to, here 2, and not the PCR number
    // itself. The rest of the record is the same as for a TPM.
    EXPECT(cc.events[0].event == tagged_event(2, 0x8f3b22ec, "Vexal initrd"));
    EXPECT(cc.mapped_pcrs == std::vector<uint32_t>{9});
    EXPECT(cc.events[0].data == data);
    EXPECT_EQ(e.fw.pool_outstanding(), size_t(0));
  }
  {
    env e;
    fakefw::cc_fake cc(e.fw);
    fakefw::tcg2_fake tpm(e.fw);
    bytes data = pattern(8, 1);
    EXPECT_EQ(measure_tagged_event(uint64_t(uintptr_t(data.data())), data.size(), tagged_event_load_options),
              EFI_SUCCESS);
    EXPECT_EQ(tpm.events.size(), size_t(1));
    // With both protocols present only the TPM is used; the other one is not even asked to map a
    // PCR.
    EXPECT(cc.events.empty() && cc.mapped_pcrs.empty());
  }
}

TEST(measurement_without_protocols_is_silent) {
  env e;
  bytes data = pattern(8, 1);
  uint64_t requests = e.fw.allocation_requests();
  EXPECT_EQ(measure_tagged_event(uint64_t(uintptr_t(data.data())), data.size(), tagged_event_initrd), EFI_UNSUPPORTED);
  EXPECT_EQ(e.fw.console_plain(), std::string());
  // No allocation was tried, so the protocol is looked for before the event record is built.
  EXPECT_EQ(e.fw.allocation_requests(), requests);
}

// A failed measurement costs a warning, never the boot: load_initrd still succeeds. The event
// number in the text is the index into tagged_event_records, 0 for the initrd and 1 for the load
// options.
TEST(measurement_failures_warn_and_the_boot_goes_on) {
  {
    env e;
    fakefw::tcg2_fake tpm(e.fw);
    tpm.status = EFI_DEVICE_ERROR;
    provider p(e.fw, pattern(100, 1));
    initrd_location_table *t = nullptr;
    EXPECT_EQ(load_initrd(e.li(), 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
    EXPECT(t != nullptr);
    EXPECT(e.console_has("EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\n"));
    EXPECT(!e.console_has("Measured initrd"));
    EXPECT_EQ(e.fw.pool_outstanding(), size_t(1));  // the event was freed, the table stays
  }
  {
    env e;
    fakefw::cc_fake cc(e.fw);
    // Without a mapped register there is nothing to extend, so the mapping's status is returned
    // and no event may be logged.
    cc.map_status = EFI_INVALID_PARAMETER;
    bytes data = pattern(8, 1);
    EXPECT_EQ(measure_tagged_event(uint64_t(uintptr_t(data.data())), 8, tagged_event_load_options),
              EFI_INVALID_PARAMETER);
    EXPECT(e.console_has("EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000002\n"));
    EXPECT(cc.events.empty());
    EXPECT_EQ(e.fw.pool_outstanding(), size_t(0));
  }
  {
    env e;
    fakefw::tcg2_fake tpm(e.fw);
    // Leaves no room for the event record. The TPM must then not be called at all, as it would get
    // a null event.
    e.fw.fail_allocation = [](const fakefw::alloc_request &r) { return r.kind == fakefw::alloc_kind::pool; };
    bytes data = pattern(8, 1);
    EXPECT_EQ(measure_tagged_event(uint64_t(uintptr_t(data.data())), 8, tagged_event_initrd), EFI_OUT_OF_RESOURCES);
    EXPECT(e.console_has("EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000009\n"));
    EXPECT(tpm.events.empty());
  }
  {
    env e;  // warnings are level 4: "quiet" hides them
    // Set after env, whose constructor raises the level to 10. The status is still returned; only
    // the text is held back.
    stub_loglevel = 4;
    fakefw::tcg2_fake tpm(e.fw);
    tpm.status = EFI_DEVICE_ERROR;
    bytes data = pattern(8, 1);
    EXPECT_EQ(measure_tagged_event(uint64_t(uintptr_t(data.data())), 8, tagged_event_initrd), EFI_DEVICE_ERROR);
    EXPECT_EQ(e.fw.console_plain(), std::string());
  }
}

TEST(tagged_event_table) {
  EXPECT_EQ(tagged_event_records[0].pcr_index, uint32_t(9));
  EXPECT_EQ(tagged_event_records[1].pcr_index, uint32_t(9));
  // The size includes the NUL, as in the events checked above.
  EXPECT_EQ(tagged_event_records[0].data_size, uint32_t(strlen(tagged_event_records[0].data) + 1));
  EXPECT_EQ(tagged_event_records[1].data_size, uint32_t(strlen(tagged_event_records[1].data) + 1));
  // 2 is the first index past the two records and has to be refused before the table is read with
  // it.
  EXPECT_EQ(measure_tagged_event(0, 0, 2), EFI_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// 32-bit firmware: the calls leave through the gate with the 32-bit slots,
// 64-bit values as two words.

namespace {
struct gate_call {
  uint32_t table, slot;
  // A copy, because the argument array belongs to the caller and may be gone when the case looks
  // at it.
  std::vector<uint64_t> args;
};
std::vector<gate_call> gate_calls;
std::function<EFI_STATUS(const gate_call &)> gate_answer;
}  // namespace

// The test supplies the gate itself, so no mode switch takes place. The call is recorded before it
// is answered, which keeps refused calls visible too. An answer must not go through the gate
// again: another push_back could move the record it holds a reference to.
EFI_STATUS vexal::efi::invoke_firmware_32(uint32_t table, uint32_t slot, uint32_t argc, const uint64_t *argv) {
  gate_calls.push_back({table, slot, std::vector<uint64_t>(argv, argv + argc)});
  return gate_answer ? gate_answer(gate_calls.back()) : EFI_UNSUPPORTED;
}

namespace {
// A 32-bit system table whose boot services table lies at st + 0x100.
struct low_tables {
  uint8_t *page;
  uint32_t st, bs;
  low_tables() {
    // A 32-bit table holds 32-bit addresses, so the page must lie where its address survives the
    // cast to uint32_t. MAP_32BIT asks for that.
    page = static_cast<uint8_t *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                                       -1, 0));
    if (page == MAP_FAILED) check::abort_case("no memory below 4 GiB");
    memset(page, 0, 4096);
    st = uint32_t(uintptr_t(page));
    bs = st + 0x100;
    // In the 32-bit layout the boot services pointer follows the 24-byte header and nine 4-byte
    // fields: 24 + 36 = 60.
    memcpy(page + 60, &bs, 4);
    efi_system_table = reinterpret_cast<EFI_SYSTEM_TABLE *>(page);
    native_firmware_flag = 0;
    gate_calls.clear();
  }
  ~low_tables() {
    native_firmware_flag = 1;
    // The answer holds references to the case's locals, so it is dropped before they go away.
    gate_answer = nullptr;
    munmap(page, 4096);
  }
};
}  // namespace

TEST(measurement_through_the_32_bit_gate) {
  env e;
  low_tables t;
  constexpr uint32_t tcg2_32 = 0x7000;  // the protocol as a 32-bit address
  uint32_t event = 0;
  bytes event_bytes;
  gate_answer = [&](const gate_call &c) -> EFI_STATUS {
    // Slots are byte offsets: a 24-byte header, then 4 bytes per function. LocateProtocol is
    // number 37, at 172.
    if (c.table == t.bs && c.slot == 24 + 4 * 37) {  // LocateProtocol(guid, 0, &interface)
      if (*reinterpret_cast<const EFI_GUID *>(uintptr_t(c.args[0])) != EFI_TCG2_PROTOCOL_GUID) return EFI_NOT_FOUND;
      *reinterpret_cast<uint32_t *>(uintptr_t(c.args[2])) = tcg2_32;
      return EFI_SUCCESS;
    }
    if (c.table == t.bs && c.slot == 24 + 4 * 5) {  // AllocatePool(type, size, &buffer)
      void *p = nullptr;
      e.fw.allocate_pool(EFI_MEMORY_TYPE(c.args[0]), c.args[1], &p);
      *reinterpret_cast<uint64_t *>(uintptr_t(c.args[2])) = uint64_t(uintptr_t(p));
      return EFI_SUCCESS;
    }
    if (c.table == t.bs && c.slot == 24 + 4 * 6) {  // FreePool
      e.fw.free_pool(reinterpret_cast<void *>(uintptr_t(c.args[0])));
      return EFI_SUCCESS;
    }
    // The third 4-byte slot of the TCG2 protocol, the call that hashes, logs and extends. The
    // event is copied here because the stub frees it after the call returns.
    if (c.table == tcg2_32 && c.slot == 8) {
      event = 1;
      const uint8_t *p = reinterpret_cast<const uint8_t *>(uintptr_t(c.args[7]));
      event_bytes.assign(p, p + 39);
      return EFI_SUCCESS;
    }
    return EFI_UNSUPPORTED;
  };
  // Nothing lies at this address; it is only passed on. Address and length have bits above the low
  // 32, so a lost or swapped half would show: 0x123456789abc has to arrive as 0x56789abc and
  // 0x1234.
  EXPECT_EQ(measure_tagged_event(0x123456789abcull, 0x1122334455ull, tagged_event_initrd), EFI_SUCCESS);
  REQUIRE(event == 1);
  const gate_call *hash = nullptr;
  for (auto &c : gate_calls)
    if (c.table == tcg2_32) hash = &c;
  REQUIRE(hash != nullptr);
  // Three 64-bit values of two words each, plus This and the event pointer: 3 * 2 + 2 = 8.
  REQUIRE(hash->args.size() == 8);
  // This, flags (2 words), address (2 words), length (2 words), event
  EXPECT_EQ(hash->args[0], uint64_t(tcg2_32));
  EXPECT(hash->args[1] == 0 && hash->args[2] == 0);
  EXPECT(hash->args[3] == 0x56789abc && hash->args[4] == 0x1234);
  EXPECT(hash->args[5] == 0x22334455 && hash->args[6] == 0x11);
  EXPECT(event_bytes == tagged_event(9, 0x8f3b22ec, "Vexal initrd"));
  EXPECT_EQ(e.fw.pool_outstanding(), size_t(0));
}

TEST(initrd_lookup_through_the_32_bit_gate) {
  env e;
  low_tables t;
  gate_answer = [&](const gate_call &c) -> EFI_STATUS {
    // Says that there is no LoadFile2 provider. With a null image there are no files to try
    // either, so the load ends in success with nothing loaded.
    if (c.table == t.bs && c.slot == 24 + 4 * 20) return EFI_NOT_FOUND;  // LocateDevicePath
    return EFI_UNSUPPORTED;
  };
  initrd_location_table *table = nullptr;
  EXPECT_EQ(load_initrd(nullptr, 0x7fffffff, 0xffffffff, &table), EFI_SUCCESS);
  REQUIRE(!gate_calls.empty());
  const gate_call &c = gate_calls[0];
  EXPECT_EQ(c.slot, uint32_t(24 + 4 * 20));
  REQUIRE(c.args.size() == 3);
  EXPECT(*reinterpret_cast<const EFI_GUID *>(uintptr_t(c.args[0])) == EFI_LOAD_FILE2_PROTOCOL_GUID);
  // The argument is the address of the stub's path pointer, which the firmware may advance, hence
  // the two dereferences. As the lookup failed, it still points at the start of the path.
  const auto *path = *reinterpret_cast<const initrd_media_path *const *>(uintptr_t(c.args[1]));
  EXPECT(path == &initrd_media_device_path);
  EXPECT(table == nullptr);
}
