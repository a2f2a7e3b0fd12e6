// Logging, assertions, panics and the log pause.
#include "stub/stub-test.h"

TEST(log_line_prefix_colour_and_status) {
  stub_env env;
  env.fw.con_mode.Attribute = EFI_WHITE | EFI_BACKGROUND_BLUE;
  EFI_STATUS st = log_error(EFI_NOT_FOUND, "Oops %d: %m", 3);
  int line = __LINE__ - 1;
  EXPECT_EQ(st, EFI_NOT_FOUND);
  // (test sources are not below src/: their path stays as the build names it)
  std::string want = "test/stub/log-test.cc:" + std::to_string(line) +
                     "@test_fn_log_line_prefix_colour_and_status: Oops 3: Not found\r\n";
  EXPECT_EQ(env.fw.console_utf8(), want);
  // the line is written in light red, then the old attribute comes back
  REQUIRE(env.fw.attribute_changes.size() == 2);
  EXPECT_EQ(env.fw.attribute_changes[0], UINTN(EFI_LIGHTRED));
  EXPECT_EQ(env.fw.attribute_changes[1], UINTN(EFI_WHITE | EFI_BACKGROUND_BLUE));
  EXPECT_EQ(env.fw.con_mode.Attribute, EFI_WHITE | EFI_BACKGROUND_BLUE);
  REQUIRE(env.fw.console_writes.size() == 2);
  EXPECT_EQ(env.fw.console_writes[0].attribute, UINTN(EFI_LIGHTRED));
  EXPECT_EQ(stub_globals.log_line_count, 1u);
}

TEST(log_starts_on_a_fresh_line) {
  stub_env env;
  log_message(EFI_SUCCESS, EFI_LIGHTGRAY, "first");
  EXPECT_EQ(env.fw.console_utf8(), "first\r\n"); // column 0: no blank line first
  env.fw.clear_console();
  ST->ConOut->OutputString(ST->ConOut, u"firmware text without an end");
  log_message(EFI_SUCCESS, EFI_LIGHTGRAY, "second");
  EXPECT_EQ(env.fw.console_utf8(), "firmware text without an end\r\nsecond\r\n");
}

TEST(log_info_and_warning_lines) {
  stub_env env;
  EXPECT_EQ(log_info("HWID matching failed, no DT blob will be selected."), EFI_SUCCESS);
  EXPECT_EQ(log_warning(EFI_UNSUPPORTED, "warned"), EFI_UNSUPPORTED);
  REQUIRE(env.fw.attribute_changes.size() == 4);
  EXPECT_EQ(env.fw.attribute_changes[0], UINTN(EFI_LIGHTGRAY));
  EXPECT_EQ(env.fw.attribute_changes[2], UINTN(EFI_YELLOW));
  EXPECT_EQ(stub_globals.log_line_count, 2u); // the grey line counts too
}

TEST(log_pause_rule) {
  struct {
    int lines;
    uint64_t stalled;
  } cases[] = {{0, 0}, {1, 2500000}, {3, 7500000}, {4, 10000000}, {5, 10000000}, {9, 10000000}};
  for (auto &c : cases) {
    stub_env env;
    for (int i = 0; i < c.lines; i++) log_error(EFI_LOAD_ERROR, "line %d", i);
    pause_for_log_reading();
    EXPECT_EQ(env.fw.stalled_us, c.stalled);
    EXPECT_EQ(env.fw.stalls.size(), c.lines ? 1u : 0u);
    EXPECT_EQ(stub_globals.log_line_count, 0u);
    // a second pause right after waits nothing
    pause_for_log_reading();
    EXPECT_EQ(env.fw.stalled_us, c.stalled);
  }
}

TEST(assertion_report_and_halt) {
  stub_env env;
  int line = 0;
  bool halted = fakefw::runs_into_halt([&] {
    line = __LINE__ + 1;
    assert(1 + 1 == 3);
  });
  EXPECT(halted);
  EXPECT(stub_globals.assertion_in_progress);
  std::string want = "../src/boot/log.cc:30@efi_assert: quorind-boot: Assertion '1 + 1 == 3' failed at test/stub/log-test.cc:" +
                     std::to_string(line) + "@operator(), halting.\r\n";
  EXPECT_EQ(env.fw.console_utf8(), want);
  EXPECT_EQ(env.fw.attribute_changes.front(), UINTN(EFI_LIGHTRED));
  // halting is a series of 60-second stalls
  REQUIRE(!env.fw.stalls.empty());
  EXPECT_EQ(env.fw.stalls.back(), UINTN(60000000));
}

TEST(nested_assertion_panics) {
  stub_env env;
  // The report itself needs a pool buffer (a long expression text); that
  // allocation fails, which is an assertion while one is being reported.
  std::string expr(300, 'e');
  env.fw.fail_allocation = [](const fakefw::alloc_request &) { return true; };
  EXPECT(fakefw::runs_into_halt([&] { efi_assert(expr.c_str(), "file.cc", 1, "fn"); }));
  std::string out = env.fw.console_plain();
  EXPECT(out.find("quorind-boot: Nested assertion failure, halting.") != std::string::npos);
  EXPECT(out.find("Assertion '") == std::string::npos); // no second formatted report
  EXPECT_EQ(env.fw.con_mode.Attribute, EFI_LIGHTRED);
}

TEST(panic_and_stack_check) {
  stub_env env;
  ST->ConOut->OutputString(ST->ConOut, u"partial");
  EXPECT(fakefw::runs_into_halt([] { stack_check_failed(); }));
  EXPECT_EQ(env.fw.console_utf8(), "partial\r\nquorind-boot: Stack check failed, halting.");
  EXPECT_EQ(env.fw.con_mode.Attribute, EFI_LIGHTRED); // not restored
}

TEST(halt_forever_ends_the_run) {
  stub_env env;
  log_error(EFI_ABORTED, "last words");
  bool halted = fakefw::runs_into_halt([] { halt_forever(); });
  EXPECT(halted);
  EXPECT(env.fw.console_last_line().find("last words") != std::string::npos);
}
