// Volumes, directories, file information, directory iteration and whole
// file reads.
#include "stub-services/services-test.h"

using fakefw::scripted_volume;

// Drives the volume, directory, file information and whole-file read helpers against a scripted
// firmware volume, checking the returned status, the out parameters and what is left behind. A
// test builds a stub_env first and a scripted_volume on its firmware second, then opens the root
// with root_of and goes on from there. Faults come from fields set on the volume or its nodes,
// from a replaced Read function or from the allocation hook. The counts of open handles and
// outstanding pool only come out right once the test has itself closed and freed what the helpers
// handed to it.
static std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // Gives 1, 8, 15 and so on, wrapping at 256. The first zero byte is at index 73 (73 * 7 + 1 =
  // 512), so in the shorter files a terminating zero cannot be mistaken for data.
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 7 + 1);
  return v;
}

// The caller owns the returned root and must Close it. While it is open it counts as one handle,
// which is why later checks expect 1 and not 0.
static EFI_FILE_PROTOCOL *root_of(scripted_volume &vol) {
  EFI_FILE_PROTOCOL *root = nullptr;
  EXPECT_EQ(open_volume(vol.handle, &root), EFI_SUCCESS);
  return root;
}

TEST(open_volume_paths) {
  stub_env env;
  scripted_volume vol(env.fw);
  EFI_FILE_PROTOCOL *root = root_of(vol);
  REQUIRE(root);
  EXPECT_EQ(vol.open_handles(), 1u);
  root->Close(root);

  // No file system on the device: EFI_UNSUPPORTED from HandleProtocol.
  EFI_FILE_PROTOCOL *none = nullptr;
  EXPECT_EQ(open_volume(env.fw.new_handle(), &none), EFI_UNSUPPORTED);
  EXPECT(none == nullptr);
  // OpenVolume failing: its status.
  vol.open_volume_status = EFI_MEDIA_CHANGED;
  EXPECT_EQ(open_volume(vol.handle, &none), EFI_MEDIA_CHANGED);
  EXPECT(none == nullptr);
  // A null out pointer halts instead of returning a status. The volume is still set to fail here,
  // so the halt does not depend on OpenVolume succeeding.
  EXPECT(fakefw::runs_into_halt([&] { open_volume(vol.handle, nullptr); }));
}

