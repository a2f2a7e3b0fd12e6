// The main flow: each failure row (message, whether the common failure
// line follows, the exit status), the blocking-word scan, the placement
// formula and the hand-over to the kernel proper.
#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/kfw.h"
#include "vexal/boot/payload.h"
#include "harness/check.h"

using namespace vexal;
using namespace vexal::efi;
using kfw::desc;

// Boots the stub from its entry points against a fake firmware and checks what the firmware saw,
// what the console printed and how the run ended. Most tests build a firmware, let plain_machine
// fill in the memory map and reset the shared kfw globals, adjust one thing, then run the entry
// under kfw::run. The outcome tells whether the kernel was entered, Exit was called or the stub
// halted. Overrides of the entropy or the unpack hook have to follow plain_machine, which would
// otherwise wipe them. A few tests call the placement and matching helpers directly.
extern "C" EFI_STATUS EFIAPI pe_image_entry(EFI_HANDLE handle, EFI_SYSTEM_TABLE *systab);
// Takes a block the loader has already prepared and uses the System V calling convention, unlike
// the PE entry above.
extern "C" EFI_SYSV void efi_handover_64(EFI_HANDLE handle, EFI_SYSTEM_TABLE *systab, boot_parameter_block *block);

namespace {

constexpr uint64_t MiB = 1 << 20;
// The output buffer size that placement_formula derives, so slot counts, page counts and the
// one-page-short map below depend on it. If the image sizes change, this has to follow.
constexpr uint64_t kernel_size = 0x4400000;
// Printed after the specific error by the later failures. The early ones, up to reading the
// command line, exit without it.
const std::string failed_line = "EFI stub: ERROR: efi_stub_entry() failed!\n";

// Rounds down, so callers pass whole multiples of 4096.
uint64_t pages_of(uint64_t bytes) { return bytes / 4096; }

// A machine with memory from 1 MiB to 512 MiB.
void plain_machine(kfw::firmware &fw) {
  // The ranges adjoin without gaps up to 0x20000000. The conventional piece from 16 MiB to 32 MiB
  // is smaller than the 68 MiB kernel and boot services data follows it, so the first usable slot
  // is 0x3000000.
  fw.map = {desc(EfiConventionalMemory, 0, 0x9f), desc(EfiReservedMemoryType, 0x9f000, 0x61),
            desc(EfiConventionalMemory, 0x100000, pages_of(0x1f00000)),
            desc(EfiBootServicesData, 0x2000000, pages_of(0x1000000)),
            desc(EfiConventionalMemory, 0x3000000, pages_of(0x1d000000))};
  // These globals outlive a firmware object; resetting them stops one test's seed, recorded blocks
  // or hook from reaching the next.
  kfw::entropy = 0x0123456789abcdefull;
  kfw::entropy_blocks.clear();
  kfw::unpack_hook = nullptr;
}

// The entry leaves by entering the kernel, by Exit or by halting, so its result is read from the
// outcome and not from a return value.
kfw::outcome boot(kfw::firmware &fw, const std::u16string &cmdline) {
  fw.set_load_options(cmdline);
  return kfw::run([&] { pe_image_entry(fw.image_handle, &fw.st); });
}

// The address the kernel's pages were asked for (AllocateAddress).
uint64_t kernel_request(kfw::firmware &fw) {
  // Picks the first fixed-address request for loader code, which tells the kernel's pages from the
  // block page. It is the address asked for, whether or not the allocation succeeded; 0 means no
  // such request was made.
  for (auto &c : fw.page_calls)
    if (c.type == AllocateAddress && c.memory_type == EfiLoaderCode) return c.address_in;
  return 0;
}

}  // namespace

