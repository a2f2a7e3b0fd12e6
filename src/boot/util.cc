#include "util.h"

struct stub_globals stub_globals = {
        // Replaced by stack_guard_init before anything else runs.
        .stack_guard = 0x2f8a5c3e91d7b46bull,
        .system_table = nullptr,
        .boot_services = nullptr,
        .runtime_services = nullptr,
        .assertion_in_progress = false,
        .log_line_count = 0,
};

void *xmalloc(uint64_t size) {
  void *p = nullptr;
  assert(BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS);
  return p;
}

void *xmalloc_multiply(uint64_t n, uint64_t size) {
  assert(MUL_ASSIGN_SAFE(&size, n));
  return xmalloc(size);
}

void free_pool(void *p) {
  if (p) BS->FreePool(p);
}

page_allocation xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, uint64_t n_pages,
                              EFI_PHYSICAL_ADDRESS addr) {
  assert(BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS);
  return page_allocation{addr, n_pages};
}

// The byte loops must not be turned back into calls of these very functions.
#if defined(HOST_TEST)
#define STUB_MEMCPY stub_memcpy
#define STUB_MEMSET stub_memset
#else
#define STUB_MEMCPY memcpy
#define STUB_MEMSET memset
extern "C" {
#endif

__attribute__((no_builtin)) void *STUB_MEMCPY(void *dest, const void *src, size_t n) {
  if (!dest || !src || n == 0) return dest;
  if (BS) {
    BS->CopyMem(dest, src, n);
    return dest;
  }
  uint8_t *d = static_cast<uint8_t *>(dest);
  const uint8_t *s = static_cast<const uint8_t *>(src);
  for (size_t i = 0; i < n; i++) d[i] = s[i];
  return dest;
}

__attribute__((no_builtin)) void *STUB_MEMSET(void *dest, int value, size_t n) {
  if (!dest || n == 0) return dest;
  if (BS) {
    BS->SetMem(dest, n, uint8_t(value));
    return dest;
  }
  uint8_t *d = static_cast<uint8_t *>(dest);
  for (size_t i = 0; i < n; i++) d[i] = uint8_t(value);
  return dest;
}

#if !defined(HOST_TEST)
}
#endif

void free_string_list(CHAR16 **list) {
  if (!list) return;
  for (CHAR16 **s = list; *s; s++) BS->FreePool(*s);
  BS->FreePool(list);
}

void sort_pointer_array(void **array, uint64_t n_members, int (*compare)(const void *a, const void *b)) {
  assert(array || n_members == 0);
  assert(compare);
  for (uint64_t i = 1; i < n_members; i++) {
    void *taken = array[i];
    uint64_t k = i;
    while (k > 0 && compare(array[k - 1], taken) > 0) {
      array[k] = array[k - 1];
      k--;
    }
    array[k] = taken;
  }
}