TEST(open_directory_checks_kind) {
  stub_env env;
  scripted_volume vol(env.fw);
  // The parent directories come into being with the file; the test opens \loader\addons and looks
  // up \loader without adding them.
  vol.add_file(u"\\loader\\addons\\a.addon.efi", pattern(10));
  EFI_FILE_PROTOCOL *root = root_of(vol);

  EFI_FILE_PROTOCOL *dir = nullptr;
  REQUIRE(open_directory(root, u"\\loader\\addons", &dir) == EFI_SUCCESS);
  // The root and the directory.
  EXPECT_EQ(vol.open_handles(), 2u);
  dir->Close(dir);

  // A regular file: EFI_LOAD_ERROR, no handle left open, out untouched.
  EFI_FILE_PROTOCOL *sentinel = reinterpret_cast<EFI_FILE_PROTOCOL *>(uintptr_t(0x1234));
  // A non-null marker that is never dereferenced. Starting from null would hide a failure path
  // that writes null to the out parameter.
  dir = sentinel;
  EXPECT_EQ(open_directory(root, u"\\loader\\addons\\a.addon.efi", &dir), EFI_LOAD_ERROR);
  EXPECT(dir == sentinel);
  // Only the root is left, so the handle opened to find out the file's kind was closed again.
  EXPECT_EQ(vol.open_handles(), 1u);

  // Missing: EFI_NOT_FOUND.
  EXPECT_EQ(open_directory(root, u"\\nope", &dir), EFI_NOT_FOUND);
  EXPECT(dir == sentinel);

  // GetInfo failing: its status, handle closed.
  vol.find(u"\\loader")->getinfo_status = EFI_DEVICE_ERROR;
  // The directory exists and opens; the failure comes afterwards, when its information is fetched
  // to check the kind. That is why there is a handle to close on this path.
  EXPECT_EQ(open_directory(root, u"\\loader", &dir), EFI_DEVICE_ERROR);
  EXPECT(dir == sentinel);
  EXPECT_EQ(vol.open_handles(), 1u);
  root->Close(root);
  // The information records fetched for the kind checks must be freed on the failing paths as well
  // as on the successful one.
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(file_info_regrows_for_long_names) {
  stub_env env;
  scripted_volume vol(env.fw);
  // 300 units plus the terminator need 602 bytes after the 80-byte fixed part, more than the 512
  // that a 592-byte buffer leaves for the name.
  std::u16string long_name(300, u'n');
  vol.add_file(u"\\" + long_name, pattern(3));
  vol.add_file(u"\\short", pattern(3));
  EFI_FILE_PROTOCOL *root = root_of(vol);
  EFI_FILE_PROTOCOL *f = nullptr;

  REQUIRE(root->Open(root, &f, u"\\short", EFI_FILE_MODE_READ, 0) == EFI_SUCCESS);
  EFI_FILE_INFO *info = nullptr;
  REQUIRE(get_file_info(f, &info) == EFI_SUCCESS);
  EXPECT_EQ(info->FileSize, 3u);
  // The short name needs only 80 + 6 * 2 = 92 bytes, so the first guess of 592 is enough and
  // GetInfo is called once.
  EXPECT_EQ(vol.getinfo_sizes, std::vector<UINTN>({592}));
  EXPECT_EQ(env.fw.pool_size(info), 592u);
  // The record belongs to the caller after a successful call.
  free_pool(info);
  f->Close(f);

  // Dropped so that the next comparison sees only the calls made for the long name.
  vol.getinfo_sizes.clear();
  REQUIRE(root->Open(root, &f, (u"\\" + long_name).c_str(), EFI_FILE_MODE_READ, 0) == EFI_SUCCESS);
  REQUIRE(get_file_info(f, &info) == EFI_SUCCESS);
  // Fixed part, 300 name units and the terminator: 682 bytes.
  UINTN need = 80 + 301 * 2;
  // The first call fails for lack of room; the second uses exactly the size needed, and there is
  // no third.
  EXPECT_EQ(vol.getinfo_sizes, std::vector<UINTN>({592, need}));
  EXPECT(u8(info->FileName) == u8(long_name));
  free_pool(info);

  vol.find(u"\\" + long_name)->getinfo_status = EFI_NO_MEDIA;
  // Reset because info still holds the address of the freed record; only then does the null check
  // show that a failing call hands out nothing.
  info = nullptr;
  EXPECT_EQ(get_file_info(f, &info), EFI_NO_MEDIA);
  EXPECT(info == nullptr);
  f->Close(f);
  root->Close(root);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(readdir_iterates_with_one_regrow) {
  stub_env env;
  scripted_volume vol(env.fw);
  // Needs 80 + 401 * 2 = 882 bytes, so the walk has to grow its buffer when it gets to this entry.
  std::u16string long_name(400, u'L');
  vol.add_file(u"\\d\\first", pattern(1));
  vol.add_file(u"\\d\\" + long_name, pattern(1));
  vol.add_file(u"\\d\\after", pattern(1));
  vol.add_dir(u"\\d\\sub");
  EFI_FILE_PROTOCOL *root = root_of(vol);
  EFI_FILE_PROTOCOL *dir = nullptr;
  REQUIRE(open_directory(root, u"\\d", &dir) == EFI_SUCCESS);

  // Both variables carry state between calls. Null and 0 make the first readdir allocate; later
  // calls reuse the buffer or replace it with a larger one.
  EFI_FILE_INFO *buf = nullptr;
  uint64_t size = 0;
  std::vector<std::string> names;
  std::vector<uint64_t> sizes;
  // Six entries and the closing call take seven rounds; the bound keeps a walk that never ends
  // from hanging the test.
  for (int guard = 0; guard < 20; guard++) {
    REQUIRE(readdir(dir, &buf, &size) == EFI_SUCCESS);
    // Success with a null buffer marks the end of the directory; it is not an error.
    if (!buf) break;
    names.push_back(u8(buf->FileName));
    sizes.push_back(size);
  }
  EXPECT(buf == nullptr);
  EXPECT_EQ(size, 0u);
  // Entries come in the order they were added, after the two dot entries. The long name must
  // appear exactly once: growing the buffer may neither skip nor repeat it.
  std::vector<std::string> want = {".", "..", "first", u8(long_name), "after", "sub"};
  EXPECT(names == want);
  // 592 until the long name, then its size for the rest of the walk.
  uint64_t grown = 80 + 401 * 2;
  EXPECT(sizes == std::vector<uint64_t>({592, 592, 592, grown, grown, grown}));
  dir->Close(dir);
  root->Close(root);
  // The test never frees buf, so this holds only because readdir releases the buffer when it
  // reports the end.
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
  EXPECT_EQ(vol.open_handles(), 0u);
}

TEST(readdir_empty_directory_and_errors) {
  stub_env env;
  scripted_volume vol(env.fw);
  vol.add_dir(u"\\empty");
  EFI_FILE_PROTOCOL *root = root_of(vol);
  EFI_FILE_PROTOCOL *dir = nullptr;
  REQUIRE(open_directory(root, u"\\empty", &dir) == EFI_SUCCESS);
  EFI_FILE_INFO *buf = nullptr;
  uint64_t size = 0;
  std::vector<std::string> names;
  while (readdir(dir, &buf, &size) == EFI_SUCCESS && buf) names.push_back(u8(buf->FileName));
  EXPECT(names == std::vector<std::string>({".", ".."}));
  dir->Close(dir);

  // Without "." and "..": the first read ends the walk.
  vol.find(u"\\empty")->dot_entries = false;
  REQUIRE(open_directory(root, u"\\empty", &dir) == EFI_SUCCESS);
  // buf and size are null and 0 again after the walk above, so they can start a new one without
  // being reset.
  EXPECT_EQ(readdir(dir, &buf, &size), EFI_SUCCESS);
  EXPECT(buf == nullptr);
  dir->Close(dir);
  root->Close(root);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

// Fails without touching the size or the buffer, unlike a Read that asks for more room.
static EFI_STATUS EFIAPI failing_read(EFI_FILE_PROTOCOL *, UINTN *, VOID *) { return EFI_DEVICE_ERROR; }

TEST(readdir_failure_leaves_buffer_with_caller) {
  stub_env env;
  scripted_volume vol(env.fw);
  vol.add_dir(u"\\d");
  EFI_FILE_PROTOCOL *root = root_of(vol);
  EFI_FILE_PROTOCOL *dir = nullptr;
  REQUIRE(open_directory(root, u"\\d", &dir) == EFI_SUCCESS);
  EFI_FILE_READ saved = dir->Read;
  dir->Read = failing_read;
  EFI_FILE_INFO *buf = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(readdir(dir, &buf, &size), EFI_DEVICE_ERROR);
  // readdir allocates before it reads and, on failure, leaves that buffer with the caller, who
  // must free it. file_read differs: its buffer stays null on failure.
  EXPECT(buf != nullptr);
  EXPECT_EQ(size, 592u);
  free_pool(buf);
  dir->Read = saved;
  dir->Close(dir);
  root->Close(root);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

// Outcome of one read_whole call. After a failure bytes is empty and pool_size is 0, so only
// status is meaningful.
struct read_result {
  EFI_STATUS status;
  std::vector<uint8_t> bytes; // up to and including the terminating zeros
  uint64_t size;
  // Follows the size the file information claims, so it can exceed what the bytes read would need.
  uint64_t pool_size;
};

// Copies the contents out and frees the buffer, so callers have nothing to release. On failure it
// checks that no buffer was handed out.
static read_result read_whole(stub_env &env, EFI_FILE_PROTOCOL *root, const std::u16string &name,
                              uint64_t max = FILE_READ_SIZE_MAX) {
  char *buf = nullptr;
  uint64_t size = UINT64_MAX;
  read_result r{};
  r.status = file_read(root, name.c_str(), &buf, &size, max);
  r.size = size;
  if (r.status == EFI_SUCCESS) {
    r.pool_size = env.fw.pool_size(buf);
    // Two zeros, or three after an odd size, keep the total even: 4 bytes are copied as 6, 5 bytes
    // as 8.
    r.bytes.assign(buf, buf + size + 2 + (size & 1));
    free_pool(buf);
  } else {
    EXPECT(buf == nullptr);
  }
  return r;
}

TEST(file_read_terminating_zeros) {
  stub_env env;
  scripted_volume vol(env.fw);
  EFI_FILE_PROTOCOL *root = root_of(vol);
  // Covers the empty file, both parities and both sides of the 1 MiB request limit.
  struct {
    size_t n;
  } cases[] = {{0}, {1}, {4}, {5}, {1048576}, {1048577}, {3 * 1048576 + 3}};
  for (auto &c : cases) {
    auto data = pattern(c.n);
    vol.add_file(u"\\f" + fakefw::u16(std::to_string(c.n)), data);
    auto r = read_whole(env, root, u"\\f" + fakefw::u16(std::to_string(c.n)));
    REQUIRE(r.status == EFI_SUCCESS);
    EXPECT_EQ(r.size, uint64_t(c.n));
    EXPECT_EQ(r.pool_size, uint64_t(c.n + 2 + (c.n & 1)));
    EXPECT(std::equal(data.begin(), data.end(), r.bytes.begin()));
    size_t zeros = 2 + (c.n & 1);
    for (size_t i = 0; i < zeros; i++) EXPECT_EQ(r.bytes[c.n + i], 0);
    // Reads of at most 1 MiB each.
    auto node = vol.find(u"\\f" + fakefw::u16(std::to_string(c.n)));
    for (uint64_t req : node->read_requests) EXPECT(req <= 1048576u);
    // Rounded up: 0 bytes take no read, 1048576 take one, 1048577 take two and 3 MiB + 3 take
    // four.
    EXPECT_EQ(node->read_requests.size(), size_t((c.n + 1048575) / 1048576));
  }
  // The size out parameter may be NULL.
  vol.add_file(u"\\n", pattern(2));
  char *buf = nullptr;
  EXPECT_EQ(file_read(root, u"\\n", &buf, nullptr), EFI_SUCCESS);
  free_pool(buf);
  // Every handle opened by file_read is closed.
  EXPECT_EQ(vol.open_handles(), 1u);
  root->Close(root);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(file_read_short_reads) {
  stub_env env;
  scripted_volume vol(env.fw);
  // Information says 3 MiB, the third Read returns nothing: 2 MiB kept.
  auto f = vol.add_file(u"\\short", pattern(2 * 1048576));
  f->claim_size = true;
  f->claimed_size = 3 * 1048576;
  EFI_FILE_PROTOCOL *root = root_of(vol);
  auto r = read_whole(env, root, u"\\short");
  REQUIRE(r.status == EFI_SUCCESS);
  EXPECT_EQ(r.size, uint64_t(2 * 1048576));
  // Two full chunks, then an empty read that ends the loop although 1 MiB is still claimed.
  EXPECT_EQ(f->reads, 3u);
  // The zeros follow the last byte read, not the claimed end, which lies 1 MiB further on in the
  // buffer.
  EXPECT_EQ(r.bytes[2 * 1048576], 0);
  EXPECT_EQ(r.bytes[2 * 1048576 + 1], 0);

  // Reads that give fewer bytes than asked go on until the file is done.
  auto g = vol.add_file(u"\\dribble", pattern(10));
  g->read_limit = 3;
  r = read_whole(env, root, u"\\dribble");
  REQUIRE(r.status == EFI_SUCCESS);
  EXPECT_EQ(r.size, 10u);
  // 3 + 3 + 3 + 1 bytes. No fifth read follows, since the claimed 10 bytes are complete.
  EXPECT_EQ(g->reads, 4u);

  // An odd count read from an even claimed size (and the other way round):
  // the zeros stay inside the buffer (the sanitizer watches).
  struct {
    size_t have, claim;
  } parity[] = {{5, 6}, {4, 7}, {7, 8}, {0, 9}, {1, 2}};
  // For 5 bytes read and 6 claimed, the buffer has 6 + 2 = 8 bytes and the three zeros at 5, 6 and
  // 7 just fill it. For 4 and 7 it has 10 bytes and the zeros sit at 4 and 5.
  for (auto &p : parity) {
    auto h = vol.add_file(u"\\p" + fakefw::u16(std::to_string(p.have)), pattern(p.have));
    h->claim_size = true;
    h->claimed_size = p.claim;
    auto q = read_whole(env, root, u"\\p" + fakefw::u16(std::to_string(p.have)));
    REQUIRE(q.status == EFI_SUCCESS);
    EXPECT_EQ(q.size, uint64_t(p.have));
    EXPECT_EQ(q.pool_size, uint64_t(p.claim + 2 + (p.claim & 1)));
    for (size_t i = 0; i < 2 + (p.have & 1); i++) EXPECT_EQ(q.bytes[p.have + i], 0);
  }
  root->Close(root);
  EXPECT_EQ(vol.open_handles(), 0u);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(file_read_refuses_before_allocating) {
  stub_env env;
  scripted_volume vol(env.fw);
  EFI_FILE_PROTOCOL *root = root_of(vol);
  auto big = vol.add_file(u"\\big", {});
  // The node stays empty; only its information lies, so huge sizes need no contents.
  big->claim_size = true;

  // 16 GiB + 1: refused before any allocation for the contents.
  big->claimed_size = FILE_READ_SIZE_MAX + 1;
  std::vector<uint64_t> pool_requests;
  // Only records the pool requests; returning false lets each allocation go ahead.
  env.fw.fail_allocation = [&](const fakefw::alloc_request &r) {
    if (r.kind == fakefw::alloc_kind::pool) pool_requests.push_back(r.size);
    return false;
  };
  auto r = read_whole(env, root, u"\\big");
  EXPECT_EQ(r.status, EFI_BAD_BUFFER_SIZE);
  // Only the information record was allocated.
  EXPECT(pool_requests == std::vector<uint64_t>({592}));
  EXPECT_EQ(big->reads, 0u);

  // A caller's own limit works the same way.
  pool_requests.clear();
  // One byte above the limit passed in the next call.
  big->claimed_size = 4096;
  r = read_whole(env, root, u"\\big", 4095);
  EXPECT_EQ(r.status, EFI_BAD_BUFFER_SIZE);
  EXPECT(pool_requests == std::vector<uint64_t>({592}));

  // Exactly 16 GiB is tried; the firmware having no room for it costs only
  // this file (EFI_OUT_OF_RESOURCES), not the boot.
  pool_requests.clear();
  big->claimed_size = FILE_READ_SIZE_MAX;
  // Lets the 592-byte record through and refuses the contents, so the failure falls on the second
  // request.
  env.fw.fail_allocation = [&](const fakefw::alloc_request &r) {
    if (r.kind == fakefw::alloc_kind::pool) pool_requests.push_back(r.size);
    return r.size > (1u << 30);
  };
  bool halted = fakefw::runs_into_halt([&] { r = read_whole(env, root, u"\\big"); });
  EXPECT(!halted);
  EXPECT_EQ(r.status, EFI_OUT_OF_RESOURCES);
  // The limit is even, so two zeros are added and not three.
  EXPECT(pool_requests == std::vector<uint64_t>({592, FILE_READ_SIZE_MAX + 2}));
  root->Close(root);
  EXPECT_EQ(vol.open_handles(), 0u);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(file_read_errors) {
  stub_env env;
  scripted_volume vol(env.fw);
  EFI_FILE_PROTOCOL *root = root_of(vol);
  EXPECT_EQ(read_whole(env, root, u"\\missing").status, EFI_NOT_FOUND);

  auto f = vol.add_file(u"\\f", pattern(3 * 1048576));
  // The file needs three reads, so the failure comes when the buffer already holds the first
  // chunk; that buffer must still be freed.
  f->read_fail_at = 2;
  EXPECT_EQ(read_whole(env, root, u"\\f").status, EFI_DEVICE_ERROR);
  EXPECT_EQ(vol.open_handles(), 1u);

  // Switches the read failure off, leaving the information as the only source of an error.
  f->read_fail_at = 0;
  f->getinfo_status = EFI_VOLUME_CORRUPTED;
  EXPECT_EQ(read_whole(env, root, u"\\f").status, EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(vol.open_handles(), 1u);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);

  // A Read that claims more than it was asked for is a broken firmware.
  auto g = vol.add_file(u"\\g", pattern(3));
  g->read_overreport = 5;
  EXPECT(fakefw::runs_into_halt([&] { read_whole(env, root, u"\\g"); }));
  // Ties the halt to this one assertion. Handles and pool are not counted afterwards, because a
  // halt abandons the read midway.
  EXPECT(env.fw.console_utf8().find("chunk <= remaining") != std::string::npos);
}
