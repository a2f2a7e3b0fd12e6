/*
 * Wraps the firmware's GetVariable and SetVariable: a read first asks for the length, then fills a
 * pool buffer of that size, while numbers become decimal text and go out through the string
 * writer.
 */
#include "efivars.h"

#include "efi-string.h"
#include "log.h"
#include "util.h"

EFI_STATUS efivar_get_raw(const EFI_GUID *vendor, const CHAR16 *name, void **ret_data, uint64_t *ret_size) {
  assert(vendor);
  assert(name);

  // Offering no room makes a present variable answer EFI_BUFFER_TOO_SMALL and put its length in
  // size. Other results, such as not found, are returned with the outputs untouched.
  UINTN size = 0;
  EFI_STATUS err = RT->GetVariable(name, vendor, nullptr, &size, nullptr);
  if (err != EFI_BUFFER_TOO_SMALL) return err;

  void *buf = xmalloc(size);
  err = RT->GetVariable(name, vendor, nullptr, &size, buf);
  if (err != EFI_SUCCESS) {
    free_pool(buf);
    return err;
  }

  if (ret_data) *ret_data = buf;
  else free_pool(buf);
  if (ret_size) *ret_size = size;
  return EFI_SUCCESS;
}

bool secure_boot_is_enabled() {
  void *data = nullptr;
  uint64_t size = 0;
  // A variable that can't be read counts as Secure Boot being off.
  if (efivar_get_raw(&EFI_GLOBAL_VARIABLE, u"SecureBoot", &data, &size) != EFI_SUCCESS) return false;
  // An empty variable has no first byte to look at.
  bool on = size >= 1 && *static_cast<const uint8_t *>(data) != 0;
  free_pool(data);
  return on;
}

EFI_STATUS efivar_set_raw(const EFI_GUID *vendor, const CHAR16 *name, const void *buf, uint64_t size) {
  assert(vendor);
  assert(name);
  return RT->SetVariable(name, vendor, EFIVAR_WRITE_ATTRIBUTES, size, buf);
}

EFI_STATUS efivar_set_str16(const EFI_GUID *vendor, const CHAR16 *name, const CHAR16 *value) {
  assert(vendor);
  assert(name);
  // SetVariable wants bytes, NUL included: u"ab" gives (2 + 1) * 2 = 6. A size of 0 makes it
  // delete the variable.
  uint64_t size = value ? (strlen16(value) + 1) * sizeof(CHAR16) : 0;
  return RT->SetVariable(name, vendor, EFIVAR_WRITE_ATTRIBUTES, size, value);
}

EFI_STATUS efivar_set_uint64_str16(const EFI_GUID *vendor, const CHAR16 *name, uint64_t value) {
  assert(vendor);
  assert(name);
  CHAR16 *text = format_alloc16("%lu", value);
  EFI_STATUS err = efivar_set_str16(vendor, name, text);
  free_pool(text);
  return err;
}