TEST(boot_reaches_the_kernel_with_a_filled_block) {
  kfw::firmware fw;
  plain_machine(fw);
  uint64_t seen_output = 0, seen_virtual = 0;
  // Stands in for the decompressor: it records both bases and returns the entry offset, which the
  // stub adds to the physical base to get the jump target.
  kfw::unpack_hook = [&](uint64_t output, uint64_t virtual_base, void (*)(const char *)) {
    seen_output = output;
    seen_virtual = virtual_base;
    return uint64_t(0x2000);
  };
  // The last character is one UTF-16 unit and must arrive as the two UTF-8 bytes c3 a9.
  auto o = boot(fw, u"console=ttyS0 root=/dev/vda \u00e9");
  REQUIRE(o.how == kfw::ending::entered);
  boot_parameter_block *b = o.block;
  EXPECT_EQ(fw.console_utf8(), std::string());
  EXPECT_EQ(b->header.loader_type, uint8_t(0x21));
  EXPECT_EQ(b->header.legacy_header_word, uint16_t(1));
  EXPECT_EQ(b->header.video_mode_request, uint16_t(0xffff));
  EXPECT_EQ(b->header.initrd_address_max, uint32_t(0x7fffffff));
  // Compared with 2 because the mask yields the flag's own bit value, not 1.
  EXPECT_EQ(b->header.load_flags & load_flag_randomized, 2);
  EXPECT_EQ(b->secure_boot_mode, uint8_t(secure_boot_unknown));
  const char *cmdline = reinterpret_cast<const char *>(uintptr_t(block_cmdline_address(*b)));
  EXPECT_EQ(std::string(cmdline), std::string("console=ttyS0 root=/dev/vda \xc3\xa9"));
  EXPECT_EQ(memcmp(&b->efi.loader_signature, "EL64", 4), 0);
  EXPECT(b->e820_entry_count > 0);
  EXPECT_EQ(b->alt_memory_kib, uint32_t(0x8000));
  // The kernel went to a 2 MiB-aligned slot at or above 16 MiB, and the
  // jump goes to its entry.
  uint64_t base = kernel_request(fw);
  EXPECT_EQ(seen_output, base);
  EXPECT_EQ(base % (2 * MiB), uint64_t(0));
  EXPECT(base >= 16 * MiB);
  EXPECT_EQ(o.entry, base + 0x2000);
  EXPECT_EQ(seen_virtual, kaslr_virtual_base(kfw::entropy, ::image_layout_constants.kernel_total_size));
  // The entropy routine found the block through the boot path's pointer.
  REQUIRE(kfw::entropy_blocks.size() == 1);
  EXPECT(kfw::entropy_blocks[0] == b);
  EXPECT_EQ(fw.exit_boot_services_keys.size(), size_t(1));
  // The block page came from AllocateMaxAddress (EfiLoaderData).
  EXPECT_EQ(fw.page_calls[0].type, AllocateMaxAddress);
  EXPECT_EQ(fw.page_calls[0].pages, uint64_t(1));
}

TEST(nokaslr_takes_the_first_slot) {
  kfw::firmware fw;
  plain_machine(fw);
  // Starts at a value that is not 2 MiB-aligned, so a hook that never ran cannot pass for a
  // correct base.
  uint64_t seen_virtual = 1;
  kfw::unpack_hook = [&](uint64_t, uint64_t virtual_base, void (*)(const char *)) {
    seen_virtual = virtual_base;
    return uint64_t(0);
  };
  auto o = boot(fw, u"nokaslr");
  REQUIRE(o.how == kfw::ending::entered);
  EXPECT_EQ(seen_virtual, uint64_t(0x1000000));
  EXPECT_EQ(kernel_request(fw), uint64_t(0x3000000));  // the first slot at or above 16 MiB in map order
  EXPECT_EQ(o.block->header.load_flags & load_flag_randomized, 0);
  // With nokaslr the entropy routine is not called at all, rather than called and its result
  // dropped.
  EXPECT(kfw::entropy_blocks.empty());
}

