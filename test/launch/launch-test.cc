// The kernel launch against the fake firmware: route choice, the LoadImage
// route with its load options and initrd provider, the .compat fallback,
// the hand-over route and its block, and the clean-up on every path.
#include "test/stub/stub-test.h"
#include "test/stub/pe-builder.h"

#include "src/boot/secure-boot.h"
#include "src/boot/vexal.h"
#include "vexal/boot/bootparam.h"

#include <cstdlib>
#include <sys/mman.h>

namespace {

// ---- a small LoadImage/StartImage/UnloadImage of our own

struct launch_fake {
  fakefw::firmware *fw;
  int loads = 0, starts = 0, unloads = 0;
  EFI_STATUS load_status = EFI_SUCCESS;
  // Firmware may return an error from LoadImage and still hand out a child handle. When set, the
  // fake does the same, so a test can check that such a child gets unloaded.
  bool load_makes_handle_on_failure = false;
  EFI_STATUS start_status = EFI_SUCCESS;
  EFI_HANDLE child = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *load_path = nullptr;
  void *load_buffer = nullptr;
  UINTN load_size = 0;
  // What the firmware's security protocol said during LoadImage (if asked).
  bool ask_security2 = false;
  EFI_STATUS security2_verdict = EFI_NOT_STARTED;
  // Seen by StartImage.
  std::u16string seen_options;
  uint32_t seen_options_size = 0;
  bool provider_present_at_start = false;
  std::vector<uint8_t> initrd_seen_at_start;
  // When set, it runs as the kernel and its result replaces start_status. It is called after the
  // options and the initrd have been recorded.
  std::function<EFI_STATUS()> during_start;
  std::vector<uint8_t> child_image = std::vector<uint8_t>(0x3000, 0);
};
// The boot services are plain function pointers without a context argument, so the fakes reach
// their state through this pointer. launch_env sets and clears it, which means only one launch_env
// may be alive at a time.
launch_fake *L;

EFI_STATUS EFIAPI fake_load_image(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path,
                                  VOID *buffer, UINTN size, EFI_HANDLE *handle) {
  L->loads++;
  L->load_path = path;
  L->load_buffer = buffer;
  L->load_size = size;
  // Looks the protocol up and calls through its function pointer as it stands at this moment, so a
  // FileAuthentication that the launch code swapped in for the duration of LoadImage is the one
  // that answers.
  if (L->ask_security2) {
    void *s2 = nullptr;
    if (L->fw->bs.LocateProtocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, &s2) == EFI_SUCCESS) {
      auto *p = static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(s2);
      L->security2_verdict = p->FileAuthentication(p, path, buffer, size, boot_policy);
      // A refusal leaves before a child exists, so the handle stays unset and there is nothing to
      // unload.
      if (L->security2_verdict != EFI_SUCCESS) return EFI_SECURITY_VIOLATION;
    }
  }
  // On a plain failure no image is added. With load_makes_handle_on_failure the child is created
  // and the error is still returned below.
  if (EFI_ERROR(L->load_status) && !L->load_makes_handle_on_failure) return L->load_status;
  *handle = L->child = L->fw->add_image(L->child_image);
  return L->load_status;
}

// Plays the running kernel: it copies what the launch prepared (load options, initrd) into
// launch_fake, because the launch removes these things again once this call returns.
EFI_STATUS EFIAPI fake_start_image(EFI_HANDLE image, UINTN *, CHAR16 **) {
  L->starts++;
  EFI_LOADED_IMAGE_PROTOCOL *li = L->fw->loaded_image(image);
  L->seen_options_size = li->LoadOptionsSize;
  if (li->LoadOptions) L->seen_options = std::u16string(static_cast<const char16_t *>(li->LoadOptions));
  // Fetch the initrd the way the kernel image's stub does.
  vendor_media_device_path path = initrd_media_device_path;
  // LocateDevicePath advances this pointer, so the LoadFile calls below go back to
  // path.vendor.Header.
  EFI_DEVICE_PATH_PROTOCOL *dp = &path.vendor.Header;
  EFI_HANDLE h = nullptr;
  if (L->fw->bs.LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &h) == EFI_SUCCESS) {
    L->provider_present_at_start = true;
    EFI_LOAD_FILE2_PROTOCOL *lf2 = nullptr;
    if (L->fw->bs.HandleProtocol(h, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void **>(&lf2)) == EFI_SUCCESS) {
      UINTN n = 0;
      // Two-step protocol: the first call with no buffer reports the size, the second fills a
      // buffer of exactly that size. A provider answering anything else to the first call leaves
      // initrd_seen_at_start empty.
      if (lf2->LoadFile(lf2, &path.vendor.Header, false, &n, nullptr) == EFI_BUFFER_TOO_SMALL) {
        L->initrd_seen_at_start.resize(n);
        EXPECT_EQ(lf2->LoadFile(lf2, &path.vendor.Header, false, &n, L->initrd_seen_at_start.data()), EFI_SUCCESS);
      }
    }
  }
  if (L->during_start) return L->during_start();
  return L->start_status;
}

EFI_STATUS EFIAPI fake_unload_image(EFI_HANDLE image) {
  L->unloads++;
  return EFI_SUCCESS;
}

