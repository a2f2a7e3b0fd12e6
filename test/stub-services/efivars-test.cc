// EFI variables: reads, the Secure Boot state, the writers and the
// variables the stub exports.
#include "stub-services/services-test.h"

#include "stub/pe-builder.h"


static const fakefw::variable *loader_var(stub_env &env, const std::u16string &name) {
  return env.fw.get_variable(loader_vendor_guid, name);
}

TEST(get_raw_reads_and_hands_over) {
  stub_env env;
  env.fw.set_variable(loader_vendor_guid, u"Blob", 7, {1, 2, 3, 4, 5});
  void *data = nullptr;
  uint64_t size = 0;
  REQUIRE(efivar_get_raw(&loader_vendor_guid, u"Blob", &data, &size) == EFI_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(check::hex(data, 5), std::string("0102030405"));
  // Exactly the variable's bytes: nothing appended.
  EXPECT_EQ(env.fw.pool_size(data), 5u);
  free_pool(data);

  // Neither data nor size wanted: only the status, nothing left allocated.
  EXPECT_EQ(efivar_get_raw(&loader_vendor_guid, u"Blob", nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);

  // Missing: EFI_NOT_FOUND unchanged; other vendor: not found either.
  data = nullptr;
  EXPECT_EQ(efivar_get_raw(&loader_vendor_guid, u"Missing", &data, &size), EFI_NOT_FOUND);
  EXPECT_EQ(efivar_get_raw(&EFI_GLOBAL_VARIABLE, u"Blob", &data, &size), EFI_NOT_FOUND);
  EXPECT(data == nullptr);
}

TEST(get_raw_second_call_failure_frees) {
  stub_env env;
  env.fw.set_variable(loader_vendor_guid, u"Blob", 7, {1, 2, 3});
  int calls = 0;
  env.fw.variable_fault = [&](bool set, const EFI_GUID &, const std::u16string &) -> EFI_STATUS {
    if (set) return EFI_SUCCESS;
    return ++calls == 2 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  };
  void *data = nullptr;
  EXPECT_EQ(efivar_get_raw(&loader_vendor_guid, u"Blob", &data, nullptr), EFI_DEVICE_ERROR);
  EXPECT(data == nullptr);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);

  // A first call that fails with anything but "too small" is returned as is.
  calls = 1;
  env.fw.variable_fault = [&](bool, const EFI_GUID &, const std::u16string &) { return EFI_SECURITY_VIOLATION; };
  EXPECT_EQ(efivar_get_raw(&loader_vendor_guid, u"Blob", &data, nullptr), EFI_SECURITY_VIOLATION);
}

TEST(secure_boot_state) {
  stub_env env;
  EXPECT(!secure_boot_is_enabled()); // missing
  struct {
    std::vector<uint8_t> data;
    bool on;
  } cases[] = {
      {{1}, true},
      {{0}, false},
      {{2}, true},
      {{0, 1}, false},
      {{1, 0}, true},
  };
  for (auto &c : cases) {
    env.fw.set_variable(EFI_GLOBAL_VARIABLE, u"SecureBoot", 6, c.data);
    EXPECT_EQ(secure_boot_is_enabled(), c.on);
  }
  // Under the wrong vendor it does not count.
  env.fw.delete_variable(EFI_GLOBAL_VARIABLE, u"SecureBoot");
  env.fw.set_variable(loader_vendor_guid, u"SecureBoot", 6, {1});
  EXPECT(!secure_boot_is_enabled());
  // Unreadable: off.
  env.fw.set_variable(EFI_GLOBAL_VARIABLE, u"SecureBoot", 6, {1});
  env.fw.variable_fault = [](bool, const EFI_GUID &, const std::u16string &) { return EFI_DEVICE_ERROR; };
  EXPECT(!secure_boot_is_enabled());
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

// A firmware whose SecureBoot variable has no bytes at all: GetVariable
// succeeds for size 0 without "too small", or reports a size of 0.
static EFI_STATUS EFIAPI empty_secure_boot(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *size, VOID *) {
  static int calls;
  if (calls++ % 2 == 0) {
    *size = 0;
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = 0;
  return EFI_SUCCESS;
}

TEST(empty_variable_reads_as_empty) {
  stub_env env;
  env.fw.set_variable(EFI_GLOBAL_VARIABLE, u"SecureBoot", 6, {});
  REQUIRE(env.fw.get_variable(EFI_GLOBAL_VARIABLE, u"SecureBoot"));
  void *data = reinterpret_cast<void *>(uintptr_t(1));
  uint64_t size = 77;
  EXPECT_EQ(efivar_get_raw(&EFI_GLOBAL_VARIABLE, u"SecureBoot", &data, &size), EFI_SUCCESS);
  EXPECT(data == nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT(!secure_boot_is_enabled());
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(secure_boot_empty_variable_is_off) {
  stub_env env;
  env.fw.rt.GetVariable = empty_secure_boot;
  bool on = true;
  EXPECT(!fakefw::runs_into_halt([&] { on = secure_boot_is_enabled(); }));
  EXPECT(!on);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(writers_use_volatile_attributes) {
  stub_env env;
  EXPECT_EQ(efivar_set_str16(&loader_vendor_guid, u"Text", u"abc"), EFI_SUCCESS);
  auto *v = loader_var(env, u"Text");
  REQUIRE(v);
  EXPECT_EQ(v->attributes, uint32_t(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS));
  // Three units and the NUL.
  EXPECT_EQ(check::hex(v->data.data(), v->data.size()), std::string("6100620063000000"));

  // The empty text still carries its NUL.
  EXPECT_EQ(efivar_set_str16(&loader_vendor_guid, u"Empty", u""), EFI_SUCCESS);
  EXPECT_EQ(loader_var(env, u"Empty")->data.size(), 2u);

  // NULL deletes.
  EXPECT_EQ(efivar_set_str16(&loader_vendor_guid, u"Text", nullptr), EFI_SUCCESS);
  EXPECT(loader_var(env, u"Text") == nullptr);

  struct {
    uint64_t value;
    std::u16string text;
  } numbers[] = {{0, u"0"}, {3, u"3"}, {4294967295u, u"4294967295"}, {UINT64_MAX, u"18446744073709551615"}};
  for (auto &n : numbers) {
    EXPECT_EQ(efivar_set_uint64_str16(&loader_vendor_guid, u"Num", n.value), EFI_SUCCESS);
    v = loader_var(env, u"Num");
    REQUIRE(v);
    EXPECT_EQ(var_text(v), std::u16string(n.text));
    EXPECT_EQ(v->data.size(), (n.text.size() + 1) * 2);
    EXPECT_EQ(v->attributes, 6u);
  }

  uint8_t raw[3] = {9, 8, 7};
  EXPECT_EQ(efivar_set_raw(&loader_vendor_guid, u"Raw", raw, 3), EFI_SUCCESS);
  EXPECT_EQ(check::hex(loader_var(env, u"Raw")->data.data(), 3), std::string("090807"));
  EXPECT_EQ(loader_var(env, u"Raw")->attributes, 6u);

  // The firmware's refusal comes back.
  env.fw.variable_fault = [](bool set, const EFI_GUID &, const std::u16string &) {
    return set ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
  };
  EXPECT_EQ(efivar_set_str16(&loader_vendor_guid, u"Text", u"x"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

// An image on a GPT partition with a file path.
struct exported_image {
  fakefw::device_paths dps;
  EFI_HANDLE device;
  dp_builder file_path;
  EFI_LOADED_IMAGE_PROTOCOL *li;
  exported_image(stub_env &env, const std::u16string &path = u"\\EFI\\BOOT\\BOOTX64.EFI") {
    device = dps.install(env.fw, nullptr, dp_builder().pci(0, 4).hard_drive(1, esp_signature).end());
    file_path.file(path).end();
    EFI_HANDLE img = env.fw.add_image({0}, device);
    li = env.fw.loaded_image(img);
    li->FilePath = file_path.path();
  }
};

static CHAR16 vendor_text[] = u"Vendor";

TEST(common_variables_written_when_unset) {
  stub_env env;
  exported_image img(env);
  env.fw.st.FirmwareVendor = vendor_text;
  env.fw.st.FirmwareRevision = 0x00010000;
  env.fw.st.Hdr.Revision = (2u << 16) | 70;
  export_common_variables(img.li);

  EXPECT_EQ(var_text(loader_var(env, u"LoaderDevicePartUUID")), std::u16string(u"C12A7328-F81F-11D2-BA4B-00A0C93EC93B"));
  EXPECT_EQ(var_text(loader_var(env, u"LoaderImageIdentifier")), std::u16string(u"\\EFI\\BOOT\\BOOTX64.EFI"));
  EXPECT_EQ(var_text(loader_var(env, u"LoaderFirmwareInfo")), std::u16string(u"Vendor 1.00"));
  EXPECT_EQ(var_text(loader_var(env, u"LoaderFirmwareType")), std::u16string(u"UEFI 2.70"));
  for (auto name : {u"LoaderDevicePartUUID", u"LoaderImageIdentifier", u"LoaderFirmwareInfo", u"LoaderFirmwareType"}) {
    auto *v = loader_var(env, name);
    REQUIRE(v);
    EXPECT_EQ(v->attributes, 6u);
    // Text with its NUL counted.
    EXPECT(v->data.size() >= 2 && v->data[v->data.size() - 1] == 0 && v->data[v->data.size() - 2] == 0);
  }
  // Nothing of the Stub* kind here.
  EXPECT(loader_var(env, u"StubInfo") == nullptr);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(firmware_revision_texts) {
  stub_env env;
  struct {
    uint32_t fw_rev, hdr_rev;
    std::u16string info, type;
  } cases[] = {
      {0x00010000, (2u << 16) | 70, u"Vendor 1.00", u"UEFI 2.70"},
      {0x00020005, (2u << 16) | 10, u"Vendor 2.05", u"UEFI 2.10"},
      {0x0001000c, (2u << 16) | 5, u"Vendor 1.12", u"UEFI 2.05"},
      {0xffffffff, 0xffffffff, u"Vendor 65535.65535", u"UEFI 65535.65535"},
  };
  env.fw.st.FirmwareVendor = vendor_text;
  EFI_HANDLE img = env.fw.add_image({0});
  for (auto &c : cases) {
    env.fw.variables.clear();
    env.fw.st.FirmwareRevision = c.fw_rev;
    env.fw.st.Hdr.Revision = c.hdr_rev;
    export_common_variables(env.fw.loaded_image(img));
    EXPECT_EQ(var_text(loader_var(env, u"LoaderFirmwareInfo")), std::u16string(c.info));
    EXPECT_EQ(var_text(loader_var(env, u"LoaderFirmwareType")), std::u16string(c.type));
    // No device handle and no file path: those two are not written.
    EXPECT(loader_var(env, u"LoaderDevicePartUUID") == nullptr);
    EXPECT(loader_var(env, u"LoaderImageIdentifier") == nullptr);
  }
}

TEST(loader_values_stand_stub_values_follow) {
  stub_env env;
  exported_image img(env);
  env.fw.st.FirmwareVendor = vendor_text;
  std::vector<uint8_t> mine = {'x', 0, 0, 0};
  for (auto name : {u"LoaderDevicePartUUID", u"LoaderImageIdentifier", u"LoaderFirmwareInfo", u"LoaderFirmwareType"})
    env.fw.set_variable(loader_vendor_guid, name, 6, mine);
  export_common_variables(img.li);
  export_stub_variables(img.li, 3);
  for (auto name : {u"LoaderDevicePartUUID", u"LoaderImageIdentifier", u"LoaderFirmwareInfo", u"LoaderFirmwareType"})
    EXPECT_EQ(var_text(loader_var(env, name)), std::u16string(u"x"));
  EXPECT_EQ(var_text(loader_var(env, u"StubImageIdentifier")), std::u16string(u"\\EFI\\BOOT\\BOOTX64.EFI"));
  EXPECT_EQ(var_text(loader_var(env, u"StubDevicePartUUID")), std::u16string(u"C12A7328-F81F-11D2-BA4B-00A0C93EC93B"));

  // An unreadable loader variable counts as unset and is written.
  env.fw.variable_fault = [](bool set, const EFI_GUID &, const std::u16string &name) {
    return !set && name == u"LoaderFirmwareInfo" ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  };
  export_common_variables(img.li);
  EXPECT_EQ(var_text(loader_var(env, u"LoaderFirmwareInfo")), std::u16string(u"Vendor 1.00"));
  EXPECT_EQ(var_text(loader_var(env, u"LoaderFirmwareType")), std::u16string(u"x"));
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(stub_variables) {
  stub_env env;
  exported_image img(env);
  export_stub_variables(img.li, 0);
  EXPECT_EQ(var_text(loader_var(env, u"StubInfo")), std::u16string(u"quorind-stub " QUORIND_STUB_VERSION));
  auto *info = loader_var(env, u"StubInfo");
  REQUIRE(info);
  EXPECT_EQ(info->data.size(), (strlen16(u"quorind-stub " QUORIND_STUB_VERSION) + 1) * 2);
  auto *features = loader_var(env, u"StubFeatures");
  REQUIRE(features);
  EXPECT_EQ(check::hex(features->data.data(), features->data.size()), std::string("ff07000000000000"));
  EXPECT_EQ(features->attributes, 6u);
  EXPECT_EQ(var_text(loader_var(env, u"StubProfile")), std::u16string(u"0"));
  EXPECT_EQ(var_text(loader_var(env, u"StubDevicePartUUID")), std::u16string(u"C12A7328-F81F-11D2-BA4B-00A0C93EC93B"));
  EXPECT_EQ(var_text(loader_var(env, u"StubImageIdentifier")), std::u16string(u"\\EFI\\BOOT\\BOOTX64.EFI"));
  for (auto &kv : env.fw.variables) EXPECT_EQ(kv.second.attributes, 6u);

  export_stub_variables(img.li, 3);
  EXPECT_EQ(var_text(loader_var(env, u"StubProfile")), std::u16string(u"3"));
  export_stub_variables(img.li, 4294967295u);
  EXPECT_EQ(var_text(loader_var(env, u"StubProfile")), std::u16string(u"4294967295"));
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(values_that_cannot_be_built_are_not_written) {
  stub_env env;
  fakefw::device_paths dps;
  // A device without a GPT node and a file path the firmware cannot convert.
  EFI_HANDLE device = dps.install(env.fw, nullptr, dp_builder().pci(0, 4).hard_drive(1, esp_signature, 1).end());
  EFI_HANDLE h = env.fw.add_image({0}, device);
  auto *li = env.fw.loaded_image(h);
  dp_builder fp;
  fp.file(u"\\a.efi").end();
  li->FilePath = fp.path();
  fakefw::fake_to_text to_text(env.fw);
  to_text.return_null = true;
  export_common_variables(li);
  export_stub_variables(li, 1);
  EXPECT(loader_var(env, u"LoaderDevicePartUUID") == nullptr);
  EXPECT(loader_var(env, u"StubDevicePartUUID") == nullptr);
  EXPECT(loader_var(env, u"LoaderImageIdentifier") == nullptr);
  EXPECT(loader_var(env, u"StubImageIdentifier") == nullptr);
  EXPECT(loader_var(env, u"StubInfo") != nullptr);
  EXPECT(loader_var(env, u"LoaderFirmwareType") != nullptr);

  // With the firmware's text: its form is what is stored.
  to_text.return_null = false;
  export_stub_variables(li, 1);
  EXPECT_EQ(var_text(loader_var(env, u"StubImageIdentifier")), std::u16string(u"\\a.efi"));
  EXPECT_EQ(to_text.calls.size(), 3u);

  // Write failures change nothing in the flow.
  env.fw.variables.clear();
  env.fw.variable_fault = [](bool set, const EFI_GUID &, const std::u16string &) {
    return set ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  };
  EXPECT(!fakefw::runs_into_halt([&] {
    export_common_variables(li);
    export_stub_variables(li, 1);
  }));
  EXPECT(env.fw.variables.empty());
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(run_exports_for_an_image_with_vexal) {
  stub_env env;
  fakefw::device_paths dps;
  EFI_HANDLE device = dps.install(env.fw, nullptr, dp_builder().pci(0, 4).hard_drive(1, esp_signature).end());
  pe_builder::image pe;
  pe.sections.push_back(pe_builder::sec(".vexal", "kernel"));
  EFI_HANDLE img = env.fw.add_image(pe_builder::build(pe), device);
  dp_builder fp;
  fp.file(u"\\EFI\\Linux\\uki+2-1.efi").end();
  env.fw.loaded_image(img)->FilePath = fp.path();
  env.fw.set_load_options(img, u"@0 quiet");

  EFI_STATUS st = EFI_SUCCESS;
  EXPECT(!fakefw::runs_into_halt([&] { st = run(img); }));
  // The stand-in .vexal is no PE image: the launch refuses it.
  EXPECT(EFI_ERROR(st));
  EXPECT_EQ(var_text(loader_var(env, u"StubInfo")), std::u16string(u"quorind-stub " QUORIND_STUB_VERSION));
  EXPECT_EQ(var_text(loader_var(env, u"StubProfile")), std::u16string(u"0"));
  EXPECT_EQ(var_text(loader_var(env, u"StubImageIdentifier")), std::u16string(u"\\EFI\\Linux\\uki+2-1.efi"));
  EXPECT_EQ(var_text(loader_var(env, u"LoaderImageIdentifier")), std::u16string(u"\\EFI\\Linux\\uki+2-1.efi"));
  EXPECT_EQ(var_text(loader_var(env, u"StubDevicePartUUID")), std::u16string(u"C12A7328-F81F-11D2-BA4B-00A0C93EC93B"));
  EXPECT_EQ(var_text(loader_var(env, u"LoaderDevicePartUUID")), std::u16string(u"C12A7328-F81F-11D2-BA4B-00A0C93EC93B"));
  EXPECT(loader_var(env, u"StubFeatures") != nullptr);
  EXPECT(loader_var(env, u"LoaderFirmwareInfo") != nullptr);
  EXPECT(loader_var(env, u"LoaderFirmwareType") != nullptr);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(run_without_vexal_exports_nothing) {
  stub_env env;
  pe_builder::image pe;
  pe.sections.push_back(pe_builder::sec(".cmdline", "x"));
  EFI_HANDLE img = env.fw.add_image(pe_builder::build(pe));
  EXPECT_EQ(run(img), EFI_NOT_FOUND);
  EXPECT(env.fw.variables.empty());
}