// A hit has to start the line or follow white space, and byte 0xa0 counts as white space. The
// first row expects no hit although a separate mem= follows xmem=, so only the first occurrence of
// a word is considered. In "hugepages=2 mem=1G" the answer is mem=, so the order of the word list
// decides, not the position in the line.
TEST(blocking_words) {
  struct row {
    const char *line;
    const char *word;
  } rows[] = {
      {"xmem=1 mem=2G", nullptr},
      {"memmap=1G", "memmap="},
      {"quiet\tmem=4G", "mem="},
      {"hugepages=2 mem=1G", "mem="},
      {"xmem=1 hugepages=3", "hugepages="},
      {"a\xa0memmap=1", "memmap="},
      {"nomem=1 nohugepages=1", nullptr},
      {"", nullptr},
  };
  for (auto &r : rows) {
    const char *hit = find_kaslr_blocking_word(r.line);
    // Compares null-ness first, so strcmp runs only when both strings exist.
    if ((hit == nullptr) != (r.word == nullptr) || (hit && strcmp(hit, r.word) != 0))
      check::fail(__FILE__, __LINE__, std::string("blocking word of '") + r.line + "': " + (hit ? hit : "(none)"));
  }
  EXPECT(find_kaslr_blocking_word(nullptr) == nullptr);
}

// Only the physical choice is pinned: the randomized flag stays set. The two lines differ in
// efi=debug, without which the notice is not printed.
TEST(blocking_word_keeps_the_kernel_in_the_first_slot) {
  for (const char16_t *line : {u"efi=debug mem=2G", u"mem=2G"}) {
    kfw::firmware fw;
    plain_machine(fw);
    // All ones would pick the last of the 199 slots, 0x3000000 + 198 * 2 MiB = 0x1bc00000, so
    // landing on the first slot shows that the seed was ignored.
    kfw::entropy = 0xffffffffffffffffull;
    auto o = boot(fw, line);
    REQUIRE(o.how == kfw::ending::entered);
    EXPECT_EQ(kernel_request(fw), uint64_t(0x3000000));
    EXPECT_EQ(o.block->header.load_flags & load_flag_randomized, 2);
    bool debug = line[0] == u'e';
    EXPECT_EQ(fw.console_utf8(), std::string(debug ? "EFI stub: mem= detected on the kernel command line - disabling "
                                                     "physical KASLR\n"
                                                   : ""));
  }
}

TEST(placement_formula) {
  const uint64_t total = 0x3a30000;
  EXPECT_EQ(kaslr_virtual_base(0, total), uint64_t(0x1000000));
  // The high 32 bits of the seed scale the range 0x3b5d0000. Here the product gives 0x3b5cffff,
  // adding 16 MiB gives 0x3c5cffff, and rounding down to 2 MiB gives 0x3c400000.
  EXPECT_EQ(kaslr_virtual_base(~0ull, total), uint64_t((0x1000000 + ((0x3b5d0000ull * 0xffffffffull) >> 32)) & ~0x1fffffull));
  // 0x3c5d0000 plus the total size is exactly 0x40000000, so even the largest seed keeps the
  // image's end below 1 GiB.
  EXPECT(kaslr_virtual_base(~0ull, total) < 0x3c5d0000ull);
  // For 0x8000000000000000 the scaled offset is half the range, 0x1dae8000, and the base becomes
  // 0x1eae8000 rounded down to 0x1ea00000.
  for (uint64_t s : {0x8000000000000000ull, 0x123456789abcdef0ull, 0xfedcba9876543210ull}) {
    uint64_t v = kaslr_virtual_base(s, total);
    EXPECT_EQ(v % 0x200000, uint64_t(0));
    EXPECT_EQ(v, (0x1000000 + ((0x3b5d0000ull * (s >> 32)) >> 32)) & ~0x1fffffull);
  }
  // The buffer for this image: max(payload, total) rounded up to 2 MiB.
  EXPECT_EQ(output_buffer_size(0x43f47f4, total), uint64_t(0x4400000));
}