// Conventional memory below 640 KiB, which the hand-over route asks for
// when it places the command line: the fake firmware's arena lies higher, so
// page requests below the arena are served from a window mapped down there.
struct low_memory {
  // 512 KiB, or 128 pages, with end exclusive. The whole window lies below 640 KiB (0xA0000).
  static constexpr uintptr_t base = 0x10000, end = 0x90000;
  bool mapped = false;
  std::map<uint64_t, uint64_t> used;  // address -> pages
  EFI_ALLOCATE_PAGES next_allocate = nullptr;
  EFI_FREE_PAGES next_free = nullptr;
  low_memory() {
    // MAP_FIXED_NOREPLACE fails when something is already mapped there, where MAP_FIXED would
    // silently replace it. A kernel that does not know the flag treats the address as a hint and
    // may map elsewhere, hence the address check and the munmap of a stray mapping.
    void *p = mmap(reinterpret_cast<void *>(base), end - base, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    mapped = p == reinterpret_cast<void *>(base);
    if (!mapped && p != MAP_FAILED) munmap(p, end - base);
  }
  ~low_memory() {
    if (mapped) munmap(reinterpret_cast<void *>(base), end - base);
  }
};
low_memory *LOW;

EFI_STATUS EFIAPI low_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mem, UINTN pages, EFI_PHYSICAL_ADDRESS *addr) {
  // On entry *addr is the highest address the caller accepts. Only a limit below the arena is
  // served here; other requests, including AllocateAnyPages, go on to the fake firmware's own
  // allocator.
  if (type == AllocateMaxAddress && *addr < L->fw->arena_base()) {
    if (!LOW->mapped) return EFI_OUT_OF_RESOURCES;
    // The limit is inclusive and top is exclusive. A limit of 0xA0000 is clamped to 0x90000, so
    // the first single page handed out is 0x8f000. In the loop, a < top also catches a request
    // larger than top, where the unsigned subtraction wraps to a huge address.
    uint64_t top = std::min<uint64_t>(*addr + 1, low_memory::end) & ~uint64_t(0xfff);
    // Highest free run below the limit.
    for (uint64_t a = top - pages * 4096; a >= low_memory::base && a < top; a -= 4096) {
      bool free = true;
      // Half-open ranges overlap when each starts before the other ends. A run that merely touches
      // a used one counts as free.
      for (auto &[u, n] : LOW->used)
        if (a < u + n * 4096 && u < a + pages * 4096) free = false;
      if (free) {
        LOW->used[a] = pages;
        *addr = a;
        return EFI_SUCCESS;
      }
    }
    return EFI_OUT_OF_RESOURCES;
  }
  return LOW->next_allocate(type, mem, pages, addr);
}
EFI_STATUS EFIAPI low_free_pages(EFI_PHYSICAL_ADDRESS addr, UINTN pages) {
  // Only the exact start address of an allocation is recognised; any other address goes to the
  // fake firmware. The page count must match the one allocated, so a partial free is reported as a
  // failure.
  auto it = LOW->used.find(addr);
  if (it != LOW->used.end()) {
    EXPECT_EQ(it->second, uint64_t(pages));
    LOW->used.erase(it);
    return EFI_SUCCESS;
  }
  return LOW->next_free(addr, pages);
}

struct launch_env {
  stub_env env;
  launch_fake fake;
  low_memory low;
  // Puts the fakes into the service table of env.fw. The globals point into this object, so tests
  // keep it as a local that outlives the launch.
  launch_env() {
    fake.fw = &env.fw;
    L = &fake;
    LOW = &low;
    env.fw.bs.LoadImage = fake_load_image;
    env.fw.bs.StartImage = fake_start_image;
    env.fw.bs.UnloadImage = fake_unload_image;
    // Save the original functions before replacing them. In the other order low_allocate_pages
    // would forward to itself and recurse without end.
    low.next_allocate = env.fw.bs.AllocatePages;
    low.next_free = env.fw.bs.FreePages;
    env.fw.bs.AllocatePages = low_allocate_pages;
    env.fw.bs.FreePages = low_free_pages;
  }
  ~launch_env() {
    // Makes every test using this environment also check that the low pages were given back. It
    // runs before the members are destroyed, so the window is still mapped.
    EXPECT(low.used.empty());
    L = nullptr;
    LOW = nullptr;
  }
  // Adds a new image on each call, so a test that compares the handle later has to keep the first
  // result.
  EFI_HANDLE parent() { return env.fw.add_image(std::vector<uint8_t>(0x1000, 0)); }
  std::string console() { return env.fw.console_plain(); }
};

std::vector<uint8_t> x86_64_kernel(uint16_t major = 3) {
  pe_builder::image img;
  img.sections = {pe_builder::sec(".text", "code")};
  img.major_image_version = major;
  return pe_builder::build(img);
}

// A .compat record of `bytes` bytes (default: its size, at least 8).
std::vector<uint8_t> compat_record(uint8_t type, uint8_t size, uint16_t machine, uint32_t entry, size_t bytes = 0) {
  // Layout: type in byte 0, size in byte 1, machine in bytes 2-3, entry in bytes 4-7. The buffer
  // starts with at least 8 bytes so the entry can be written even when the size byte is smaller.
  std::vector<uint8_t> r(std::max<size_t>(size, 8), 0);
  r[0] = type;
  r[1] = size;
  memcpy(&r[2], &machine, 2);
  memcpy(&r[4], &entry, 4);
  // Makes the real length differ from the 8-byte minimum: size 4 with bytes 4 cuts the record
  // after the machine field, so the next record begins right at offset 4, where a walk by the size
  // byte expects it.
  if (bytes) r.resize(bytes);
  return r;
}

std::vector<uint8_t> compat_kernel(const std::vector<std::vector<uint8_t>> &records) {
  pe_builder::image img;
  std::vector<uint8_t> compat;
  for (auto &r : records) compat.insert(compat.end(), r.begin(), r.end());
  // Not the x86-64 machine value 0x8664, so the route depends on what the .compat records offer.
  // The records are joined without padding, since the walk steps from one to the next by the size
  // byte.
  img.machine = 0;
  img.sections = {pe_builder::sec(".text", "code"), pe_builder::section{".compat", compat}};
  return pe_builder::build(img);
}

// Only points at the vector's bytes. The vector must stay alive and unresized for as long as the
// launch uses it.
iovec iov(std::vector<uint8_t> &v) { return iovec{v.data(), v.size()}; }

// ---- the hand-over route

struct handover_seen {
  int calls = 0;
  uintptr_t entry = 0;
  EFI_HANDLE parent = nullptr;
  // Has no value until record_handover ran, so check calls before reading it.
  vexal::boot_parameter_block block;
  std::string cmdline;
  std::vector<uint8_t> initrd;
};
handover_seen *H;

// Stands in for the jump into the kernel. It must copy the block, command line and initrd now,
// because the route frees its pages after this returns and the pointers would dangle in the test's
// checks.
void record_handover(uintptr_t entry, EFI_HANDLE parent, EFI_SYSTEM_TABLE *, void *block) {
  H->calls++;
  H->entry = entry;
  H->parent = parent;
  memcpy(&H->block, block, sizeof H->block);
  const auto &b = H->block;
  // Addresses and sizes are split into a 32-bit low half in the header and a high half elsewhere
  // in the block. A zero address means the field was not set, and nothing is read through it.
  uint64_t c = vexal::join_halves(b.header.cmdline_address_low, b.cmdline_address_high);
  if (c) H->cmdline = reinterpret_cast<const char *>(uintptr_t(c));
  uint64_t i = vexal::join_halves(b.header.initrd_address_low, b.initrd_address_high);
  uint64_t n = vexal::join_halves(b.header.initrd_size_low, b.initrd_size_high);
  if (i && n) H->initrd.assign(reinterpret_cast<const uint8_t *>(uintptr_t(i)), reinterpret_cast<const uint8_t *>(uintptr_t(i)) + n);
}

