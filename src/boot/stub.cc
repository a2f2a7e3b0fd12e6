#include "stub.h"

#include "confidential-vm.h"
#include "efi-string.h"
#include "efivars.h"
#include "export-vars.h"
#include "pe.h"
#include "util.h"
#include "vexal.h"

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

EFI_STATUS find_sections(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile, section_vector sections) {
  assert(loaded_image);
  // The header walk checks the image base itself.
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

void initrds_free(initrd_slots *initrds) {
  assert(initrds);
  for (size_t i = INITRD_SLOT_FIRST_OWNED; i < N_INITRD_SLOTS; i++) iovec_done(&(*initrds)[i]);
}

// The command line the kernel image gets: the passed one unless Secure Boot
// says otherwise, else the embedded .cmdline.
static void settle_command_line(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_location *sections,
                                CHAR16 **cmdline) {
  assert(loaded_image);
  const pe_section_location &embedded = sections[SECTION_CMDLINE];
  bool use_embedded;
  if (*cmdline && (*cmdline)[0] != 0) {
    if (!secure_boot_is_enabled()) return;
    if (embedded.memory_size == 0) {
      if (!is_confidential_vm()) return;
      free_pool(*cmdline);
      *cmdline = nullptr;
      return;
    }
    use_embedded = true;
  } else
    use_embedded = embedded.memory_size != 0;

  free_pool(*cmdline);
  *cmdline = nullptr;
  if (!use_embedded) return;
  const char *text = static_cast<const char *>(loaded_image->ImageBase) + embedded.memory_offset;
  *cmdline = utf8_to_str16_dup(text, embedded.memory_size);
  cmdline_sanitize(*cmdline);
}

static void lookup_embedded_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_location *sections,
                                    initrd_slots *slots) {
  assert(loaded_image);
  uint8_t *base = static_cast<uint8_t *>(loaded_image->ImageBase);
  if (sections[SECTION_INITRD].memory_size)
    (*slots)[INITRD_SLOT_INITRD] = {base + sections[SECTION_INITRD].memory_offset, sections[SECTION_INITRD].memory_size};
  if (sections[SECTION_UCODE].memory_size)
    (*slots)[INITRD_SLOT_UCODE] = {base + sections[SECTION_UCODE].memory_offset, sections[SECTION_UCODE].memory_size};
}

// Appends one element to the initrd list; empty items are left out.
static void initrd_list_append(iovec **list, size_t *n, iovec item) {
  if (!item.iov_base || item.iov_len == 0) return;
  iovec *grown = xnew<iovec>(*n + 1);
  if (*n) memcpy(grown, *list, *n * sizeof(iovec));
  grown[*n] = item;
  free_pool(*list);
  *list = grown;
  (*n)++;
}

EFI_STATUS combine_initrds(const iovec *initrds, size_t n_initrds, iovec *ret_initrd, page_allocation *ret_pages) {
  assert(initrds || n_initrds == 0);
  *ret_initrd = {nullptr, 0};
  *ret_pages = {0, 0};
  if (n_initrds == 0) return EFI_SUCCESS;
  if (n_initrds == 1) {
    *ret_initrd = initrds[0];
    return EFI_SUCCESS;
  }

  uint64_t total = 0;
  for (size_t i = 0; i < n_initrds; i++) {
    if (initrds[i].iov_len > UINT64_MAX - 3) return EFI_OUT_OF_RESOURCES;
    if (!INC_SAFE(&total, ALIGN_UP_4(initrds[i].iov_len))) return EFI_OUT_OF_RESOURCES;
  }
  // The page count is computed without wrapping: a total within the last
  // page of the address space cannot be placed.
  if (total > UINT64_MAX - 4095) return EFI_OUT_OF_RESOURCES;
  uint64_t n_pages = (total + 4095) / 4096;

  EFI_PHYSICAL_ADDRESS addr = 0xFFFFFFFF;
  page_allocation pages;
  if (BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, n_pages, &addr) == EFI_SUCCESS)
    pages = {addr, n_pages};
  else
    pages = xmalloc_pages(AllocateAnyPages, EfiLoaderData, n_pages, 0);

  uint8_t *p = static_cast<uint8_t *>(PHYSICAL_ADDRESS_TO_POINTER(pages.addr));
  for (size_t i = 0; i < n_initrds; i++) {
    memcpy(p, initrds[i].iov_base, initrds[i].iov_len);
    uint64_t padded = ALIGN_UP_4(initrds[i].iov_len);
    memset(p + initrds[i].iov_len, 0, padded - initrds[i].iov_len);
    p += padded;
  }
  uint64_t n = total;
  assert(PHYSICAL_ADDRESS_TO_POINTER(pages.addr + n) == p);
  *ret_initrd = {PHYSICAL_ADDRESS_TO_POINTER(pages.addr), total};
  *ret_pages = pages;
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

  section_vector sections = {};
  err = find_sections(loaded_image, profile, sections);
  if (err != EFI_SUCCESS) {
    free_pool(cmdline);
    return err;
  }
  uint8_t *base = static_cast<uint8_t *>(loaded_image->ImageBase);

  char *uname = nullptr;
  if (sections[SECTION_UNAME].memory_size)
    uname = xstrndup8(reinterpret_cast<const char *>(base) + sections[SECTION_UNAME].memory_offset,
                      sections[SECTION_UNAME].memory_size);

  settle_command_line(loaded_image, sections, &cmdline);

  export_common_variables(loaded_image);
  export_stub_variables(loaded_image, profile);

  initrd_slots slots = {};
  lookup_embedded_initrds(loaded_image, sections, &slots);

  iovec *initrds = nullptr;
  size_t n_initrds = 0;
  for (size_t i = 0; i < N_INITRD_SLOTS; i++) initrd_list_append(&initrds, &n_initrds, slots[i]);

  iovec initrd = {};
  page_allocation initrd_pages = {};
  err = combine_initrds(initrds, n_initrds, &initrd, &initrd_pages);
  if (err == EFI_SUCCESS) {
    // A single item is handed over in place; the slot archives it may
    // borrow from stay until the clean-up.
    if (initrd_pages.n_pages) initrds_free(&slots);
    iovec kernel = {base + sections[SECTION_VEXAL].memory_offset, sections[SECTION_VEXAL].memory_size};
    err = vexal_exec(image_handle, cmdline, kernel, initrd);
  }

  if (initrd_pages.n_pages) BS->FreePages(initrd_pages.addr, initrd_pages.n_pages);
  free_pool(initrds);
  free_pool(uname);
  initrds_free(&slots);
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
