// exit_boot: the final map in the block, the ExitBootServices retry, the
// E820 conversion with its extension record, and configuration tables.
#include <cstring>
#include <sys/mman.h>
#include <memory>
#include <string>
#include <vector>

#include "efi-stub/kfw.h"
#include "harness/check.h"

using namespace vexal;
using namespace vexal::efi;
using kfw::desc;

namespace {

// Each test starts from a block of zero bytes, so a count, list head or map field that is nonzero
// afterwards was set by the test itself or by the stub.
std::unique_ptr<boot_parameter_block> new_block() {
  auto b = std::make_unique<boot_parameter_block>();
  memset(b.get(), 0, sizeof *b);
  return b;
}

// n descriptors that never merge: alternately usable and reserved, each
// one page, back to back.
std::vector<EFI_MEMORY_DESCRIPTOR> unmergeable(size_t n) {
  // Descriptor i starts at i * 4096 and its type differs from its neighbours', so n descriptors
  // need exactly n E820 entries and entry i has a predictable base. Odd entries are the reserved
  // ones.
  std::vector<EFI_MEMORY_DESCRIPTOR> m;
  for (size_t i = 0; i < n; i++) m.push_back(desc(i % 2 ? EfiReservedMemoryType : EfiConventionalMemory, i * 4096, 1));
  return m;
}

// A plain copy of one table entry with equality, so whole tables can be compared as vectors.
struct e820 {
  uint64_t base, length;
  uint32_t kind;
  bool operator==(const e820 &o) const { return base == o.base && length == o.length && kind == o.kind; }
};

// Reads only the entries held in the block. Those that spilled into an extension record are not
// returned, so the result has at most 128.
std::vector<e820> table_of(const boot_parameter_block &b) {
  std::vector<e820> t;
  for (int i = 0; i < b.e820_entry_count; i++) t.push_back({b.e820_table[i].base, b.e820_table[i].length, b.e820_table[i].kind});
  return t;
}

// Converts a map given directly (as if it were the final one).
std::vector<e820> convert(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, EFI_STATUS expect = EFI_SUCCESS) {
  auto block = new_block();
  block->efi.memory_descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR);
  block->efi.memory_map_size = uint32_t(map.size() * sizeof(EFI_MEMORY_DESCRIPTOR));
  // The block stores the map's address as two 32-bit halves. Passing no extension and a size of 0
  // limits the conversion to the block's own table.
  uint64_t address = uint64_t(uintptr_t(map.data()));
  block->efi.memory_map_low = uint32_t(address);
  block->efi.memory_map_high = uint32_t(address >> 32);
  EXPECT_EQ(convert_to_e820(block.get(), nullptr, 0), expect);
  return table_of(*block);
}

std::string show(const std::vector<e820> &t) {
  std::string s;
  char b[80];
  for (auto &e : t) {
    snprintf(b, sizeof b, "{%llx,%llx,%x} ", (unsigned long long)e.base, (unsigned long long)e.length, e.kind);
    s += b;
  }
  return s;
}

// Variadic because the commas of a braced table would otherwise split it into several macro
// arguments. The first argument is evaluated once, so a conversion passed here runs once even when
// the failure text prints its result.
#define EXPECT_TABLE(got, ...)                                                           \
  do {                                                                                   \
    std::vector<e820> want_ = __VA_ARGS__;                                               \
    auto got_ = (got);                                                                   \
    if (!(got_ == want_)) check::fail(__FILE__, __LINE__, show(got_) + " vs " + show(want_)); \
  } while (0)

}  // namespace

