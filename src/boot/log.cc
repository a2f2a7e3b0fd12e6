// Logging, assertions, halting and the stack-protector handler.
#include "log.h"

#include "efi-string.h"
#include "util.h"

// Moves to a fresh line only if the cursor is known to be past column 0, so no blank lines appear.
static void start_line() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = ST->ConOut;
  if (out->Mode && out->Mode->CursorColumn > 0) out->OutputString(out, u"\r\n");
}

EFI_STATUS log_message(EFI_STATUS status, uint8_t attribute, const char *format, ...) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = ST->ConOut;
  // Saved so that the colour can be put back after the line; light gray stands in when the console
  // has no Mode.
  int32_t previous = out->Mode ? out->Mode->Attribute : EFI_LIGHTGRAY;
  start_line();
  out->SetAttribute(out, attribute);
  va_list ap;
  va_start(ap, format);
  printf_internal(status, format, ap, /* allocate= */ false);
  va_end(ap);
  out->OutputString(out, u"\r\n");
  out->SetAttribute(out, UINTN(previous));
  stub_globals.log_line_count++;
  return status;
}

void efi_assert(const char *expression, const char *file, uint32_t line, const char *function) {
  if (stub_globals.assertion_in_progress) panic(u"quorind-boot: Nested assertion failure, halting.");
  // Set before logging, because an assertion failing inside log_message would otherwise recurse;
  // the second failure goes to panic, which prints without the formatter.
  stub_globals.assertion_in_progress = true;
  log_message(EFI_INVALID_PARAMETER, EFI_LIGHTRED, "%s:%i@%s: quorind-boot: Assertion '%s' failed at %s:%u@%s, halting.", __FILE__, __LINE__, __func__, expression, file, line, function);
  // Adding or removing any line above the report changes its __LINE__ and stops the build here, so
  // both must be adjusted together.
  static_assert(__LINE__ - 1 == 30, "the report above names line 30 of this file");
  halt_forever();
}

void panic(const CHAR16 *message) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = ST->ConOut;
  start_line();
  out->SetAttribute(out, EFI_LIGHTRED);
  out->OutputString(out, message);
  halt_forever();
}

#if defined(HOST_TEST)
// The fake firmware ends the running test when the stub halts.
[[noreturn]] void host_halted();
#endif

void halt_forever() {
  for (;;) {
    // Stall takes microseconds and returns after a minute, hence the endless loop around it.
    BS->Stall(60 * 1000 * 1000);
#if defined(HOST_TEST)
    host_halted();
#endif
  }
}

void stack_check_failed() { panic(u"quorind-boot: Stack check failed, halting."); }

#if !defined(HOST_TEST)
// Called by every protected function on return with the guard value it
// saved on entry.
extern "C" void __security_check_cookie(uintptr_t cookie) {
  // A mismatch means the frame was overwritten; panic never returns, so the damaged return address
  // isn't used.
  if (cookie != stub_globals.stack_guard) stack_check_failed();
}
#endif

void pause_for_log_reading() {
  if (stub_globals.log_line_count == 0) return;
  // Capped so that a long log can't hold up the boot: six lines wait 4 * 2.5 = 10 s, as four do.
  uint32_t lines = stub_globals.log_line_count < 4 ? stub_globals.log_line_count : 4;
  BS->Stall(UINTN(lines) * 2500000);
  stub_globals.log_line_count = 0;
}
