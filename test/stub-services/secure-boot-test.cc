// The Secure Boot override: hooks in the security protocols, chaining to
// the firmware's functions, the validators and the restore after a load.
#include "stub-services/services-test.h"

using fakefw::fake_security;
using fakefw::fake_shim_lock;

// The launch's own sequence: install, LoadImage, uninstall.
static EFI_STATUS load_with_override(security_validator validator, const void *context, EFI_DEVICE_PATH *path,
                                     void *buffer, UINTN size, EFI_HANDLE *image) {
  // The hooks must be in place before LoadImage, which consults them during the call. The context
  // is kept by pointer, so it has to outlive the uninstall.
  security_override_install(validator, context);
  EFI_STATUS st = BS->LoadImage(EFI_FALSE, nullptr, path, buffer, size, image);
  // Runs whatever LoadImage returned, so that a refused image does not leave the hooks in the
  // firmware's protocols.
  security_override_uninstall();
  return st;
}

TEST(install_replaces_and_uninstall_restores_both) {
  stub_env env;
  fake_security sec(env.fw);
  // Only its address is compared; the validator does not run in this test, so the type does not
  // matter.
  int ctx = 0;
  security_override_install(validate_payload, &ctx);
  EXPECT(sec.security.FileAuthenticationState == security_hook);
  EXPECT(sec.security2.FileAuthentication == security2_hook);
  // The record holds the protocols found and the functions they had before; uninstall and the
  // hooks' way back to the firmware both depend on it.
  EXPECT(security_override.security == &sec.security);
  EXPECT(security_override.security2 == &sec.security2);
  EXPECT(security_override.original_hook == sec.firmware_hook);
  EXPECT(security_override.original_hook2 == sec.firmware_hook2);
  EXPECT(security_override.validator == validate_payload);
  EXPECT(security_override.validator_context == &ctx);
  security_override_uninstall();
  EXPECT(sec.security.FileAuthenticationState == sec.firmware_hook);
  EXPECT(sec.security2.FileAuthentication == sec.firmware_hook2);
}

TEST(only_security2_present) {
  stub_env env;
  fake_security sec(env.fw, /*with_security=*/false, /*with_security2=*/true);
  security_override_install(shim_lock_validator, nullptr);
  EXPECT(security_override.security == nullptr);
  // Without the protocol there is no function to save, and uninstall must cope with the gap while
  // still restoring the other one.
  EXPECT(security_override.original_hook == nullptr);
  EXPECT(sec.security.FileAuthenticationState == sec.firmware_hook); // not installed: left alone
  EXPECT(sec.security2.FileAuthentication == security2_hook);
  security_override_uninstall();
  EXPECT(sec.security2.FileAuthentication == sec.firmware_hook2);
}

TEST(no_security_protocols) {
  stub_env env;
  security_override_install(shim_lock_validator, nullptr);
  EXPECT(security_override.security == nullptr);
  EXPECT(security_override.security2 == nullptr);
  // With neither protocol found, there is nothing to restore and uninstall must simply return.
  security_override_uninstall();
}

TEST(install_starts_from_a_cleared_record) {
  stub_env env;
  {
    // The inner block ends the life of both the fake protocols and ctx, so anything kept from this
    // first override would point at dead objects.
    fake_security sec(env.fw);
    int ctx = 0;
    security_override_install(validate_payload, &ctx);
    security_override_uninstall();
  }
  // Later, on firmware without the protocols: nothing of the earlier
  // override remains.
  security_override_install(shim_lock_validator, nullptr);
  EXPECT(security_override.security == nullptr);
  // This was set during the first override, so null here shows that install clears the record even
  // when it finds no protocol to fill it from.
  EXPECT(security_override.original_hook2 == nullptr);
  EXPECT(security_override.validator == shim_lock_validator);
  EXPECT(security_override.validator_context == nullptr);
  security_override_uninstall();
}

TEST(payload_accepted_without_firmware_check) {
  stub_env env;
  fake_security sec(env.fw);
  std::vector<uint8_t> kernel(100, 0x5a);
  dp_builder path;
  path.vendor(EFI_GLOBAL_VARIABLE).end();
  // The launch is described by buffer address, length and path address; what the bytes say plays
  // no part in the match.
  payload_validator_context ctx{kernel.data(), kernel.size(), path.path()};
  EFI_HANDLE img = nullptr;
  EXPECT_EQ(load_with_override(validate_payload, &ctx, path.path(), kernel.data(), kernel.size(), &img), EFI_SUCCESS);
  EXPECT(img != nullptr);
  // An accepted payload is decided in the hook alone; the firmware's own function is not asked.
  EXPECT(sec.firmware_calls2.empty());
  // Restored after the load.
  EXPECT(sec.security2.FileAuthentication == sec.firmware_hook2);
  EXPECT(sec.security.FileAuthenticationState == sec.firmware_hook);
}