TEST(randomised_placement_uses_the_seed) {
  // The low half of the seed picks the physical slot, the high half the
  // virtual base; an RNG protocol's bytes are mixed in.
  static uint64_t rng_value = 0x1111111122222222ull;
  // Accepts only a null algorithm and a length of 8, so a stub asking in any other way gets an
  // error and the placement checks below fail.
  struct fake_rng {
    static EFI_STATUS EFIAPI get(EFI_RNG_PROTOCOL *, const EFI_RNG_ALGORITHM *algorithm, UINTN n, UINT8 *out) {
      if (algorithm != nullptr || n != 8) return EFI_INVALID_PARAMETER;
      memcpy(out, &rng_value, 8);
      return EFI_SUCCESS;
    }
  };
  EFI_RNG_PROTOCOL rng{nullptr, fake_rng::get};
  kfw::firmware fw;
  plain_machine(fw);
  fw.protocols[kfw::key(EFI_RNG_PROTOCOL_GUID)] = &rng;
  // With nothing from the entropy routine, the seed is exactly the RNG protocol's value.
  kfw::entropy = 0;
  uint64_t seen_virtual = 0;
  kfw::unpack_hook = [&](uint64_t, uint64_t v, void (*)(const char *)) {
    seen_virtual = v;
    return uint64_t(0);
  };
  auto o = boot(fw, u"");
  REQUIRE(o.how == kfw::ending::entered);
  // The high half, 0x11111111, is a fifteenth of the 32-bit range, which gives offset 0x3f52222
  // and base 0x4e00000.
  EXPECT_EQ(seen_virtual, kaslr_virtual_base(rng_value, 0x3a30000));
  // Slots: [0x1000000, 0x2000000) holds none; from 0x3000000 to 512 MiB
  // there are (0x20000000 - 0x3000000 - 0x4400000) / 2 MiB + 1 of them.
  uint64_t slots = (0x20000000ull - 0x3000000 - kernel_size) / (2 * MiB) + 1;
  // There are 199 slots, and 199 * 0x22222222 >> 32 is 26, so the kernel is expected at 0x3000000
  // + 26 * 2 MiB = 0x6400000. The product is 64-bit, so it cannot overflow.
  uint64_t t = (slots * uint32_t(rng_value)) >> 32;
  EXPECT_EQ(kernel_request(fw), 0x3000000 + t * 2 * MiB);
}

// The quirk needs the whole vendor string to match and a revision of at most 0x20000; a longer
// name with the same beginning does not count.
TEST(ami_firmware_keeps_physical_placement) {
  struct row {
    std::u16string vendor;
    uint32_t revision;
    bool first_slot;
    bool message;
  } rows[] = {
      {u"American Megatrends", 0x20000, true, true},
      {u"American Megatrends", 0x1000a, true, true},
      {u"American Megatrends", 0x20001, false, false},
      {u"American Megatrends Inc.", 0x20000, false, false},
      {u"AMI", 0x20000, false, false},
      {u"", 0x20000, false, false},
  };
  for (auto &r : rows) {
    kfw::firmware fw;
    plain_machine(fw);
    // Sends an unpinned kernel to the last slot, so the first-slot comparison separates the two
    // cases clearly.
    kfw::entropy = 0xffffffffffffffffull;
    // Exactly the vendor text and its NUL on the heap: a comparison that
    // ran past it would be caught.
    std::vector<char16_t> vendor(r.vendor.begin(), r.vendor.end());
    vendor.push_back(0);
    fw.st.FirmwareVendor = vendor.data();
    fw.st.Hdr.Revision = r.revision;
    // The notice is shown only with efi=debug; without it the message column could not be checked.
    fw.set_load_options(u"efi=debug");
    auto o = kfw::run([&] { pe_image_entry(fw.image_handle, &fw.st); });
    REQUIRE(o.how == kfw::ending::entered);
    EXPECT_EQ(kernel_request(fw) == 0x3000000, r.first_slot);
    EXPECT_EQ(fw.console_utf8().find("AMI firmware v2.0 or older detected - disabling physical KASLR") !=
                  std::string::npos,
              r.message);
  }
  kfw::firmware fw;
  fw.st.FirmwareVendor = nullptr;
  EXPECT(!firmware_vendor_is(nullptr, u"Apple", 12));
  // The size is in bytes: five UTF-16 units and the terminator make 12. Including the terminator
  // is what rejects "Apple Inc." in the next check.
  EXPECT(firmware_vendor_is(u"Apple", u"Apple", 12));
  EXPECT(!firmware_vendor_is(u"Apple Inc.", u"Apple", 12));
}

