/*
 * Plays UEFI firmware inside a host process. Constructing the single firmware object maps a page
 * arena, fills the service tables with static callbacks and installs a console handle. Code under
 * test calls through those tables; the callbacks check arguments, find the object through F() and
 * read or change its maps, logs and hooks, which a test can set beforehand and inspect afterwards.
 * Misuse such as freeing unknown memory ends the test case, while ordinary errors come back as
 * status codes. Halts and resets go through stop(), which ends the case or unwinds to
 * runs_into_halt().
 */
#include "fakefw/fakefw.h"

#include "harness/check.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace fakefw {

// Set by the constructor and cleared by the destructor. The service callbacks receive no firmware
// pointer and depend on this one.
static firmware *current_fw;
// A count and not a flag, so that leaving a nested runs_into_halt does not disarm the outer one.
static int halt_scope_depth;
struct halt_exception {
  std::string why;
};

firmware &firmware::current() {
  if (!current_fw) check::abort_case("fake firmware: no firmware object exists");
  return *current_fw;
}

static firmware &F() { return firmware::current(); }

// Ends the case instead of returning a status. It guards only the callbacks that call it;
// GetMemoryMap and ExitBootServices, for example, do not.
static void check_boot_services(const char *what) {
  if (F().exited_boot_services)
    check::abort_case(std::string("fake firmware: ") + what + " called after ExitBootServices");
}

// Throws only while a runs_into_halt scope is active, since that scope is what catches the
// exception.
[[noreturn]] static void stop(const std::string &why) {
  if (halt_scope_depth > 0) throw halt_exception{why};
  check::abort_case(why);
}

// True if fn ended in stop(), false if it returned; other exceptions pass through. The depth drops
// on each of the three ways out, because a missed decrement would make a later, unexpected halt
// throw with no scope left to catch it.
bool runs_into_halt(const std::function<void()> &fn) {
  halt_scope_depth++;
  try {
    fn();
  } catch (const halt_exception &) {
    halt_scope_depth--;
    return true;
  } catch (...) {
    halt_scope_depth--;
    throw;
  }
  halt_scope_depth--;
  return false;
}

// Widens byte by byte without decoding UTF-8, so the two bytes C3 A9 become two characters. The
// unsigned loop variable keeps bytes from 0x80 up from being sign-extended.
std::u16string u16(const std::string &s) {
  std::u16string r;
  for (unsigned char c : s) r += char16_t(c);
  return r;
}

// Encodes each 16-bit unit by itself. U+00E9 takes the two-byte branch: 0xC0 | 3 = C3, then 0x80 |
// 0x29 = A9.
std::string u8(const std::u16string &s) {
  std::string r;
  for (char16_t c : s) {
    if (c < 0x80) r += char(c);
    else if (c < 0x800) {
      r += char(0xC0 | (c >> 6));
      r += char(0x80 | (c & 0x3F));
    } else {
      r += char(0xE0 | (c >> 12));
      r += char(0x80 | ((c >> 6) & 0x3F));
      r += char(0x80 | (c & 0x3F));
    }
  }
  return r;
}

std::string u8(const CHAR16 *s) { return s ? u8(std::u16string(s)) : std::string("(null)"); }

// Makes the text key under which variables are filed. GetNextVariableName parses it back into a
// GUID, so the two format strings must stay in step. The text is 36 characters long, which fits
// the buffer with its terminator.
std::string guid_key(const EFI_GUID &g) {
  char b[40];
  snprintf(b, sizeof b, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3, g.Data4[0],
           g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return b;
}

// ---------------------------------------------------------------------------
// Records

struct firmware::handle_rec {
  std::vector<std::pair<EFI_GUID, void *>> protocols;
};

// The record's address doubles as the EFI_EVENT value, so an event is checked by searching the
// list for that address.
struct firmware::event_rec {
  UINT32 type;
  EFI_TPL tpl;
  EFI_EVENT_NOTIFY notify;
  void *context;
  bool signaled = false;
  EFI_TIMER_DELAY timer = TimerCancel;
  UINT64 trigger = 0;
};

// Compares addresses only, so a stale or made-up handle gives null and is not dereferenced.
firmware::handle_rec *firmware::find_handle(EFI_HANDLE h) const {
  for (auto &r : handles_)
    if (r.get() == h) return r.get();
  return nullptr;
}

// ---------------------------------------------------------------------------
// Memory

EFI_STATUS firmware::allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **out) {
  if (!out) return EFI_INVALID_PARAMETER;
  // Pool and page requests share one sequence counter, and refused requests use up a number too.
  // The numbering therefore does not shift when the hook fails one of them.
  alloc_request req{alloc_kind::pool, AllocateAnyPages, type, size, alloc_seq_++};
  if (fail_allocation && fail_allocation(req)) return EFI_OUT_OF_RESOURCES;
  // Sizes above 64 GiB are refused here and do not reach the host allocator.
  if (size > (uint64_t(1) << 36)) return EFI_OUT_OF_RESOURCES;
  // A zero-byte request still yields a real pointer, which is tracked and must be freed like the
  // others.
  void *p = malloc(size ? size : 1);
  if (!p) return EFI_OUT_OF_RESOURCES;
  // The fill is not zero, so code that counts on cleared memory misbehaves visibly.
  memset(p, 0xAF, size);
  pool_[p] = pool_block{size, type};
  *out = p;
  return EFI_SUCCESS;
}

EFI_STATUS firmware::free_pool(void *p) {
  auto it = pool_.find(p);
  // A double free lands here as well, because freeing removes the entry.
  if (it == pool_.end()) check::abort_case("fake firmware: FreePool of a pointer that is not pool memory: " + check::show(p));
  memset(p, 0xDE, it->second.size);
  free(p);
  pool_.erase(it);
  return EFI_SUCCESS;
}

uint64_t firmware::pool_bytes_outstanding() const {
  uint64_t n = 0;
  for (auto &b : pool_) n += b.second.size;
  return n;
}

// Only the start address of a block is recognised, not a pointer into its middle.
EFI_MEMORY_TYPE firmware::pool_type(const void *p) const {
  auto it = pool_.find(const_cast<void *>(p));
  if (it == pool_.end()) check::abort_case("fake firmware: not a pool block");
  return it->second.type;
}

uint64_t firmware::pool_size(const void *p) const {
  auto it = pool_.find(const_cast<void *>(p));
  if (it == pool_.end()) check::abort_case("fake firmware: not a pool block");
  return it->second.size;
}

uint64_t firmware::pages_outstanding() const {
  uint64_t n = 0;
  for (auto &a : page_allocs_) n += a.second;
  return n;
}

// Restores the map's rules after a change: sorted by address, no empty descriptors, and touching
// neighbours of equal type and attributes joined. The top-down search in allocate_pages depends on
// the sorting.
void firmware::merge_map() {
  std::sort(map_.begin(), map_.end(),
            [](const EFI_MEMORY_DESCRIPTOR &a, const EFI_MEMORY_DESCRIPTOR &b) { return a.PhysicalStart < b.PhysicalStart; });
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  for (auto &d : map_) {
    if (d.NumberOfPages == 0) continue;
    if (!out.empty()) {
      auto &l = out.back();
      // Four pages at 0x10000 end at 0x14000, so a like descriptor that starts there is absorbed,
      // while one at 0x15000 stays separate.
      if (l.Type == d.Type && l.Attribute == d.Attribute && l.PhysicalStart + l.NumberOfPages * EFI_PAGE_SIZE == d.PhysicalStart) {
        l.NumberOfPages += d.NumberOfPages;
        continue;
      }
    }
    out.push_back(d);
  }
  map_ = out;
  // Makes earlier keys stale, so ExitBootServices refuses a caller whose map predates this change.
  map_key_++;
}