// Merging depends on both the resulting kind and adjacency. Where the test wants one entry per
// type, it leaves a one-page hole after each descriptor, since neighbours of equal kind would
// otherwise join.
TEST(e820_merges) {
  kfw::firmware fw;
  // Two adjacent conventional descriptors and adjacent boot-services data.
  EXPECT_TABLE(convert({desc(EfiConventionalMemory, 0, 16), desc(EfiConventionalMemory, 0x10000, 16),
                        desc(EfiBootServicesData, 0x20000, 16)}),
               {{0, 0x30000, 1}});
  // Not adjacent: two entries.
  EXPECT_TABLE(convert({desc(EfiConventionalMemory, 0, 16), desc(EfiConventionalMemory, 0x20000, 16)}),
               {{0, 0x10000, 1}, {0x20000, 0x10000, 1}});
  // Soft-reserved loader data between usable memory.
  auto sp = std::vector<EFI_MEMORY_DESCRIPTOR>{desc(EfiConventionalMemory, 0, 16),
                                               desc(EfiLoaderData, 0x10000, 16, EFI_MEMORY_SP),
                                               desc(EfiConventionalMemory, 0x20000, 16)};
  EXPECT_TABLE(convert(sp), {{0, 0x10000, 1}, {0x10000, 0x10000, 0xefffffff}, {0x20000, 0x10000, 1}});
  // The same map with soft reservation off: the middle range now counts as usable, so three runs
  // of 0x10000 bytes join into one of 0x30000.
  stub_options.no_soft_reserve = 1;
  EXPECT_TABLE(convert(sp), {{0, 0x30000, 1}});
  // The option is a global of the stub, so it is put back before the conversions that follow.
  stub_options.no_soft_reserve = 0;
  // Runtime code and MMIO merge as reserved; type 16 leaves no trace and
  // does not break a merge.
  EXPECT_TABLE(convert({desc(EfiRuntimeServicesCode, 0x100000, 1), desc(16, 0x101000, 1),
                        desc(EfiMemoryMappedIO, 0x101000, 1), desc(0x80000000, 0, 5)}),
               {{0x100000, 0x2000, 2}});
  // The kinds of every type.
  EXPECT_TABLE(convert({desc(EfiReservedMemoryType, 0x0, 1), desc(EfiLoaderCode, 0x2000, 1),
                        desc(EfiRuntimeServicesData, 0x4000, 1), desc(EfiUnusableMemory, 0x6000, 1),
                        desc(EfiACPIReclaimMemory, 0x8000, 1), desc(EfiACPIMemoryNVS, 0xa000, 1),
                        desc(EfiMemoryMappedIOPortSpace, 0xc000, 1), desc(EfiPalCode, 0xe000, 1),
                        desc(EfiPersistentMemory, 0x10000, 1), desc(EfiUnacceptedMemoryType, 0x12000, 1, EFI_MEMORY_SP),
                        desc(EfiBootServicesCode, 0x14000, 1)}),
               {{0x0, 0x1000, 2}, {0x2000, 0x1000, 1}, {0x4000, 0x1000, 2}, {0x6000, 0x1000, 5}, {0x8000, 0x1000, 3},
                {0xa000, 0x1000, 4}, {0xc000, 0x1000, 2}, {0xe000, 0x1000, 2}, {0x10000, 0x1000, 7},
                {0x12000, 0x1000, 1}, {0x14000, 0x1000, 1}});
}

// The wrapping descriptor starts 1 MiB below 2^64 and spans 0x1000 pages, 16 MiB, so its end would
// come out as 0xf00000. Only that descriptor is dropped; the valid one before it still gets its
// entry.
TEST(e820_refuses_what_cannot_be_walked) {
  kfw::firmware fw;
  // A range that wraps past 2^64 is left out.
  EXPECT_TABLE(convert({desc(EfiConventionalMemory, 0, 16), desc(EfiConventionalMemory, 0xfffffffffff00000ull, 0x1000)}),
               {{0, 0x10000, 1}});
  // A stride of 0 or below the descriptor is refused.
  auto block = new_block();
  // The map's address stays zero here, so the stride must be refused before a descriptor is read.
  // 39 is one byte short of the 40-byte descriptor, the largest stride that is still too small.
  block->efi.memory_map_size = 480;
  for (uint32_t stride : {0u, 24u, 39u}) {
    block->efi.memory_descriptor_size = stride;
    EXPECT_EQ(convert_to_e820(block.get(), nullptr, 0), EFI_LOAD_ERROR);
  }
  // More than 128 entries without an extension.
  convert(unmergeable(129), EFI_BUFFER_TOO_SMALL);
  // Exactly 128 entries still fit without an extension; the 129 above are one too many.
  EXPECT_EQ(convert(unmergeable(128)).size(), size_t(128));
}

