// stub-vars: prints the variables the stub publishes, for the boot tests
// that start it after the stub from startup.nsh. One line per variable on
// ConOut and debugcon:
//
//   stub-vars: NAME attr=0xA size=N text=[TEXT]     (text variables)
//   stub-vars: NAME attr=0xA size=N hex=[BYTES]     (StubFeatures)
//   stub-vars: NAME absent status=0x...
//
// then "stub-vars: SecureBoot=N" and "stub-vars: done"; it returns to the
// shell. A text whose data does not end in one NUL unit is shown with
// "nul=missing".
#include "test/lab/efi/labio.h"

static constexpr const EFI_GUID &loader_vendor = loader_vendor_guid;

static const CHAR16 *const text_names[] = {
    u"StubInfo",           u"StubProfile",          u"StubDevicePartUUID", u"StubImageIdentifier",
    u"LoaderDevicePartUUID", u"LoaderImageIdentifier", u"LoaderFirmwareInfo", u"LoaderFirmwareType",
};

static void put16(const CHAR16 *s) {
  char buf[2] = {0, 0};
  for (; *s; s++) {
    buf[0] = *s >= 0x20 && *s < 0x7f ? char(*s) : '?';
    lab::put(buf);
  }
}

static uint8_t data[4096];

static void show(const CHAR16 *name, bool text) {
  UINT32 attributes = 0;
  UINTN size = sizeof(data);
  EFI_STATUS s = lab::st->RuntimeServices->GetVariable(name, &loader_vendor, &attributes, &size, data);
  lab::put("stub-vars: ");
  put16(name);
  if (s != EFI_SUCCESS) {
    lab::put(" absent status=");
    lab::put_hex(s);
    lab::put("\n");
    return;
  }
  lab::put(" attr=");
  lab::put_hex(attributes);
  lab::put(" size=");
  lab::put_dec(uint32_t(size));
  if (text) {
    lab::put(" text=[");
    char buf[2] = {0, 0};
    UINTN units = size / 2;
    bool nul_last = units > 0 && data[2 * units - 2] == 0 && data[2 * units - 1] == 0 && size % 2 == 0;
    UINTN shown = nul_last ? units - 1 : units;
    for (UINTN i = 0; i < shown; i++) {
      CHAR16 c = CHAR16(data[2 * i] | data[2 * i + 1] << 8);
      buf[0] = c >= 0x20 && c < 0x7f ? char(c) : '?';
      lab::put(buf);
    }
    lab::put(nul_last ? "]" : "] nul=missing");
  } else {
    lab::put(" hex=[");
    static const char hex[] = "0123456789abcdef";
    char buf[3] = {0, 0, 0};
    for (UINTN i = 0; i < size; i++) {
      buf[0] = hex[data[i] >> 4];
      buf[1] = hex[data[i] & 15];
      lab::put(buf);
    }
    lab::put("]");
  }
  lab::put("\n");
}

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE, EFI_SYSTEM_TABLE *system_table) {
  lab::st = system_table;
  for (const CHAR16 *name : text_names) show(name, true);
  show(u"StubFeatures", false);

  UINT8 sb = 0;
  UINTN size = 1;
  if (system_table->RuntimeServices->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &size, &sb) ==
      EFI_SUCCESS) {
    lab::put("stub-vars: SecureBoot=");
    lab::put_dec(sb);
    lab::put("\n");
  }
  lab::put("stub-vars: done\n");
  return EFI_SUCCESS;
}
