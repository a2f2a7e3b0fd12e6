// The parts of the test harness that the fake firmware needs, for fuzz
// targets (which have libFuzzer's main instead of the harness's): any
// halt, assertion or fake-firmware complaint is a crash.
#pragma once

#include "harness/check.h"

#include <cstdlib>

namespace check {
void register_case(test_case *) {}
void fail(const char *file, int line, const std::string &what) {
  fprintf(stderr, "%s:%d: %s\n", file, line, what.c_str());
  abort();
}
[[noreturn]] void abort_case(const std::string &what) {
  fprintf(stderr, "aborted: %s\n", what.c_str());
  abort();
}
bool case_failed() { return false; }
std::string hex(const void *, size_t) { return "<bytes>"; }
} // namespace check