TEST(e820_extension_record) {
  kfw::firmware fw;
  fw.map = unmergeable(150);
  // Calls count from 0. Calls 0 and 1 probe and read the first map, 2 and 3 do the same for the
  // final one. Changing the map at call 2 makes it grow after the extension was sized but before
  // the final buffer is.
  fw.before_get_memory_map = [&fw](int call) {
    if (call == 2) fw.map = unmergeable(160);
  };
  auto block = new_block();
  // An existing record: the extension goes behind it.
  auto *existing = static_cast<setup_data_record *>(calloc(1, 32));
  // calloc leaves next at zero, so this record is the tail of the list and its next field is where
  // the extension has to be linked.
  existing->type = 0x1234;
  block->header.setup_data_list = uint64_t(uintptr_t(existing));

  EXPECT_EQ(exit_boot(fw.image_handle, block.get()), EFI_SUCCESS);
  EXPECT_EQ(block->e820_entry_count, uint8_t(128));
  EXPECT_EQ(block->alt_memory_kib, uint32_t(0x8000));
  REQUIRE(existing->next != 0);
  auto *ext = reinterpret_cast<setup_data_record *>(uintptr_t(existing->next));
  // 150 descriptors are 54 past 96, at 20 bytes each plus 16 for the record's header. at() also
  // throws if the record is not a live pool block.
  EXPECT_EQ(fw.pool.at(ext).first, uint64_t(54 * 20 + 16));  // sized from the first map
  EXPECT_EQ(ext->type, uint32_t(1));
  // The length covers only entries in use, without the header: 160 - 128 = 32 entries of 20 bytes,
  // not the 54 there was room for.
  EXPECT_EQ(ext->len, uint32_t(640));
  EXPECT_EQ(ext->next, uint64_t(0));
  auto *entries = reinterpret_cast<const e820_entry *>(ext->data);
  // The extension continues where the block stops, so its entry 0 is descriptor 128 and its entry
  // 31 is descriptor 159. That one has an odd index and is therefore reserved, kind 2.
  EXPECT_EQ(uint64_t(entries[0].base), uint64_t(128 * 4096));
  EXPECT_EQ(uint64_t(entries[31].base), uint64_t(159 * 4096));
  EXPECT_EQ(uint32_t(entries[31].kind), uint32_t(2));
  EXPECT_EQ(uint64_t(block->e820_table[127].base), uint64_t(127 * 4096));
  // This record is the test's own host memory, unknown to the fake pool. The extension is left to
  // the firmware's destructor.
  free(existing);
}

TEST(e820_extension_first_in_an_empty_list) {
  kfw::firmware fw;
  fw.map = unmergeable(200);
  auto block = new_block();
  EXPECT_EQ(exit_boot(fw.image_handle, block.get()), EFI_SUCCESS);
  auto *ext = reinterpret_cast<setup_data_record *>(uintptr_t(block->header.setup_data_list));
  REQUIRE(ext != nullptr);
  // The map does not change between the two reads: 200 - 128 = 72 entries spill over.
  EXPECT_EQ(ext->len, uint32_t(72 * 20));
  // An extension that was not needed stays unlinked.
  kfw::firmware fw2;
  // 120 descriptors are past 96, so an extension is allocated, but they all merge into a single
  // entry and the list head must stay zero.
  std::vector<EFI_MEMORY_DESCRIPTOR> mergeable;
  for (int i = 0; i < 120; i++) mergeable.push_back(desc(EfiConventionalMemory, i * 4096, 1));
  fw2.map = mergeable;
  auto block2 = new_block();
  EXPECT_EQ(exit_boot(fw2.image_handle, block2.get()), EFI_SUCCESS);
  EXPECT_EQ(block2->e820_entry_count, uint8_t(1));
  EXPECT_EQ(block2->header.setup_data_list, uint64_t(0));
}

TEST(e820_overflow_after_exit_halts) {
  // 96 descriptors first: no extension; the final map needs 129 entries.
  kfw::firmware fw;
  fw.map = unmergeable(96);
  fw.before_get_memory_map = [&fw](int call) {
    if (call == 2) fw.map = unmergeable(129);
  };
  auto block = new_block();
  // The halt arrives as an exception, so the call goes through kfw::run to have its ending
  // reported.
  auto o = kfw::run([&] { exit_boot(fw.image_handle, block.get()); });
  EXPECT(o.how == kfw::ending::halted);
  // One accepted exit call shows that the overflow was met after boot services ended, when there
  // is no caller left to return an error to. The console belongs to those services too, so nothing
  // may be printed.
  EXPECT_EQ(fw.exit_boot_services_keys.size(), size_t(1));
  EXPECT_EQ(fw.console_utf8(), std::string());
  // 150 first (room for 54 past 96), a final map of 190: at entry 129
  // 62 descriptors are left, needing 1,256 bytes of the 1,096.
  kfw::firmware fw2;
  fw2.map = unmergeable(150);
  fw2.before_get_memory_map = [&fw2](int call) {
    if (call == 2) fw2.map = unmergeable(190);
  };
  auto block2 = new_block();
  auto o2 = kfw::run([&] { exit_boot(fw2.image_handle, block2.get()); });
  EXPECT(o2.how == kfw::ending::halted);
}

