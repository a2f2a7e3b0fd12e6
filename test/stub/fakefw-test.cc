// The fake firmware itself: what other tests rely on.
#include "harness/check.h"

#include "fakefw/fakefw.h"

using namespace fakefw;

// Drives the fake firmware through its EFI service tables, as a boot program would, and compares
// the results with what its own accessors report, such as outstanding pages, pool blocks, console
// writes and file handles. Each test builds its own firmware, so nothing carries over between
// them. Inside a test the order counts, because later calls rely on the allocations, handles,
// variables or files left by earlier ones. Failures are provoked by assigning a callback or a
// status to the firmware or volume object.
TEST(pages_follow_the_memory_map) {
  firmware fw;
  EFI_BOOT_SERVICES *bs = &fw.bs;
  EFI_PHYSICAL_ADDRESS a = 0;
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &a), EFI_SUCCESS);
  EXPECT_EQ(a % 4096, 0u);
  EXPECT(a >= fw.arena_base() && a + 3 * 4096 <= fw.arena_base() + fw.arena_size());
  EXPECT_EQ(fw.pages_outstanding(), 3u);
  // the pages are usable memory
  memset(reinterpret_cast<void *>(a), 1, 3 * 4096);
  EFI_PHYSICAL_ADDRESS b = a;
  // The page at b is still held by the first allocation, so a request for this exact address has
  // to fail.
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &b), EFI_NOT_FOUND); // taken
  // the map records the allocation
  UINTN size = 0, key, dsize;
  UINT32 ver;
  // The first call only asks for the size. The vector is allocated outside the boot services, so
  // the map does not grow between the two calls.
  EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &dsize, &ver), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(dsize, UINTN(48));
  std::vector<uint8_t> buf(size);
  EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buf.data()), &key, &dsize, &ver), EFI_SUCCESS);
  bool found = false;
  // Step by the reported descriptor size, not by sizeof: the entries are 48 bytes apart while the
  // structure itself is smaller, so array indexing would misread the second entry.
  for (UINTN off = 0; off < size; off += dsize) {
    auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buf.data() + off);
    if (d->PhysicalStart == a && d->Type == EfiLoaderData && d->NumberOfPages == 3) found = true;
  }
  EXPECT(found);
  EXPECT_EQ(bs->FreePages(a, 3), EFI_SUCCESS);
  EXPECT_EQ(fw.pages_outstanding(), 0u);
  EXPECT_EQ(fw.memory_map().size(), 2u); // merged back
  // below 4 GiB when asked (and when the arena allows)
  EFI_PHYSICAL_ADDRESS m = 0xFFFFFFFF;
  // For AllocateMaxAddress, m goes in as the highest address the block may touch and comes out as
  // its start. For two pages the last byte is m + 8191, which is what the check compares.
  EFI_STATUS st = bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &m);
  // The arena lies wherever the host placed it, so the expected result depends on its address.
  if (fw.arena_base() + fw.arena_size() <= 0x100000000ull) {
    EXPECT_EQ(st, EFI_SUCCESS);
    EXPECT(m + 2 * 4096 - 1 <= 0xFFFFFFFFull);
    bs->FreePages(m, 2);
  } else {
    EXPECT_EQ(st, EFI_OUT_OF_RESOURCES);
  }
  // A limit taken from the arena itself, 100 pages above its base, can be met on any host, unlike
  // the 4 GiB one above.
  EFI_PHYSICAL_ADDRESS low = fw.arena_base() + 100 * 4096;
  EXPECT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &low), EFI_SUCCESS);
  EXPECT(low <= fw.arena_base() + 100 * 4096);
  bs->FreePages(low, 1);
}

TEST(pool_accounting_and_failure_injection) {
  firmware fw;
  void *p, *q;
  EXPECT_EQ(fw.bs.AllocatePool(EfiBootServicesData, 12, &p), EFI_SUCCESS);
  // New pool memory carries a fill byte, so code that wrongly expects zeroed memory is noticed.
  // Index 11 is the last of the 12 bytes.
  EXPECT_EQ(static_cast<uint8_t *>(p)[11], 0xAF); // not cleared
  EXPECT_EQ(fw.pool_type(p), EfiBootServicesData);
  // Requests are numbered from 0 and p was number 0, so this hits the next one only. The failed
  // request uses up its number, which lets the repeated call through.
  fw.fail_allocation = [](const alloc_request &r) { return r.seq == 1; };
  EXPECT_EQ(fw.bs.AllocatePool(EfiLoaderData, 1, &q), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.bs.AllocatePool(EfiLoaderData, 1, &q), EFI_SUCCESS);
  EXPECT_EQ(fw.pool_outstanding(), 2u);
  // The requested sizes are summed without rounding: 12 + 1. The failed request adds nothing.
  EXPECT_EQ(fw.pool_bytes_outstanding(), 13u);
  fw.bs.FreePool(p);
  fw.bs.FreePool(q);
  EXPECT_EQ(fw.pool_outstanding(), 0u);
}

