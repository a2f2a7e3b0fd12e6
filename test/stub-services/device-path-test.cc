// Device paths: file paths on volumes, node replacement, the text forms,
// partition GUIDs and the image's sidecar directory.
#include "stub-services/services-test.h"

static std::string to_str(const EFI_DEVICE_PATH *dp, EFI_STATUS *status = nullptr) {
  CHAR16 *text = nullptr;
  EFI_STATUS st = device_path_to_str(dp, &text);
  if (status) *status = st;
  if (!text) return "<null>";
  return take16(text);
}

TEST(builtin_text_of_mixed_path) {
  stub_env env;
  dp_builder p;
  p.node(2, 1, {0x41, 0xd0, 0x0a, 0x03, 0, 0, 0, 0}).node(1, 1, {0x00, 0x1f}).file(u"EFI\\BOOT\\X.EFI").end();
  EXPECT_EQ(to_str(p.path()), std::string("Path(2,1,41d00a0300000000)/Path(1,1,001f)\\EFI\\BOOT\\X.EFI"));

  // A file path text with its own leading backslash: two in a row.
  dp_builder q;
  q.node(3, 5).file(u"\\EFI\\X.EFI").end();
  EXPECT_EQ(to_str(q.path()), std::string("Path(3,5)\\\\EFI\\X.EFI"));
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(builtin_text_cases) {
  stub_env env;
  struct {
    dp_builder path;
    std::string want;
  } cases[] = {
      {dp_builder().node(3, 5).end(), "Path(3,5)"},
      {dp_builder().file(u"\\a").file(u"b.efi").end(), "\\a\\b.efi"},
      {dp_builder().file(u"\\a").end_instance().node(1, 2, {0xab}).end(), "\\a\\,/Path(1,2,ab)"},
      {dp_builder().end_instance().file(u"x").end(), ",\\x"},
      // Other end subtypes are ordinary nodes.
      {dp_builder().node(0x7f, 0x02, {0xff}).end(), "Path(127,2,ff)"},
      // A file path node without its NUL ends at the node's end.
      {dp_builder().raw_node(4, 4, 8, {'a', 0, 'b', 0}).node(1, 1).end(), "ab/Path(1,1)"},
      {dp_builder().raw_node(4, 4, 4).end(), ""},
  };
  for (auto &c : cases) EXPECT_EQ(to_str(c.path.path()), c.want);

  // Only an end node: success and no text.
  EFI_STATUS st = EFI_LOAD_ERROR;
  EXPECT_EQ(to_str(dp_builder().end().path(), &st), std::string("<null>"));
  EXPECT_EQ(st, EFI_SUCCESS);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(builtin_text_halts_on_short_node) {
  stub_env env;
  dp_builder p;
  p.node(1, 1).raw_node(2, 2, 3).end();
  EXPECT(fakefw::runs_into_halt([&] { to_str(p.path()); }));
  EXPECT(env.fw.console_utf8().find("length >= sizeof(EFI_DEVICE_PATH)") != std::string::npos);
}

TEST(firmware_text_protocol_is_preferred) {
  stub_env env;
  fakefw::fake_to_text to_text(env.fw);
  dp_builder p;
  p.hard_drive(1, esp_signature).file(u"\\EFI\\BOOT\\BOOTX64.EFI").end();
  EXPECT_EQ(to_str(p.path()), std::string("HD(1,GPT,c12a7328-f81f-11d2-ba4b-00a0c93ec93b)/\\EFI\\BOOT\\BOOTX64.EFI"));
  REQUIRE(to_text.calls.size() == 1u);
  EXPECT(to_text.calls[0].path == p.path());
  EXPECT(!to_text.calls[0].display_only);
  EXPECT(!to_text.calls[0].allow_shortcuts);

  to_text.return_null = true;
  EFI_STATUS st = EFI_SUCCESS;
  EXPECT_EQ(to_str(p.path(), &st), std::string("<null>"));
  EXPECT_EQ(st, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(partition_uuid_text) {
  stub_env env;
  fakefw::device_paths dps;
  EFI_HANDLE gpt = dps.install(env.fw, nullptr, dp_builder().acpi(0x0a0341d0, 0).pci(0, 4).hard_drive(1, esp_signature).end());
  EXPECT_EQ(take16(partition_uuid_of_handle(gpt)), std::string("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"));

  // Only an MBR hard-drive node: nothing.
  EFI_HANDLE mbr = dps.install(env.fw, nullptr, dp_builder().hard_drive(1, esp_signature, 1).end());
  EXPECT(partition_uuid_of_handle(mbr) == nullptr);

  // The first GPT node wins, MBR nodes before it are passed over.
  uint8_t other[16];
  for (int i = 0; i < 16; i++) other[i] = uint8_t(0xf0 + i);
  EFI_HANDLE both = dps.install(
      env.fw, nullptr, dp_builder().hard_drive(1, esp_signature, 1).hard_drive(2, other).hard_drive(3, esp_signature).end());
  EXPECT_EQ(take16(partition_uuid_of_handle(both)), std::string("F3F2F1F0-F5F4-F7F6-F8F9-FAFBFCFDFEFF"));

  // No handle, a handle without a device path, a path without a hard drive.
  EXPECT(partition_uuid_of_handle(nullptr) == nullptr);
  EXPECT(partition_uuid_of_handle(env.fw.new_handle()) == nullptr);
  EFI_HANDLE none = dps.install(env.fw, nullptr, dp_builder().pci(0, 1).end());
  EXPECT(partition_uuid_of_handle(none) == nullptr);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(walks_stop_at_node_shorter_than_its_header) {
  stub_env env;
  fakefw::device_paths dps;
  // A zero-length node would keep a walk on the same node forever; the GPT
  // node behind it is never reached.
  dp_builder p;
  p.pci(0, 1).raw_node(1, 1, 0).hard_drive(1, esp_signature).end();
  EFI_HANDLE h = dps.install(env.fw, nullptr, p);
  EXPECT(partition_uuid_of_handle(h) == nullptr);

  // A hard-drive node too short for its signature is no match.
  dp_builder shorter;
  shorter.raw_node(4, 1, 30, std::vector<uint8_t>(26, 0)).end();
  EFI_HANDLE s = dps.install(env.fw, nullptr, shorter);
  EXPECT(partition_uuid_of_handle(s) == nullptr);

  // The file's path on such a device starts where the walk stopped.
  EFI_DEVICE_PATH *dp = nullptr;
  EXPECT_EQ(make_file_device_path(h, u"\\x", &dp), EFI_SUCCESS);
  dp_builder want;
  want.pci(0, 1).file(u"\\x").end();
  EXPECT_EQ(check::hex(dp, want.bytes.size()), check::hex(want.bytes.data(), want.bytes.size()));
  free_pool(dp);

  // A sidecar directory is not derived from such a path.
  dp_builder f;
  f.file(u"\\EFI\\a.efi").raw_node(4, 4, 2).end();
  EXPECT(image_extra_dir_path(f.path()) == nullptr);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(make_file_device_path_appends_file_node) {
  stub_env env;
  fakefw::device_paths dps;
  EFI_HANDLE dev = dps.install(env.fw, nullptr, dp_builder().hard_drive(1, esp_signature).end());
  EFI_DEVICE_PATH *dp = nullptr;
  const CHAR16 *name = u"\\loader\\addons\\a.addon.efi";
  EXPECT_EQ(strlen16(name), 26u);
  REQUIRE(make_file_device_path(dev, name, &dp) == EFI_SUCCESS);
  dp_builder want;
  want.hard_drive(1, esp_signature).file(name).end();
  EXPECT_EQ(want.bytes.size(), 42u + 58u + 4u);
  EXPECT_EQ(check::hex(dp, want.bytes.size()), check::hex(want.bytes.data(), want.bytes.size()));
  EXPECT_EQ(env.fw.pool_size(dp), uint64_t(want.bytes.size()));
  free_pool(dp);

  // End-of-instance nodes stay in the prefix.
  EFI_HANDLE multi = dps.install(env.fw, nullptr, dp_builder().pci(0, 1).end_instance().pci(0, 2).end());
  REQUIRE(make_file_device_path(multi, u"f", &dp) == EFI_SUCCESS);
  dp_builder want2;
  want2.pci(0, 1).end_instance().pci(0, 2).file(u"f").end();
  EXPECT_EQ(check::hex(dp, want2.bytes.size()), check::hex(want2.bytes.data(), want2.bytes.size()));
  free_pool(dp);

  // A handle without a device path: the firmware's error, nothing allocated.
  uint64_t before = env.fw.allocation_requests();
  dp = nullptr;
  EXPECT_EQ(make_file_device_path(env.fw.new_handle(), u"f", &dp), EFI_UNSUPPORTED);
  EXPECT(dp == nullptr);
  EXPECT_EQ(env.fw.allocation_requests(), before);

  // A name too long for a node's 16-bit length is refused.
  std::u16string huge(40000, u'a');
  EXPECT(fakefw::runs_into_halt([&] { make_file_device_path(dev, huge.c_str(), &dp); }));
}

TEST(replace_node) {
  stub_env env;
  dp_builder p;
  p.pci(0, 1).hard_drive(1, esp_signature).file(u"x").end();
  const EFI_DEVICE_PATH *hd = device_path_next_node(p.path());

  dp_builder repl;
  repl.vendor(EFI_GLOBAL_VARIABLE).end();
  EFI_DEVICE_PATH *r = device_path_replace_node(p.path(), hd, repl.path());
  dp_builder want;
  want.pci(0, 1).vendor(EFI_GLOBAL_VARIABLE).end();
  EXPECT_EQ(check::hex(r, want.bytes.size()), check::hex(want.bytes.data(), want.bytes.size()));
  free_pool(r);

  // Cut without a replacement.
  r = device_path_replace_node(p.path(), hd, nullptr);
  dp_builder want2;
  want2.pci(0, 1).end();
  EXPECT_EQ(check::hex(r, want2.bytes.size()), check::hex(want2.bytes.data(), want2.bytes.size()));
  free_pool(r);

  // At the first node: only the end node.
  r = device_path_replace_node(p.path(), p.path(), nullptr);
  EXPECT_EQ(check::hex(r, 4), std::string("7fff0400"));
  EXPECT_EQ(env.fw.pool_size(r), 4u);
  free_pool(r);
}

TEST(convert_efi_path_cases) {
  stub_env env;
  struct {
    std::u16string in;
    std::string want;
  } cases[] = {
      {u"/EFI//Images/os.efi", "\\EFI\\Images\\os.efi"},
      {u"\\\\/\\a", "\\a"},
      {u"a/b/", "a\\b\\"},
      {u"", ""},
      {u"abc", "abc"},
      {u"/", "\\"},
  };
  for (auto &c : cases) {
    std::u16string s = c.in;
    convert_efi_path(s.data());
    EXPECT_EQ(u8(s.c_str()), c.want);
  }
}

TEST(image_extra_dir_boot_counter_cut) {
  stub_env env;
  struct {
    std::u16string path;
    std::string want;
  } cases[] = {
      {u"\\EFI\\Images\\os+3-1.efi", "\\EFI\\Images\\os.efi.extra.d"},
      {u"\\EFI\\Images\\os+3.efi", "\\EFI\\Images\\os.efi.extra.d"},
      {u"\\EFI\\Images\\os+3", "\\EFI\\Images\\os.extra.d"},
      {u"\\EFI\\Images\\os+3-1", "\\EFI\\Images\\os.extra.d"},
      {u"\\EFI\\Images\\os+3x.efi", "\\EFI\\Images\\os+3x.efi.extra.d"},
      {u"\\EFI\\Images\\os+-1.efi", "\\EFI\\Images\\os+-1.efi.extra.d"},
      {u"\\EFI\\Images\\os+3-.efi", "\\EFI\\Images\\os+3-.efi.extra.d"},
      {u"\\EFI\\Images\\os+a+3.efi", "\\EFI\\Images\\os+a+3.efi.extra.d"},
      {u"\\EFI\\Images\\os+.efi", "\\EFI\\Images\\os+.efi.extra.d"},
      {u"\\EFI\\Images\\os+3-1-2.efi", "\\EFI\\Images\\os+3-1-2.efi.extra.d"},
      // 20 digits: UINT64_MAX fits, one more does not.
      {u"\\os+18446744073709551615.efi", "\\os.efi.extra.d"},
      {u"\\os+18446744073709551616.efi", "\\os+18446744073709551616.efi.extra.d"},
      {u"\\os+123456789012345678901.efi", "\\os+123456789012345678901.efi.extra.d"},
      {u"\\os+1-18446744073709551616.efi", "\\os+1-18446744073709551616.efi.extra.d"},
      {u"/EFI//Images/os.efi", "\\EFI\\Images\\os.efi.extra.d"},
      {u"\\a.b\\os+2.x.efi", "\\a.b\\os.x.efi.extra.d"},
  };
  for (auto &c : cases) {
    dp_builder p;
    p.file(c.path).end();
    CHAR16 *dir = image_extra_dir_path(p.path());
    EXPECT_EQ(dir ? take16(dir) : std::string("<null>"), c.want);
  }
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(image_extra_dir_needs_file_nodes_only) {
  stub_env env;
  EXPECT(image_extra_dir_path(nullptr) == nullptr);
  EXPECT(image_extra_dir_path(dp_builder().hard_drive(1, esp_signature).file(u"\\a.efi").end().path()) == nullptr);
  EXPECT(image_extra_dir_path(dp_builder().file(u"\\a.efi").end_instance().file(u"b").end().path()) == nullptr);
  // Only an end node: no text, no directory.
  EXPECT(image_extra_dir_path(dp_builder().end().path()) == nullptr);

  // Several file nodes, through the firmware's text (joined with "/").
  fakefw::fake_to_text to_text(env.fw);
  dp_builder p;
  p.file(u"\\EFI").file(u"Linux").file(u"os+2-0.efi").end();
  EXPECT_EQ(take16(image_extra_dir_path(p.path())), std::string("\\EFI\\Linux\\os.efi.extra.d"));
  EXPECT_EQ(to_text.calls.size(), 1u);

  // The firmware's conversion failing: nothing.
  to_text.return_null = true;
  EXPECT(image_extra_dir_path(p.path()) == nullptr);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}
