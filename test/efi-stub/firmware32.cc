// The firmware call layer on 32-bit firmware: every call leaves through the
// call gate with the function's slot in the 32-bit table layout, 64-bit
// outputs are cleared first, and every ceiling is 4 GiB.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/kfw.h"
#include "harness/check.h"

using namespace vexal;
using namespace vexal::efi;
using kfw::desc;

namespace {

constexpr uint32_t slot_allocate_pages = 24 + 4 * 2;
constexpr uint32_t slot_get_memory_map = 24 + 4 * 4;
constexpr uint32_t slot_allocate_pool = 24 + 4 * 5;
constexpr uint32_t slot_free_pool = 24 + 4 * 6;
constexpr uint32_t slot_exit = 24 + 4 * 24;

// A 32-bit system table (72 bytes) with its boot services pointer and
// ConOut, below 4 GiB.
struct low_tables {
  uint8_t *page;
  uint32_t st, bs, con_out;
  low_tables() {
    page = static_cast<uint8_t *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    if (page == MAP_FAILED) check::abort_case("no memory below 4 GiB");
    memset(page, 0, 4096);
    st = uint32_t(uintptr_t(page));
    bs = st + 0x100;
    con_out = st + 0x300;
    uint64_t signature = EFI_SYSTEM_TABLE_SIGNATURE;
    memcpy(page, &signature, 8);
    memcpy(page + 44, &con_out, 4);
    memcpy(page + 60, &bs, 4);
    efi_system_table = reinterpret_cast<EFI_SYSTEM_TABLE *>(page);
    native_firmware_flag = 0;
  }
  ~low_tables() {
    native_firmware_flag = 1;
    munmap(page, 4096);
  }
};

template <typename T> T *out(uint64_t address) { return reinterpret_cast<T *>(uintptr_t(address)); }

}  // namespace

TEST(exit_status_is_narrowed) {
  kfw::firmware fw;
  low_tables t;
  auto o = kfw::run([&] { stub_exit(fw.image_handle, EFI_OUT_OF_RESOURCES); });
  EXPECT(o.how == kfw::ending::halted);  // the gate's Exit returned
  REQUIRE(kfw::gate_calls.size() == 1);
  auto &c = kfw::gate_calls[0];
  EXPECT_EQ(c.table, t.bs);
  EXPECT_EQ(c.slot, slot_exit);
  REQUIRE(c.args.size() == 4);
  EXPECT_EQ(c.args[0], uint64_t(uintptr_t(fw.image_handle)));
  EXPECT_EQ(c.args[1], uint64_t(0x80000009));
  EXPECT_EQ(c.args[2], uint64_t(0));
  EXPECT(fw.exit_calls.empty());  // nothing went to the 64-bit table
}

TEST(console_output_through_the_gate) {
  kfw::firmware fw;
  low_tables t;
  std::u16string seen;
  kfw::gate_hook = [&](const kfw::gate_call &c) -> EFI_STATUS {
    if (c.table == t.con_out && c.slot == 4 && c.args.size() == 2 && c.args[0] == t.con_out)
      for (const char16_t *p = out<const char16_t>(c.args[1]); *p; p++) seen += *p;
    return EFI_SUCCESS;
  };
  stub_log("\x01" "3ERROR: x\n");
  EXPECT(seen == u"EFI stub: ERROR: x\r\n");
  EXPECT(fw.console.empty());
}

TEST(ceilings_are_4_gib) {
  kfw::firmware fw;
  low_tables t;
  // Memory from 16 MiB to 8 GiB; the gate plays the boot services.
  std::vector<EFI_MEMORY_DESCRIPTOR> map = {desc(EfiConventionalMemory, 0x1000000, (0x200000000ull - 0x1000000) / 4096)};
  std::vector<kfw::gate_call> pages;
  std::vector<uint64_t> ceilings;
  kfw::gate_hook = [&](const kfw::gate_call &c) -> EFI_STATUS {
    if (c.table != t.bs) return EFI_UNSUPPORTED;
    switch (c.slot) {
    case slot_get_memory_map: {
      uint64_t *size = out<uint64_t>(c.args[0]);
      // The layer clears the 64-bit outputs before the call.
      if (*out<uint64_t>(c.args[2]) != 0 || *out<uint64_t>(c.args[3]) != 0) return EFI_INVALID_PARAMETER;
      *out<uint64_t>(c.args[3]) = sizeof(EFI_MEMORY_DESCRIPTOR);
      uint64_t need = map.size() * sizeof(EFI_MEMORY_DESCRIPTOR);
      if (c.args[1] == 0 || *size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
      }
      memcpy(out<void>(c.args[1]), map.data(), need);
      *size = need;
      *out<uint64_t>(c.args[2]) = 7;
      return EFI_SUCCESS;
    }
    case slot_allocate_pool:
      *out<void *>(c.args[2]) = malloc(c.args[1]);
      return EFI_SUCCESS;
    case slot_free_pool: free(out<void>(c.args[0])); return EFI_SUCCESS;
    case slot_allocate_pages:
      pages.push_back(c);
      ceilings.push_back(*out<uint64_t>(c.args[3]));
      return EFI_SUCCESS;
    default: return EFI_UNSUPPORTED;
    }
  };
  uint64_t address = 0;
  EXPECT_EQ(alloc_pages_below(4096, &address, ~0ull), EFI_SUCCESS);
  REQUIRE(pages.size() == 1);
  EXPECT_EQ(pages[0].args[0], uint64_t(AllocateMaxAddress));
  EXPECT_EQ(pages[0].args[1], uint64_t(EfiLoaderData));
  EXPECT_EQ(pages[0].args[2], uint64_t(1));
  EXPECT_EQ(ceilings[0], uint64_t(0xffffffff));

  // The last slot of the kernel's placement ends below 4 GiB even when
  // the caller allows more.
  EXPECT_EQ(random_aligned_alloc(0x4400000, 0x200000, &address, 0xffffffff, EfiLoaderCode, 0x1000000, ~0ull),
            EFI_SUCCESS);
  REQUIRE(pages.size() == 2);
  EXPECT_EQ(pages[1].args[0], uint64_t(AllocateAddress));
  EXPECT_EQ(ceilings[1], uint64_t(0x100000000ull - 0x4400000));
  EXPECT_EQ(address, ceilings[1]);

  // The map is read through the gate too, and handed over as "EL32".
  boot_memory_map *snapshot = nullptr;
  EXPECT_EQ(get_memory_map(&snapshot, false), EFI_SUCCESS);
  REQUIRE(snapshot != nullptr);
  EXPECT_EQ(snapshot->map_key, uint64_t(7));
  boot_parameter_block block{};
  exit_boot_context context{&block, &block.efi};
  fill_efi_boot_info(snapshot, &context);
  EXPECT_EQ(memcmp(&block.efi.loader_signature, "EL32", 4), 0);
  EXPECT_EQ(block.efi.system_table_low, t.st);
  EXPECT_EQ(block.efi.system_table_high, 0u);
  free(snapshot);
}