TEST(protocols_and_handles) {
  firmware fw;
  // Only the addresses of a and b matter; they stand for protocol interfaces and are never read.
  int a, b;
  EFI_HANDLE h = nullptr;
  EXPECT_EQ(fw.bs.InstallProtocolInterface(&h, &EFI_RNG_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &a), EFI_SUCCESS);
  EXPECT(h != nullptr);
  // A handle holds a protocol GUID once. The lookup below still yields &a, so the refused install
  // has replaced nothing.
  EXPECT_EQ(fw.bs.InstallProtocolInterface(&h, &EFI_RNG_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &b), EFI_INVALID_PARAMETER);
  void *got = nullptr;
  EXPECT_EQ(fw.bs.HandleProtocol(h, &EFI_RNG_PROTOCOL_GUID, &got), EFI_SUCCESS);
  EXPECT(got == &a);
  // A handle that lacks the protocol gives EFI_UNSUPPORTED, while LocateProtocol below gives
  // EFI_NOT_FOUND when no handle has it.
  EXPECT_EQ(fw.bs.HandleProtocol(h, &EFI_TCG2_PROTOCOL_GUID, &got), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.bs.LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &got), EFI_SUCCESS);
  EXPECT(got == &a);
  EXPECT_EQ(fw.bs.LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &got), EFI_NOT_FOUND);
  EXPECT_EQ(fw.bs.OpenProtocol(h, &EFI_RNG_PROTOCOL_GUID, &got, h, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);

  EFI_HANDLE h2 = nullptr;
  // The arguments are pairs of GUID and interface, and the nullptr ends the list.
  EXPECT_EQ(fw.bs.InstallMultipleProtocolInterfaces(&h2, &EFI_RNG_PROTOCOL_GUID, &b, &EFI_LOAD_FILE2_PROTOCOL_GUID, &b, nullptr), EFI_SUCCESS);
  UINTN n = 0;
  EFI_HANDLE *list = nullptr;
  EXPECT_EQ(fw.bs.LocateHandleBuffer(ByProtocol, &EFI_RNG_PROTOCOL_GUID, nullptr, &n, &list), EFI_SUCCESS);
  REQUIRE(n == 2);
  EXPECT(list[0] == h && list[1] == h2);
  EXPECT(fw.is_pool(list)); // the caller frees it
  fw.bs.FreePool(list);
  // Removal needs the very interface pointer that was installed. &a belongs to h, so on h2 it does
  // not match.
  EXPECT_EQ(fw.bs.UninstallMultipleProtocolInterfaces(h2, &EFI_RNG_PROTOCOL_GUID, &a, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.bs.UninstallMultipleProtocolInterfaces(h2, &EFI_RNG_PROTOCOL_GUID, &b, nullptr), EFI_SUCCESS);
  EXPECT(!fw.has_protocol(h2, EFI_RNG_PROTOCOL_GUID));
}

#pragma pack(push, 1)
// Packed so that the end node follows the vendor node without a gap. A path is walked by the
// length in each node, here 20: a 4-byte header plus a 16-byte GUID.
struct vendor_path {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)

TEST(device_path_duplicates_and_lookup) {
  firmware fw;
  static const EFI_GUID g = EFI_GUID_INIT(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68);
  vendor_path p1 = {{{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}}, g}, {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  // A copy with equal bytes at another address: the duplicate check and the lookup must compare
  // contents, not pointers.
  vendor_path p2 = p1;
  int lf;
  EFI_HANDLE h = nullptr;
  EXPECT_EQ(fw.bs.InstallMultipleProtocolInterfaces(&h, &EFI_DEVICE_PATH_PROTOCOL_GUID, &p1, &EFI_LOAD_FILE2_PROTOCOL_GUID, &lf, nullptr), EFI_SUCCESS);
  EFI_HANDLE h2 = nullptr;
  EXPECT_EQ(fw.bs.InstallMultipleProtocolInterfaces(&h2, &EFI_DEVICE_PATH_PROTOCOL_GUID, &p2, nullptr), EFI_ALREADY_STARTED);
  EFI_DEVICE_PATH_PROTOCOL *dp = &p2.vendor.Header;
  EFI_HANDLE dev = nullptr;
  EXPECT_EQ(fw.bs.LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &dev), EFI_SUCCESS);
  EXPECT(dev == h);
  // The lookup moves dp past the matched part, within the caller's own path, so it ends on the end
  // node of p2 and not on that of p1.
  EXPECT(dp == &p2.end);
}

TEST(console_records_text_attributes_and_column) {
  firmware fw;
  auto *out = fw.st.ConOut;
  out->SetAttribute(out, EFI_YELLOW);
  out->OutputString(out, u"ab");
  EXPECT_EQ(fw.con_mode.CursorColumn, 2);
  // The carriage return sets the column back to 0 and "c" moves it to 1.
  out->OutputString(out, u"\r\nc");
  EXPECT_EQ(fw.con_mode.CursorColumn, 1);
  EXPECT_EQ(fw.console_utf8(), "ab\r\nc");
  EXPECT_EQ(fw.console_plain(), "ab\nc");
  EXPECT_EQ(fw.console_last_line(), "c");
  // One record is kept per OutputString call, with the attribute in force at that moment.
  REQUIRE(fw.console_writes.size() == 2);
  EXPECT_EQ(fw.console_writes[0].attribute, UINTN(EFI_YELLOW));
}

TEST(time_stall_and_counters) {
  firmware fw;
  fw.bs.Stall(10);
  fw.bs.Stall(5);
  EXPECT_EQ(fw.stalled_us, 15u);
  EXPECT_EQ(fw.stalls.size(), 2u);
  EFI_TIME t;
  EXPECT_EQ(fw.rt.GetTime(&t, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.Year, 2026);
  fw.get_time_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(fw.rt.GetTime(&t, nullptr), EFI_DEVICE_ERROR);
  UINT64 c1, c2;
  fw.bs.GetNextMonotonicCount(&c1);
  fw.bs.GetNextMonotonicCount(&c2);
  EXPECT_EQ(c2, c1 + 1);
  UINT32 crc;
  EXPECT_EQ(fw.bs.CalculateCrc32("123456789", 9, &crc), EFI_SUCCESS);
  // This is the well-known CRC-32 check value for the digits "123456789".
  EXPECT_EQ(crc, 0xCBF43926u);
}

TEST(variable_store) {
  firmware fw;
  const UINT32 attrs = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  EXPECT_EQ(fw.rt.SetVariable(u"Foo", &EFI_GLOBAL_VARIABLE, attrs, 3, "abc"), EFI_SUCCESS);
  // Too small on purpose. The failing call stores the needed 3 in size, and the next call uses
  // that value as it is.
  UINTN size = 1;
  char buf[8];
  UINT32 got_attrs = 0;
  EXPECT_EQ(fw.rt.GetVariable(u"Foo", &EFI_GLOBAL_VARIABLE, &got_attrs, &size, buf), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, UINTN(3));
  EXPECT_EQ(fw.rt.GetVariable(u"Foo", &EFI_GLOBAL_VARIABLE, &got_attrs, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(got_attrs, attrs);
  EXPECT_MEM(buf, "abc", 3);
  EXPECT_EQ(fw.rt.SetVariable(u"Foo", &EFI_GLOBAL_VARIABLE, attrs | EFI_VARIABLE_APPEND_WRITE, 2, "de"), EFI_SUCCESS);
  EXPECT_EQ(fw.get_variable(EFI_GLOBAL_VARIABLE, u"Foo")->data.size(), 5u);
  // An existing variable keeps its attributes: a write that adds the non-volatile bit is refused.
  // The next line shows that runtime access without boot service access is refused too.
  EXPECT_EQ(fw.rt.SetVariable(u"Foo", &EFI_GLOBAL_VARIABLE, EFI_VARIABLE_NON_VOLATILE | attrs, 1, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.rt.SetVariable(u"Bar", &EFI_GLOBAL_VARIABLE, EFI_VARIABLE_RUNTIME_ACCESS, 1, "x"), EFI_INVALID_PARAMETER);
  // Size 0 with no attributes deletes the variable.
  EXPECT_EQ(fw.rt.SetVariable(u"Foo", &EFI_GLOBAL_VARIABLE, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT(fw.get_variable(EFI_GLOBAL_VARIABLE, u"Foo") == nullptr);
  EXPECT_EQ(fw.rt.GetVariable(u"Foo", &EFI_GLOBAL_VARIABLE, nullptr, &size, buf), EFI_NOT_FOUND);
  fw.variable_fault = [](bool set, const EFI_GUID &, const std::u16string &) { return set ? EFI_WRITE_PROTECTED : EFI_SUCCESS; };
  EXPECT_EQ(fw.rt.SetVariable(u"Baz", &EFI_GLOBAL_VARIABLE, attrs, 1, "x"), EFI_WRITE_PROTECTED);
}

TEST(file_system) {
  firmware fw;
  volume *v = fw.add_volume();
  // b is added before a so that a listing sorted by name would fail the order check further down.
  v->add_file(u"\\loader\\addons\\b.addon.efi", std::string("BBB"));
  v->add_file(u"\\loader\\addons\\a.addon.efi", std::string("A"));
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *sfs = nullptr;
  REQUIRE(fw.bs.HandleProtocol(v->handle(), &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void **>(&sfs)) == EFI_SUCCESS);
  EFI_FILE_PROTOCOL *root, *f, *d;
  REQUIRE(sfs->OpenVolume(sfs, &root) == EFI_SUCCESS);
  EXPECT_EQ(root->Open(root, &f, u"\\LOADER\\Addons\\B.ADDON.EFI", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  char buf[8] = {};
  UINTN n = sizeof buf;
  EXPECT_EQ(f->Read(f, &n, buf), EFI_SUCCESS);
  EXPECT_EQ(n, UINTN(3));
  EXPECT_MEM(buf, "BBB", 3);
  n = sizeof buf;
  // The file position has moved to the end, where a read succeeds with 0 bytes instead of failing.
  EXPECT_EQ(f->Read(f, &n, buf), EFI_SUCCESS);
  EXPECT_EQ(n, UINTN(0));
  alignas(8) uint8_t info[256];
  n = 10;
  EXPECT_EQ(f->GetInfo(f, &EFI_FILE_INFO_ID, &n, info), EFI_BUFFER_TOO_SMALL);
  // 80 bytes of fixed fields plus 12 UTF-16 units: the 11 characters of "b.addon.efi" and the NUL.
  // The failing call stores this in n, so the repeat has enough room.
  EXPECT_EQ(n, UINTN(80 + 2 * 12));
  EXPECT_EQ(f->GetInfo(f, &EFI_FILE_INFO_ID, &n, info), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<EFI_FILE_INFO *>(info)->FileSize, 3u);
  f->Close(f);
  EXPECT_EQ(root->Open(root, &f, u"\\missing", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  // directory entries in creation order, then an empty read
  REQUIRE(root->Open(root, &d, u"loader\\addons", EFI_FILE_MODE_READ, 0) == EFI_SUCCESS);
  std::vector<std::u16string> names;
  for (;;) {
    // Must be set again in each round, because Read replaces n with the size of the entry it
    // returned.
    n = sizeof info;
    REQUIRE(d->Read(d, &n, info) == EFI_SUCCESS);
    if (n == 0) break;
    names.push_back(reinterpret_cast<EFI_FILE_INFO *>(info)->FileName);
  }
  EXPECT(names == (std::vector<std::u16string>{u"b.addon.efi", u"a.addon.efi"}));
  d->Close(d);
  // create and write
  REQUIRE(root->Open(root, &f, u"\\loader\\random-seed", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0) == EFI_SUCCESS);
  n = 4;
  EXPECT_EQ(f->Write(f, &n, "seed"), EFI_SUCCESS);
  f->Close(f);
  EXPECT(v->read_file(u"\\loader\\random-seed") == (std::vector<uint8_t>{'s', 'e', 'e', 'd'}));
  // faults are injected per operation
  v->fault = [](const char *op, const std::u16string &) { return std::string(op) == "read" ? EFI_DEVICE_ERROR : EFI_SUCCESS; };
  REQUIRE(root->Open(root, &f, u"\\loader\\random-seed", EFI_FILE_MODE_READ, 0) == EFI_SUCCESS);
  n = 4;
  EXPECT_EQ(f->Read(f, &n, buf), EFI_DEVICE_ERROR);
  f->Close(f);
  root->Close(root);
  // Reaches 0 only if each successful Open and the OpenVolume had its Close; the failed open of
  // the missing file adds no handle.
  EXPECT_EQ(v->open_handles(), 0u);
}

TEST(halts_end_the_run) {
  firmware fw;
  EXPECT(runs_into_halt([&] { fw.rt.ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr); }));
  // The counter-check: a helper that reported a halt for everything would pass the line above.
  EXPECT(!runs_into_halt([] {}));
}

TEST(images_and_arguments) {
  firmware fw;
  EFI_HANDLE img = fw.add_image({1, 2, 3});
  EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
  REQUIRE(fw.bs.HandleProtocol(img, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&li)) == EFI_SUCCESS);
  EXPECT_EQ(li->ImageSize, 3u);
  EXPECT_EQ(uintptr_t(li->ImageBase) % 4096, 0u);
  fw.set_load_options(img, u"ab");
  // The size is in bytes and includes the NUL: (2 + 1) * 2. li was fetched before the options were
  // set and still sees them, so it points at the live structure.
  EXPECT_EQ(li->LoadOptionsSize, 6u);
  fw.set_shell_arguments(img, {u"prog", u"x"});
  EFI_SHELL_PARAMETERS_PROTOCOL *sp = nullptr;
  REQUIRE(fw.bs.HandleProtocol(img, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, reinterpret_cast<void **>(&sp)) == EFI_SUCCESS);
  EXPECT_EQ(sp->Argc, UINTN(2));
  EXPECT(std::u16string(sp->Argv[1]) == u"x");
}
