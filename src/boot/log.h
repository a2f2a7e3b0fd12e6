// Logging to the firmware console, assertions and halting.
//
// Every logged line starts with its source location ("%s:%i@%s: " with
// file, line and function), is printed in one colour and counts towards
// the pause that lets the user read it (pause_for_log_reading).
#pragma once

#include <stdint.h>

#include "uefi/uefi.h"

// Prints one line in the given colour and returns status unchanged; "%m"
// in the format prints the text of status.
EFI_STATUS log_message(EFI_STATUS status, uint8_t attribute, const char *format, ...);

[[noreturn]] void efi_assert(const char *expression, const char *file, uint32_t line, const char *function);
[[noreturn]] void panic(const CHAR16 *message);
[[noreturn]] void halt_forever();
[[noreturn]] void stack_check_failed();
// Stalls 2.5 s for every line logged since the last pause (at most four),
// then starts counting again.
void pause_for_log_reading();

#define log_full(status, attribute, format, ...)                                 \
  log_message((status), (attribute), "%s:%i@%s: " format, __FILE__, __LINE__, __func__, ##__VA_ARGS__)
#define log_error(status, format, ...) log_full((status), EFI_LIGHTRED, format, ##__VA_ARGS__)
#define log_warning(status, format, ...) log_full((status), EFI_YELLOW, format, ##__VA_ARGS__)
#define log_info(format, ...) log_full(EFI_SUCCESS, EFI_LIGHTGRAY, format, ##__VA_ARGS__)

// Assertions are always evaluated, in every build.
#undef assert
#define assert(expr)                                                             \
  do {                                                                           \
    if (__builtin_expect(!(expr), 0)) efi_assert(#expr, __FILE__, __LINE__, __func__); \
  } while (0)
#define assert_not_reached() efi_assert("Code should not be reached", __FILE__, __LINE__, __func__)
