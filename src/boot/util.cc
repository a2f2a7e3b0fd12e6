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

// ---------------------------------------------------------------------------
// Paths, volumes, directories and files

void convert_efi_path(CHAR16 *path) {
  assert(path);
  CHAR16 *w = path;
  for (const CHAR16 *r = path; *r; r++) {
    CHAR16 c = *r == u'/' ? u'\\' : *r;
    if (c == u'\\' && w > path && w[-1] == u'\\') continue;
    *w++ = c;
  }
  *w = 0;
}

EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_file) {
  assert(ret_file);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
  EFI_STATUS err =
      BS->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void **>(&volume));
  if (err != EFI_SUCCESS) return err;
  EFI_FILE_PROTOCOL *root = nullptr;
  err = volume->OpenVolume(volume, &root);
  if (err != EFI_SUCCESS) return err;
  *ret_file = root;
  return EFI_SUCCESS;
}

// Room for a 256-unit name after the fixed part of the record.
static constexpr uint64_t FILE_INFO_INITIAL_SIZE = SIZE_OF_EFI_FILE_INFO + 256 * sizeof(CHAR16);
static_assert(FILE_INFO_INITIAL_SIZE == 592, "first guess at an information record");

EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **ret) {
  assert(handle);
  assert(ret);
  UINTN size = FILE_INFO_INITIAL_SIZE;
  void *info = xmalloc(size);
  EFI_STATUS err = handle->GetInfo(handle, &EFI_FILE_INFO_ID, &size, info);
  if (err == EFI_BUFFER_TOO_SMALL) {
    free_pool(info);
    info = xmalloc(size);
    err = handle->GetInfo(handle, &EFI_FILE_INFO_ID, &size, info);
  }
  if (err != EFI_SUCCESS) {
    free_pool(info);
    return err;
  }
  *ret = static_cast<EFI_FILE_INFO *>(info);
  return EFI_SUCCESS;
}

EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const CHAR16 *path, EFI_FILE_PROTOCOL **ret) {
  assert(root);
  assert(ret);
  EFI_FILE_PROTOCOL *dir = nullptr;
  EFI_STATUS err = root->Open(root, &dir, path, EFI_FILE_MODE_READ, 0);
  if (err != EFI_SUCCESS) return err;

  EFI_FILE_INFO *info = nullptr;
  err = get_file_info(dir, &info);
  if (err == EFI_SUCCESS && !(info->Attribute & EFI_FILE_DIRECTORY)) err = EFI_LOAD_ERROR;
  free_pool(info);
  if (err != EFI_SUCCESS) {
    dir->Close(dir);
    return err;
  }
  *ret = dir;
  return EFI_SUCCESS;
}

EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **buffer, uint64_t *buffer_size) {
  assert(handle);
  assert(buffer);
  assert(buffer_size);

  if (!*buffer) {
    *buffer = static_cast<EFI_FILE_INFO *>(xmalloc(FILE_INFO_INITIAL_SIZE));
    *buffer_size = FILE_INFO_INITIAL_SIZE;
  }
  UINTN size = *buffer_size;
  EFI_STATUS err = handle->Read(handle, &size, *buffer);
  if (err == EFI_BUFFER_TOO_SMALL) {
    free_pool(*buffer);
    *buffer = static_cast<EFI_FILE_INFO *>(xmalloc(size));
    *buffer_size = size;
    err = handle->Read(handle, &size, *buffer);
  }
  if (err == EFI_SUCCESS && size == 0) {
    free_pool(*buffer);
    *buffer = nullptr;
    *buffer_size = 0;
  }
  return err;
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const CHAR16 *name, char **ret, uint64_t *ret_size,
                     uint64_t max_size) {
  assert(dir);
  assert(name);
  assert(ret);

  EFI_FILE_PROTOCOL *file = nullptr;
  EFI_STATUS err = dir->Open(dir, &file, name, EFI_FILE_MODE_READ, 0);
  if (err != EFI_SUCCESS) {
    if (file) file->Close(file);
    return err;
  }

  EFI_FILE_INFO *info = nullptr;
  err = get_file_info(file, &info);
  if (err != EFI_SUCCESS) {
    file->Close(file);
    return err;
  }
  uint64_t size = info->FileSize;
  free_pool(info);

  // Refused before anything is allocated: a file this large costs itself,
  // not the boot.
  if (max_size > FILE_READ_SIZE_MAX) max_size = FILE_READ_SIZE_MAX;
  if (size > max_size) {
    file->Close(file);
    return EFI_BAD_BUFFER_SIZE;
  }

  // Bytes, then 2 zero bytes, or 3 when the count is odd. At most 16 GiB, so
  // this cannot overflow.
  uint64_t alloc = size + 2 + (size & 1);
  char *buf = nullptr;
  if (BS->AllocatePool(EfiLoaderData, alloc, reinterpret_cast<void **>(&buf)) != EFI_SUCCESS || !buf) {
    file->Close(file);
    return EFI_OUT_OF_RESOURCES;
  }

  uint64_t done = 0;
  while (done < size) {
    uint64_t remaining = size - done;
    UINTN chunk = remaining < UINT64_C(0x100000) ? remaining : UINT64_C(0x100000);
    err = file->Read(file, &chunk, buf + done);
    if (err != EFI_SUCCESS) {
      free_pool(buf);
      file->Close(file);
      return err;
    }
    if (chunk == 0) break; // shorter than its information said
    assert(chunk <= remaining);
    done += chunk;
  }

  // done <= size, so the zero bytes stay inside the allocation whatever the
  // parity of the two counts.
  uint64_t zeros = 2 + (done & 1);
  memset(buf + done, 0, zeros);

  *ret = buf;
  if (ret_size) *ret_size = done;
  file->Close(file);
  return EFI_SUCCESS;
}
