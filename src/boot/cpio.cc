// cpio newc writer.

#include "cpio.h"

#include "efi-string.h"
#include "log.h"
#include "util.h"

const char cpio_trailer[CPIO_TRAILER_SIZE + 1] =
    "070701"    // magic
    "00000000"  // inode
    "00000000"  // mode
    "00000000"  // uid
    "00000000"  // gid
    "00000001"  // nlink
    "00000000"  // mtime
    "00000000"  // filesize
    "00000000"  // devmajor
    "00000000"  // devminor
    "00000000"  // rdevmajor
    "00000000"  // rdevminor
    "0000000B"  // namesize, including the NUL
    "00000000"  // check
    "TRAILER!!!\0\0\0";  // name, NUL and padding to 124
static_assert(sizeof(cpio_trailer) == CPIO_TRAILER_SIZE + 1);

namespace {

constexpr uint32_t CPIO_MODE_REGULAR = 0x8000;
constexpr uint32_t CPIO_MODE_DIRECTORY = 0x4000;
constexpr uint32_t CPIO_PARENT_DIR_MODE = 0555;

// Magic, inode (taking the counter), mode, uid, gid, nlink, mtime and
// filesize; the six fields after filesize come from write_cpio_tail.
char *write_cpio_head(char *a, uint32_t *inode_counter, uint32_t mode, uint32_t filesize) {
  memcpy(a, "070701", 6);
  a += 6;
  a = write_cpio_word(a, (*inode_counter)++);
  a = write_cpio_word(a, mode);
  a = write_cpio_word(a, 0);  // uid
  a = write_cpio_word(a, 0);  // gid
  a = write_cpio_word(a, 1);  // nlink
  a = write_cpio_word(a, 0);  // mtime
  a = write_cpio_word(a, filesize);
  return a;
}

char *write_cpio_tail(char *a, uint32_t namesize) {
  a = write_cpio_word(a, 0);  // devmajor
  a = write_cpio_word(a, 0);  // devminor
  a = write_cpio_word(a, 0);  // rdevmajor
  a = write_cpio_word(a, 0);  // rdevminor
  a = write_cpio_word(a, namesize);
  a = write_cpio_word(a, 0);  // check
  return a;
}

// Replaces the archive with a new pool buffer of new_size bytes holding the
// old contents (there is no spare capacity) and frees the old one. Returns
// the position where the new record goes.
char *grow_archive(void **cpio_buffer, size_t old_size, size_t new_size) {
  void *n = xmalloc(new_size);
  memcpy(n, *cpio_buffer, old_size);
  free_pool(*cpio_buffer);
  *cpio_buffer = n;
  return static_cast<char *>(n) + old_size;
}

} // namespace

char *write_cpio_word(char *p, uint32_t value) {
  static const char digits[] = "0123456789abcdef";
  assert(p);
  for (unsigned i = 0; i < 8; i++) p[7 - i] = digits[(value >> (4 * i)) & 0xf];
  return p + 8;
}

char *pad4(char *p, const char *start) {
  assert(p);
  assert(start);
  assert(p >= start);
  while ((p - start) % 4 != 0) *p++ = 0;
  return p;
}

