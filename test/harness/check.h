// Minimal host test harness.
//
// Every test binary and test script prints one line per test case:
//   PASS: <name>
//   FAIL: <name>: <reason>
// and exits non-zero when any case failed. tools/run-tests counts the lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace check {

// One test, which is also its own list node: it must outlive the run and be registered only once.
// A null next ends the list.
struct test_case {
  const char *name;
  void (*fn)();
  test_case *next;
};

void register_case(test_case *tc);
// Records a failed expectation in the running case; the case goes on.
void fail(const char *file, int line, const std::string &what);
// Ends the running case at once (used by fakes for halts and assertions).
[[noreturn]] void abort_case(const std::string &what);
// True once an expectation or an abort has failed the case; main resets it before the next one.
bool case_failed();

// Lets the constructor of a static object do the registering before main runs.
struct registrar {
  explicit registrar(test_case *tc) { register_case(tc); }
};

// Prints two digits per byte for the first 64 bytes, then "..." when n is larger.
std::string hex(const void *p, size_t n);

// Renders a value for EXPECT_EQ messages. Branch order matters: C strings are tested before other
// pointers, so they print as text and not as an address. A type that fits no branch gets a fixed
// placeholder, so it needs only ==.
template <typename T> std::string show(const T &v) {
  if constexpr (std::is_same_v<T, std::string>) return "\"" + v + "\"";
  else if constexpr (std::is_same_v<T, std::u16string>) {
    std::string s = "u\"";
    for (char16_t c : v) s += (c < 0x80 && c >= 0x20) ? char(c) : '?';
    return s + "\"";
  } else if constexpr (std::is_convertible_v<T, const char *>) {
    const char *c = v;
    return c ? "\"" + std::string(c) + "\"" : "(null)";
  } else if constexpr (std::is_enum_v<T>) return std::to_string(static_cast<long long>(v));
  else if constexpr (std::is_pointer_v<T>) {
    char b[32];
    snprintf(b, sizeof b, "%p", (const void *)v);
    return b;
  } else if constexpr (std::is_integral_v<T>) {
    char b[64];
    // The hex part is widened to 64 bits, so an int of -1 shows as -1 (0xffffffffffffffff).
    if constexpr (std::is_signed_v<T>) snprintf(b, sizeof b, "%lld (0x%llx)", (long long)v, (unsigned long long)v);
    else snprintf(b, sizeof b, "%llu (0x%llx)", (unsigned long long)v, (unsigned long long)v);
    return b;
  } else return "<value>";
}

} // namespace check

// The second level lets arguments that are macros expand before ## pastes them.
#define CHECK_CAT2(a, b) a##b
#define CHECK_CAT(a, b) CHECK_CAT2(a, b)

// TEST(foo) defines test_fn_foo, test_case_foo and test_reg_foo, then opens the function body that
// follows. All are static, so a name must be unique only within its source file.
#define TEST(name)                                                              \
  static void CHECK_CAT(test_fn_, name)();                                      \
  static ::check::test_case CHECK_CAT(test_case_, name) = {#name, CHECK_CAT(test_fn_, name), nullptr}; \
  static ::check::registrar CHECK_CAT(test_reg_, name)(&CHECK_CAT(test_case_, name)); \
  static void CHECK_CAT(test_fn_, name)()

#define EXPECT(cond)                                                            \
  do {                                                                          \
    if (!(cond)) ::check::fail(__FILE__, __LINE__, "expected " #cond);          \
  } while (0)

// Binding the operands to references evaluates each one once, and the message reuses the same
// values.
#define EXPECT_EQ(a, b)                                                         \
  do {                                                                          \
    auto &&check_a_ = (a);                                                      \
    auto &&check_b_ = (b);                                                      \
    if (!(check_a_ == check_b_))                                                \
      ::check::fail(__FILE__, __LINE__,                                         \
                    std::string(#a " == " #b ": ") + ::check::show(check_a_) + " vs " + ::check::show(check_b_)); \
  } while (0)

// A mismatch evaluates the arguments again for the message, so they must have no side effects. A
// difference past byte 64 fails the case but is not visible in the printed hex.
#define EXPECT_MEM(a, b, n)                                                     \
  do {                                                                          \
    if (memcmp((a), (b), (n)) != 0)                                             \
      ::check::fail(__FILE__, __LINE__,                                         \
                    std::string("memory " #a " vs " #b ": ") + ::check::hex((a), (n)) + " vs " + ::check::hex((b), (n))); \
  } while (0)

// Stops the case when a precondition of the rest of it fails.
#define REQUIRE(cond)                                                           \
  do {                                                                          \
    if (!(cond)) {                                                              \
      ::check::fail(__FILE__, __LINE__, "required " #cond);                     \
      return;                                                                   \
    }                                                                           \
  } while (0)