TEST(final_map_in_the_block) {
  kfw::firmware fw;
  // 256 pages end at 0x100000, just where the loader code starts. Its 0x4400 pages add 0x4400000
  // bytes, and both kinds are usable, which gives the single entry of 0x4500000 bytes expected
  // below.
  fw.map = {desc(EfiConventionalMemory, 0, 256), desc(EfiLoaderCode, 0x100000, 0x4400)};
  fw.map_key = 0x77;
  auto block = new_block();
  EXPECT_EQ(exit_boot(fw.image_handle, block.get()), EFI_SUCCESS);
  auto *map = static_cast<boot_memory_map *>(fw.table(boot_memory_map_guid));
  REQUIRE(map != nullptr);
  // This type converts to E820 kind 3 rather than to usable memory, so the installed map is not
  // offered as free memory.
  EXPECT_EQ(fw.pool.at(map).second, EfiACPIReclaimMemory);
  const efi_information &efi = block->efi;
  EXPECT_EQ(efi.loader_signature, efi_loader_signature_64);
  EXPECT_EQ(memcmp(&efi.loader_signature, "EL64", 4), 0);
  EXPECT_EQ(join_halves(efi.system_table_low, efi.system_table_high), uint64_t(uintptr_t(&fw.st)));
  // The descriptors start 40 bytes into the installed table, behind its own header fields.
  EXPECT_EQ(join_halves(efi.memory_map_low, efi.memory_map_high), uint64_t(uintptr_t(map)) + 40);
  // Sizes follow the firmware's stride of 48, not the 40 bytes of the descriptor type; walking the
  // map by sizeof would misread the second descriptor.
  EXPECT_EQ(efi.memory_map_size, uint32_t(2 * 48));
  EXPECT_EQ(efi.memory_descriptor_size, uint32_t(48));
  EXPECT_EQ(efi.memory_descriptor_version, uint32_t(1));
  EXPECT_EQ(fw.exit_boot_services_keys, std::vector<uint64_t>{0x77});
  EXPECT_TABLE(table_of(*block), {{0, 0x4500000, 1}});
  // Only the installed map stays allocated.
  EXPECT_EQ(fw.pool.size(), size_t(1));
}

TEST(exit_boot_services_retry_once) {
  kfw::firmware fw;
  fw.map = {desc(EfiConventionalMemory, 0, 256)};
  // Only the first exit call is refused. The answer list is then used up and the second call
  // succeeds.
  fw.exit_boot_services_answers = {EFI_INVALID_PARAMETER};
  fw.before_get_memory_map = [&fw](int call) {
    if (call == 4) {  // the re-read after the refused call
      fw.map.push_back(desc(EfiBootServicesData, 0x100000, 16));
      fw.map_key = 0x99;
    }
  };
  auto block = new_block();
  EXPECT_EQ(exit_boot(fw.image_handle, block.get()), EFI_SUCCESS);
  // The retry must carry the key of the re-read map; 0x1234 is the fake's default key from the
  // first attempt.
  EXPECT_EQ(fw.exit_boot_services_keys, (std::vector<uint64_t>{0x1234, 0x99}));
  EXPECT_EQ(block->efi.memory_map_size, uint32_t(2 * 48));
  // Two probe-and-read pairs plus one direct re-read. The re-read reuses the existing buffer,
  // which therefore needs spare room for the added descriptor.
  EXPECT_EQ(fw.get_memory_map_calls, 5);  // nothing new was allocated for the re-read
  EXPECT_TABLE(table_of(*block), {{0, 0x110000, 1}});
  // A second refusal halts: boot services may be gone already.
  kfw::firmware fw2;
  fw2.map = {desc(EfiConventionalMemory, 0, 256)};
  fw2.exit_boot_services_answers = {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER};
  auto block2 = new_block();
  EXPECT(kfw::run([&] { exit_boot(fw2.image_handle, block2.get()); }).how == kfw::ending::halted);
  EXPECT_EQ(fw2.exit_boot_services_keys.size(), size_t(2));
  // So does any other failure of the first call.
  kfw::firmware fw3;
  fw3.map = {desc(EfiConventionalMemory, 0, 256)};
  // Only EFI_INVALID_PARAMETER leads to a re-read and a second attempt.
  fw3.exit_boot_services_answers = {EFI_UNSUPPORTED};
  auto block3 = new_block();
  EXPECT(kfw::run([&] { exit_boot(fw3.image_handle, block3.get()); }).how == kfw::ending::halted);
  // And a re-read whose stride is unusable.
  kfw::firmware fw4;
  fw4.map = {desc(EfiConventionalMemory, 0, 256)};
  fw4.exit_boot_services_answers = {EFI_INVALID_PARAMETER};
  fw4.before_get_memory_map = [&fw4](int call) {
    // With a stride of 0 the fake needs 0 bytes, so the re-read itself succeeds and the bad stride
    // shows up only when the map is used.
    if (call == 4) fw4.descriptor_size = 0;
  };
  auto block4 = new_block();
  EXPECT(kfw::run([&] { exit_boot(fw4.image_handle, block4.get()); }).how == kfw::ending::halted);
}