struct handover_env {
  handover_seen seen;
  // The hook must be in place before the launch starts and is removed again in the destructor, so
  // a later test does not write through a stale H.
  handover_env() {
    H = &seen;
    vexal_handover_call_hook = record_handover;
  }
  ~handover_env() {
    vexal_handover_call_hook = nullptr;
    H = nullptr;
  }
};

// A hand-over kernel image: PE header with MajorImageVersion 0 and a setup
// header; SizeOfImage as given.
std::vector<uint8_t> handover_kernel(uint16_t version = 0x020f, uint16_t xlf = 0x09, uint8_t relocatable = 1,
                                     size_t length = 0x3000, uint32_t size_of_image = 0x3000, uint8_t setup_sectors = 1,
                                     uint8_t jump = 0x6a) {
  pe_builder::image img;
  img.sections = {pe_builder::sec(".text", "code")};
  img.major_image_version = 0;
  img.e_lfanew = 0x40;
  std::vector<uint8_t> b = pe_builder::build(img);
  b.resize(length, 0);
  // SizeOfImage sits 56 bytes into the optional header, which follows the 4-byte PE signature and
  // the 20-byte file header: 0x40 + 24 + 56 = 0x90.
  pe_builder::put32(b, 0x40 + 24 + 56, size_of_image);
  b[0x1f1] = setup_sectors;
  pe_builder::put16(b, 0x1fe, 0xaa55);
  b[0x200] = 0xeb;
  // The displacement of the short jump at 0x200 tells where the setup header ends: 0x202 + 0x6a =
  // 0x26c. The launch copies the header up to there.
  b[0x201] = jump;
  memcpy(&b[0x202], "HdrS", 4);
  pe_builder::put16(b, 0x206, version);
  b[0x234] = relocatable;
  pe_builder::put16(b, 0x236, xlf);
  // Longest command line the kernel accepts, 2047 characters;
  // handover_command_line_is_cut_to_the_header_maximum relies on it.
  pe_builder::put32(b, 0x238, 0x7ff);
  // Hand-over entry offset. The expected 64-bit entry is the protected-mode start + 0x190 + 512.
  pe_builder::put32(b, 0x264, 0x190);
  // The bytes written are 0x6c to 0xff, none of them zero, so a copy running past 0x26c shows up
  // in the block comparison, which expects zeros there.
  for (size_t i = 0x26c; i < 0x300 && i < b.size(); i++) b[i] = uint8_t(i);  // beyond the declared header
  return b;
}

} // namespace

// ---------------------------------------------------------------------------
// The LoadFile2 provider

