// The UEFI layer: status codes, names, GUIDs and the calling convention.
#include "harness/check.h"

#include "uefi/uefi.h"

// Checks the constants and layouts that the stub shares with the firmware, then the calls between
// them. Status codes are compared with their 64-bit values and printed names, GUIDs with their raw
// bytes, and two host functions are called through firmware-style pointers, one with fixed and one
// with variable arguments. No fake firmware environment is needed, as the tests work on constants
// and locals.
TEST(status_codes_and_names) {
  EXPECT_EQ(EFI_NOT_FOUND, 0x800000000000000eull);
  EXPECT_EQ(EFI_LOAD_ERROR, 0x8000000000000001ull);
  EXPECT_EQ(EFI_HTTP_ERROR, 0x8000000000000023ull);
  EXPECT(EFI_ERROR(EFI_BUFFER_TOO_SMALL));
  EXPECT(!EFI_ERROR(EFI_WARN_BUFFER_TOO_SMALL));
  struct {
    EFI_STATUS s;
    const char *name;
  } cases[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},           {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"}, {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},       {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"}, {EFI_END_OF_FILE, "EFI_END_OF_FILE"},
      {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"}, {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
  };
  for (auto &c : cases) EXPECT_EQ(std::string(efi_status_name(c.s)), std::string(c.name));
  // A code without a name gives nullptr and no fallback text, so a caller has to test the result
  // before building a string from it.
  EXPECT(efi_status_name(EFIERR(29)) == nullptr);
  EXPECT(efi_status_name(EFIERR(36)) == nullptr);
  EXPECT(efi_status_name(8) == nullptr);
}

TEST(guids_compare_and_lay_out_as_published) {
  EXPECT(EFI_LOADED_IMAGE_PROTOCOL_GUID == EFI_LOADED_IMAGE_PROTOCOL_GUID);
  EXPECT(EFI_LOADED_IMAGE_PROTOCOL_GUID != EFI_DEVICE_PATH_PROTOCOL_GUID);
  // 5b1b31a1-9562-11d2-8e3f-00a0c969723b in its byte order
  const uint8_t want[16] = {0xa1, 0x31, 0x1b, 0x5b, 0x62, 0x95, 0xd2, 0x11,
                            0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b};
  EXPECT_MEM(&EFI_LOADED_IMAGE_PROTOCOL_GUID, want, 16);
  // 5568e427-68fc-4f3d-ac74-ca555231cc68, the initrd media path of this boot chain
  const uint8_t initrd[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                              0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
  EXPECT_MEM(&VEXAL_EFI_INITRD_MEDIA_GUID, initrd, 16);
  EFI_GUID g = EFI_GLOBAL_VARIABLE;
  // A difference in the last of the 16 bytes alone has to be noticed.
  g.Data4[7] ^= 1;
  EXPECT(!(g == EFI_GLOBAL_VARIABLE));
}

// A firmware function implemented on the host is called with the
// firmware's convention through the table's pointer type.
static EFI_STATUS EFIAPI add_args(UINTN a, UINTN b, UINTN c, UINTN d, UINTN e, UINTN *out) {
  *out = a + 2 * b + 3 * c + 4 * d + 5 * e;
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI count_pairs(EFI_HANDLE *h, ...) {
  EFI_VA_LIST ap;
  EFI_VA_START(ap, h);
  UINTN n = 0;
  // GUIDs and interface pointers alternate until a null stands where a GUID is due. Both must be
  // read on each turn, or an interface pointer would be taken for the next GUID.
  while (EFI_VA_ARG(ap, const EFI_GUID *)) {
    (void)EFI_VA_ARG(ap, void *);
    n++;
  }
  EFI_VA_END(ap);
  return n;
}

TEST(ms_abi_calls) {
  typedef EFI_STATUS(EFIAPI * fn6)(UINTN, UINTN, UINTN, UINTN, UINTN, UINTN *);
  fn6 f = add_args;
  UINTN out = 0;
  EXPECT_EQ(f(1, 2, 3, 4, 5, &out), EFI_SUCCESS);
  // 1 + 2*2 + 3*3 + 4*4 + 5*5 = 55. The differing weights expose swapped arguments, and six
  // arguments reach past the four that this convention passes in registers.
  EXPECT_EQ(out, UINTN(55));
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES m = count_pairs;
  EFI_HANDLE h = nullptr;
  EXPECT_EQ(m(&h, &EFI_RNG_PROTOCOL_GUID, (void *)1, &EFI_LOAD_FILE2_PROTOCOL_GUID, (void *)2,
              &EFI_DEVICE_PATH_PROTOCOL_GUID, (void *)3, nullptr),
            EFI_STATUS(3));
}
