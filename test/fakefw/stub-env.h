// A fake firmware wired to the stub's globals, as efi_entry would wire the
// real one: `fakefw::stub_env env; env.fw.add_image(...); run(...)`.
// Include it after the standard headers and before using stub code.
#pragma once

#include "fakefw/fakefw.h"

#include "src/boot/util.h"

namespace fakefw {

struct stub_env {
  firmware fw;
  stub_env() {
    stub_globals.system_table = fw.system_table();
    stub_globals.boot_services = fw.system_table()->BootServices;
    stub_globals.runtime_services = fw.system_table()->RuntimeServices;
    stub_globals.assertion_in_progress = false;
    stub_globals.log_line_count = 0;
  }
  ~stub_env() {
    stub_globals.system_table = nullptr;
    stub_globals.boot_services = nullptr;
    stub_globals.runtime_services = nullptr;
    stub_globals.assertion_in_progress = false;
    stub_globals.log_line_count = 0;
  }
};

} // namespace fakefw
