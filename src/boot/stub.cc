#include "stub.h"

#include "efi-string.h"
#include "pe.h"
#include "util.h"

#if !defined(HOST_TEST)
// Placed by the linker at the image's load address.
extern "C" const uint8_t __ImageBase;
#define IMAGE_LOAD_ADDRESS (reinterpret_cast<uintptr_t>(&__ImageBase))
#else
#define IMAGE_LOAD_ADDRESS (reinterpret_cast<uintptr_t>(&stub_globals))
#endif

// Runs while the guard changes, so it must not check it itself.
__attribute__((no_stack_protector)) void stack_guard_init() {
  EFI_RNG_PROTOCOL *rng = nullptr;
  if (BS->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&rng)) == EFI_SUCCESS && rng) {
    // The default algorithm; whatever it answers, the guard is used as is.
    (void)rng->GetRNG(rng, nullptr, sizeof(stub_globals.stack_guard), reinterpret_cast<UINT8 *>(&stub_globals.stack_guard));
    return;
  }
  stub_globals.stack_guard ^= IMAGE_LOAD_ADDRESS;
}

static bool is_blank(CHAR16 c) { return c <= 0x20 || c == 0x7f; }

void cmdline_sanitize(CHAR16 *text) {
  if (!text) return;
  const CHAR16 *src = text;
  while (*src && is_blank(*src)) src++;
  CHAR16 *dst = text, *end = text;
  for (; *src; src++) {
    if (is_blank(*src)) {
      *dst++ = ' ';
    } else {
      *dst++ = *src;
      end = dst;
    }
  }
  *end = 0;
}

static bool accumulate_digit(uint64_t *value, CHAR16 c) {
  return MUL_ASSIGN_SAFE(value, 10) && INC_SAFE(value, uint64_t(c - '0'));
}

static bool is_digit(CHAR16 c) { return c >= '0' && c <= '9'; }

bool parse_profile_from_argument(const CHAR16 *arg, uint32_t *ret_profile) {
  if (!arg || arg[0] != '@' || !is_digit(arg[1])) return false;
  uint64_t value = 0;
  const CHAR16 *p = arg + 1;
  for (; is_digit(*p); p++)
    if (!accumulate_digit(&value, *p)) return false;
  if (*p != 0 || value >= (uint64_t(1) << 32)) return false;
  *ret_profile = uint32_t(value);
  return true;
}

bool parse_profile_from_cmdline(const CHAR16 *text, uint32_t *ret_profile, const CHAR16 **ret_rest) {
  if (!text || text[0] != '@' || !is_digit(text[1])) return false;
  uint64_t value = 0;
  const CHAR16 *p = text + 1;
  for (; is_digit(*p); p++)
    if (!accumulate_digit(&value, *p)) return false;
  if (value >= (uint64_t(1) << 32)) return false;
  if (*p == ' ') p++;
  else if (*p != 0) return false;
  *ret_profile = uint32_t(value);
  *ret_rest = p;
  return true;
}

// Copies at most size bytes of load options as char16 text; the copy is
// aligned and NUL-terminated whatever the options hold.
static CHAR16 *load_options_to_str16(const void *options, uint32_t size) {
  uint64_t units = size / sizeof(CHAR16);
  CHAR16 *copy = xnew<CHAR16>(units + 1);
  memcpy(copy, options, units * sizeof(CHAR16));
  copy[units] = 0;
  return copy;
}