// Retypes [start, start + pages) in the map; with must_be_free the range
// must lie inside one conventional descriptor.
bool firmware::take_range(EFI_PHYSICAL_ADDRESS start, uint64_t pages, EFI_MEMORY_TYPE type, bool must_be_free) {
  uint64_t end = start + pages * EFI_PAGE_SIZE;
  for (size_t i = 0; i < map_.size(); i++) {
    // A copy, because the erase below would invalidate a reference.
    EFI_MEMORY_DESCRIPTOR d = map_[i];
    uint64_t dend = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
    // The range has to fit in a single descriptor. Like neighbours are already joined, so a range
    // that crosses a border would meet a gap or another type or attribute.
    if (start < d.PhysicalStart || end > dend) continue;
    if (must_be_free && d.Type != EfiConventionalMemory) return false;
    // Up to three pieces replace the descriptor. Taking 2 pages at 0x14000 out of 16 pages at
    // 0x10000 leaves 4 pages before and 10 after. The pieces are appended in any position because
    // merge_map sorts them.
    map_.erase(map_.begin() + long(i));
    if (start > d.PhysicalStart) {
      EFI_MEMORY_DESCRIPTOR a = d;
      a.NumberOfPages = (start - d.PhysicalStart) / EFI_PAGE_SIZE;
      map_.push_back(a);
    }
    EFI_MEMORY_DESCRIPTOR m = d;
    m.Type = type;
    m.PhysicalStart = m.VirtualStart = start;
    m.NumberOfPages = pages;
    map_.push_back(m);
    if (end < dend) {
      EFI_MEMORY_DESCRIPTOR b = d;
      b.PhysicalStart = b.VirtualStart = end;
      b.NumberOfPages = (dend - end) / EFI_PAGE_SIZE;
      map_.push_back(b);
    }
    merge_map();
    return true;
  }
  return false;
}

EFI_STATUS firmware::allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mem, UINTN pages, EFI_PHYSICAL_ADDRESS *addr) {
  if (!addr || type >= MaxAllocateType) return EFI_INVALID_PARAMETER;
  // Refuses values that lie between the defined memory types and the range UEFI leaves to vendors
  // and loaders.
  if (mem >= EfiMaxMemoryType && mem < 0x70000000u) return EFI_INVALID_PARAMETER;
  alloc_request req{alloc_kind::pages, type, mem, pages, alloc_seq_++};
  if (fail_allocation && fail_allocation(req)) return EFI_OUT_OF_RESOURCES;
  // Bounding the count by the arena also keeps the multiplication below from overflowing.
  if (pages == 0 || pages > arena_pages_) return EFI_OUT_OF_RESOURCES;
  uint64_t bytes = uint64_t(pages) * EFI_PAGE_SIZE;
  EFI_PHYSICAL_ADDRESS chosen = 0;
  bool found = false;
  if (type == AllocateAddress) {
    if (*addr & EFI_PAGE_MASK) return EFI_NOT_FOUND;
    // Only a proposal at this point; take_range decides whether the pages are free.
    chosen = *addr;
    found = true;
  } else {
    // Top-down, as firmware usually allocates.
    uint64_t limit = type == AllocateMaxAddress ? *addr : UINT64_MAX;
    // The map is sorted by address, so the reverse walk meets the highest free descriptor first
    // and takes pages from its upper end.
    for (auto it = map_.rbegin(); it != map_.rend(); ++it) {
      if (it->Type != EfiConventionalMemory || it->NumberOfPages < pages) continue;
      uint64_t top = it->PhysicalStart + it->NumberOfPages * EFI_PAGE_SIZE; // exclusive
      if (limit != UINT64_MAX) {
        // The limit is inclusive: it is the highest address that the last byte of the allocation
        // may have.
        if (limit < it->PhysicalStart + bytes - 1) continue;
        // With 16 free pages at 0x10000 and a limit of 0x1ABCD, top drops from 0x20000 to 0x1A000,
        // and a 2-page request gets 0x18000. The case of an all-ones limit is kept out, since
        // limit + 1 would wrap to zero.
        if (top - 1 > limit) top = (limit + 1) & ~uint64_t(EFI_PAGE_MASK);
      }
      if (top < it->PhysicalStart + bytes) continue;
      chosen = top - bytes;
      found = true;
      break;
    }
  }
  // A requested address that is in use or outside the arena is refused here, before anything has
  // changed.
  if (!found || !take_range(chosen, pages, mem, true)) return type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  // Physical addresses are host addresses inside the arena, so they can be written through
  // directly.
  memset(reinterpret_cast<void *>(uintptr_t(chosen)), 0xAF, bytes);
  page_allocs_[chosen] = pages;
  *addr = chosen;
  return EFI_SUCCESS;
}