TEST(failures_before_exit_are_returned) {
  {
    kfw::firmware fw;
    // A probe without a buffer is expected to answer EFI_BUFFER_TOO_SMALL. Success at that point
    // gives no usable size and is turned into a load error.
    fw.probe_status = EFI_SUCCESS;
    auto block = new_block();
    EXPECT_EQ(exit_boot(fw.image_handle, block.get()), EFI_LOAD_ERROR);
    EXPECT(fw.exit_boot_services_keys.empty());
  }
  {
    kfw::firmware fw;
    // 100 descriptors are more than 96, so request 0 is the first map and request 1 the extension.
    // The empty pool below shows that the first map was released on the way out.
    fw.map = unmergeable(100);
    fw.fail_pool = [](int request, EFI_MEMORY_TYPE, uint64_t) { return request == 1; };  // the extension
    auto block = new_block();
    EXPECT_EQ(exit_boot(fw.image_handle, block.get()), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.pool.size(), size_t(0));
  }
  {
    kfw::firmware fw;
    // With only 10 descriptors no extension is requested, so request 1 is already the final map.
    fw.map = unmergeable(10);
    fw.fail_pool = [](int request, EFI_MEMORY_TYPE, uint64_t) { return request == 1; };  // the final map
    auto block = new_block();
    EXPECT_EQ(exit_boot(fw.image_handle, block.get()), EFI_OUT_OF_RESOURCES);
    EXPECT(fw.exit_boot_services_keys.empty());
  }
}

TEST(configuration_tables) {
  kfw::firmware fw;
  int a = 1, b = 2;
  // The two GUIDs differ only in their last byte, so a lookup that compares less than all 16 bytes
  // would return the wrong table.
  const EFI_GUID ga = EFI_GUID_INIT(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
  const EFI_GUID gb = EFI_GUID_INIT(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12);
  fw.tables = {{ga, &a}, {gb, &b}};
  // Assigning the vector directly does not update the system table's count and pointer.
  fw.sync_tables();
  EXPECT(find_config_table(gb) == &b);
  EXPECT(find_config_table(ga) == &a);
  EXPECT(find_config_table(DXE_SERVICES_TABLE_GUID) == nullptr);
  // A count that is negative as a signed 32-bit number finds nothing.
  fw.st.NumberOfTableEntries = 0x80000000u;
  EXPECT(find_config_table(ga) == nullptr);

  // 32-bit firmware: 20-byte entries with 32-bit pointers, read from the
  // 32-bit system table (placed below 4 GiB).
  auto *low = static_cast<uint8_t *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  REQUIRE(low != MAP_FAILED);
  // The entries sit at offset 128, clear of the 72-byte system table. In the 32-bit layout the
  // count is at offset 64 and the table pointer at 68.
  uint8_t *st32 = low, *entries = low + 128;
  {
    memset(st32, 0, 72);
    memcpy(st32, &fw.st.Hdr, sizeof fw.st.Hdr);
    uint32_t count = 2, at = uint32_t(uintptr_t(entries));
    memcpy(st32 + 64, &count, 4);
    memcpy(st32 + 68, &at, 4);
    memcpy(entries, &ga, 16);
    // These addresses are only returned and compared, never followed, so they need no memory
    // behind them.
    uint32_t pa = 0x1234, pb = 0x5678;
    memcpy(entries + 16, &pa, 4);
    memcpy(entries + 20, &gb, 16);
    memcpy(entries + 36, &pb, 4);
    efi_system_table = reinterpret_cast<EFI_SYSTEM_TABLE *>(st32);
    native_firmware_flag = 0;
    EXPECT(find_config_table(gb) == reinterpret_cast<void *>(0x5678));
    EXPECT(find_config_table(ga) == reinterpret_cast<void *>(0x1234));
    // Both globals go back before the page is unmapped; otherwise the stub would be left pointing
    // into freed address space.
    native_firmware_flag = 1;
    efi_system_table = &fw.st;
  }
  munmap(low, 4096);
}