// Each row breaks one step of the boot, roughly in the order the stub reaches them, and expects
// the exact console text and the status handed to Exit.
TEST(failure_rows) {
  enum class setup {
    bad_signature,
    no_loaded_image,
    no_block_page,
    no_command_line,
    no_option_copy,
    no_slot,
    unpack_fails,
    protection_fails,
    exit_boot_fails,
  };
  struct row {
    const char *name;
    setup what;
    std::string console;
    EFI_STATUS status;
  } rows[] = {
      {"wrong system-table signature", setup::bad_signature, "", EFI_INVALID_PARAMETER},
      {"no loaded image", setup::no_loaded_image, "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n",
       EFI_UNSUPPORTED},
      {"no block page", setup::no_block_page, "", EFI_NOT_FOUND},
      {"no command line", setup::no_command_line, "", EFI_OUT_OF_RESOURCES},
      {"no option copy", setup::no_option_copy, "EFI stub: ERROR: Failed to parse options\n" + failed_line,
       EFI_OUT_OF_RESOURCES},
      {"no slot", setup::no_slot, "EFI stub: ERROR: Failed to decompress kernel\n" + failed_line, EFI_OUT_OF_RESOURCES},
      {"unpack fails", setup::unpack_fails,
       "EFI stub: WARNING: Decompression failed: bad frame\nEFI stub: ERROR: Failed to decompress kernel\n" + failed_line,
       EFI_LOAD_ERROR},
      {"protection fails", setup::protection_fails,
       "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\nEFI stub: ERROR: Failed to decompress kernel\n" +
           failed_line,
       EFI_ACCESS_DENIED},
      {"exit_boot fails", setup::exit_boot_fails, "EFI stub: ERROR: exit_boot() failed!\n" + failed_line,
       EFI_OUT_OF_RESOURCES},
  };
  struct memattr {
    static EFI_STATUS EFIAPI deny(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
      return EFI_ACCESS_DENIED;
    }
  };
  // Both changing calls are refused; the null first member means the stub must not call it on this
  // path.
  EFI_MEMORY_ATTRIBUTE_PROTOCOL denying{nullptr, memattr::deny, memattr::deny};
  for (auto &r : rows) {
    kfw::firmware fw;
    plain_machine(fw);
    switch (r.what) {
    // Flips a single bit, enough for the table to be rejected before anything is printed.
    case setup::bad_signature: fw.st.Hdr.Signature ^= 1ull << 40; break;
    case setup::no_loaded_image: fw.image_protocols.clear(); break;
    case setup::no_block_page:
      fw.allocate_pages = [](const kfw::page_call &, uint64_t *) { return EFI_NOT_FOUND; };
      break;
    case setup::no_command_line:
      // Pool requests count from 0: the command line is 0, the option copy 1, and memory maps
      // follow. A new pool allocation in the stub shifts these numbers and the 3 used for
      // exit_boot.
      fw.fail_pool = [](int request, EFI_MEMORY_TYPE, uint64_t) { return request == 0; };
      break;
    case setup::no_option_copy:
      fw.fail_pool = [](int request, EFI_MEMORY_TYPE, uint64_t) { return request == 1; };
      break;
    // One page too short for a kernel at 16 MiB: it would end at 0x5400000 but memory stops at
    // 0x53ff000. The room below 16 MiB must not be used as a fallback.
    case setup::no_slot: fw.map = {desc(EfiConventionalMemory, 0, pages_of(16 * MiB + kernel_size - 4096))}; break;
    case setup::unpack_fails:
      // The callback produces the warning line; the returned failure value then leads to the error
      // lines.
      kfw::unpack_hook = [](uint64_t, uint64_t, void (*on_error)(const char *)) {
        on_error("bad frame");
        return vexal::unpack_failed;
      };
      break;
    case setup::protection_fails: fw.protocols[kfw::key(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID)] = &denying; break;
    case setup::exit_boot_fails:
      // The pool request for exit_boot's first map.
      fw.fail_pool = [](int request, EFI_MEMORY_TYPE, uint64_t) { return request == 3; };
      break;
    }
    auto o = boot(fw, u"");
    // The status means something only after Exit, so other endings are reported by name and the
    // remaining rows still run.
    if (o.how != kfw::ending::exited) {
      check::fail(__FILE__, __LINE__, std::string(r.name) + ": did not exit");
      continue;
    }
    if (o.status != r.status) check::fail(__FILE__, __LINE__, std::string(r.name) + ": status " + check::show(o.status));
    if (fw.console_utf8() != r.console)
      check::fail(__FILE__, __LINE__, std::string(r.name) + ": console " + check::show(fw.console_utf8()));
    // Exit is itself a boot service, so a failing stub has to call it before boot services are
    // shut down.
    EXPECT(fw.exit_boot_services_keys.empty());
    if (r.what == setup::no_command_line) {
      // The block page is given back.
      REQUIRE(fw.freed_pages.size() == 1);
      EXPECT_EQ(fw.freed_pages[0].second, uint64_t(1));
    }
    if (r.what == setup::unpack_fails) {
      // Just one range is freed, the kernel's whole buffer; the block page is not given back on
      // this path.
      REQUIRE(fw.freed_pages.size() == 1);
      EXPECT_EQ(fw.freed_pages[0].first, kernel_request(fw));
      EXPECT_EQ(fw.freed_pages[0].second, kernel_size / 4096);
    }
  }
}