EFI_STATUS firmware::free_pages(EFI_PHYSICAL_ADDRESS addr, UINTN pages) {
  auto it = page_allocs_.find(addr);
  if (it == page_allocs_.end())
    check::abort_case("fake firmware: FreePages of memory that was not allocated: " + check::show(addr));
  // Pages are freed only as a whole allocation; a partial free ends the case.
  if (it->second != pages)
    check::abort_case("fake firmware: FreePages with " + std::to_string(pages) + " pages of an allocation of " +
                      std::to_string(it->second));
  // The pages may have been joined with neighbouring allocations of the same type, in which case
  // take_range splits them out again.
  take_range(addr, pages, EfiConventionalMemory, false);
  // Freed pages stay mapped, so a stale pointer reads this pattern until the pages are handed out
  // again.
  memset(reinterpret_cast<void *>(uintptr_t(addr)), 0xDE, pages * EFI_PAGE_SIZE);
  page_allocs_.erase(it);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Handles and protocols

EFI_HANDLE firmware::new_handle() {
  // A handle is the address of its heap record, so growth of the list does not move it.
  handles_.push_back(std::make_unique<handle_rec>());
  return handles_.back().get();
}

bool firmware::handle_exists(EFI_HANDLE handle) const { return find_handle(handle) != nullptr; }

// A null handle creates a new one, and an interface already present is replaced, which
// ReinstallProtocolInterface builds on. The refusal to install the same GUID twice is made in the
// boot service callbacks, so tests calling this directly are not bound by it.
EFI_HANDLE firmware::install(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  if (!handle) handle = new_handle();
  handle_rec *r = find_handle(handle);
  if (!r) check::abort_case("fake firmware: install on an unknown handle");
  for (auto &p : r->protocols)
    if (p.first == guid) {
      p.second = interface;
      return handle;
    }
  r->protocols.push_back({guid, interface});
  return handle;
}

// An unknown handle is ignored. The handle itself remains even when its last protocol goes;
// handles_with_any then passes over it.
void firmware::uninstall(EFI_HANDLE handle, const EFI_GUID &guid) {
  handle_rec *r = find_handle(handle);
  if (!r) return;
  r->protocols.erase(std::remove_if(r->protocols.begin(), r->protocols.end(), [&](auto &p) { return p.first == guid; }),
                     r->protocols.end());
}

// Null can mean that the protocol is absent or that it was installed with a null interface;
// has_protocol tells the two apart.
void *firmware::protocol(EFI_HANDLE handle, const EFI_GUID &guid) const {
  handle_rec *r = find_handle(handle);
  if (!r) return nullptr;
  for (auto &p : r->protocols)
    if (p.first == guid) return p.second;
  return nullptr;
}

bool firmware::has_protocol(EFI_HANDLE handle, const EFI_GUID &guid) const {
  handle_rec *r = find_handle(handle);
  if (!r) return false;
  for (auto &p : r->protocols)
    if (p.first == guid) return true;
  return false;
}

// Handles come out in creation order, which makes LocateProtocol's choice of the first one
// repeatable.
std::vector<EFI_HANDLE> firmware::handles_with(const EFI_GUID &guid) const {
  std::vector<EFI_HANDLE> v;
  for (auto &r : handles_)
    for (auto &p : r->protocols)
      if (p.first == guid) v.push_back(r.get());
  return v;
}

// ---------------------------------------------------------------------------
// Device path helpers (for LocateDevicePath and the duplicate check)

static size_t dp_node_len(const EFI_DEVICE_PATH_PROTOCOL *n) { return size_t(n->Length[0]) | (size_t(n->Length[1]) << 8); }
static bool dp_is_end(const EFI_DEVICE_PATH_PROTOCOL *n) {
  return n->Type == END_DEVICE_PATH_TYPE && n->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
// The length includes the end node: a 6-byte node followed by the 4-byte end node gives 10.
static size_t dp_size(const EFI_DEVICE_PATH_PROTOCOL *dp) {
  size_t total = 0;
  // The cap stops the walk when no end node turns up.
  for (int guard = 0; guard < 4096; guard++) {
    size_t l = dp_node_len(dp);
    // Four bytes is the node header alone. A length of zero would leave the walk standing on the
    // same node.
    if (l < 4) check::abort_case("fake firmware: device path node shorter than 4 bytes");
    total += l;
    if (dp_is_end(dp)) return total;
    dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const uint8_t *>(dp) + l);
  }
  check::abort_case("fake firmware: device path without an end node");
}

// ---------------------------------------------------------------------------
// Boot services

namespace bsi {

// Remembered only so that RaiseTPL can return the previous level; SignalEvent does not consult it
// before running a callback.
static EFI_TPL current_tpl = TPL_APPLICATION;

static EFI_TPL EFIAPI RaiseTPL(EFI_TPL tpl) {
  EFI_TPL old = current_tpl;
  current_tpl = tpl;
  return old;
}
static VOID EFIAPI RestoreTPL(EFI_TPL tpl) { current_tpl = tpl; }

static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mem, UINTN pages, EFI_PHYSICAL_ADDRESS *addr) {
  check_boot_services("AllocatePages");
  return F().allocate_pages(type, mem, pages, addr);
}
static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS addr, UINTN pages) {
  check_boot_services("FreePages");
  return F().free_pages(addr, pages);
}

constexpr UINTN FAKE_DESCRIPTOR_SIZE = 48; // larger than the record, as real firmware does

static EFI_STATUS EFIAPI GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *desc_size, UINT32 *version) {
  if (!size) return EFI_INVALID_PARAMETER;
  auto m = F().memory_map();
  UINTN need = m.size() * FAKE_DESCRIPTOR_SIZE;
  if (desc_size) *desc_size = FAKE_DESCRIPTOR_SIZE;
  if (version) *version = EFI_MEMORY_DESCRIPTOR_VERSION;
  // Descriptor size and version are already written, so a first call with a size of zero learns
  // what it needs to prepare the buffer.
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!map) return EFI_INVALID_PARAMETER;
  uint8_t *out = reinterpret_cast<uint8_t *>(map);
  memset(out, 0, need);
  // Records lie 48 bytes apart, so record 2 starts at byte 96. A caller that indexes the buffer as
  // a plain array, and does not step by the returned size, reads the wrong bytes.
  for (size_t i = 0; i < m.size(); i++) memcpy(out + i * FAKE_DESCRIPTOR_SIZE, &m[i], sizeof(EFI_MEMORY_DESCRIPTOR));
  *size = need;
  // The key is handed out only together with a complete map, not with a too-small answer.
  if (key) *key = F().map_key();
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  check_boot_services("AllocatePool");
  return F().allocate_pool(type, size, buffer);
}
static EFI_STATUS EFIAPI FreePool(VOID *buffer) {
  check_boot_services("FreePool");
  return F().free_pool(buffer);
}

static EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID *ctx, EFI_EVENT *event) {
  if (!event) return EFI_INVALID_PARAMETER;
  auto e = std::make_unique<firmware::event_rec>();
  e->type = type;
  e->tpl = tpl;
  e->notify = fn;
  e->context = ctx;
  *event = e.get();
  // Moving the unique_ptr leaves the record where it is, so the event value already given to the
  // caller stays good.
  F().events_.push_back(std::move(e));
  return EFI_SUCCESS;
}
// The event group GUID is ignored; the event behaves like one from CreateEvent.
static EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID *ctx, const EFI_GUID *, EFI_EVENT *event) {
  return CreateEvent(type, tpl, fn, const_cast<VOID *>(ctx), event);
}
static firmware::event_rec *find_event(EFI_EVENT e) {
  for (auto &r : F().events_)
    if (r.get() == e) return r.get();
  return nullptr;
}
static EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger) {
  auto *e = find_event(event);
  if (!e) return EFI_INVALID_PARAMETER;
  // Only recorded. No clock runs in the background, and WaitForEvent treats a timer that is not
  // cancelled as due.
  e->timer = type;
  e->trigger = trigger;
  return EFI_SUCCESS;
}
// Timer events fire at once (time is simulated); other events must have
// been signalled.
static EFI_STATUS EFIAPI WaitForEvent(UINTN n, EFI_EVENT *events, UINTN *index) {
  if (n == 0 || !events || !index) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < n; i++) {
    auto *e = find_event(events[i]);
    if (!e) return EFI_INVALID_PARAMETER;
    // Events are tried in array order, so the lowest index wins when several are ready.
    if (e->signaled || e->timer != TimerCancel) {
      // UEFI timers count in units of 100 ns, so a trigger of 10000 adds 1000 microseconds of
      // simulated time.
      if (e->timer != TimerCancel) F().stalled_us += e->trigger / 10;
      e->signaled = false;
      *index = i;
      return EFI_SUCCESS;
    }
  }
  // Nothing runs in parallel that could signal an event, so the case ends here instead of hanging.
  check::abort_case("fake firmware: WaitForEvent would wait forever");
}
static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) {
  auto *e = find_event(event);
  if (!e) return EFI_INVALID_PARAMETER;
  e->signaled = true;
  // The callback runs inside this call, and only for events created as notify-on-signal. The
  // record is not touched afterwards, since the callback may close the event.
  if (e->notify && (e->type & EVT_NOTIFY_SIGNAL)) e->notify(event, e->context);
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
  auto &v = F().events_;
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it->get() == event) {
      v.erase(it);
      return EFI_SUCCESS;
    }
  return EFI_INVALID_PARAMETER;
}
static EFI_STATUS EFIAPI CheckEvent(EFI_EVENT event) {
  auto *e = find_event(event);
  if (!e) return EFI_INVALID_PARAMETER;
  // A successful check uses up the signal, so a second check reports not ready until the event is
  // signalled again.
  if (e->signaled) {
    e->signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

static const EFI_DEVICE_PATH_PROTOCOL *handle_device_path(EFI_HANDLE h) {
  return static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(F().protocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
}

static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE type, VOID *iface) {
  check_boot_services("InstallProtocolInterface");
  if (!handle || !guid || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  // A null *handle asks for a new handle, so the checks on an existing one are skipped for it.
  if (*handle && !F().handle_exists(*handle)) return EFI_INVALID_PARAMETER;
  if (*handle && F().has_protocol(*handle, *guid)) return EFI_INVALID_PARAMETER;
  *handle = F().install(*handle, *guid, iface);
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *guid, VOID *iface) {
  if (!guid || !F().handle_exists(handle)) return EFI_INVALID_PARAMETER;
  // The interface pointer has to match as well as the GUID. The presence check comes first because
  // a null from protocol() alone would be ambiguous.
  if (!F().has_protocol(handle, *guid) || F().protocol(handle, *guid) != iface) return EFI_NOT_FOUND;
  F().uninstall(handle, *guid);
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *guid, VOID *old_iface, VOID *new_iface) {
  if (!guid || !F().handle_exists(handle)) return EFI_INVALID_PARAMETER;
  if (!F().has_protocol(handle, *guid) || F().protocol(handle, *guid) != old_iface) return EFI_NOT_FOUND;
  F().install(handle, *guid, new_iface);
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **iface) {
  check_boot_services("HandleProtocol");
  if (!guid || !iface) return EFI_INVALID_PARAMETER;
  if (!F().handle_exists(handle)) return EFI_INVALID_PARAMETER;
  if (!F().has_protocol(handle, *guid)) {
    *iface = nullptr;
    return EFI_UNSUPPORTED;
  }
  *iface = F().protocol(handle, *guid);
  return EFI_SUCCESS;
}
// Each registration gets the address of the same static token, and the event is not kept, so no
// notification follows.
static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *, EFI_EVENT, VOID **registration) {
  if (!registration) return EFI_INVALID_PARAMETER;
  static int token;
  *registration = &token;
  return EFI_SUCCESS;
}
// Shared by LocateHandle and LocateHandleBuffer. An empty result is turned into "not found", so
// callers that pass the status check hold at least one handle.
static std::vector<EFI_HANDLE> search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, EFI_STATUS *st) {
  std::vector<EFI_HANDLE> v;
  *st = EFI_SUCCESS;
  if (type == ByProtocol) {
    if (!guid) {
      *st = EFI_INVALID_PARAMETER;
      return v;
    }
    v = F().handles_with(*guid);
  } else if (type == AllHandles) {
    v = F().handles_with_any();
  } else {
    *st = EFI_UNSUPPORTED;
    return v;
  }
  if (v.empty()) *st = EFI_NOT_FOUND;
  return v;
}
static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, VOID *, UINTN *size, EFI_HANDLE *buffer) {
  if (!size) return EFI_INVALID_PARAMETER;
  EFI_STATUS st;
  auto v = search(type, guid, &st);
  if (st != EFI_SUCCESS) return st;
  UINTN need = v.size() * sizeof(EFI_HANDLE);
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!buffer) return EFI_INVALID_PARAMETER;
  memcpy(buffer, v.data(), need);
  *size = need;
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, VOID *, UINTN *count, EFI_HANDLE **buffer) {
  check_boot_services("LocateHandleBuffer");
  if (!count || !buffer) return EFI_INVALID_PARAMETER;
  EFI_STATUS st;
  auto v = search(type, guid, &st);
  *count = 0;
  *buffer = nullptr;
  if (st != EFI_SUCCESS) return st;
  void *p;
  // Allocated as pool memory, so the caller releases it with FreePool and it counts as outstanding
  // until then. The allocation hook can make this fail too.
  st = F().allocate_pool(EfiBootServicesData, v.size() * sizeof(EFI_HANDLE), &p);
  if (st != EFI_SUCCESS) return st;
  memcpy(p, v.data(), v.size() * sizeof(EFI_HANDLE));
  *buffer = static_cast<EFI_HANDLE *>(p);
  *count = v.size();
  return EFI_SUCCESS;
}
// The handle whose device path is the longest node-wise prefix of *path.
static EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
  if (!guid || !path || !*path || !device) return EFI_INVALID_PARAMETER;
  EFI_HANDLE best = nullptr;
  size_t best_len = 0;
  bool have = false;
  for (EFI_HANDLE h : F().handles_with(*guid)) {
    const EFI_DEVICE_PATH_PROTOCOL *hp = handle_device_path(h);
    if (!hp) continue;
    // The end nodes are left out, because a shorter path's end node would not match the bytes in
    // the middle of a longer path.
    size_t hsize = dp_size(hp) - 4; // without the end node
    size_t psize = dp_size(*path) - 4;
    if (hsize > psize || memcmp(hp, *path, hsize) != 0) continue;
    // the prefix must end at a node boundary of *path
    size_t off = 0;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(*path);
    while (off < hsize) off += dp_node_len(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p + off));
    // Stepping by whole nodes overshoots when the match stops inside a node: with nodes of 12 and
    // 8 bytes, off goes 0, 12, 20, so a 16-byte match is rejected.
    if (off != hsize) continue;
    // The comparison is strict, so of two equally long matches the earlier handle stays.
    if (!have || hsize > best_len) {
      best = h;
      best_len = hsize;
      have = true;
    }
  }
  if (!have) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*path) + best_len);
  // The caller's path now starts behind the matched nodes; after an exact match it points at the
  // end node.
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *guid, VOID *table) {
  if (!guid) return EFI_INVALID_PARAMETER;
  if (!table && !F().configuration_table(*guid)) {
    // removal of an absent table
    bool present = false;
    for (UINTN i = 0; i < F().st.NumberOfTableEntries; i++)
      if (F().st.ConfigurationTable[i].VendorGuid == *guid) present = true;
    if (!present) return EFI_NOT_FOUND;
  }
  F().set_configuration_table(*guid, table);
  return EFI_SUCCESS;
}