TEST(payload_mismatches_go_to_the_firmware) {
  stub_env env;
  fake_security sec(env.fw);
  std::vector<uint8_t> kernel(100, 0x5a);
  // Same bytes at another address, so this case differs from the launch in nothing but the
  // pointer.
  std::vector<uint8_t> other = kernel;
  dp_builder path;
  path.vendor(EFI_GLOBAL_VARIABLE).end();
  dp_builder copy = path; // equal bytes, another address
  payload_validator_context ctx{kernel.data(), kernel.size(), path.path()};

  struct {
    const char *what;
    EFI_DEVICE_PATH *path;
    void *buf;
    UINTN size;
  } cases[] = {
      {"other length", path.path(), kernel.data(), kernel.size() - 1},
      {"other buffer", path.path(), other.data(), other.size()},
      {"equal copy of the path", copy.path(), kernel.data(), kernel.size()},
  };
  for (auto &c : cases) {
    // Cleared for each case so that exactly one call can be required below and element 0 is the
    // current one.
    sec.firmware_calls2.clear();
    EFI_HANDLE img = nullptr;
    EFI_STATUS st = load_with_override(validate_payload, &ctx, c.path, c.buf, c.size, &img);
    // The firmware's verdict stands: refused, and the load fails.
    EXPECT_EQ(st, EFI_SECURITY_VIOLATION);
    EXPECT(img == nullptr);
    REQUIRE(sec.firmware_calls2.size() == 1u);
    auto &call = sec.firmware_calls2[0];
    // Handed on unchanged, with the firmware's own protocol as This.
    EXPECT(call.This == &sec.security2);
    EXPECT(call.path == c.path);
    EXPECT(call.buffer == c.buf);
    EXPECT_EQ(call.size, c.size);
    // Restored after the failed load.
    EXPECT(sec.security2.FileAuthentication == sec.firmware_hook2);
  }

  // The firmware accepting: its success stands too.
  sec.verdict2 = EFI_SUCCESS;
  EFI_HANDLE img = nullptr;
  // Length 5 does not match the 100 in the context, so the request goes to the firmware, which now
  // accepts it.
  EXPECT_EQ(load_with_override(validate_payload, &ctx, path.path(), kernel.data(), 5, &img), EFI_SUCCESS);
  // One call left from the last case of the loop and one from this load.
  EXPECT_EQ(sec.firmware_calls2.size(), 2u);

  // With the override gone, LoadImage reaches the firmware directly.
  sec.verdict2 = EFI_ACCESS_DENIED;
  // These arguments match the launch exactly and would have been accepted with the override in
  // place, so the refusal shows that the validator is out of the way.
  EXPECT_EQ(BS->LoadImage(EFI_FALSE, nullptr, path.path(), kernel.data(), kernel.size(), &img), EFI_ACCESS_DENIED);
  EXPECT_EQ(sec.firmware_calls2.size(), 3u);
}

TEST(authentication_state_for_the_launch_path) {
  stub_env env;
  fake_security sec(env.fw);
  uint8_t k[4] = {};
  dp_builder path;
  path.vendor(EFI_GLOBAL_VARIABLE).end();
  dp_builder copy = path;
  payload_validator_context ctx{k, 4, path.path()};
  // Installed directly and not through load_with_override, because the test itself calls the
  // hooked function through the protocol.
  security_override_install(validate_payload, &ctx);
  // No buffer, the launch's own path: accepted.
  EXPECT_EQ(sec.security.FileAuthenticationState(&sec.security, 7, path.path()), EFI_SUCCESS);
  EXPECT(sec.firmware_calls.empty());
  // Another path: the firmware's function with the same arguments.
  EXPECT_EQ(sec.security.FileAuthenticationState(&sec.security, 7, copy.path()), EFI_SECURITY_VIOLATION);
  REQUIRE(sec.firmware_calls.size() == 1u);
  EXPECT(sec.firmware_calls[0].This == &sec.security);
  // The status value 7 plays no part in the decision but has to reach the firmware's function
  // unchanged.
  EXPECT_EQ(sec.firmware_calls[0].status, 7u);
  EXPECT(sec.firmware_calls[0].path == copy.path());
  security_override_uninstall();
  EXPECT(sec.security.FileAuthenticationState == sec.firmware_hook);
}

