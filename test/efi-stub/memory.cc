// Memory-map snapshots, allocation below ceilings, the randomised slot
// search and the protection of the kernel range.
#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/kfw.h"
#include "harness/check.h"

using namespace vexal::efi;
using kfw::desc;

namespace {

constexpr uint64_t MiB = 1 << 20;
// 68 MiB, or 34 steps of 2 MiB. A free range that starts aligned has one slot when it is exactly
// this long, and one more for each further 2 MiB.
constexpr uint64_t kernel_size = 0x4400000;

// The address is the one requested in the last page call, or 0 when there was none. The count of
// calls tells "no slot found" from "the firmware refused".
struct placement {
  EFI_STATUS status;
  uint64_t address;
  size_t calls;
};

// Runs random_aligned_alloc for the kernel over the map and returns where
// it asked for the pages.
placement place(kfw::firmware &fw, uint32_t random, uint64_t highest = ~0ull, uint64_t size = kernel_size) {
  // Dropping the earlier calls lets a test place the kernel several times on the same firmware.
  fw.page_calls.clear();
  uint64_t out = 0;
  EFI_STATUS status = random_aligned_alloc(size, 2 * MiB, &out, random, EfiLoaderCode, 16 * MiB, highest);
  EXPECT_EQ(fw.pool.size(), size_t(0));  // the private map is freed
  placement p{status, 0, fw.page_calls.size()};
  if (!fw.page_calls.empty()) {
    auto &c = fw.page_calls.back();
    EXPECT_EQ(c.type, AllocateAddress);
    EXPECT_EQ(c.memory_type, EfiLoaderCode);
    EXPECT_EQ(c.pages, size / 4096);
    p.address = c.address_in;
    // The output is compared only on success, since a failed call promises nothing about it.
    if (!EFI_ERROR(status)) EXPECT_EQ(out, c.address_in);
  }
  return p;
}

// The division rounds down, so callers pass multiples of 4096.
uint64_t pages(uint64_t bytes) { return bytes / 4096; }

}  // namespace

