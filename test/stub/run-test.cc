// The entry, the stack guard and run's early steps.
#include "stub/stub-test.h"

#include "stub/pe-builder.h"

using pe_builder::sec;

// Uses the builder's default header, so the PE header is at 0x80. The damage functions below
// depend on that offset.
static std::vector<uint8_t> image_with(std::vector<pe_builder::section> sections) {
  pe_builder::image img;
  img.sections = std::move(sections);
  return pe_builder::build(img);
}

TEST(run_without_loaded_image) {
  stub_env env;
  EFI_HANDLE h = env.fw.new_handle();
  // The handle carries some other protocol, so what run() misses is the loaded image and not the
  // handle itself.
  env.fw.install(h, EFI_RNG_PROTOCOL_GUID, &env.fw.rng);
  EXPECT_EQ(run(h), EFI_UNSUPPORTED);
  EXPECT(env.fw.console_plain().find("@run: Error getting a LoadedImageProtocol handle: Unsupported") !=
         std::string::npos);
}

TEST(run_refuses_a_broken_image) {
  struct {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> damage;
  } cases[] = {
      {"no MZ", [](std::vector<uint8_t> &b) { b[0] = 'Z'; }},
      {"e_lfanew below 64", [](std::vector<uint8_t> &b) { b[0x3c] = 0x20; }},
      {"e_lfanew outside", [](std::vector<uint8_t> &b) { b[0x3c] = 0xf0, b[0x3d] = 0xff, b[0x3e] = 0xff; }},
      {"IA32 machine", [](std::vector<uint8_t> &b) { b[0x84] = 0x4c, b[0x85] = 0x01; }},
      {"compatibility machine", [](std::vector<uint8_t> &b) { b[0x84] = 0, b[0x85] = 0; }},
      {"section table past the end", [](std::vector<uint8_t> &b) { b[0x86] = 0xff, b[0x87] = 0x0f; }},
  };
  // With the PE header at 0x80, bytes 0x84 and 0x85 are the machine and 0x86 and 0x87 the section
  // count. 0x0fff entries of 40 bytes need 163800 bytes, while the image has 8192.
  for (auto &c : cases) {
    stub_env env;
    auto bytes = image_with({sec(".vexal", "K")});
    c.damage(bytes);
    EFI_HANDLE img = env.fw.add_image(bytes);
    // Gives run() a command line to allocate before it meets the broken header; without one, the
    // pool check below could not show that the error path frees it.
    env.fw.set_load_options(img, u"quiet");
    EXPECT_EQ(run(img), EFI_LOAD_ERROR);
    std::string out = env.fw.console_plain();
    if (out.find("@pe_section_table_from_base: Unable to locate PE section table: Load error") == std::string::npos)
      check::fail(__FILE__, __LINE__, std::string(c.what) + ": " + out);
    EXPECT_EQ(env.fw.pool_outstanding(), 0u); // the command line was freed
  }
}