// Exit normally does not return. If it does, the stub must stop instead of running on into a boot
// it has already given up.
TEST(exit_that_returns_halts) {
  kfw::firmware fw;
  struct returning {
    static EFI_STATUS EFIAPI exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) { return EFI_SUCCESS; }
  };
  fw.bs.Exit = returning::exit;
  // A zero signature fails the first check, so this test needs no memory map.
  fw.st.Hdr.Signature = 0;
  auto o = boot(fw, u"");
  EXPECT(o.how == kfw::ending::halted);
}

TEST(dxe_table_with_a_bad_signature_is_ignored) {
  kfw::firmware fw;
  plain_machine(fw);
  EFI_DXE_SERVICES dxe{};
  // Off by one, so the table is found but refused. The rest is zeroed, so calling into it would go
  // through a null pointer.
  dxe.Hdr.Signature = DXE_SERVICES_SIGNATURE + 1;
  fw.tables = {{DXE_SERVICES_TABLE_GUID, &dxe}};
  fw.sync_tables();
  auto o = boot(fw, u"");
  EXPECT(o.how == kfw::ending::entered);
  EXPECT_EQ(fw.console_utf8(), std::string("EFI stub: WARNING: Ignoring DXE services table: invalid signature\n"));
  EXPECT(dxe_services == nullptr);
  // A good table is used (here for the kernel protection walk).
  struct gcd {
    static EFI_STATUS EFIAPI none(EFI_PHYSICAL_ADDRESS, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *) { return EFI_NOT_FOUND; }
  };
  kfw::firmware fw2;
  plain_machine(fw2);
  dxe.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  // Finding no descriptor is not an error for the walk: the boot goes on and the console stays
  // empty.
  dxe.GetMemorySpaceDescriptor = gcd::none;
  fw2.tables = {{DXE_SERVICES_TABLE_GUID, &dxe}};
  fw2.sync_tables();
  EXPECT(boot(fw2, u"").how == kfw::ending::entered);
  EXPECT(dxe_services == &dxe);
  EXPECT_EQ(fw2.console_utf8(), std::string());
}