TEST(validate_payload_rules) {
  stub_env env;
  uint8_t k[8] = {};
  dp_builder path;
  // A bare end node is enough, since the path is never compared by its contents.
  path.end();
  payload_validator_context ctx{k, 8, path.path()};
  EXPECT(validate_payload(&ctx, path.path(), k, 8));
  EXPECT(validate_payload(&ctx, path.path(), nullptr, 0));
  // Without a buffer the path alone decides and the size is ignored, even when it differs from the
  // 8 in the context.
  EXPECT(validate_payload(&ctx, path.path(), nullptr, 12345));
  EXPECT(!validate_payload(&ctx, path.path(), k, 7));
  // With a buffer, the path, the address and the length must all match; here only the address is
  // off by one.
  EXPECT(!validate_payload(&ctx, path.path(), k + 1, 8));
  EXPECT(!validate_payload(&ctx, nullptr, k, 8));
  // A null path never matches, with or without a buffer.
  EXPECT(!validate_payload(&ctx, nullptr, nullptr, 0));
  // A missing context is a broken caller, not a refused image, so it halts instead of returning
  // false.
  EXPECT(fakefw::runs_into_halt([&] { validate_payload(nullptr, path.path(), k, 8); }));
}

TEST(hooks_without_override_state_halt) {
  stub_env env;
  // The record is global, so it is emptied here to be sure that no validator is set when the hooks
  // run.
  security_override = {};
  EXPECT(fakefw::runs_into_halt([&] { security_hook(nullptr, 0, nullptr); }));
  // Put back after the first halt so that the second hook's assertion starts from the normal
  // state.
  stub_globals.assertion_in_progress = false;
  EXPECT(fakefw::runs_into_halt([&] { security2_hook(nullptr, nullptr, nullptr, 0, EFI_FALSE); }));
}

TEST(shim_verifies_the_buffer) {
  stub_env env;
  fake_security sec(env.fw);
  fake_shim_lock shim(env.fw);
  // Need not be a real image: the fake shim answers with its scripted verdict.
  std::vector<uint8_t> addon = {'M', 'Z', 1, 2, 3};
  dp_builder path;
  path.file(u"\\loader\\addons\\a.addon.efi").end();
  EFI_HANDLE img = nullptr;
  EXPECT_EQ(load_with_override(shim_lock_validator, nullptr, path.path(), addon.data(), addon.size(), &img),
            EFI_SUCCESS);
  REQUIRE(shim.calls.size() == 1u);
  // Shim gets the caller's buffer itself, not a copy, so what it verifies is what LoadImage was
  // given.
  EXPECT(shim.calls[0].buffer == addon.data());
  EXPECT_EQ(shim.calls[0].size, 5u);
  EXPECT(sec.firmware_calls2.empty());

  // Shim refuses: the firmware decides.
  shim.verdict = EFI_SECURITY_VIOLATION;
  // Chosen to differ from shim's own refusal, so that the status returned by the load shows whose
  // verdict it is.
  sec.verdict2 = EFI_ACCESS_DENIED;
  EXPECT_EQ(load_with_override(shim_lock_validator, nullptr, path.path(), addon.data(), addon.size(), &img),
            EFI_ACCESS_DENIED);
  // The first load added no call, so this one comes from shim's refusal.
  EXPECT_EQ(sec.firmware_calls2.size(), 1u);
  EXPECT(sec.security2.FileAuthentication == sec.firmware_hook2);
}

TEST(shim_never_gets_a_truncated_size) {
  stub_env env;
  fake_shim_lock shim(env.fw);
  // One byte is all there is; a size cut to 32 bits would describe it plausibly, as UINT32_MAX + 2
  // becomes 1.
  uint8_t b[1] = {};
  // The size is only compared, the bytes behind it are never read.
  EXPECT(!shim_lock_validator(nullptr, nullptr, b, uint64_t(UINT32_MAX) + 2));
  // Cut to 32 bits this would be 0, and shim would be asked about an empty buffer.
  EXPECT(!shim_lock_validator(nullptr, nullptr, b, uint64_t(1) << 32));
  EXPECT(shim.calls.empty());
  // The same buffer with its true size gets through, so the refusals above were due to the size
  // alone.
  EXPECT(shim_lock_validator(nullptr, nullptr, b, 1));
  EXPECT_EQ(shim.calls.size(), 1u);
}