TEST(slot_counts) {
  // In the third row the start, 17 MiB, is rounded up to 18 MiB. The range ends at 145 MiB, so the
  // kernel may start no later than 77 MiB, rounded down to 76 MiB. That makes (76 - 18) / 2 + 1 =
  // 30 slots. In the fourth row the floor of 16 MiB replaces the start at 0.
  struct row {
    EFI_MEMORY_DESCRIPTOR d;
    uint64_t first_slot;  // 0: no slot
    uint64_t slots;
  } rows[] = {
      {desc(EfiConventionalMemory, 16 * MiB, pages(kernel_size)), 16 * MiB, 1},
      {desc(EfiConventionalMemory, 16 * MiB, pages(kernel_size) - 1), 0, 0},
      {desc(EfiConventionalMemory, 0x1100000, pages(0x8000000)), 0x1200000, 30},
      {desc(EfiConventionalMemory, 0, pages(0x8000000)), 16 * MiB, (0x8000000 - 16 * MiB - kernel_size) / (2 * MiB) + 1},
      {desc(EfiBootServicesData, 16 * MiB, pages(0x8000000)), 0, 0},
      {desc(EfiConventionalMemory, 16 * MiB, pages(0x8000000), 0x100000), 0, 0},  // hot-pluggable
      {desc(EfiConventionalMemory, 16 * MiB, pages(0x8000000), EFI_MEMORY_SP), 0, 0},
      {desc(EfiConventionalMemory, 16 * MiB, 0), 0, 0},
      // Ranges that wrap past 2^64 have no slots.
      {desc(EfiConventionalMemory, 0xfffffffffff00000ull, pages(0x8000000)), 0, 0},
      {desc(EfiConventionalMemory, 16 * MiB, ~0ull), 0, 0},
  };
  for (auto &r : rows) {
    kfw::firmware fw;
    fw.map = {r.d};
    // Random value 0 picks the first slot and 0xffffffff the last. The distance between them gives
    // the number of slots without looking inside the search.
    placement first = place(fw, 0);
    placement last = place(fw, 0xffffffff);
    if (r.slots == 0) {
      EXPECT_EQ(first.status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(first.calls, size_t(0));
    } else {
      EXPECT_EQ(first.status, EFI_SUCCESS);
      EXPECT_EQ(first.address, r.first_slot);
      EXPECT_EQ(last.address, r.first_slot + (r.slots - 1) * 2 * MiB);
    }
  }
}

TEST(slot_choice_walks_the_map_in_order) {
  kfw::firmware fw;
  fw.map = {desc(EfiConventionalMemory, 0, pages(16 * MiB)),                // below the floor
            desc(EfiConventionalMemory, 0x1100000, pages(0x8000000)),      // 30 slots
            desc(EfiLoaderData, 0x9100000, pages(0x1000000)),               // not conventional
            desc(EfiConventionalMemory, 0x10000000, pages(0x4400000 + 4 * MiB))};  // 3 slots
  // Slots are numbered from 0 through the whole map, 30 + 3 = 33 of them. The two unusable
  // descriptors add none.
  EXPECT_EQ(place(fw, 0).address, uint64_t(0x1200000));
  // t = (33 x random) >> 32: slot 30 is the first of the last descriptor.
  uint32_t r30 = uint32_t((30ull << 32) / 33 + 1);
  // The rounded-down quotient plus one is the smallest random value that yields slot 30; one less
  // would still give slot 29.
  EXPECT_EQ(place(fw, r30).address, uint64_t(0x10000000));
  // The largest random value gives t = 32, the third slot of the last descriptor, two steps of 2
  // MiB above its start.
  EXPECT_EQ(place(fw, 0xffffffff).address, uint64_t(0x10000000 + 2 * 2 * MiB));
  uint32_t r29 = uint32_t((29ull << 32) / 33 + 1);
  // Slot 29 is the last one of the second descriptor, right before the change to the next.
  EXPECT_EQ(place(fw, r29).address, uint64_t(0x1200000 + 29 * 2 * MiB));
}

TEST(ceiling_cuts_memory_off) {
  kfw::firmware fw;
  fw.map = {desc(EfiConventionalMemory, 0xf0000000ull, pages(0x20000000))};  // 3.75 GiB to 4.25 GiB
  // The ceiling is the last address that may be used, not the first one beyond. The kernel may
  // therefore end exactly at 4 GiB, which puts the highest slot at 0xfbc00000.
  placement p = place(fw, 0xffffffff, 0xffffffff);
  EXPECT_EQ(p.status, EFI_SUCCESS);
  EXPECT(p.address + kernel_size <= 0x100000000ull);
  EXPECT_EQ(p.address, uint64_t(0x100000000ull - kernel_size) & ~(2 * MiB - 1));
  // This range lies wholly above the ceiling, so it gives no slot until the ceiling is lifted.
  fw.map = {desc(EfiConventionalMemory, 0x100000000ull, pages(0x20000000))};
  EXPECT_EQ(place(fw, 0, 0xffffffff).status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(place(fw, 0).address, uint64_t(0x100000000ull));
}

TEST(soft_reserved_and_reliable_memory) {
  kfw::firmware fw;
  fw.map = {desc(EfiConventionalMemory, 0x10000000, pages(kernel_size), EFI_MEMORY_SP)};
  EXPECT_EQ(place(fw, 0).status, EFI_OUT_OF_RESOURCES);
  // The option makes the same soft-reserved descriptor usable as ordinary memory. It is a global,
  // so it is cleared again before the next map.
  stub_options.no_soft_reserve = 1;
  EXPECT_EQ(place(fw, 0).address, uint64_t(0x10000000));
  stub_options.no_soft_reserve = 0;

  // 100 ordinary slots, then a more-reliable descriptor with 3.
  fw.map = {desc(EfiConventionalMemory, 0x20000000, pages(kernel_size + 99 * 2 * MiB)),
            desc(EfiConventionalMemory, 0x80000000ull, pages(kernel_size + 2 * 2 * MiB), EFI_MEMORY_MORE_RELIABLE)};
  // Once more-reliable memory has a slot, only such slots are counted: t is scaled by 3, not by
  // 103. The values give t = 0, 1, 2 and 2; the two in the middle are the smallest that reach 1
  // and 2.
  for (uint32_t random : {0u, 0x55555556u, 0xaaaaaaabu, 0xffffffffu}) {
    uint64_t t = (3ull * random) >> 32;
    EXPECT_EQ(place(fw, random).address, 0x80000000ull + t * 2 * MiB);
  }
}

TEST(allocation_failure_is_returned) {
  kfw::firmware fw;
  fw.map = {desc(EfiConventionalMemory, 0x10000000, pages(0x10000000))};
  // The firmware refuses the chosen address, and its own status must come back to the caller
  // unchanged.
  fw.allocate_pages = [](const kfw::page_call &, uint64_t *) { return EFI_NOT_FOUND; };
  EXPECT_EQ(place(fw, 12345).status, EFI_NOT_FOUND);
  kfw::firmware fw2;
  // Success from the size probe makes the memory map snapshot fail, and the search passes that
  // error on.
  fw2.probe_status = EFI_SUCCESS;
  uint64_t out = 0;
  EXPECT_EQ(random_aligned_alloc(kernel_size, 2 * MiB, &out, 0, EfiLoaderCode, 16 * MiB, ~0ull), EFI_LOAD_ERROR);
}

TEST(pages_below_a_ceiling) {
  kfw::firmware fw;
  uint64_t out = 0;
  // 5000 bytes need two pages. The limit 0x12345 is lowered to the end of the last whole page
  // below it, 0x11fff, because AllocateMaxAddress takes the highest address the block may use.
  EXPECT_EQ(alloc_pages_below(5000, &out, 0x12345), EFI_SUCCESS);
  REQUIRE(fw.page_calls.size() == 1);
  EXPECT_EQ(fw.page_calls[0].type, AllocateMaxAddress);
  EXPECT_EQ(fw.page_calls[0].memory_type, EfiLoaderData);
  EXPECT_EQ(fw.page_calls[0].pages, uint64_t(2));
  EXPECT_EQ(fw.page_calls[0].address_in, uint64_t(0x11fff));
  EXPECT(out + 2 * 4096 - 1 <= 0x11fff);
  // A limit that is already the last byte of a page stays as it is, as 0x1fff and the all-ones
  // value do. One byte less, 0x1ffe, loses the whole page and becomes 0xfff.
  struct row {
    uint64_t max, expect;
    int unused;
  } rows[] = {{0x7fffffff, 0x7fffffff, 1}, {~0ull, ~0ull, 1}, {0x1000, 0xfff, 1}, {0x1ffe, 0xfff, 1}, {0x1fff, 0x1fff, 1}};
  for (auto &r : rows) {
    fw.page_calls.clear();
    fw.allocate_pages = [](const kfw::page_call &, uint64_t *) { return EFI_SUCCESS; };
    alloc_pages_below(1, &out, r.max);
    REQUIRE(fw.page_calls.size() == 1);
    EXPECT_EQ(fw.page_calls[0].address_in, r.expect);
  }
  fw.allocate_pages = [](const kfw::page_call &, uint64_t *) { return EFI_OUT_OF_RESOURCES; };
  // A marker value shows that a failed allocation leaves the caller's variable alone.
  out = 0x77;
  EXPECT_EQ(alloc_pages_below(1, &out, ~0ull), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(out, uint64_t(0x77));
}

TEST(free_pages_by_size) {
  kfw::firmware fw;
  free_pages(1, 0x5000);
  free_pages(0, 0x6000);
  free_pages(8193, 0x7000);
  // Three calls leave two records, because size 0 must not reach the firmware. 8193 bytes are one
  // more than two pages and so release three.
  REQUIRE(fw.freed_pages.size() == 2);
  EXPECT_EQ(fw.freed_pages[0].second, uint64_t(1));
  EXPECT_EQ(fw.freed_pages[1].first, uint64_t(0x7000));
  EXPECT_EQ(fw.freed_pages[1].second, uint64_t(3));
  void *p = nullptr;
  // A null pointer is accepted, and no pool call is made for it.
  free_pool_ptr(&p);
  EXPECT_EQ(fw.pool_frees, 0);
}

TEST(memory_map_snapshot) {
  kfw::firmware fw;
  fw.map = {desc(EfiConventionalMemory, 0, 16), desc(EfiLoaderData, 0x10000, 1)};
  boot_memory_map *map = nullptr;
  EXPECT_EQ(get_memory_map(&map, false), EFI_SUCCESS);
  REQUIRE(map != nullptr);
  // The firmware's descriptors are 48 bytes apart, and the buffer holds 32 more than the probe
  // reported, so the map may grow before the real call. That is 96 + 1536 = 1632 bytes, and the
  // pool block adds 40 for the header in front.
  EXPECT_EQ(map->map_size, uint64_t(2 * 48));
  EXPECT_EQ(map->descriptor_size, uint64_t(48));
  EXPECT_EQ(map->buffer_size, uint64_t(2 * 48 + 32 * 48));
  EXPECT_EQ(map->map_key, uint64_t(0x1234));
  EXPECT_EQ(fw.pool[map].first, map->buffer_size + 40);
  EXPECT_EQ(fw.pool[map].second, EfiLoaderData);
  // Descriptors are reached with the reported stride of 48 bytes; indexing a plain array of the
  // structure would use the wrong distance.
  EXPECT_EQ(map_descriptor(map, 1)->PhysicalStart, uint64_t(0x10000));
  EXPECT(fw.table(boot_memory_map_guid) == nullptr);
  void *p = map;
  free_pool_ptr(&p);

  // With true the map is also installed as a configuration table, and its memory type changes to
  // one that the kernel can still read after boot services end.
  EXPECT_EQ(get_memory_map(&map, true), EFI_SUCCESS);
  EXPECT_EQ(fw.pool[map].second, EfiACPIReclaimMemory);
  EXPECT(fw.table(boot_memory_map_guid) == map);
}

TEST(memory_map_failures) {
  // The probe passes no usable buffer, so EFI_BUFFER_TOO_SMALL is the only answer that makes
  // sense, and even success is an error. A descriptor size smaller than the structure would make
  // entries overlap, so it is refused too.
  struct row {
    const char *name;
    EFI_STATUS probe;
    uint64_t descriptor_size;
    EFI_STATUS expect;
  } rows[] = {
      {"probe answers success", EFI_SUCCESS, 48, EFI_LOAD_ERROR},
      {"probe answers device error", EFI_DEVICE_ERROR, 48, EFI_LOAD_ERROR},
      {"descriptor size 0", EFI_BUFFER_TOO_SMALL, 0, EFI_LOAD_ERROR},
      {"descriptor size below the record", EFI_BUFFER_TOO_SMALL, 32, EFI_LOAD_ERROR},
  };
  for (auto &r : rows) {
    kfw::firmware fw;
    fw.map = {desc(EfiConventionalMemory, 0, 16)};
    fw.probe_status = r.probe;
    fw.descriptor_size = r.descriptor_size;
    boot_memory_map *map = nullptr;
    // Installing is requested so that a table left behind after the failure would be noticed.
    EXPECT_EQ(get_memory_map(&map, true), r.expect);
    EXPECT_EQ(fw.pool.size(), size_t(0));
    EXPECT(fw.table(boot_memory_map_guid) == nullptr);
  }
  // The real call fails: the installed table is removed, the map freed.
  kfw::firmware fw;
  fw.map = {desc(EfiConventionalMemory, 0, 16)};
  // The probe saw one descriptor, so the buffer has room for 33. The hook then grows the map to 40
  // before the real call, which no longer fits.
  fw.before_get_memory_map = [&fw](int call) {
    if (call == 1) fw.map.resize(40, desc(EfiConventionalMemory, 0, 1));  // grew by more than 32
  };
  boot_memory_map *map = nullptr;
  EXPECT_EQ(get_memory_map(&map, true), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(fw.pool.size(), size_t(0));
  EXPECT(fw.table(boot_memory_map_guid) == nullptr);
  // A failed pool allocation.
  kfw::firmware fw2;
  fw2.map = {desc(EfiConventionalMemory, 0, 16)};
  fw2.fail_pool = [](int, EFI_MEMORY_TYPE, uint64_t) { return true; };
  EXPECT_EQ(get_memory_map(&map, false), EFI_OUT_OF_RESOURCES);
}

// ---------------------------------------------------------------------------
// protect_kernel_range

namespace {

// Serves both fakes below. The flag separates set from clear calls of the attribute protocol; GCD
// calls are always recorded as set.
struct attribute_call {
  bool set;
  uint64_t base, length, attributes;
};
// The firmware callbacks receive no test context, so records and answers live in globals. A test
// clears the records before it counts them and puts the answers back to success when it is done.
std::vector<attribute_call> attribute_calls;
EFI_STATUS set_answer = EFI_SUCCESS, clear_answer = EFI_SUCCESS;

EFI_STATUS EFIAPI fake_set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 a) {
  // The call is recorded before the answer is given, so refused calls are seen as well.
  attribute_calls.push_back({true, base, length, a});
  return set_answer;
}
EFI_STATUS EFIAPI fake_clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 a) {
  attribute_calls.push_back({false, base, length, a});
  return clear_answer;
}

// The memory space map that the fake serves, followed by the addresses asked for and the changes
// requested.
std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> gcd;
std::vector<uint64_t> gcd_queries;
std::vector<attribute_call> gcd_sets;
EFI_STATUS gcd_set_answer = EFI_SUCCESS;

EFI_STATUS EFIAPI fake_get_descriptor(EFI_PHYSICAL_ADDRESS address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *d) {
  gcd_queries.push_back(address);
  // A walk that stops advancing would otherwise hang the test run.
  if (gcd_queries.size() > 100) check::abort_case("GCD walk does not end");
  for (auto &g : gcd) {
    // Subtracting the base first keeps the comparison right for a range whose end wraps past 2^64.
    // An empty descriptor matches only its own base address; without that case the walk could
    // never meet one.
    if (address >= g.BaseAddress && (g.Length == 0 ? address == g.BaseAddress : address - g.BaseAddress < g.Length)) {
      *d = g;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI fake_set_space(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  gcd_sets.push_back({true, base, length, attributes});
  return gcd_set_answer;
}

// The type comes in as a plain number and is cast, and the fields not set here stay zero.
EFI_GCD_MEMORY_SPACE_DESCRIPTOR space(uint64_t base, uint64_t length, uint32_t type, uint64_t attributes) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  d.BaseAddress = base;
  d.Length = length;
  d.GcdMemoryType = EFI_GCD_MEMORY_TYPE(type);
  d.Attributes = attributes;
  return d;
}

}  // namespace

TEST(protection_through_the_memory_attribute_protocol) {
  kfw::firmware fw;
  EFI_MEMORY_ATTRIBUTE_PROTOCOL proto{};
  proto.SetMemoryAttributes = fake_set;
  proto.ClearMemoryAttributes = fake_clear;
  // The global points at a local object, so it has to be null again before the test returns.
  memattr_protocol = &proto;
  attribute_calls.clear();
  // The range is widened to whole pages: 0x1000800 to 0x1001800 becomes 0x1000000 to 0x1002000,
  // which is 0x2000 bytes. Read-only is set first, then execute-never is cleared.
  EXPECT_EQ(protect_kernel_range(0x1000800, 0x1000), EFI_SUCCESS);
  REQUIRE(attribute_calls.size() == 2);
  EXPECT(attribute_calls[0].set);
  EXPECT_EQ(attribute_calls[0].base, uint64_t(0x1000000));
  EXPECT_EQ(attribute_calls[0].length, uint64_t(0x2000));
  EXPECT_EQ(attribute_calls[0].attributes, uint64_t(EFI_MEMORY_RO));
  EXPECT(!attribute_calls[1].set);
  EXPECT_EQ(attribute_calls[1].attributes, uint64_t(EFI_MEMORY_XP));
  EXPECT_EQ(fw.console_utf8(), std::string());

  set_answer = EFI_UNSUPPORTED;
  EXPECT_EQ(protect_kernel_range(0x1000000, 0x1000), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console_utf8(), std::string("EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\n"));
  set_answer = EFI_SUCCESS;
  clear_answer = EFI_ACCESS_DENIED;
  // The console keeps growing over the life of the firmware, so the first warning is removed
  // before the second is compared.
  fw.console.clear();
  EXPECT_EQ(protect_kernel_range(0x1000000, 0x1000), EFI_ACCESS_DENIED);
  EXPECT_EQ(fw.console_utf8(), std::string("EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\n"));
  clear_answer = EFI_SUCCESS;
  // Without either interface nothing is done.
  memattr_protocol = nullptr;
  attribute_calls.clear();
  EXPECT_EQ(protect_kernel_range(0x1000000, 0x1000), EFI_SUCCESS);
  EXPECT(attribute_calls.empty());
}

TEST(protection_through_the_gcd_map) {
  kfw::firmware fw;
  EFI_DXE_SERVICES dxe{};
  dxe.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  dxe.GetMemorySpaceDescriptor = fake_get_descriptor;
  dxe.SetMemorySpaceAttributes = fake_set_space;
  dxe_services = &dxe;
  // The range below touches all four descriptors. The first has neither RO nor XP and needs no
  // change, and the third is device memory and is left alone despite its RO. The second and the
  // fourth are to be changed.
  gcd = {space(0, 0x1000000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB),
         space(0x1000000, 0x800000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB | EFI_MEMORY_XP),
         space(0x1800000, 0x800000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_RO),
         space(0x2000000, 0x1000000, EfiGcdMemoryTypeMoreReliable, EFI_MEMORY_RO)};
  gcd_queries.clear();
  gcd_sets.clear();
  // The start is rounded down to 0xf00000 and the end, 0x2300800, up to 0x2301000. One lookup per
  // descriptor gives four queries.
  EXPECT_EQ(protect_kernel_range(0x0f00800, 0x1400000), EFI_SUCCESS);
  EXPECT_EQ(gcd_queries.size(), size_t(4));
  REQUIRE(gcd_sets.size() == 2);
  EXPECT_EQ(gcd_sets[0].base, uint64_t(0x1000000));
  EXPECT_EQ(gcd_sets[0].length, uint64_t(0x800000));
  // XP is removed while the cache attribute WB is kept.
  EXPECT_EQ(gcd_sets[0].attributes, uint64_t(EFI_MEMORY_WB));
  EXPECT_EQ(gcd_sets[1].base, uint64_t(0x2000000));
  // The last change stops at the end of the kernel range, not at the end of the descriptor.
  EXPECT_EQ(gcd_sets[1].length, uint64_t(0x2301000 - 0x2000000));

  // A failing set prints the range and still succeeds.
  gcd_set_answer = EFI_UNSUPPORTED;
  gcd_queries.clear();
  EXPECT_EQ(protect_kernel_range(0x1000000, 0x1000), EFI_SUCCESS);
  // The printed end is the first address after the range, and the status is EFI_UNSUPPORTED, the
  // error bit plus 3. As the console was not cleared, this also shows that the first walk printed
  // nothing.
  EXPECT_EQ(fw.console_utf8(),
            std::string("EFI stub: WARNING: Unable to unprotect memory range [01000000,01001000]: 8000000000000003\n"));
  gcd_set_answer = EFI_SUCCESS;

  // A descriptor that does not take the walk forward ends it.
  gcd = {space(0x1000000, 0, EfiGcdMemoryTypeSystemMemory, 0)};
  gcd_queries.clear();
  EXPECT_EQ(protect_kernel_range(0x1000000, 0x10000), EFI_SUCCESS);
  // With length 0 the next address equals the current one, so a second query would only repeat the
  // first.
  EXPECT_EQ(gcd_queries.size(), size_t(1));
  // The end works out as 0x7fffff, below the start, so continuing from there would go backwards.
  gcd = {space(0x1000000, ~0ull - 0x800000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_RO)};  // wraps
  gcd_queries.clear();
  gcd_sets.clear();
  EXPECT_EQ(protect_kernel_range(0x1000000, 0x10000), EFI_SUCCESS);
  EXPECT_EQ(gcd_queries.size(), size_t(1));
  // A failed lookup ends the walk with success.
  gcd.clear();
  gcd_queries.clear();
  EXPECT_EQ(protect_kernel_range(0x1000000, 0x10000), EFI_SUCCESS);
  EXPECT_EQ(gcd_queries.size(), size_t(1));
  // The services table is a local of this test, so the global must not keep pointing at it.
  dxe_services = nullptr;
}