// Both runs fail in the same way, so the command line alone accounts for the missing warning.
TEST(quiet_hides_warnings_but_not_errors) {
  for (const char16_t *line : {u"quiet", u""}) {
    kfw::firmware fw;
    plain_machine(fw);
    kfw::unpack_hook = [](uint64_t, uint64_t, void (*on_error)(const char *)) {
      on_error("checksum");
      return vexal::unpack_failed;
    };
    boot(fw, line);
    bool quiet = line[0] != 0;
    EXPECT_EQ(fw.console_utf8().find("WARNING: Decompression failed: checksum") != std::string::npos, !quiet);
    EXPECT(fw.console_utf8().find("ERROR: Failed to decompress kernel") != std::string::npos);
  }
}

TEST(memory_acceptance_failure_is_reported_and_boot_goes_on) {
  struct acceptance {
    EFI_STATUS(EFIAPI *first)(void *);
    // Fails only when handed a non-null self. A stub that passed null would get success, and the
    // expected error line would be missing.
    static EFI_STATUS EFIAPI fail(void *self) { return self ? EFI_DEVICE_ERROR : EFI_SUCCESS; }
  };
  acceptance proto{acceptance::fail};
  const EFI_GUID guid = EFI_GUID_INIT(0xc5a010fe, 0x38a7, 0x4531, 0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49);
  kfw::firmware fw;
  plain_machine(fw);
  fw.protocols[kfw::key(guid)] = &proto;
  auto o = boot(fw, u"");
  EXPECT(o.how == kfw::ending::entered);
  EXPECT_EQ(fw.console_utf8(), std::string("EFI stub: ERROR: Memory acceptance protocol failed\n"));
  EXPECT_EQ(fw.exit_boot_services_keys.size(), size_t(1));
}

TEST(handover_entry_fills_the_loaders_block) {
  kfw::firmware fw;
  plain_machine(fw);
  alignas(4096) static boot_parameter_block block;
  // The block is static and must start zeroed, so that fields the loader did not set read as
  // absent.
  memset(&block, 0, sizeof block);
  // Differs from the 0x21 the PE entry writes, so an overwrite would show.
  block.header.loader_type = 0xff;
  block.header.initrd_address_low = 0x7000000;
  block.header.initrd_size_low = 0x1000;
  // The PE path reported the mode as unknown on the same machine; keeping enabled shows that the
  // loader's answer is not replaced.
  block.secure_boot_mode = secure_boot_enabled;
  auto o = kfw::run([&] { efi_handover_64(fw.image_handle, &fw.st, &block); });
  REQUIRE(o.how == kfw::ending::entered);
  EXPECT(o.block == &block);
  EXPECT_EQ(block.header.loader_type, uint8_t(0xff));          // the loader's
  EXPECT_EQ(block.header.initrd_address_low, uint32_t(0x7000000));  // kept
  EXPECT_EQ(block.secure_boot_mode, uint8_t(secure_boot_enabled));
  EXPECT(efi_loaded_image == nullptr);
  EXPECT_EQ(fw.pool_requests, 3);  // no command line, so no option copy: three memory maps
  EXPECT_EQ(fw.console_utf8(), std::string());
  // No page was allocated for a block.
  for (auto &c : fw.page_calls) EXPECT(c.type != AllocateMaxAddress);
}