TEST(run_image_without_vexal) {
  stub_env env;
  EFI_HANDLE img = env.fw.add_image(image_with({sec(".text", "code"), sec(".cmdline", "c")}));
  EXPECT_EQ(run(img), EFI_NOT_FOUND);
  std::string out = env.fw.console_plain();
  // rfind with position 0 tests for a prefix: the complaint from stub.cc must be the first thing
  // on the console.
  EXPECT(out.rfind("../src/boot/stub.cc:", 0) == 0);
  EXPECT(out.find("@find_sections: Image lacks .vexal section.\n") != std::string::npos);
  EXPECT_EQ(env.fw.attribute_changes.front(), UINTN(EFI_LIGHTRED));
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(run_profile_lookup_failures) {
  struct {
    std::u16string options;
    std::vector<pe_builder::section> sections;
    EFI_STATUS want;
    const char *message;
  } cases[] = {
      // profile 7 on an image without profiles
      {u"@7", {sec(".text", "x")}, EFI_NOT_FOUND, "@find_sections: Unable to locate embedded per-profile PE sections: Not found"},
      {u"@1 quiet", {sec(".vexal", "K")}, EFI_NOT_FOUND, "Unable to locate embedded per-profile PE sections: Not found"},
      // profile 0 on such an image is fine: the base sections boot
      {u"@0", {sec(".text", "x")}, EFI_NOT_FOUND, "Image lacks .vexal section."},
      // a profile that brings its own kernel: found and handed to the launch,
      // which refuses "K" as a kernel image
      {u"@1", {sec(".profile", "0"), sec(".profile", "1"), sec(".vexal", "K")}, EFI_LOAD_ERROR, "@vexal_exec: Bad kernel image: Load error"},
      // 4294967295 skips the profile lookup: base sections only
      {u"@4294967295", {sec(".profile", "0"), sec(".vexal", "K")}, EFI_NOT_FOUND, "Image lacks .vexal section."},
  };
  for (auto &c : cases) {
    stub_env env;
    EFI_HANDLE img = env.fw.add_image(image_with(c.sections));
    env.fw.set_load_options(img, c.options);
    EXPECT_EQ(run(img), c.want);
    // Several cases end in the same EFI_NOT_FOUND, so the status cannot tell a missing profile
    // from a missing .vexal. The message shows which step refused the image.
    if (env.fw.console_plain().find(c.message) == std::string::npos)
      check::fail(__FILE__, __LINE__, "options " + u8(c.options) + ": " + env.fw.console_plain());
    EXPECT_EQ(env.fw.pool_outstanding(), 0u);
  }
}

TEST(run_profile_from_shell_arguments) {
  stub_env env;
  EFI_HANDLE img = env.fw.add_image(image_with({sec(".text", "x")}));
  // The first argument is the program's own path, and the profile is read from the one after it.
  // The image lacks .vexal too, so the per-profile message proves that "@7" was taken into
  // account.
  env.fw.set_shell_arguments(img, {u"FS0:\\EFI\\BOOT\\BOOTX64.EFI", u"@7"});
  EXPECT_EQ(run(img), EFI_NOT_FOUND);
  EXPECT(env.fw.console_plain().find("Unable to locate embedded per-profile PE sections: Not found") !=
         std::string::npos);
}

TEST(entry_seeds_guard_from_rng_and_pauses) {
  stub_env env;
  env.fw.install_rng();
  env.fw.rng_source = [](uint8_t *b, UINTN n) {
    // Bytes 0x10 to 0x17 in rising order read as 0x1716151413121110 on a little-endian machine.
    // Distinct bytes reveal a guard that was filled only in part or in the wrong order.
    for (UINTN i = 0; i < n; i++) b[i] = uint8_t(0x10 + i);
  };
  EFI_HANDLE img = env.fw.add_image(image_with({sec(".text", "x")}));
  stub_globals.system_table = nullptr; // efi_entry stores the tables itself
  stub_globals.boot_services = nullptr;
  EXPECT_EQ(efi_entry(img, env.fw.system_table()), EFI_NOT_FOUND);
  EXPECT(stub_globals.boot_services == &env.fw.bs);
  EXPECT(stub_globals.runtime_services == &env.fw.rt);
  EXPECT_EQ(stub_globals.stack_guard, 0x1716151413121110ull);
  REQUIRE(env.fw.rng_requests.size() == 1);
  EXPECT_EQ(env.fw.rng_requests[0], UINTN(8));
  // one logged line: a pause of 2.5 s before returning to the firmware
  EXPECT_EQ(env.fw.stalled_us, 2500000u);
  EXPECT_EQ(stub_globals.log_line_count, 0u);
}

TEST(entry_guard_without_rng_and_with_failing_rng) {
  {
    stub_env env;
    uint64_t before = stub_globals.stack_guard;
    stack_guard_init();
    // Without the RNG protocol the old guard is mixed with the address of stub_globals, so the
    // expected value has to be computed at run time.
    EXPECT_EQ(stub_globals.stack_guard, before ^ uint64_t(uintptr_t(&stub_globals)));
    EXPECT(env.fw.rng_requests.empty());
  }
  {
    stub_env env;
    env.fw.install_rng();
    env.fw.rng_status = EFI_DEVICE_ERROR; // not looked at: the guard stays as it is
    uint64_t before = stub_globals.stack_guard;
    stack_guard_init();
    // An RNG that is present but fails does not lead to the address mix of the first block. The
    // single request below shows that the RNG was asked.
    EXPECT_EQ(stub_globals.stack_guard, before);
    EXPECT_EQ(env.fw.rng_requests.size(), 1u);
  }
}

TEST(entry_with_five_lines_pauses_ten_seconds) {
  stub_env env;
  // These four lines and the one from run() make five, which at 2.5 s each would be 12.5 s; the
  // pause is capped at 10 s. If efi_entry cleared the count on the way in, the pause would be just
  // 2.5 s.
  for (int i = 0; i < 4; i++) log_error(EFI_ABORTED, "earlier %d", i);
  EFI_HANDLE img = env.fw.add_image(image_with({sec(".text", "x")}));
  EXPECT_EQ(efi_entry(img, env.fw.system_table()), EFI_NOT_FOUND);
  EXPECT_EQ(env.fw.stalled_us, 10000000u);
}

TEST(find_sections_leaves_the_image_base_check_to_the_header_walk) {
  stub_env env;
  // A zeroed protocol has a null image base. find_sections passes it on unchecked, so the
  // assertion is reported from pe.cc and not from stub.cc.
  EFI_LOADED_IMAGE_PROTOCOL loaded = {};
  pe_section_location sections[_SECTION_MAX] = {};
  EXPECT(fakefw::runs_into_halt([&] { find_sections(&loaded, 0, sections); }));
  std::string out = env.fw.console_plain();
  EXPECT(out.find("Assertion 'base' failed at ../src/boot/pe.cc:") != std::string::npos);
  EXPECT(out.find("@pe_section_table_from_base, halting.") != std::string::npos);
}

TEST(initrds_free_releases_the_owned_slots_only) {
  stub_env env;
  // Static storage stands for memory that the slots merely borrow; handing it to the pool's free
  // would be an error.
  static uint8_t ucode[2], initrd[3];
  iovec slots[N_INITRD_SLOTS] = {{ucode, 2}, {initrd, 3}};
  // Filling every third slot leaves empty ones between the owned ones, so the release must pass
  // over gaps and not stop at the first empty slot.
  for (size_t i = INITRD_SLOT_FIRST_OWNED; i < N_INITRD_SLOTS; i += 3) slots[i] = {xmalloc(7), 7};
  initrds_free(&slots);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
  EXPECT(slots[0].iov_base == ucode && slots[0].iov_len == 2);
  EXPECT(slots[1].iov_base == initrd && slots[1].iov_len == 3);
  for (size_t i = INITRD_SLOT_FIRST_OWNED; i < N_INITRD_SLOTS; i++)
    if (slots[i].iov_base || slots[i].iov_len) check::fail(__FILE__, __LINE__, "slot " + std::to_string(i) + " not cleared");
  // The first call cleared the owned slots, so the second finds no pointer left to free.
  initrds_free(&slots); // twice is harmless
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);

  // The argument points to the whole slot array and must not be null; empty slots are fine, a
  // missing array halts.
  EXPECT(fakefw::runs_into_halt([] { initrds_free(nullptr); }));
  std::string out = env.fw.console_plain();
  EXPECT(out.find("Assertion 'initrds' failed at ../src/boot/stub.cc:") != std::string::npos);
  EXPECT(out.find("@initrds_free, halting.") != std::string::npos);
}