void process_arguments(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, CHAR16 **ret_cmdline,
                       uint32_t *ret_profile) {
  assert(image_handle);
  assert(loaded_image);
  *ret_cmdline = nullptr;
  *ret_profile = 0;

  EFI_SHELL_PARAMETERS_PROTOCOL *shell = nullptr;
  if (BS->HandleProtocol(image_handle, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, reinterpret_cast<void **>(&shell)) ==
          EFI_SUCCESS &&
      shell) {
    // Started from the shell: argument 0 is the program itself.
    if (shell->Argc < 2) return;
    assert(shell->Argv[1]);
    UINTN first = 1;
    uint32_t profile;
    if (parse_profile_from_argument(shell->Argv[1], &profile)) {
      *ret_profile = profile;
      first = 2;
    }
    if (first >= shell->Argc) return;
    CHAR16 *line = xstrdup16(shell->Argv[first]);
    for (UINTN i = first + 1; i < shell->Argc; i++) {
      CHAR16 *joined = format_alloc16("%ls %ls", line, shell->Argv[i]);
      free_pool(line);
      line = joined;
    }
    *ret_cmdline = line;
    return;
  }

  // Load options: a char16 text of LoadOptionsSize bytes, read no further.
  if (loaded_image->LoadOptionsSize < sizeof(CHAR16) || !loaded_image->LoadOptions) return;
  CHAR16 *line = load_options_to_str16(loaded_image->LoadOptions, loaded_image->LoadOptionsSize);
  if (line[0] <= 0x1f) {
    free_pool(line);
    return;
  }
  uint32_t profile;
  const CHAR16 *rest;
  if (parse_profile_from_cmdline(line, &profile, &rest)) {
    *ret_profile = profile;
    CHAR16 *tail = xstrdup16(rest);
    free_pool(line);
    line = tail;
  }
  cmdline_sanitize(line);
  *ret_cmdline = line;
}

EFI_STATUS find_sections(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile,
                         pe_section_location sections[_SECTION_MAX]) {
  assert(loaded_image);
  assert(loaded_image->ImageBase);
  const pe_section_header *table;
  size_t n_table;
  EFI_STATUS err = pe_section_table_from_base(loaded_image->ImageBase, loaded_image->ImageSize, &table, &n_table);
  if (err != EFI_SUCCESS) return err;

  uint64_t base = POINTER_TO_PHYSICAL_ADDRESS(loaded_image->ImageBase);
  err = pe_locate_profile_sections(table, n_table, UINT32_MAX, base, loaded_image->ImageSize, sections);
  if (err != EFI_SUCCESS) return log_error(err, "Unable to locate embedded base PE sections: %m");

  if (profile != UINT32_MAX) {
    err = pe_locate_profile_sections(table, n_table, profile, base, loaded_image->ImageSize, sections);
    if (err != EFI_SUCCESS && !(err == EFI_NOT_FOUND && profile == 0))
      return log_error(err, "Unable to locate embedded per-profile PE sections: %m");
  }

  if (sections[SECTION_VEXAL].memory_size == 0)
    return log_error(EFI_NOT_FOUND, "Image lacks .vexal section.");
  return EFI_SUCCESS;
}

EFI_STATUS run(EFI_HANDLE image_handle) {
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
  EFI_STATUS err =
      BS->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&loaded_image));
  if (err != EFI_SUCCESS) return log_error(err, "Error getting a LoadedImageProtocol handle: %m");

  CHAR16 *cmdline = nullptr;
  uint32_t profile = 0;
  process_arguments(image_handle, loaded_image, &cmdline, &profile);

  pe_section_location sections[_SECTION_MAX] = {};
  err = find_sections(loaded_image, profile, sections);
  if (err == EFI_SUCCESS) {
    // The steps from the measurements to the kernel launch are not part of
    // this build yet.
    err = log_error(EFI_UNSUPPORTED, "Kernel image launch is not available in this build.");
  }

  free_pool(cmdline);
  return err;
}

// Runs while the guard changes, so it must not check it itself.
extern "C" __attribute__((no_stack_protector)) EFI_STATUS EFIAPI efi_entry(EFI_HANDLE image_handle,
                                                                            EFI_SYSTEM_TABLE *system_table) {
  stub_globals.system_table = system_table;
  stub_globals.boot_services = system_table->BootServices;
  stub_globals.runtime_services = system_table->RuntimeServices;
  stack_guard_init();
  EFI_STATUS status = run(image_handle);
  pause_for_log_reading();
  return status;
}
