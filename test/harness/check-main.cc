/*
 * Keeps the list of registered cases and runs them in order, turning each outcome into one PASS or
 * FAIL line. Both fail and abort_case set failed_now but keep only the first reason; main clears
 * that state before a case and reads it afterwards.
 */
#include "harness/check.h"

#include <cstdlib>
#include <vector>

namespace check {

static test_case *first_case;
// Points at the link to fill next, so an empty list needs no special case. It is
// constant-initialised, hence ready before any registrar constructor runs.
static test_case **last_case = &first_case;
static bool failed_now;
static std::string first_reason;
struct case_aborted {};
static bool in_case;

void register_case(test_case *tc) {
  *last_case = tc;
  last_case = &tc->next;
}

void fail(const char *file, int line, const std::string &what) {
  std::string r = std::string(file) + ":" + std::to_string(line) + ": " + what;
  fprintf(stderr, "  %s\n", r.c_str());
  if (!failed_now) first_reason = r;
  failed_now = true;
}

[[noreturn]] void abort_case(const std::string &what) {
  fprintf(stderr, "  aborted: %s\n", what.c_str());
  if (!failed_now) first_reason = "aborted: " + what;
  failed_now = true;
  // Unwinds to the catch in main; outside a case nothing would catch it, so the process exits
  // instead.
  if (in_case) throw case_aborted{};
  fprintf(stderr, "FAIL: (outside a case): %s\n", what.c_str());
  exit(1);
}

bool case_failed() { return failed_now; }

std::string hex(const void *p, size_t n) {
  std::string s;
  const uint8_t *b = static_cast<const uint8_t *>(p);
  char t[4];
  for (size_t i = 0; i < n && i < 64; i++) {
    snprintf(t, sizeof t, "%02x", b[i]);
    s += t;
  }
  if (n > 64) s += "...";
  return s;
}

} // namespace check

int main(int argc, char **argv) {
  using namespace check;
  const char *only = argc > 1 ? argv[1] : nullptr;
  int passed = 0, failed = 0;
  for (test_case *tc = first_case; tc; tc = tc->next) {
    if (only && strstr(tc->name, only) == nullptr) continue;
    failed_now = false;
    first_reason.clear();
    in_case = true;
    try {
      tc->fn();
    } catch (const case_aborted &) {
    }
    in_case = false;
    if (failed_now) {
      printf("FAIL: %s: %s\n", tc->name, first_reason.c_str());
      failed++;
    } else {
      printf("PASS: %s\n", tc->name);
      passed++;
    }
    fflush(stdout);
  }
  return failed ? 1 : 0;
}