// Does not return, which is why the callbacks below need no return value. A test replaces the
// table entry when its code reaches one of them.
[[noreturn]] static void not_implemented(const char *what) {
  check::abort_case(std::string("fake firmware: ") + what + " is not implemented; a test must install one");
}
static EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, EFI_HANDLE *) { not_implemented("LoadImage"); }
static EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN *, CHAR16 **) { not_implemented("StartImage"); }
static EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) { not_implemented("Exit"); }
static EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE) { not_implemented("UnloadImage"); }
static EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN key) {
  // A key from before the latest map change is refused and boot services stay active, so the
  // caller can fetch the map again and retry.
  if (key != F().map_key()) return EFI_INVALID_PARAMETER;
  F().exited_boot_services = true;
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *count) {
  if (!count) return EFI_INVALID_PARAMETER;
  *count = F().monotonic_count++;
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI Stall(UINTN us) {
  // Returns at once: the request is logged and added to the simulated time.
  F().stalls.push_back(us);
  F().stalled_us += us;
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI SetWatchdogTimer(UINTN timeout, UINT64, UINTN, CHAR16 *) {
  F().watchdog_timeouts.push_back(timeout);
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI ConnectController(EFI_HANDLE h, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
  return F().handle_exists(h) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}
static EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE h, EFI_HANDLE, EFI_HANDLE) {
  return F().handle_exists(h) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}
static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **iface, EFI_HANDLE, EFI_HANDLE, UINT32 attributes) {
  check_boot_services("OpenProtocol");
  if (!guid) return EFI_INVALID_PARAMETER;
  // A test-only open delivers no interface, so it is the one case in which iface may be null.
  if (!iface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_INVALID_PARAMETER;
  if (!F().handle_exists(handle)) return EFI_INVALID_PARAMETER;
  if (!F().has_protocol(handle, *guid)) {
    if (iface) *iface = nullptr;
    return EFI_UNSUPPORTED;
  }
  if (iface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *iface = F().protocol(handle, *guid);
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE, EFI_HANDLE) {
  if (!guid || !F().handle_exists(handle)) return EFI_INVALID_PARAMETER;
  return F().has_protocol(handle, *guid) ? EFI_SUCCESS : EFI_NOT_FOUND;
}
static EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *guid, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **buf, UINTN *count) {
  if (!guid || !buf || !count || !F().handle_exists(handle)) return EFI_INVALID_PARAMETER;
  if (!F().has_protocol(handle, *guid)) return EFI_NOT_FOUND;
  void *p;
  // Who opened a protocol is not tracked, so the list is empty. The zero-byte block still gives
  // the caller a buffer to pass to FreePool.
  EFI_STATUS st = F().allocate_pool(EfiBootServicesData, 0, &p);
  if (st != EFI_SUCCESS) return st;
  *buf = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(p);
  *count = 0;
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buf, UINTN *count) {
  if (!buf || !count) return EFI_INVALID_PARAMETER;
  auto *r = F().find_handle(handle);
  if (!r) return EFI_INVALID_PARAMETER;
  void *p;
  EFI_STATUS st = F().allocate_pool(EfiBootServicesData, r->protocols.size() * sizeof(EFI_GUID *), &p);
  if (st != EFI_SUCCESS) return st;
  EFI_GUID **out = static_cast<EFI_GUID **>(p);
  // The caller frees the array, but the GUIDs it points to remain inside the handle's record.
  // Adding or removing protocols on the handle can leave these pointers stale.
  for (size_t i = 0; i < r->protocols.size(); i++) out[i] = &r->protocols[i].first;
  *buf = out;
  *count = r->protocols.size();
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *guid, VOID *, VOID **iface) {
  check_boot_services("LocateProtocol");
  if (!guid || !iface) return EFI_INVALID_PARAMETER;
  auto v = F().handles_with(*guid);
  if (v.empty()) {
    *iface = nullptr;
    return EFI_NOT_FOUND;
  }
  *iface = F().protocol(v.front(), *guid);
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...) {
  check_boot_services("InstallMultipleProtocolInterfaces");
  if (!handle) return EFI_INVALID_PARAMETER;
  std::vector<std::pair<const EFI_GUID *, void *>> pairs;
  EFI_VA_LIST ap;
  EFI_VA_START(ap, handle);
  for (;;) {
    const EFI_GUID *g = EFI_VA_ARG(ap, const EFI_GUID *);
    // A null GUID ends the list. The check stands before the second read because no interface
    // follows the terminator.
    if (!g) break;
    void *i = EFI_VA_ARG(ap, void *);
    pairs.push_back({g, i});
  }
  EFI_VA_END(ap);
  // A new handle may not duplicate the device path of an existing one.
  if (!*handle) {
    for (auto &p : pairs) {
      if (*p.first != EFI_DEVICE_PATH_PROTOCOL_GUID || !p.second) continue;
      auto *want = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p.second);
      size_t n = dp_size(want);
      for (EFI_HANDLE h : F().handles_with(EFI_DEVICE_PATH_PROTOCOL_GUID)) {
        auto *have = handle_device_path(h);
        // Sizes are compared first, so memcmp stays inside both paths.
        if (have && dp_size(have) == n && memcmp(have, want, n) == 0) return EFI_ALREADY_STARTED;
      }
    }
  }
  EFI_HANDLE h = *handle;
  if (h && !F().handle_exists(h)) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < pairs.size(); i++) {
    // All or nothing: a conflict at pair i takes pairs 0 to i - 1 off again, and the caller's
    // *handle is not written.
    if (h && F().has_protocol(h, *pairs[i].first)) {
      for (size_t k = 0; k < i; k++) F().uninstall(h, *pairs[k].first);
      return EFI_INVALID_PARAMETER;
    }
    // With a null h the first install creates the handle, and later pairs go onto that same one.
    h = F().install(h, *pairs[i].first, pairs[i].second);
  }
  *handle = h;
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  if (!F().handle_exists(handle)) return EFI_INVALID_PARAMETER;
  std::vector<std::pair<const EFI_GUID *, void *>> pairs;
  EFI_VA_LIST ap;
  EFI_VA_START(ap, handle);
  for (;;) {
    const EFI_GUID *g = EFI_VA_ARG(ap, const EFI_GUID *);
    if (!g) break;
    void *i = EFI_VA_ARG(ap, void *);
    pairs.push_back({g, i});
  }
  EFI_VA_END(ap);
  // All pairs are verified before the first removal, so a mismatch leaves the handle as it was.
  for (auto &p : pairs)
    if (!F().has_protocol(handle, *p.first) || F().protocol(handle, *p.first) != p.second) return EFI_INVALID_PARAMETER;
  for (auto &p : pairs) F().uninstall(handle, *p.first);
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI CalculateCrc32(const VOID *data, UINTN size, UINT32 *crc) {
  if (!data || !crc || size == 0) return EFI_INVALID_PARAMETER;
  uint32_t c = 0xFFFFFFFFu;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  for (UINTN i = 0; i < size; i++) {
    c ^= p[i];
    // Handles one bit per round. A low bit of 1 makes 0 - 1 an all-ones mask, so the polynomial is
    // mixed in; a low bit of 0 makes the mask zero and leaves just the shift.
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  *crc = ~c;
  return EFI_SUCCESS;
}
// Uses memmove because UEFI allows the buffers of CopyMem to overlap.
static VOID EFIAPI CopyMem(VOID *d, const VOID *s, UINTN n) { memmove(d, s, n); }
static VOID EFIAPI SetMem(VOID *d, UINTN n, UINT8 v) { memset(d, v, n); }

} // namespace bsi

// ---------------------------------------------------------------------------
// Runtime services

namespace rti {

static EFI_STATUS EFIAPI GetTime(EFI_TIME *t, EFI_TIME_CAPABILITIES *caps) {
  if (!t) return EFI_INVALID_PARAMETER;
  // Lets a test make the clock fail; *t is not written then.
  if (F().get_time_status != EFI_SUCCESS) return F().get_time_status;
  *t = F().time;
  if (caps) *caps = EFI_TIME_CAPABILITIES{1, 50000000, 0};
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI SetTime(EFI_TIME *t) {
  if (!t) return EFI_INVALID_PARAMETER;
  F().time = *t;
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return EFI_UNSUPPORTED; }
static EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME *) { return EFI_UNSUPPORTED; }
static EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) { return EFI_UNSUPPORTED; }
static EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID **) { return EFI_UNSUPPORTED; }

static std::u16string name_of(const CHAR16 *n) { return std::u16string(n); }

static EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attrs, UINTN *size, VOID *data) {
  if (!name || !guid || !size) return EFI_INVALID_PARAMETER;
  // The hook gets false for reads and true for writes. A failing status is returned before the
  // store is consulted.
  if (F().variable_fault) {
    EFI_STATUS st = F().variable_fault(false, *guid, name_of(name));
    if (st != EFI_SUCCESS) return st;
  }
  const variable *v = F().get_variable(*guid, name_of(name));
  if (!v) return EFI_NOT_FOUND;
  if (*size < v->data.size()) {
    *size = v->data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // An empty variable can be read without a buffer.
  if (!data && !v->data.empty()) return EFI_INVALID_PARAMETER;
  if (!v->data.empty()) memcpy(data, v->data.data(), v->data.size());
  *size = v->data.size();
  if (attrs) *attrs = v->attributes;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI GetNextVariableName(UINTN *size, CHAR16 *name, EFI_GUID *guid) {
  if (!size || !name || !guid) return EFI_INVALID_PARAMETER;
  auto &vars = F().variables;
  auto it = vars.begin();
  // An empty name starts the enumeration. Otherwise the previous name and GUID must still be in
  // the store, since the walk resumes behind that entry; deleting it in between makes the next
  // call fail.
  if (name[0] != 0) {
    it = vars.find({guid_key(*guid), name_of(name)});
    if (it == vars.end()) return EFI_INVALID_PARAMETER;
    ++it;
  }
  if (it == vars.end()) return EFI_NOT_FOUND;
  UINTN need = (it->first.second.size() + 1) * sizeof(CHAR16);
  // Name and GUID are still the previous ones here, so the caller can repeat the call with a
  // larger buffer and lose nothing.
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(name, it->first.second.c_str(), need);
  // recover the GUID from the stored key
  unsigned d1, d2, d3, b[8];
  sscanf(it->first.first.c_str(), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", &d1, &d2, &d3, &b[0], &b[1], &b[2],
         &b[3], &b[4], &b[5], &b[6], &b[7]);
  // The %x conversions fill unsigned ints, so the narrower GUID fields are set from temporaries.
  guid->Data1 = d1;
  guid->Data2 = uint16_t(d2);
  guid->Data3 = uint16_t(d3);
  for (int i = 0; i < 8; i++) guid->Data4[i] = uint8_t(b[i]);
  *size = need;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attrs, UINTN size, const VOID *data) {
  if (!name || !guid || name[0] == 0) return EFI_INVALID_PARAMETER;
  if (size != 0 && !data) return EFI_INVALID_PARAMETER;
  // UEFI does not allow runtime access without boot service access.
  if ((attrs & EFI_VARIABLE_RUNTIME_ACCESS) && !(attrs & EFI_VARIABLE_BOOTSERVICE_ACCESS)) return EFI_INVALID_PARAMETER;
  if (F().variable_fault) {
    EFI_STATUS st = F().variable_fault(true, *guid, name_of(name));
    if (st != EFI_SUCCESS) return st;
  }
  auto key = std::make_pair(guid_key(*guid), name_of(name));
  auto &vars = F().variables;
  auto it = vars.find(key);
  bool append = attrs & EFI_VARIABLE_APPEND_WRITE;
  // Append describes this one write and is not a property of the variable, so it is stripped
  // before attributes are compared or stored.
  UINT32 plain = attrs & ~EFI_VARIABLE_APPEND_WRITE;
  // Without access attributes, or with no data and no append, the call is a deletion.
  if (plain == 0 || (size == 0 && !append)) {
    if (it == vars.end()) return EFI_NOT_FOUND;
    vars.erase(it);
    return EFI_SUCCESS;
  }
  const uint8_t *b = static_cast<const uint8_t *>(data);
  if (it != vars.end()) {
    // Attributes cannot change in place; the variable has to be deleted and created again.
    if (it->second.attributes != plain) return EFI_INVALID_PARAMETER;
    if (append) it->second.data.insert(it->second.data.end(), b, b + size);
    else it->second.data.assign(b, b + size);
    return EFI_SUCCESS;
  }
  vars[key] = variable{plain, std::vector<uint8_t>(b, b + size)};
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *high) {
  if (!high) return EFI_INVALID_PARAMETER;
  F().monotonic_count += uint64_t(1) << 32;
  *high = uint32_t(F().monotonic_count >> 32);
  return EFI_SUCCESS;
}
static VOID EFIAPI ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN, const VOID *) {
  // Does not return. Inside runs_into_halt a reset therefore counts as a halt, and elsewhere it
  // ends the case with type and status in the message.
  stop("fake firmware: ResetSystem(" + std::to_string(type) + ", " + check::show(status) + ")");
}
static EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
static EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) { return EFI_UNSUPPORTED; }
static EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64 *max_storage, UINT64 *remaining, UINT64 *max_size) {
  if (!max_storage || !remaining || !max_size) return EFI_INVALID_PARAMETER;
  *max_storage = 0x40000;
  *remaining = 0x30000;
  *max_size = 0x8000;
  return EFI_SUCCESS;
}

} // namespace rti

// ---------------------------------------------------------------------------
// Console

namespace coni {

static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *s) {
  if (!s) return EFI_INVALID_PARAMETER;
  F().output(s);
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) { return EFI_SUCCESS; }
// Indexed by mode number together with the rows: mode 2 is 100 columns by 31 rows. A new mode also
// needs the 3 raised in QueryMode, SetMode and the constructor's con_mode.
static const UINTN mode_cols[] = {80, 80, 100};
static const UINTN mode_rows[] = {25, 50, 31};
static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *cols, UINTN *rows) {
  if (mode >= 3) return EFI_UNSUPPORTED;
  if (cols) *cols = mode_cols[mode];
  if (rows) *rows = mode_rows[mode];
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode) {
  if (mode >= 3) return EFI_UNSUPPORTED;
  F().con_mode.Mode = INT32(mode);
  F().con_mode.CursorColumn = F().con_mode.CursorRow = 0;
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN attr) {
  F().attribute_changes.push_back(attr);
  F().con_mode.Attribute = INT32(attr);
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
  // Only the cursor moves; the recorded console text is kept for the test.
  F().con_mode.CursorColumn = F().con_mode.CursorRow = 0;
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN col, UINTN row) {
  F().con_mode.CursorColumn = INT32(col);
  F().con_mode.CursorRow = INT32(row);
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN visible) {
  F().con_mode.CursorVisible = visible;
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *) { return EFI_NOT_READY; }

} // namespace coni

void firmware::output(const CHAR16 *s) {
  std::u16string t(s);
  console += t;
  // Keeps the attribute in force at the time of the write, so a test can check the colour of each
  // string.
  console_writes.push_back({t, UINTN(con_mode.Attribute)});
  for (char16_t c : t) {
    // Carriage return and line feed act separately: a lone line feed goes down a row and keeps the
    // column.
    if (c == u'\r') con_mode.CursorColumn = 0;
    else if (c == u'\n') con_mode.CursorRow++;
    else if (c == u'\b') {
      if (con_mode.CursorColumn > 0) con_mode.CursorColumn--;
    } else if (++con_mode.CursorColumn >= INT32(coni::mode_cols[con_mode.Mode])) {
      // The condition has already advanced the column. With 80 columns, the 80th character moves
      // it from 79 to 80, so the cursor wraps at once and does not wait for the next character.
      con_mode.CursorColumn = 0;
      con_mode.CursorRow++;
    }
  }
}

std::string firmware::console_utf8() const { return u8(console); }

// Drops carriage returns, so expected text in tests can use plain line feeds.
std::string firmware::console_plain() const {
  std::string s = u8(console), r;
  for (char c : s)
    if (c != '\r') r += c;
  return r;
}

