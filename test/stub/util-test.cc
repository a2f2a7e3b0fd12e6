// Memory, strings and conversions.
#include "stub/stub-test.h"

// Runs the stub's allocation, copy, string, sort and list helpers on the host against a fake
// firmware. Tests that allocate create a stub_env first; its fw member tracks pool and page use,
// can be told to fail an allocation, and keeps the console text. A failed assertion halts, so such
// calls run inside runs_into_halt and the message is read from the console afterwards. Null
// strings are turned into the text <NULL> here, so a wrong null shows up as a mismatch and is
// never read through.
static std::u16string units(const CHAR16 *s) { return s ? std::u16string(s) : std::u16string(u"<NULL>"); }

TEST(xmalloc_uses_loader_data_pool) {
  stub_env env;
  void *p = xmalloc(10);
  EXPECT(env.fw.is_pool(p));
  EXPECT_EQ(env.fw.pool_type(p), EfiLoaderData);
  EXPECT_EQ(env.fw.pool_size(p), 10u);
  free_pool(p);
  void *z = xmalloc(0); // passed on unchanged
  EXPECT_EQ(env.fw.pool_size(z), 0u);
  free_pool(z);
  free_pool(nullptr);
  void *m = xmalloc_multiply(3, 7);
  EXPECT_EQ(env.fw.pool_size(m), 21u);
  free_pool(m);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(xmalloc_failure_is_an_assertion) {
  stub_env env;
  // The size is matched as well as the kind, so any other pool request still succeeds.
  env.fw.fail_allocation = [](const fakefw::alloc_request &r) { return r.kind == fakefw::alloc_kind::pool && r.size == 77; };
  EXPECT(fakefw::runs_into_halt([] { xmalloc(77); }));
  std::string out = env.fw.console_plain();
  EXPECT(out.find("../src/boot/log.cc:30@efi_assert: quorind-boot: Assertion "
                  "'BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS' failed at ../src/boot/util.cc:") !=
         std::string::npos);
  EXPECT(out.find("@xmalloc, halting.") != std::string::npos);
}

TEST(xmalloc_multiply_overflow_is_an_assertion) {
  stub_env env;
  // UINT64_MAX / 2 + 1 is 2^63, and twice that is 2^64, which wraps to 0. Without the overflow
  // check a huge request would turn into an empty block.
  EXPECT(fakefw::runs_into_halt([] { xmalloc_multiply(UINT64_MAX / 2 + 1, 2); }));
  EXPECT(env.fw.console_plain().find("Assertion 'MUL_ASSIGN_SAFE(&size, n)' failed") != std::string::npos);
  EXPECT(env.fw.console_plain().find("@xmalloc_multiply, halting.") != std::string::npos);
}

TEST(xmalloc_pages_failure_is_an_assertion) {
  stub_env env;
  page_allocation a = xmalloc_pages(AllocateAnyPages, EfiLoaderData, 3, 0);
  EXPECT_EQ(env.fw.pages_outstanding(), 3u);
  // Pages go back to the firmware by address and count, which is why xmalloc_pages returns both.
  EXPECT_EQ(BS->FreePages(a.addr, a.n_pages), EFI_SUCCESS);
  env.fw.fail_allocation = [](const fakefw::alloc_request &r) { return r.kind == fakefw::alloc_kind::pages; };
  EXPECT(fakefw::runs_into_halt([] { xmalloc_pages(AllocateAnyPages, EfiLoaderData, 1, 0); }));
  EXPECT(env.fw.console_plain().find("'BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS'") !=
         std::string::npos);
}

TEST(memcpy_memset_edges) {
  uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {};
  // before boot services: byte loops
  EXPECT(memcpy(b, a, 8) == b);
  EXPECT_MEM(a, b, 8);
  EXPECT(memset(b, 0xcc, 4) == b);
  EXPECT_EQ(b[3], 0xcc);
  EXPECT_EQ(b[4], 5);
  // NULL or zero length does nothing
  EXPECT(memcpy(nullptr, a, 8) == nullptr);
  EXPECT(memcpy(b, nullptr, 8) == b);
  EXPECT(memset(nullptr, 0, 8) == nullptr);
  EXPECT(memcpy(b, a, 0) == b);
  // Still the fill byte from above: neither the null source nor the zero length let a[0], which is
  // 1, through.
  EXPECT_EQ(b[0], 0xcc);

  // Created here and not at the top on purpose: the calls above must run while there are no boot
  // services, the ones below with them.
  stub_env env;
  // with boot services: CopyMem allows overlap
  uint8_t c[6] = {1, 2, 3, 4, 5, 6};
  // Source and destination overlap by four bytes. A plain forward byte loop would spread the first
  // 1 over the whole array.
  memcpy(c + 1, c, 5);
  const uint8_t want[6] = {1, 1, 2, 3, 4, 5};
  EXPECT_MEM(c, want, 6);
  memset(c, 0x7f, 6);
  EXPECT_EQ(c[5], 0x7f);
}

TEST(string_duplication) {
  stub_env env;
  EXPECT_EQ(std::string(xstrndup8("hello", 3)), "hel");
  char *e = xstrndup8("hello", 0);
  // A zero length still yields a string, one byte for the NUL; only a null source yields null.
  EXPECT_EQ(env.fw.pool_size(e), 1u);
  EXPECT_EQ(std::string(e), "");
  EXPECT(xstrndup8(nullptr, 5) == nullptr);
  EXPECT(xstrndup16(nullptr, 5) == nullptr);
  // UINT64_MAX works as "no limit": the NUL ends the copy. A size computed straight from n would
  // wrap.
  EXPECT(units(xstrndup16(u"hello", UINT64_MAX)) == u"hello");
  EXPECT(units(xstrndup16(u"hello", 1)) == u"h");
  // not NUL-terminated within n: only n units are read
  const CHAR16 raw[3] = {'a', 'b', 'c'};
  EXPECT(units(xstrndup16(raw, 2)) == u"ab");
  const char raw8[3] = {'x', 'y', 'z'};
  EXPECT_EQ(std::string(xstrndup8(raw8, 3)), "xyz");
}

TEST(utf8_conversion) {
  stub_env env;
  struct {
    std::vector<uint8_t> in;
    uint64_t n; // UINT64_MAX: the input size
    std::u16string want;
  } cases[] = {
      {{0x61, 0xC3, 0xA9, 0x62}, UINT64_MAX, u"a\u00e9b"},
      {{0xF0, 0x9F, 0x98, 0x80}, UINT64_MAX, u""},              // above the BMP: dropped
      {{0xC3, 0x41}, UINT64_MAX, u""},                          // bad continuation: both bytes gone
      {{0x61, 0x62}, 1, u"a"},                                  // n bounds the read
      {{0xE2, 0x82, 0xAC, 0x21}, UINT64_MAX, u"\u20ac!"},       // three bytes
      {{0xED, 0xA0, 0x80, 0x7A}, UINT64_MAX, u"z"},             // a surrogate is dropped
      {{0x80, 0xBF, 0x41}, UINT64_MAX, u"A"},                   // stray continuations skipped
      {{0xFE, 0xFF, 0x42}, UINT64_MAX, u"B"},
      {{0x41, 0xE2, 0x82}, UINT64_MAX, u"A"},                   // truncated: the text ends
      {{0x41, 0x00, 0x42}, UINT64_MAX, u"A"},                   // a 0 byte ends it
      {{0xC3, 0x00, 0x42}, UINT64_MAX, u"B"},                   // ... but not inside a sequence
      {{0xC1, 0x81}, UINT64_MAX, u"A"},                         // overlong forms are kept
      {{0xF8, 0x88, 0x80, 0x80, 0x80, 0x43}, UINT64_MAX, u"C"}, // five-byte form above the BMP
  };
  // Worked example: 0xE2 0x82 0xAC carries the bits 0x2, 0x02 and 0x2c, and 0x2 << 12 | 0x02 << 6
  // | 0x2c is 0x20ac. The overlong pair 0xC1 0x81 gives 1 << 6 | 1 = 0x41, an 'A'.
  for (auto &c : cases) {
    uint64_t n = c.n == UINT64_MAX ? c.in.size() : c.n;
    // an exactly sized heap copy, so a read past n is caught
    std::vector<uint8_t> exact(c.in.begin(), c.in.begin() + long(std::min<uint64_t>(n, c.in.size())));
    CHAR16 *s = utf8_to_str16_dup(reinterpret_cast<const char *>(exact.data()), n);
    EXPECT(units(s) == c.want);
    free_pool(s);
  }
  // Zero length gives null, whereas input whose characters are all dropped gives an empty string,
  // as the second row shows.
  EXPECT(utf8_to_str16_dup("abc", 0) == nullptr);
  EXPECT(utf8_to_str16_dup(nullptr, 3) == nullptr);
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

TEST(comparisons) {
  EXPECT_EQ(compare_str16(u"abc", u"abd"), -1);
  EXPECT_EQ(compare_str16(u"abc", u"ab"), 1);
  EXPECT_EQ(compare_str16(u"", u""), 0);
  // Null sorts below every string, the empty one included, and equals only another null.
  EXPECT_EQ(compare_str16(nullptr, u""), -1);
  EXPECT_EQ(compare_str16(u"", nullptr), 1);
  EXPECT_EQ(compare_str16(nullptr, nullptr), 0);
  EXPECT_EQ(compare_str16(u"\uffff", u"a"), 1); // unsigned units
  EXPECT_EQ(compare_str16_no_case(u"ABC", u"abc"), 0);
  // 'a' and 'A' fold together, so '_' (0x5f) against '^' (0x5e) decides.
  EXPECT_EQ(compare_str16_no_case(u"a_", u"A^"), 1);
  EXPECT_EQ(compare_str16_no_case(u"ab", u"ABC"), -1);
  EXPECT_EQ(compare_str16_no_case(u"\u00c9", u"\u00e9"), -1); // only ASCII folds
  EXPECT_EQ(compare_str16_no_case(nullptr, u"x"), -1);
  EXPECT_EQ(strncmp8("abc", "abd", 2), 0);
  EXPECT_EQ(strncmp8("abc", "abd", 3), -1);
  EXPECT_EQ(strncmp8("abc", "abc", UINT64_MAX), 0);
  EXPECT_EQ(strncmp8("abc", "ab", UINT64_MAX), 1);
  // As a signed byte 0x80 is -128, below 'a'. The 16-bit comparison above orders its units as
  // unsigned, so the two do not sort alike.
  EXPECT_EQ(strncmp8("\x80", "a", 1), -1); // signed bytes
  EXPECT_EQ(strncmp8("x", "y", 0), 0);
  EXPECT_EQ(strncmp8(nullptr, "y", 1), -1);
  // bounded: n stops before an unterminated end
  const char a[3] = {'a', 'b', 'c'}, b[3] = {'a', 'b', 'c'};
  EXPECT_EQ(strncmp8(a, b, 3), 0);
}

TEST(suffix_test) {
  stub_env env;
  const CHAR16 *s = u"a.Cred";
  // The result points at the suffix inside the string, so a caller can tell where the stem ends.
  EXPECT(endswith_no_case(s, u".cred") == s + 1);
  // The suffix is longer than the string. Stepping back by its length would leave the string, so
  // this has to be refused first.
  EXPECT(endswith_no_case(u"cred", u".cred") == nullptr);
  const CHAR16 *t = u"x.ADDON.EFI";
  EXPECT(endswith_no_case(t, u".addon.efi") == t + 1);
  EXPECT(endswith_no_case(u"a.cred", u".credx") == nullptr);
  const CHAR16 *e = u"abc";
  // An empty suffix matches at the final NUL, which is a non-null result.
  EXPECT(endswith_no_case(e, u"") == e + 3);
  EXPECT(fakefw::runs_into_halt([] { endswith_no_case(u"abc", nullptr); }));
  EXPECT(env.fw.console_plain().find("Assertion 'suffix' failed at ../src/fundamental/string-util-fundamental.cc:") !=
         std::string::npos);
}

// The sort hands over the array's elements themselves, not their addresses as qsort does, so no
// extra dereference is needed.
static int cmp(const void *a, const void *b) {
  return compare_str16(static_cast<const CHAR16 *>(a), static_cast<const CHAR16 *>(b));
}

TEST(stable_pointer_sort) {
  stub_env env;
  // Equal texts in separate arrays have different addresses, so the checks below can tell whether
  // b1 stayed ahead of b2 and a1 ahead of a2.
  CHAR16 b1[] = u"b", a1[] = u"a", b2[] = u"b", a2[] = u"a";
  void *arr[] = {b1, a1, b2, a2};
  sort_pointer_array(arr, 4, cmp);
  EXPECT(arr[0] == a1);
  EXPECT(arr[1] == a2);
  EXPECT(arr[2] == b1);
  EXPECT(arr[3] == b2);
  sort_pointer_array(nullptr, 0, cmp);
  void *one[] = {b1};
  sort_pointer_array(one, 1, cmp);
  EXPECT(one[0] == b1);
  // A null array is accepted only together with a count of 0.
  EXPECT(fakefw::runs_into_halt([] { sort_pointer_array(nullptr, 2, cmp); }));
  EXPECT(env.fw.console_plain().find("'array || n_members == 0'") != std::string::npos);
}

TEST(string_list_release) {
  stub_env env;
  CHAR16 **list = xnew<CHAR16 *>(4);
  list[0] = xstrdup16(u"a");
  list[1] = xstrdup16(u"b");
  list[2] = nullptr;
  list[3] = reinterpret_cast<CHAR16 *>(0x1); // after the terminator: never touched
  free_string_list(list);
  free_string_list(nullptr);
  // Zero means that the two strings and the array holding them were all released.
  EXPECT_EQ(env.fw.pool_outstanding(), 0u);
}

static int copy_calls, set_calls;
static UINTN set_size;
static UINT8 set_value;
static VOID EFIAPI counting_copy(VOID *d, const VOID *s, UINTN n) {
  copy_calls++;
  // Calling memcpy here would come back through CopyMem and never end; memmove does not take that
  // way.
  memmove(d, s, n);
}
static VOID EFIAPI counting_set(VOID *d, UINTN n, UINT8 v) {
  set_calls++;
  set_size = n;
  set_value = v;
  // A plain loop for the same reason: memset would call this function again.
  for (UINTN i = 0; i < n; i++) static_cast<UINT8 *>(d)[i] = v;
}

TEST(copy_and_fill_go_through_the_firmware) {
  stub_env env;
  env.fw.bs.CopyMem = counting_copy;
  env.fw.bs.SetMem = counting_set;
  // The counters are file-wide, so they start from zero here, after the environment is up.
  copy_calls = set_calls = 0;
  uint8_t a[4] = {1, 2, 3, 4}, b[4] = {};
  memcpy(b, a, 4);
  memset(b, 0x5a, 3);
  EXPECT_EQ(copy_calls, 1);
  EXPECT_EQ(set_calls, 1);
  EXPECT_EQ(set_size, UINTN(3)); // buffer, size, value: the firmware's order
  EXPECT_EQ(set_value, 0x5a);
  // The fill covered three bytes; the fourth is still the one copied from a.
  EXPECT_EQ(b[3], 4);
  memcpy(b, a, 0);
  memset(b, 0, 0);
  // Zero lengths return before the firmware is called, so the sum stays at one copy and one fill.
  EXPECT_EQ(copy_calls + set_calls, 2);
}