TEST(initrd_loader_answers) {
  stub_env env;
  uint8_t data[] = {1, 2, 3, 4, 5};
  initrd_loader loader = {initrd_loader_load_file, data, sizeof data};
  initrd_loader empty = {initrd_loader_load_file, nullptr, 0};
  // The cast works because the function pointer is the first member of initrd_loader; the data
  // pointer and length behind it are how the provider finds its initrd from the protocol pointer
  // alone.
  auto *lf = reinterpret_cast<EFI_LOAD_FILE_PROTOCOL *>(&loader);
  auto *lf_empty = reinterpret_cast<EFI_LOAD_FILE_PROTOCOL *>(&empty);
  vendor_media_device_path path = initrd_media_device_path;
  EFI_DEVICE_PATH_PROTOCOL *dp = &path.vendor.Header;
  UINTN size = 0;
  uint8_t buf[8] = {};

  // Each of these calls has one thing wrong and the rest valid, so the status can be tied to that
  // argument. The empty loader gives EFI_NOT_FOUND even though a buffer is passed.
  EXPECT_EQ(initrd_loader_load_file(lf, dp, false, nullptr, buf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(initrd_loader_load_file(lf, nullptr, false, &size, buf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(initrd_loader_load_file(nullptr, dp, false, &size, buf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(initrd_loader_load_file(lf, dp, true, &size, buf), EFI_UNSUPPORTED);
  EXPECT_EQ(initrd_loader_load_file(lf_empty, dp, false, &size, buf), EFI_NOT_FOUND);

  size = 0;
  EXPECT_EQ(initrd_loader_load_file(lf, dp, false, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, UINTN(5));
  // One byte short of the 5 needed: size is raised to 5 and the buffer stays untouched.
  size = 4;
  EXPECT_EQ(initrd_loader_load_file(lf, dp, false, &size, buf), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, UINTN(5));
  EXPECT_EQ(buf[0], 0);  // never a part of the initrd
  size = 5;
  EXPECT_EQ(initrd_loader_load_file(lf, dp, false, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(size, UINTN(5));
  EXPECT_MEM(buf, data, 5);
  // The 8-byte buffer leaves room to see that nothing is written past the 5 bytes.
  EXPECT_EQ(buf[5], 0);
}

TEST(initrd_media_device_path_bytes) {
  // Vendor node: type 4, subtype 3, length 0x0014 = 20 low byte first, then the GUID. Its first
  // three fields are stored little-endian (0x5568e427 becomes 27 e4 68 55) and the last eight
  // bytes as written. The end node 7f ff 04 00 closes the path.
  const uint8_t expected[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
  EXPECT_MEM(&initrd_media_device_path, expected, 24);
}

// ---------------------------------------------------------------------------
// Route choice

TEST(bad_kernel_images_are_refused) {
  // Each case breaks one thing. The e_lfanew case points 8 bytes before the end, so the signature
  // fits but the headers do not. The section table case writes NumberOfSections at 0x80 + 6;
  // 0xffff entries of 40 bytes need over 2.6 MB.
  struct {
    const char *name;
    std::vector<uint8_t> image;
  } cases[] = {
      {"no MZ", [] { auto b = x86_64_kernel(); b[0] = 'X'; return b; }()},
      {"e_lfanew below 64", [] { auto b = x86_64_kernel(); pe_builder::put32(b, 0x3c, 0x20); return b; }()},
      {"IA32 machine", [] { pe_builder::image i; i.machine = 0x014c; i.sections = {pe_builder::sec(".text", "x")}; return pe_builder::build(i); }()},
      {"e_lfanew past the buffer", [] { auto b = x86_64_kernel(); pe_builder::put32(b, 0x3c, uint32_t(b.size() - 8)); return b; }()},
      {"section table past the buffer", [] { auto b = x86_64_kernel(); pe_builder::put16(b, 0x80 + 6, 0xffff); return b; }()},
  };
  for (auto &c : cases) {
    launch_env e;
    EFI_STATUS s = vexal_exec(e.parent(), nullptr, iov(c.image), iovec{});
    if (s != EFI_LOAD_ERROR || e.console().find("Bad kernel image: Load error") == std::string::npos)
      check::fail(__FILE__, __LINE__, std::string(c.name) + ": " + check::show(s) + " " + e.console());
    // The refusal must come before the firmware gets to see the buffer.
    EXPECT_EQ(e.fake.loads, 0);
  }
}

TEST(x86_64_image_takes_loadimage_route_without_compat_fallback) {
  launch_env e;
  auto k = x86_64_kernel(3);
  // EFI_UNSUPPORTED is the status that sends the launch looking for a .compat entry. This kernel
  // has no such section, so the status has to come back unchanged, after one start and one unload.
  e.fake.start_status = EFI_UNSUPPORTED;
  EFI_HANDLE parent = e.parent();
  EXPECT_EQ(vexal_exec(parent, nullptr, iov(k), iovec{}), EFI_UNSUPPORTED);
  EXPECT_EQ(e.fake.loads, 1);
  EXPECT_EQ(e.fake.starts, 1);
  EXPECT_EQ(e.fake.unloads, 1);
  // Same pointer, not only the same bytes: the kernel is passed to LoadImage in place.
  EXPECT(e.fake.load_buffer == k.data());
  EXPECT_EQ(e.fake.load_size, UINTN(k.size()));
  // The kernel's own vendor media path, under the kernel image GUID.
  REQUIRE(e.fake.load_path);
  EXPECT_EQ(e.fake.load_path->Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(e.fake.load_path->SubType, MEDIA_VENDOR_DP);
  EXPECT(memcmp(&reinterpret_cast<const VENDOR_DEVICE_PATH *>(e.fake.load_path)->Guid, &kernel_image_media_guid, 16) == 0);
  EXPECT(e.console().find("Error starting kernel image: Unsupported") != std::string::npos);
  // Without a command line the load options stay as LoadImage left them.
  EXPECT_EQ(e.fake.seen_options_size, 0u);
  EXPECT(!e.fake.provider_present_at_start);
}

TEST(command_line_becomes_load_options) {
  launch_env e;
  auto k = x86_64_kernel();
  const CHAR16 cmdline[] = u"quiet";
  EXPECT_EQ(vexal_exec(e.parent(), cmdline, iov(k), iovec{}), EFI_SUCCESS);
  // Size in bytes with the terminator: (5 + 1) * 2 = 12.
  EXPECT_EQ(e.fake.seen_options_size, 12u);
  EXPECT(e.fake.seen_options == u"quiet");
  // A kernel that returns success is still reported.
  EXPECT(e.console().find("Error starting kernel image: Success") != std::string::npos);
}

TEST(initrd_is_published_while_the_kernel_runs) {
  launch_env e;
  auto k = x86_64_kernel();
  std::vector<uint8_t> initrd(10000);
  for (size_t i = 0; i < initrd.size(); i++) initrd[i] = uint8_t(i * 7);
  EFI_HANDLE parent = e.parent();
  // Counted before the launch and compared afterwards, so the check concerns only what the launch
  // itself installed.
  size_t handles_before = e.env.fw.handles_with(EFI_LOAD_FILE2_PROTOCOL_GUID).size();
  EXPECT_EQ(vexal_exec(parent, nullptr, iov(k), iov(initrd)), EFI_SUCCESS);
  EXPECT(e.fake.provider_present_at_start);
  EXPECT(e.fake.initrd_seen_at_start == initrd);
  // After the launch nothing it installed remains.
  EXPECT_EQ(e.env.fw.handles_with(EFI_LOAD_FILE2_PROTOCOL_GUID).size(), handles_before);
  EXPECT_EQ(e.env.fw.pool_outstanding(), 0u);
  EXPECT_EQ(e.fake.unloads, 1);
}

TEST(empty_initrd_installs_no_provider) {
  launch_env e;
  auto k = x86_64_kernel();
  EXPECT_EQ(vexal_exec(e.parent(), nullptr, iov(k), iovec{}), EFI_SUCCESS);
  EXPECT(!e.fake.provider_present_at_start);
}

TEST(existing_provider_stops_the_launch) {
  launch_env e;
  auto k = x86_64_kernel();
  uint8_t other[4] = {9, 9, 9, 9};
  initrd_loader foreign = {initrd_loader_load_file, other, sizeof other};
  EFI_HANDLE h = nullptr;
  // Another loader already published the same device path on a handle of its own, which the launch
  // must not replace or duplicate.
  REQUIRE(e.env.fw.bs.InstallMultipleProtocolInterfaces(&h, &EFI_DEVICE_PATH_PROTOCOL_GUID, &initrd_media_device_path,
                                                        &EFI_LOAD_FILE2_PROTOCOL_GUID, &foreign, nullptr) == EFI_SUCCESS);
  uint8_t initrd[3] = {1, 2, 3};
  // The initrd is registered after LoadImage, so this failure comes with a child already loaded.
  // That child has to be unloaded, and the kernel must not start without its initrd.
  EXPECT_EQ(vexal_exec(e.parent(), nullptr, iov(k), iovec{initrd, 3}), EFI_ALREADY_STARTED);
  EXPECT(e.console().find("Error registering initrd: Already started") != std::string::npos);
  EXPECT_EQ(e.fake.starts, 0);
  EXPECT_EQ(e.fake.unloads, 1);  // the child is unloaded
  EXPECT_EQ(e.env.fw.pool_outstanding(), 0u);
}

TEST(load_image_failure_is_reported_and_cleans_up) {
  // The two rounds differ only in whether the failing LoadImage also returned a child. With a
  // handle it must be unloaded once; without one UnloadImage must not be called at all.
  for (bool handle_too : {false, true}) {
    launch_env e;
    auto k = x86_64_kernel();
    e.fake.load_status = EFI_SECURITY_VIOLATION;
    e.fake.load_makes_handle_on_failure = handle_too;
    EXPECT_EQ(vexal_exec(e.parent(), nullptr, iov(k), iovec{}), EFI_SECURITY_VIOLATION);
    EXPECT(e.console().find("Error loading kernel image: Security violation") != std::string::npos);
    // The message begins with the source path, followed by the source line and "@function". The
    // line number is left out of the expected text, so edits to vexal.cc do not break this test.
    EXPECT(e.console().find("../src/boot/vexal.cc:") == 0);
    EXPECT(e.console().find("@load_image: Error loading kernel image: Security violation") != std::string::npos);
    EXPECT_EQ(e.fake.starts, 0);
    EXPECT_EQ(e.fake.unloads, handle_too ? 1 : 0);
  }
}

namespace {
EFI_STATUS EFIAPI refuse_uninstall(EFI_HANDLE, ...) { return EFI_ACCESS_DENIED; }
}

TEST(failed_provider_removal_leaves_it_answering_not_found) {
  launch_env e;
  auto k = x86_64_kernel();
  std::vector<uint8_t> initrd = {1, 2, 3, 4};
  // The firmware refuses to take the provider away again.
  e.env.fw.bs.UninstallMultipleProtocolInterfaces = refuse_uninstall;
  EXPECT_EQ(vexal_exec(e.parent(), nullptr, iov(k), iov(initrd)), EFI_SUCCESS);
  auto handles = e.env.fw.handles_with(EFI_LOAD_FILE2_PROTOCOL_GUID);
  REQUIRE(handles.size() == 1);
  // The provider is still installed after vexal_exec returned, so its loader object must stay
  // valid. It answers EFI_NOT_FOUND like the empty loader above, which keeps a late caller away
  // from an initrd buffer that may no longer exist.
  auto *lf2 = static_cast<EFI_LOAD_FILE2_PROTOCOL *>(e.env.fw.protocol(handles[0], EFI_LOAD_FILE2_PROTOCOL_GUID));
  vendor_media_device_path path = initrd_media_device_path;
  UINTN size = 0;
  EXPECT_EQ(lf2->LoadFile(lf2, &path.vendor.Header, false, &size, nullptr), EFI_NOT_FOUND);
}

TEST(secure_boot_accepts_exactly_the_kernel_buffer) {
  launch_env e;
  auto k = x86_64_kernel();
  e.env.fw.set_variable(EFI_GLOBAL_VARIABLE, u"SecureBoot", 6, {1});
  // The firmware's own check refuses everything.
  static EFI_SECURITY2_ARCH_PROTOCOL security2 = {
      [](const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, BOOLEAN) EFIAPI
          -> EFI_STATUS { return EFI_ACCESS_DENIED; }};
  // Remembered so the last check can tell that the protocol's own function was put back.
  auto firmware_check = security2.FileAuthentication;
  e.env.fw.install(nullptr, EFI_SECURITY2_ARCH_PROTOCOL_GUID, &security2);
  e.fake.ask_security2 = true;
  EXPECT_EQ(vexal_exec(e.parent(), nullptr, iov(k), iovec{}), EFI_SUCCESS);
  // The installed protocol refuses everything, so success here shows that the launch's replacement
  // answered during LoadImage, and that it accepted the kernel's buffer.
  EXPECT_EQ(e.fake.security2_verdict, EFI_SUCCESS);
  EXPECT_EQ(e.fake.starts, 1);
  // The firmware's function is back once LoadImage returned.
  EXPECT(security2.FileAuthentication == firmware_check);
}

TEST(without_secure_boot_the_firmware_decides) {
  launch_env e;
  auto k = x86_64_kernel();
  static EFI_SECURITY2_ARCH_PROTOCOL security2 = {
      [](const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, BOOLEAN) EFIAPI
          -> EFI_STATUS { return EFI_ACCESS_DENIED; }};
  e.env.fw.install(nullptr, EFI_SECURITY2_ARCH_PROTOCOL_GUID, &security2);
  e.fake.ask_security2 = true;
  // The counterpart of the previous test: with no SecureBoot variable the check is not replaced.
  // The firmware's EFI_ACCESS_DENIED reaches fake_load_image, which turns it into
  // EFI_SECURITY_VIOLATION.
  EXPECT_EQ(vexal_exec(e.parent(), nullptr, iov(k), iovec{}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(e.fake.security2_verdict, EFI_ACCESS_DENIED);
  EXPECT(e.console().find("Error loading kernel image: Security violation") != std::string::npos);
}

namespace {
EFI_HANDLE compat_called_with;
// Returns a status used nowhere else in the test below, so EFI_DEVICE_ERROR from vexal_exec shows
// that this function ran and that its result replaced the EFI_UNSUPPORTED of StartImage.
EFI_STATUS EFIAPI compat_entry_fn(EFI_HANDLE image, EFI_SYSTEM_TABLE *) {
  compat_called_with = image;
  return EFI_DEVICE_ERROR;
}
}

TEST(compat_entry_is_called_when_startimage_refuses) {
  launch_env e;
  // Records: IA32 first, then x86-64 with entry B.
  uint32_t entry = 0x1230;
  // The IA32 record comes first with a different entry, 0x999. Taking the first record without
  // comparing its machine would call the wrong address.
  auto k = compat_kernel({compat_record(1, 8, 0x014c, 0x999), compat_record(1, 8, 0x8664, entry)});
  e.fake.start_status = EFI_UNSUPPORTED;
  // The child's image base is chosen so that base + entry is our function.
  e.fake.during_start = [&] {
    EFI_LOADED_IMAGE_PROTOCOL *li = e.env.fw.loaded_image(e.fake.child);
    li->ImageBase = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(compat_entry_fn) - entry);
    return EFI_UNSUPPORTED;
  };
  compat_called_with = nullptr;
  EXPECT_EQ(vexal_exec(e.parent(), nullptr, iov(k), iovec{}), EFI_DEVICE_ERROR);
  // The entry receives the loaded child's handle, not the parent's, just as StartImage would pass
  // it.
  EXPECT(compat_called_with == e.fake.child);
  EXPECT(e.console().find("Error starting kernel image: Device error") != std::string::npos);
  EXPECT_EQ(e.fake.unloads, 1);
}

TEST(compat_walk_cases) {
  // Which records give the LoadImage route (and which the hand-over route).
  struct {
    // Most cases put a good x86-64 record last, so load_image tells whether the walk got that far.
    // A record is stepped over by its size byte: 12 leads to offset 12, 4 to offset 4, while type
    // 0, size 0 or a size past the section's end (9 with 8 bytes left) stops it.
    const char *name;
    std::vector<std::vector<uint8_t>> records;
    bool load_image;
  } cases[] = {
      {"entry after a 12-byte record", {compat_record(2, 12, 0, 0), compat_record(1, 8, 0x8664, 0x40)}, true},
      {"a 4-byte record is skipped", {compat_record(2, 4, 0, 0, 4), compat_record(1, 8, 0x8664, 0x40)}, true},
      {"an entry record shorter than 8 is skipped", {compat_record(1, 4, 0x8664, 0x40, 4), compat_record(1, 8, 0x8664, 0x40)}, true},
      {"type 0 ends the walk", {compat_record(0, 8, 0, 0), compat_record(1, 8, 0x8664, 0x40)}, false},
      {"size 0 ends the walk", {compat_record(2, 0, 0, 0), compat_record(1, 8, 0x8664, 0x40)}, false},
      {"entry 0", {compat_record(1, 8, 0x8664, 0)}, false},
      {"record larger than the rest", {compat_record(1, 8, 0x014c, 0), [] { auto r = compat_record(1, 8, 0x8664, 0x40); r[1] = 9; return r; }()}, false},
      {"only IA32", {compat_record(1, 8, 0x014c, 0x40)}, false},
  };
  for (auto &c : cases) {
    launch_env e;
    // Keeps the hand-over call hooked in case a kernel without a usable record gets that far. The
    // returned status is ignored; only the LoadImage count tells the routes apart.
    handover_env h;
    auto k = compat_kernel(c.records);
    vexal_exec(e.parent(), nullptr, iov(k), iovec{});
    bool took_load_image = e.fake.loads == 1;
    if (took_load_image != c.load_image) check::fail(__FILE__, __LINE__, c.name);
  }
}

TEST(compat_section_outside_the_buffer_is_ignored) {
  launch_env e;
  handover_env h;
  auto k = compat_kernel({compat_record(1, 8, 0x8664, 0x40)});
  // Cut the buffer before the .compat bytes: the section no longer lies in it.
  k.resize(0x1000);
  vexal_exec(e.parent(), nullptr, iovec{k.data(), k.size()}, iovec{});
  EXPECT_EQ(e.fake.loads, 0);
}

TEST(major_image_version_zero_takes_the_handover_route) {
  launch_env e;
  handover_env h;
  auto k = handover_kernel();
  // A hand-over entry is not expected to return. When it does, as record_handover does, the route
  // reports EFI_LOAD_ERROR.
  EXPECT_EQ(vexal_exec(e.parent(), nullptr, iov(k), iovec{}), EFI_LOAD_ERROR);
  EXPECT_EQ(h.seen.calls, 1);
  EXPECT_EQ(e.fake.loads, 0);
  EXPECT_EQ(e.console(), "");  // no message when the entry returns
}

// ---------------------------------------------------------------------------
// The hand-over route

TEST(handover_header_checks) {
  // Each image fails one check and must give its own message. Version 0x20c is refused with xlf
  // 0x01, while handover_block_byte_for_byte gets through with version 0x20b and xlf 0, so that
  // flag matters only for the newer header.
  struct {
    const char *name;
    std::vector<uint8_t> image;
    const char *message;
  } cases[] = {
      {"no HdrS", [] { auto b = handover_kernel(); b[0x202] = 'X'; return b; }(), "Unsupported kernel image."},
      {"no 0xAA55", [] { auto b = handover_kernel(); b[0x1fe] = 0; return b; }(), "Unsupported kernel image."},
      {"version 0x20a", handover_kernel(0x020a), "Kernel too old."},
      {"not relocatable", handover_kernel(0x020f, 0x09, 0), "Kernel is not relocatable."},
      {"no 64-bit hand-over", handover_kernel(0x020c, 0x01), "Kernel does not support EFI handover protocol."},
  };
  for (auto &c : cases) {
    launch_env e;
    handover_env h;
    // Calls the route directly, skipping the PE checks and the route choice of vexal_exec.
    EFI_STATUS s = vexal_exec_efi_handover(e.parent(), nullptr, iov(c.image), iovec{});
    if (s != EFI_UNSUPPORTED || e.console().find(c.message) == std::string::npos || h.seen.calls != 0)
      check::fail(__FILE__, __LINE__, std::string(c.name) + ": " + e.console());
  }
  launch_env e;
  handover_env h;
  // One byte below 4096, and all zeros, so the setup signatures are missing too. EFI_LOAD_ERROR
  // without a message, instead of EFI_UNSUPPORTED, shows that the length is checked first.
  std::vector<uint8_t> short_kernel(4095, 0);
  EXPECT_EQ(vexal_exec_efi_handover(e.parent(), nullptr, iov(short_kernel), iovec{}), EFI_LOAD_ERROR);
  EXPECT_EQ(e.console(), "");
}

TEST(handover_block_byte_for_byte) {
  launch_env e;
  handover_env h;
  // Shorter than its SizeOfImage: copied, tail zeroed.
  auto k = handover_kernel(0x020b, 0, 1, 0x3000, 0x5000);
  std::vector<uint8_t> initrd = {5, 6, 7, 8, 9};
  const CHAR16 cmdline[] = u"root=/dev/vda\t\u00e9x\x7f";
  EFI_HANDLE parent = e.parent();
  EXPECT_EQ(vexal_exec_efi_handover(parent, cmdline, iov(k), iov(initrd)), EFI_LOAD_ERROR);
  REQUIRE(h.seen.calls == 1);
  EXPECT(h.seen.parent == parent);

  // Expected: zeros, the header span copied from the image, then the fields.
  std::vector<uint8_t> expected(4096, 0);
  // From 0x1f1 up to the declared end 0x202 + 0x6a = 0x26c, 123 bytes.
  memcpy(&expected[0x1f1], &k[0x1f1], 0x202 + 0x6a - 0x1f1);
  const auto *b = &h.seen.block;
  const uint8_t *got = reinterpret_cast<const uint8_t *>(b);
  expected[0x210] = 0xff;                          // loader_type
  // Fields whose values depend on where memory was allocated are copied from the result itself, so
  // the full comparison cannot fail on them. The checks after it cover them; drop one of those and
  // the field goes untested.
  memcpy(&expected[0x214], got + 0x214, 4);        // protected_mode_entry (checked below)
  memcpy(&expected[0x218], got + 0x218, 8);        // initrd address and size (checked below)
  memcpy(&expected[0x228], got + 0x228, 4);        // cmdline address (checked below)
  // Three 32-bit high halves, for the initrd address, the initrd size and the command line
  // address.
  memcpy(&expected[0x0c0], got + 0x0c0, 12);       // the high halves
  EXPECT_MEM(got, expected.data(), 4096);

  uint64_t cmd = vexal::join_halves(b->header.cmdline_address_low, b->cmdline_address_high);
  EXPECT(cmd != 0 && cmd <= 0xA0000);
  // The tab survives; U+00E9 and 0x7f are outside printable ASCII and each becomes one space, so
  // the length does not change.
  EXPECT_EQ(h.seen.cmdline, std::string("root=/dev/vda\t x "));
  // The block and the initrd lie below 4 GiB on this kernel (no can_4g).
  EXPECT(uintptr_t(vexal::join_halves(b->header.initrd_address_low, b->initrd_address_high)) + initrd.size() <= 0x100000000ull);
  EXPECT(h.seen.initrd == initrd);
  EXPECT_EQ(b->header.initrd_size_low, 5u);
  // The image was copied (it is shorter than SizeOfImage): the entry lies
  // in the copy, at protected-mode start + hand-over offset + 512.
  uint64_t pm = b->header.protected_mode_entry;
  EXPECT_EQ(h.seen.entry, uintptr_t(pm + 0x190 + 512));
  // In place, the protected-mode part would start after the boot sector and one setup sector: (1 +
  // 1) * 512 = 1024 bytes into the buffer.
  EXPECT(pm != uint64_t(uintptr_t(k.data()) + 1024));
  // Everything the route allocated is given back after the entry returned.
  EXPECT_EQ(e.env.fw.pages_outstanding(), 0u);
}

TEST(handover_copies_only_when_needed_and_keeps_setup_sectors) {
  launch_env e;
  handover_env h;
  // setup_sector_count 0 counts as 4; the image is as long as SizeOfImage
  // and lies (on the host) wherever the heap put it.
  auto k = handover_kernel(0x020f, 0x0b, 1, 0x3000, 0x3000, 0);
  vexal_exec_efi_handover(e.parent(), nullptr, iov(k), iovec{});
  REQUIRE(h.seen.calls == 1);
  // The header of the block must carry the effective count, not the 0 found in the image.
  EXPECT_EQ(h.seen.block.header.setup_sector_count, 4);
  uintptr_t base = uintptr_t(k.data());
  // Depends on the host: heap addresses of a 64-bit process often lie above 4 GiB, and then the
  // exact start is not checked. When it is, the offset is (4 + 1) * 512 = 2560.
  bool in_place = base + k.size() <= 0xFFFFFFFFull;
  uint64_t pm = h.seen.block.header.protected_mode_entry;
  if (in_place) EXPECT_EQ(pm, uint64_t(base + 5 * 512));
  // protected_mode_entry holds only 32 bits, so for a kernel above 4 GiB just the low half of the
  // entry can be compared.
  EXPECT_EQ(h.seen.entry & 0xFFFFFFFF, (pm + 0x190 + 512) & 0xFFFFFFFF);
  // No command line: the fields stay as the image has them (0).
  EXPECT_EQ(h.seen.block.header.cmdline_address_low, 0u);
  EXPECT_EQ(h.seen.block.cmdline_address_high, 0u);
}

TEST(handover_command_line_is_cut_to_the_header_maximum) {
  launch_env e;
  handover_env h;
  auto k = handover_kernel();
  // Longer than the 2047 (0x7ff) the header allows. The three odd characters lie well before the
  // cut, so replacing and cutting are both visible in one result.
  std::u16string line(3000, u'a');
  line[10] = 0xE9;
  line[20] = 0x7F;
  line[30] = u'\t';
  vexal_exec_efi_handover(e.parent(), reinterpret_cast<const CHAR16 *>(line.c_str()), iov(k), iovec{});
  REQUIRE(h.seen.calls == 1);
  EXPECT_EQ(h.seen.cmdline.size(), size_t(2047));
  EXPECT_EQ(h.seen.cmdline[10], ' ');
  EXPECT_EQ(h.seen.cmdline[20], ' ');
  EXPECT_EQ(h.seen.cmdline[30], '\t');
}

// ---------------------------------------------------------------------------
// Combining the initrds

TEST(combine_initrds_pads_each_item_in_list_order) {
  stub_env env;
  uint8_t a[5] = {1, 2, 3, 4, 5}, b[8] = {6, 7, 8, 9, 10, 11, 12, 13};
  iovec list[] = {{a, 5}, {b, 8}};
  iovec out;
  page_allocation pages;
  REQUIRE(combine_initrds(list, 2, &out, &pages) == EFI_SUCCESS);
  // 5 is padded to 8 and 8 needs no padding: 8 + 8 = 16.
  EXPECT_EQ(out.iov_len, 16u);
  const uint8_t expected[16] = {1, 2, 3, 4, 5, 0, 0, 0, 6, 7, 8, 9, 10, 11, 12, 13};
  EXPECT_MEM(out.iov_base, expected, 16);
  EXPECT_EQ(pages.n_pages, 1u);
  EXPECT(pages.addr + 4096 <= 0x100000000ull || env.fw.arena_base() >= 0x100000000ull);
  // On success with n_pages above 0 the caller owns the pages and has to free them.
  EXPECT(env.fw.bs.FreePages(pages.addr, pages.n_pages) == EFI_SUCCESS);
}

TEST(combine_initrds_hands_one_item_over_in_place) {
  stub_env env;
  uint8_t a[3] = {1, 2, 3};
  iovec list[] = {{a, 3}};
  iovec out;
  page_allocation pages;
  REQUIRE(combine_initrds(list, 1, &out, &pages) == EFI_SUCCESS);
  // A single item is not copied or padded: out points at the caller's own bytes and n_pages is 0,
  // so there is nothing to free and the source must stay alive.
  EXPECT(out.iov_base == a);
  EXPECT_EQ(out.iov_len, 3u);
  EXPECT_EQ(pages.n_pages, 0u);
  REQUIRE(combine_initrds(nullptr, 0, &out, &pages) == EFI_SUCCESS);
  EXPECT(out.iov_base == nullptr);
  EXPECT_EQ(out.iov_len, 0u);
}

TEST(combine_initrds_refuses_sizes_that_overflow) {
  stub_env env;
  uint8_t a[1] = {};
  struct {
    // Rounding 2^64 - 3 up to a multiple of 4 wraps to 0. Two items of 2^63 add up to 0. In the
    // last case 2^64 - 4096 plus a padded second item of 4 still fits, but adding 4095 to round up
    // to pages wraps.
    const char *name;
    uint64_t first, second;
  } cases[] = {
      {"an item above 2^64 - 4", UINT64_MAX - 2, 1},
      {"a sum that wraps", UINT64_MAX / 2 + 1, UINT64_MAX / 2 + 1},
      {"a total whose page count would wrap", UINT64_MAX - 4095, 0},
  };
  for (auto &c : cases) {
    iovec list[] = {{a, c.first}, {a, c.second ? c.second : 1}};
    iovec out;
    page_allocation pages;
    // The sizes are made up and a is one byte long, so the refusal must come before anything is
    // allocated or copied.
    uint64_t requests = env.fw.allocation_requests();
    if (combine_initrds(list, 2, &out, &pages) != EFI_OUT_OF_RESOURCES) check::fail(__FILE__, __LINE__, c.name);
    if (env.fw.allocation_requests() != requests) check::fail(__FILE__, __LINE__, std::string(c.name) + ": allocated");
  }
}

TEST(combine_initrds_falls_back_to_any_pages_then_halts) {
  stub_env env;
  uint8_t a[2] = {1, 2}, b[2] = {3, 4};
  iovec list[] = {{a, 2}, {b, 2}};
  std::vector<EFI_ALLOCATE_TYPE> seen;
  // Returning true makes the request fail. Only page requests are recorded and judged; here those
  // with an address limit fail, which leaves AllocateAnyPages as the way out.
  env.fw.fail_allocation = [&](const fakefw::alloc_request &r) {
    if (r.kind != fakefw::alloc_kind::pages) return false;
    seen.push_back(r.type);
    return r.type == AllocateMaxAddress;
  };
  iovec out;
  page_allocation pages;
  REQUIRE(combine_initrds(list, 2, &out, &pages) == EFI_SUCCESS);
  EXPECT(seen.size() == 2 && seen[0] == AllocateMaxAddress && seen[1] == AllocateAnyPages);
  env.fw.bs.FreePages(pages.addr, pages.n_pages);

  // Now both attempts fail. The function does not return an error in that case: its assertion
  // prints the message checked below and halts.
  env.fw.fail_allocation = [](const fakefw::alloc_request &r) { return r.kind == fakefw::alloc_kind::pages; };
  EXPECT(fakefw::runs_into_halt([&] { combine_initrds(list, 2, &out, &pages); }));
  EXPECT(env.fw.console_plain().find("Assertion 'BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS' failed") !=
         std::string::npos);
}

// ---------------------------------------------------------------------------
// run, from the image's sections to the launch and back

namespace {
std::vector<uint8_t> unified_image(const std::vector<pe_builder::section> &extra) {
  pe_builder::image img;
  // A complete PE image nested in the .vexal section of another, as run expects to find it.
  auto kernel = x86_64_kernel();
  img.sections = {pe_builder::sec(".text", "stub code"), pe_builder::section{".vexal", kernel}};
  img.sections.insert(img.sections.end(), extra.begin(), extra.end());
  return pe_builder::build(img);
}
}

TEST(run_hands_the_embedded_command_line_and_combined_initrd_to_the_kernel) {
  launch_env e;
  auto image = unified_image({pe_builder::sec(".cmdline", "  console=ttyS0\tquiet  "),
                              pe_builder::sec(".initrd", "INITRD"), pe_builder::sec(".ucode", "UCODE!!"),
                              pe_builder::sec(".uname", "6.1.0")});
  EFI_HANDLE self = e.env.fw.add_image(image);
  // An error unlike the statuses the launch code produces itself in these tests, so its return
  // from run shows that the kernel's status is passed through.
  e.fake.start_status = EFI_NOT_FOUND;
  EXPECT_EQ(run(self), EFI_NOT_FOUND);
  EXPECT(e.fake.seen_options == u"console=ttyS0 quiet");
  // .ucode first, then .initrd, each padded to 4 bytes.
  std::string expected = std::string("UCODE!!") + '\0' + "INITRD" + '\0' + '\0';
  // 7 + 1 and 6 + 2 bytes make 16. The image lists .initrd before .ucode, so the order comes from
  // run and not from the section table, and .uname adds nothing to the initrd.
  EXPECT(e.fake.initrd_seen_at_start == std::vector<uint8_t>(expected.begin(), expected.end()));
  EXPECT(e.console().find("Error starting kernel image: Not found") != std::string::npos);
  // The kernel image handed to LoadImage is the .vexal section in place.
  EXPECT(e.fake.load_size == x86_64_kernel().size());
  // Load options, the combined initrd and its provider were allocated on the way; an error from
  // the kernel must not leave any of it behind.
  EXPECT_EQ(e.env.fw.pool_outstanding(), 0u);
  EXPECT_EQ(e.env.fw.pages_outstanding(), 0u);
}

TEST(run_prefers_the_passed_command_line_without_secure_boot) {
  launch_env e;
  auto image = unified_image({pe_builder::sec(".cmdline", "embedded"), pe_builder::sec(".initrd", "ONLY")});
  EFI_HANDLE self = e.env.fw.add_image(image);
  e.env.fw.set_load_options(self, u"  passed   line ");
  run(self);
  // Spaces at both ends are trimmed, the run of three inside is kept, and the embedded line is not
  // used at all.
  EXPECT(e.fake.seen_options == u"passed   line");
  // A single initrd item is handed over in place, unpadded.
  EXPECT(e.fake.initrd_seen_at_start == std::vector<uint8_t>({'O', 'N', 'L', 'Y'}));
}

TEST(run_under_secure_boot_uses_the_embedded_command_line) {
  launch_env e;
  auto image = unified_image({pe_builder::sec(".cmdline", "embedded")});
  EFI_HANDLE self = e.env.fw.add_image(image);
  // The same setup as the test before except for this variable, which has to be set before run
  // reads it. The passed options are then ignored in favour of the embedded line.
  e.env.fw.set_variable(EFI_GLOBAL_VARIABLE, u"SecureBoot", 6, {1});
  e.env.fw.set_load_options(self, u"passed");
  run(self);
  EXPECT(e.fake.seen_options == u"embedded");
  // The image has no .initrd or .ucode section, so the combined initrd is empty and no provider is
  // installed.
  EXPECT(!e.fake.provider_present_at_start);
}