std::string firmware::console_last_line() const {
  std::string s = console_plain();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  // Trailing line feeds are gone by now, so "a", "b" and two line feeds give "b", not an empty
  // string.
  size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

// Cursor row, mode and current attribute stay as they are; only the records and the column start
// over.
void firmware::clear_console() {
  console.clear();
  console_writes.clear();
  attribute_changes.clear();
  con_mode.CursorColumn = 0;
}

// ---------------------------------------------------------------------------
// RNG

namespace rngi {
static EFI_STATUS EFIAPI GetInfo(EFI_RNG_PROTOCOL *, UINTN *size, EFI_RNG_ALGORITHM *list) {
  if (!size) return EFI_INVALID_PARAMETER;
  if (*size < sizeof(EFI_RNG_ALGORITHM)) {
    *size = sizeof(EFI_RNG_ALGORITHM);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!list) return EFI_INVALID_PARAMETER;
  *list = EFI_RNG_ALGORITHM_RAW;
  *size = sizeof(EFI_RNG_ALGORITHM);
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI GetRNG(EFI_RNG_PROTOCOL *, const EFI_RNG_ALGORITHM *alg, UINTN len, UINT8 *out) {
  // Logged before the checks, so refused requests are in the list too.
  F().rng_requests.push_back(len);
  if (!out || len == 0) return EFI_INVALID_PARAMETER;
  // A null algorithm selects the default; otherwise raw is the only one accepted.
  if (alg && *alg != EFI_RNG_ALGORITHM_RAW) return EFI_UNSUPPORTED;
  if (F().rng_status != EFI_SUCCESS) return F().rng_status;
  F().rng_source(out, len);
  return EFI_SUCCESS;
}
} // namespace rngi

// Repeated calls return the handle that already carries the protocol, so at most one is added this
// way.
EFI_HANDLE firmware::install_rng() {
  auto existing = handles_with(EFI_RNG_PROTOCOL_GUID);
  if (!existing.empty()) return existing.front();
  return install(nullptr, EFI_RNG_PROTOCOL_GUID, &rng);
}

// ---------------------------------------------------------------------------
// Variables and configuration tables

void firmware::set_variable(const EFI_GUID &guid, const std::u16string &name, UINT32 attributes, const std::vector<uint8_t> &data) {
  // Writes straight into the store, past the fault hook and the attribute rules that SetVariable
  // applies. An existing variable is replaced.
  variables[{guid_key(guid), name}] = variable{attributes, data};
}

// The pointer leads into the store and is good until that variable is erased.
const variable *firmware::get_variable(const EFI_GUID &guid, const std::u16string &name) const {
  auto it = variables.find({guid_key(guid), name});
  return it == variables.end() ? nullptr : &it->second;
}

void firmware::delete_variable(const EFI_GUID &guid, const std::u16string &name) { variables.erase({guid_key(guid), name}); }

void *firmware::configuration_table(const EFI_GUID &guid) const {
  for (auto &c : config_)
    if (c.VendorGuid == guid) return c.VendorTable;
  return nullptr;
}

void firmware::set_configuration_table(const EFI_GUID &guid, void *table) {
  for (auto it = config_.begin(); it != config_.end(); ++it)
    if (it->VendorGuid == guid) {
      if (table) it->VendorTable = table;
      else config_.erase(it);
      goto done;
    }
  if (table) config_.push_back({guid, table});
done:
  // The vector may have moved, shrunk or become empty, so the system table's pointer and count are
  // refreshed after each change. Leaving this out would let code under test read freed memory.
  st.ConfigurationTable = config_.empty() ? nullptr : config_.data();
  st.NumberOfTableEntries = config_.size();
}

std::vector<EFI_HANDLE> firmware::handles_with_any() const {
  std::vector<EFI_HANDLE> v;
  for (auto &r : handles_)
    if (!r->protocols.empty()) v.push_back(r.get());
  return v;
}

// ---------------------------------------------------------------------------
// Images

EFI_HANDLE firmware::add_image(const std::vector<uint8_t> &bytes, EFI_HANDLE device) {
  auto rec = std::make_unique<image_rec>();
  // An empty image still gets memory and thus a usable base address, although its reported size
  // stays 0.
  rec->mem_size = bytes.empty() ? 1 : bytes.size();
  // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 5000 becomes
  // 8192.
  rec->mem = static_cast<uint8_t *>(aligned_alloc(4096, (rec->mem_size + 4095) & ~size_t(4095)));
  memcpy(rec->mem, bytes.data(), bytes.size());
  memset(&rec->li, 0, sizeof rec->li);
  rec->li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  rec->li.SystemTable = &st;
  rec->li.DeviceHandle = device;
  rec->li.ImageBase = rec->mem;
  rec->li.ImageSize = bytes.size();
  rec->li.ImageCodeType = EfiLoaderCode;
  rec->li.ImageDataType = EfiLoaderData;
  EFI_HANDLE h = install(nullptr, EFI_LOADED_IMAGE_PROTOCOL_GUID, &rec->li);
  // Moving the unique_ptr leaves the record in place, so the interface installed from it above
  // stays valid.
  images_[h] = std::move(rec);
  return h;
}

EFI_LOADED_IMAGE_PROTOCOL *firmware::loaded_image(EFI_HANDLE image) {
  auto it = images_.find(image);
  if (it == images_.end()) check::abort_case("fake firmware: not an image handle");
  return &it->second->li;
}

void firmware::set_load_options_raw(EFI_HANDLE image, const std::vector<uint8_t> &bytes) {
  auto it = images_.find(image);
  if (it == images_.end()) check::abort_case("fake firmware: not an image handle");
  // An exactly sized buffer, so that reads past LoadOptionsSize are caught.
  it->second->options = bytes;
  it->second->li.LoadOptionsSize = uint32_t(bytes.size());
  it->second->li.LoadOptions = bytes.empty() ? nullptr : it->second->options.data();
}

void firmware::set_load_options(EFI_HANDLE image, const std::u16string &text) {
  // The terminator is part of the options: "ab" takes (2 + 1) * 2 = 6 bytes.
  std::vector<uint8_t> b((text.size() + 1) * 2);
  memcpy(b.data(), text.c_str(), b.size());
  set_load_options_raw(image, b);
}

void firmware::set_shell_arguments(EFI_HANDLE image, const std::vector<std::u16string> &args) {
  auto it = images_.find(image);
  if (it == images_.end()) check::abort_case("fake firmware: not an image handle");
  image_rec &r = *it->second;
  r.args = args;
  r.argv.clear();
  // The pointers are taken from the record's own copy of the strings, so they do not depend on the
  // caller's vector. A later call for the same image replaces the strings and makes the earlier
  // argument pointers stale.
  for (auto &a : r.args) r.argv.push_back(const_cast<CHAR16 *>(a.c_str()));
  r.shell = EFI_SHELL_PARAMETERS_PROTOCOL{r.argv.data(), r.argv.size(), nullptr, nullptr, nullptr};
  install(image, EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &r.shell);
}

// ---------------------------------------------------------------------------
// Construction

static constexpr uint64_t ARENA_PAGES = 8192; // 32 MiB

firmware::firmware() {
  if (current_fw) check::abort_case("fake firmware: only one firmware object at a time");
  // Set early, because code that runs later in construction or from a callback looks the object up
  // through it.
  current_fw = this;

  // Page arena, below 4 GiB when the host lets us.
  size_t bytes = ARENA_PAGES * EFI_PAGE_SIZE;
  void *a = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (a == MAP_FAILED) a = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (a == MAP_FAILED) check::abort_case("fake firmware: cannot map the page arena");
  arena_ = static_cast<uint8_t *>(a);
  arena_base_ = reinterpret_cast<uintptr_t>(a);
  arena_pages_ = ARENA_PAGES;
  // The first 16 pages are reserved firmware memory, the rest is free.
  map_.push_back(EFI_MEMORY_DESCRIPTOR{EfiReservedMemoryType, 0, arena_base_, arena_base_, 16, EFI_MEMORY_WB});
  // The free part starts 16 pages, or 0x10000 bytes, into the arena and has 8192 - 16 = 8176
  // pages.
  map_.push_back(EFI_MEMORY_DESCRIPTOR{EfiConventionalMemory, 0, arena_base_ + 16 * EFI_PAGE_SIZE,
                                       arena_base_ + 16 * EFI_PAGE_SIZE, ARENA_PAGES - 16, EFI_MEMORY_WB});

  // Cleared first, so an entry that is not assigned below is null and holds no stray value.
  memset(&bs, 0, sizeof bs);
  bs.Hdr = EFI_TABLE_HEADER{EFI_BOOT_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof bs, 0, 0};
  using namespace bsi;
  bs.RaiseTPL = RaiseTPL;
  bs.RestoreTPL = RestoreTPL;
  bs.AllocatePages = AllocatePages;
  bs.FreePages = FreePages;
  bs.GetMemoryMap = GetMemoryMap;
  bs.AllocatePool = AllocatePool;
  bs.FreePool = FreePool;
  bs.CreateEvent = CreateEvent;
  bs.SetTimer = SetTimer;
  bs.WaitForEvent = WaitForEvent;
  bs.SignalEvent = SignalEvent;
  bs.CloseEvent = CloseEvent;
  bs.CheckEvent = CheckEvent;
  bs.InstallProtocolInterface = InstallProtocolInterface;
  bs.ReinstallProtocolInterface = ReinstallProtocolInterface;
  bs.UninstallProtocolInterface = UninstallProtocolInterface;
  bs.HandleProtocol = HandleProtocol;
  bs.RegisterProtocolNotify = RegisterProtocolNotify;
  bs.LocateHandle = LocateHandle;
  bs.LocateDevicePath = LocateDevicePath;
  bs.InstallConfigurationTable = InstallConfigurationTable;
  bs.LoadImage = LoadImage;
  bs.StartImage = StartImage;
  bs.Exit = Exit;
  bs.UnloadImage = UnloadImage;
  bs.ExitBootServices = ExitBootServices;
  bs.GetNextMonotonicCount = GetNextMonotonicCount;
  bs.Stall = Stall;
  bs.SetWatchdogTimer = SetWatchdogTimer;
  bs.ConnectController = ConnectController;
  bs.DisconnectController = DisconnectController;
  bs.OpenProtocol = OpenProtocol;
  bs.CloseProtocol = CloseProtocol;
  bs.OpenProtocolInformation = OpenProtocolInformation;
  bs.ProtocolsPerHandle = ProtocolsPerHandle;
  bs.LocateHandleBuffer = LocateHandleBuffer;
  bs.LocateProtocol = LocateProtocol;
  bs.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  bs.CalculateCrc32 = CalculateCrc32;
  bs.CopyMem = CopyMem;
  bs.SetMem = SetMem;
  bs.CreateEventEx = CreateEventEx;

  memset(&rt, 0, sizeof rt);
  rt.Hdr = EFI_TABLE_HEADER{EFI_RUNTIME_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof rt, 0, 0};
  rt.GetTime = rti::GetTime;
  rt.SetTime = rti::SetTime;
  rt.GetWakeupTime = rti::GetWakeupTime;
  rt.SetWakeupTime = rti::SetWakeupTime;
  rt.SetVirtualAddressMap = rti::SetVirtualAddressMap;
  rt.ConvertPointer = rti::ConvertPointer;
  rt.GetVariable = rti::GetVariable;
  rt.GetNextVariableName = rti::GetNextVariableName;
  rt.SetVariable = rti::SetVariable;
  rt.GetNextHighMonotonicCount = rti::GetNextHighMonotonicCount;
  rt.ResetSystem = rti::ResetSystem;
  rt.UpdateCapsule = rti::UpdateCapsule;
  rt.QueryCapsuleCapabilities = rti::QueryCapsuleCapabilities;
  rt.QueryVariableInfo = rti::QueryVariableInfo;

  con_mode = SIMPLE_TEXT_OUTPUT_MODE{3, 0, EFI_LIGHTGRAY, 0, 0, 1};
  con_out = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL{coni::Reset, coni::OutputString, coni::TestString, coni::QueryMode,
                                            coni::SetMode, coni::SetAttribute, coni::ClearScreen,
                                            coni::SetCursorPosition, coni::EnableCursor, &con_mode};
  con_in = EFI_SIMPLE_TEXT_INPUT_PROTOCOL{coni::InReset, coni::ReadKeyStroke, nullptr};

  rng = EFI_RNG_PROTOCOL{rngi::GetInfo, rngi::GetRNG};
  // The bytes are repeatable: the first four are 5A, 5B, 58, 59. The counter carries on from one
  // request to the next and wraps after 256 bytes, and a test can replace the whole function.
  rng_source = [counter = uint8_t(0)](uint8_t *buf, UINTN len) mutable {
    for (UINTN i = 0; i < len; i++) buf[i] = uint8_t(0x5A ^ counter++);
  };

  time = EFI_TIME{2026, 12, 18, 10, 30, 15, 0, 123456789, EFI_UNSPECIFIED_TIMEZONE, 0, 0};

  memset(&st, 0, sizeof st);
  st.Hdr = EFI_TABLE_HEADER{EFI_SYSTEM_TABLE_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof st, 0, 0};
  static CHAR16 vendor[] = u"quorind fake firmware";
  st.FirmwareVendor = vendor;
  st.FirmwareRevision = 0x10000;
  // One handle carries input and output and also serves as standard error, so error text ends up
  // in the same console record.
  EFI_HANDLE console_handle = install(nullptr, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &con_out);
  install(console_handle, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &con_in);
  st.ConsoleInHandle = console_handle;
  st.ConIn = &con_in;
  st.ConsoleOutHandle = console_handle;
  st.ConOut = &con_out;
  st.StandardErrorHandle = console_handle;
  st.StdErr = &con_out;
  st.RuntimeServices = &rt;
  st.BootServices = &bs;
  st.NumberOfTableEntries = 0;
  st.ConfigurationTable = nullptr;
}

firmware::~firmware() {
  volumes_.clear();
  // Frees pool blocks that code under test left behind. They are not reported here; a test that
  // cares checks pool_bytes_outstanding() before this point.
  for (auto &p : pool_) free(p.first);
  pool_.clear();
  // Has to come before the clear, which drops the records holding these pointers.
  for (auto &i : images_) free(i.second->mem);
  images_.clear();
  munmap(arena_, arena_pages_ * EFI_PAGE_SIZE);
  // Lets the next firmware object be constructed.
  current_fw = nullptr;
}

} // namespace fakefw

void host_halted() {
  // Needs a live firmware object; without one, current() ends the case with its own message. The
  // last console line goes into the reason, so the failure shows what was printed just before the
  // halt.
  fakefw::firmware &fw = fakefw::firmware::current();
  fakefw::stop("stub halted: " + fw.console_last_line());
}