EFI_STATUS pack_cpio_one(const CHAR16 *fname, const void *contents, uint64_t contents_size, const char *prefix,
                         uint32_t access_mode, uint32_t *inode_counter, void **cpio_buffer,
                         size_t *cpio_buffer_size) {
  assert(fname);
  assert(contents || contents_size == 0);
  assert(inode_counter);
  assert(cpio_buffer);
  assert(cpio_buffer_size);

  // The filesize field holds 32 bits.
  if (contents_size > UINT32_MAX) return EFI_LOAD_ERROR;
  if (*inode_counter == UINT32_MAX) return EFI_OUT_OF_RESOURCES;

  uint64_t prefix_len = strlen8(prefix);
  uint64_t fname_len = strlen16(fname);

  // namesize: prefix, "/", the name, NUL; must fit its 32-bit field.
  uint64_t namesize;
  if (!ADD_SAFE(&namesize, prefix_len, fname_len) || !INC_SAFE(&namesize, 2) || namesize > UINT32_MAX)
    return EFI_OUT_OF_RESOURCES;

  // The record's length l: header and name padded to 4, contents padded.
  uint64_t l = CPIO_HEADER_SIZE + namesize;
  l = ALIGN_UP_4(l);
  uint64_t data_len = ALIGN_UP_4(contents_size);
  if (!INC_SAFE(&l, data_len)) return EFI_OUT_OF_RESOURCES;

  size_t new_size;
  if (!ADD_SAFE(&new_size, *cpio_buffer_size, l)) return EFI_OUT_OF_RESOURCES;

  char *a = grow_archive(cpio_buffer, *cpio_buffer_size, new_size);
  const char *start = static_cast<const char *>(*cpio_buffer);

  a = write_cpio_head(a, inode_counter, CPIO_MODE_REGULAR | access_mode, uint32_t(contents_size));
  a = write_cpio_tail(a, uint32_t(namesize));

  memcpy(a, prefix, prefix_len);
  a += prefix_len;
  *a++ = '/';
  for (const CHAR16 *f = fname; *f != 0; f++) {
    assert(*f <= 0x7fu);  // callers pass only 7-bit names
    *a++ = char(*f);
  }
  *a++ = 0;

  a = pad4(a, start);
  if (contents_size > 0) {
    memcpy(a, contents, contents_size);
    a += contents_size;
  }
  a = pad4(a, start);

  assert(a == (char *) *cpio_buffer + *cpio_buffer_size + l);
  *cpio_buffer_size = new_size;
  return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_dir(const char *path, uint32_t access_mode, uint32_t *inode_counter, void **cpio_buffer,
                         size_t *cpio_buffer_size) {
  assert(inode_counter);
  assert(cpio_buffer);
  assert(cpio_buffer_size);

  if (*inode_counter == UINT32_MAX) return EFI_OUT_OF_RESOURCES;

  uint64_t path_len = strlen8(path);
  uint64_t namesize;
  if (!ADD_SAFE(&namesize, path_len, 1) || namesize > UINT32_MAX) return EFI_OUT_OF_RESOURCES;

  uint64_t l;
  if (!ADD_SAFE(&l, namesize, CPIO_HEADER_SIZE + 3)) return EFI_OUT_OF_RESOURCES;
  l &= ~uint64_t(3);

  size_t new_size;
  if (!ADD_SAFE(&new_size, *cpio_buffer_size, l)) return EFI_OUT_OF_RESOURCES;

  char *a = grow_archive(cpio_buffer, *cpio_buffer_size, new_size);
  const char *start = static_cast<const char *>(*cpio_buffer);

  a = write_cpio_head(a, inode_counter, CPIO_MODE_DIRECTORY | access_mode, 0);
  a = write_cpio_tail(a, uint32_t(namesize));
  memcpy(a, path, namesize);  // the path and its NUL
  a += namesize;
  a = pad4(a, start);

  assert(a == (char *) *cpio_buffer + *cpio_buffer_size + l);
  *cpio_buffer_size = new_size;
  return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_prefix(const char *path, uint32_t dir_mode, uint32_t *inode_counter, void **cpio_buffer,
                            size_t *cpio_buffer_size) {
  assert(inode_counter);
  assert(cpio_buffer);
  assert(cpio_buffer_size);

  // Each "/" that closes a non-empty component gives a parent directory.
  for (const char *p = path; *p != 0; p++) {
    if (*p != '/' || p == path || p[-1] == '/') continue;

    char *parent = xstrndup8(path, uint64_t(p - path));
    EFI_STATUS err = pack_cpio_dir(parent, CPIO_PARENT_DIR_MODE, inode_counter, cpio_buffer, cpio_buffer_size);
    free_pool(parent);
    if (err != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  }

  return pack_cpio_dir(path, dir_mode, inode_counter, cpio_buffer, cpio_buffer_size);
}
