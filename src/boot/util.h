// The stub's runtime: process-wide state, pool memory that never fails,
// byte copy and fill, overflow-checked size arithmetic, string lists,
// pointer sorting and page allocation.
//
// Every allocator here either succeeds or halts through an assertion, so
// callers never test for NULL. Pool memory is EfiLoaderData and is given
// back with free_pool (BootServices FreePool).
#pragma once

#if defined(HOST_TEST)
// Host builds: pull in the C library's declarations first, then route the
// stub's calls of memcpy/memset to its own versions (below).
#include <string.h>
#endif

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "uefi/uefi.h"

#include "log.h"

// The stub's one process-wide record. The stack guard must stay the first
// field: in image builds the compiler's stack protector reads it under the
// name __security_cookie.
struct stub_globals {
  uint64_t stack_guard;
  EFI_SYSTEM_TABLE *system_table;
  EFI_BOOT_SERVICES *boot_services;
  EFI_RUNTIME_SERVICES *runtime_services;
  bool assertion_in_progress;
  uint32_t log_line_count;
};
static_assert(offsetof(struct stub_globals, stack_guard) == 0, "the guard word leads the record");

extern struct stub_globals stub_globals
#if !defined(HOST_TEST)
    // The compiler's stack protector on the firmware target compares every
    // protected frame with this symbol, so the record is placed under it.
    __asm__("__security_cookie")
#endif
    ;

#define ST (stub_globals.system_table)
#define BS (stub_globals.boot_services)
#define RT (stub_globals.runtime_services)

// ---------------------------------------------------------------------------
// Overflow-checked arithmetic: true on success, the result stored in *a.

template <typename T, typename U> constexpr bool MUL_ASSIGN_SAFE(T *a, U b) { return !__builtin_mul_overflow(*a, b, a); }
template <typename T, typename U> constexpr bool ADD_SAFE(T *ret, T a, U b) { return !__builtin_add_overflow(a, b, ret); }
template <typename T, typename U> constexpr bool INC_SAFE(T *a, U b) { return !__builtin_add_overflow(*a, b, a); }

template <typename T> constexpr T ALIGN_UP_4(T v) { return (v + 3) & ~T(3); }

#define ELEMENTSOF(x) (sizeof(x) / sizeof((x)[0]))
#define IN_SET(x, a, b) ((x) == (a) || (x) == (b))

// ---------------------------------------------------------------------------
// Memory

void *xmalloc(uint64_t size);
void *xmalloc_multiply(uint64_t n, uint64_t size);
template <typename T> T *xnew(uint64_t n) { return static_cast<T *>(xmalloc_multiply(n, sizeof(T))); }
// FreePool; NULL does nothing.
void free_pool(void *p);

struct page_allocation {
  EFI_PHYSICAL_ADDRESS addr;
  uint64_t n_pages;
};
// AllocatePages or halt.
page_allocation xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, uint64_t n_pages,
                              EFI_PHYSICAL_ADDRESS addr);
#define PHYSICAL_ADDRESS_TO_POINTER(a) ((void *)(uintptr_t)(a))
#define POINTER_TO_PHYSICAL_ADDRESS(p) ((EFI_PHYSICAL_ADDRESS)(uintptr_t)(p))

#if defined(HOST_TEST)
void *stub_memcpy(void *dest, const void *src, size_t n);
void *stub_memset(void *dest, int value, size_t n);
#define memcpy(d, s, n) stub_memcpy((d), (s), (n))
#define memset(d, v, n) stub_memset((d), (v), (n))
#else
extern "C" void *memcpy(void *dest, const void *src, size_t n);
extern "C" void *memset(void *dest, int value, size_t n);
#endif

// ---------------------------------------------------------------------------
// Byte ranges

struct iovec {
  void *iov_base;
  uint64_t iov_len;
};
inline bool iovec_is_set(const iovec &v) { return v.iov_base && v.iov_len != 0; }
inline bool iovec_is_valid(const iovec &v) { return v.iov_base || v.iov_len == 0; }
// Frees an owned iovec and clears it.
inline void iovec_done(iovec *v) {
  free_pool(v->iov_base);
  *v = iovec{nullptr, 0};
}

// ---------------------------------------------------------------------------
// Lists

// Frees each string up to the first NULL element, then the array.
void free_string_list(CHAR16 **list);
// Stable ascending sort of n pointers by compare (which receives the elements).
void sort_pointer_array(void **array, uint64_t n_members, int (*compare)(const void *a, const void *b));

// ---------------------------------------------------------------------------
// Paths, volumes, directories and files

// Rewrites a path in place: '/' becomes '\' and a run of separators
// collapses to one '\'.
void convert_efi_path(CHAR16 *path);

// Largest file file_read accepts at all.
inline constexpr uint64_t FILE_READ_SIZE_MAX = UINT64_C(0x400000000);

// The root directory of the file system on device.
EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_file);
// Opens path below root read-only; EFI_LOAD_ERROR when it is no directory.
EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const CHAR16 *path, EFI_FILE_PROTOCOL **ret);
// The file's information record (pool memory, owned by the caller).
EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **ret);
// Next directory entry in *buffer; *buffer NULL at the end. Start with a
// NULL buffer and a size of 0.
EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **buffer, uint64_t *buffer_size);
// The whole file name below dir in pool memory, followed by 2 zero bytes (3
// when the byte count is odd). A file larger than max_size (never more than
// FILE_READ_SIZE_MAX) is refused with EFI_BAD_BUFFER_SIZE before anything is
// allocated; a file too large for the free memory gives EFI_OUT_OF_RESOURCES.
EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const CHAR16 *name, char **ret, uint64_t *ret_size,
                     uint64_t max_size = FILE_READ_SIZE_MAX);
