// Host set-up for tests of code on the stub's runtime
// (util, log, efi-string) over the fake firmware.
#pragma once

#include "fakefw/fakefw.h"
#include "src/boot/util.h"

// Points the stub's globals at fw for the lifetime of this object.
struct stub_on_fake_firmware {
  explicit stub_on_fake_firmware(fakefw::firmware &fw) {
    stub_globals.system_table = fw.system_table();
    stub_globals.boot_services = &fw.bs;
    stub_globals.runtime_services = &fw.rt;
    stub_globals.assertion_in_progress = false;
    stub_globals.log_line_count = 0;
  }
  ~stub_on_fake_firmware() {
    stub_globals.system_table = nullptr;
    stub_globals.boot_services = nullptr;
    stub_globals.runtime_services = nullptr;
    stub_globals.assertion_in_progress = false;
  }
};