TEST(shim_reads_the_file_for_authentication_state) {
  stub_env env;
  fakefw::device_paths dps;
  dp_builder volume_path;
  volume_path.pci(0, 4).hard_drive(1, esp_signature).end();
  // The null handle asks for a new one; the volume is then put on that handle, so that its path
  // leads to its file system.
  EFI_HANDLE vol_handle = dps.install(env.fw, nullptr, volume_path);
  fakefw::scripted_volume vol(env.fw, vol_handle);
  std::vector<uint8_t> contents = {'M', 'Z', 9, 8, 7, 6, 5};
  vol.add_file(u"\\loader\\addons\\a.addon.efi", contents);
  dp_builder file_path;
  // Starts with the same nodes as the volume's path. That prefix finds the device, and the file
  // node left over names the file to open on it.
  file_path.pci(0, 4).hard_drive(1, esp_signature).file(u"\\loader\\addons\\a.addon.efi").end();

  fake_shim_lock shim(env.fw);
  // With no buffer given, the validator has to read the file itself before it can ask shim.
  EXPECT(shim_lock_validator(nullptr, file_path.path(), nullptr, 0));
  REQUIRE(shim.calls.size() == 1u);
  EXPECT_EQ(shim.calls[0].size, 7u);
  // Compares the bytes recorded during the call, because the validator's own buffer has been freed
  // by now.
  EXPECT(shim.calls[0].bytes == contents);
  EXPECT_EQ(vol.opened.back(), std::u16string(u"\\loader\\addons\\a.addon.efi"));
  // The file and the root are closed, the contents freed.
  EXPECT_EQ(vol.open_handles(), 0u);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);

  // Through the hook and the firmware's LoadImage without a buffer.
  fake_security sec(env.fw);
  EFI_HANDLE img = nullptr;
  EXPECT_EQ(load_with_override(shim_lock_validator, nullptr, file_path.path(), nullptr, 0, &img), EFI_SUCCESS);
  EXPECT_EQ(shim.calls.size(), 2u);
  EXPECT(sec.firmware_calls.empty());
  EXPECT(sec.security.FileAuthenticationState == sec.firmware_hook);

  // Files that cannot be read are rejected and left to the firmware.
  dp_builder missing;
  missing.pci(0, 4).hard_drive(1, esp_signature).file(u"\\nope.efi").end();
  dp_builder elsewhere;
  // No volume has this path, so the lookup fails at the device; the path before it finds the
  // volume but not the file.
  elsewhere.pci(0, 9).file(u"\\loader\\addons\\a.addon.efi").end();
  EXPECT_EQ(load_with_override(shim_lock_validator, nullptr, missing.path(), nullptr, 0, &img),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(load_with_override(shim_lock_validator, nullptr, elsewhere.path(), nullptr, 0, &img),
            EFI_SECURITY_VIOLATION);
  // One call for each unreadable file. Shim's count stays at 2, since there were no contents to
  // show it.
  EXPECT_EQ(sec.firmware_calls.size(), 2u);
  EXPECT_EQ(shim.calls.size(), 2u);
  // With neither path nor buffer there is nothing to verify, which counts as a rejection.
  EXPECT(!shim_lock_validator(nullptr, nullptr, nullptr, 0));

  // A file over 4 GiB (by its information) is refused before it is read.
  auto huge = vol.add_file(u"\\huge.efi", {1, 2});
  huge->claim_size = true;
  // The smallest size that no longer fits in 32 bits. The node really holds two bytes, so only the
  // claimed size can cause the refusal.
  huge->claimed_size = uint64_t(1) << 32;
  dp_builder huge_path;
  huge_path.pci(0, 4).hard_drive(1, esp_signature).file(u"\\huge.efi").end();
  EXPECT(!shim_lock_validator(nullptr, huge_path.path(), nullptr, 0));
  EXPECT_EQ(huge->reads, 0u);
  EXPECT_EQ(shim.calls.size(), 2u);
  // The refusal comes after the file was opened, so its handle and the root have to be closed on
  // this path too.
  EXPECT_EQ(vol.open_handles(), 0u);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(no_shim_lock_rejects) {
  stub_env env;
  uint8_t b[4] = {};
  // Without the shim protocol a well-formed buffer and size are still rejected, which in a load
  // leaves the decision to the firmware.
  EXPECT(!shim_lock_validator(nullptr, nullptr, b, 4));
}
