// cpio newc ("070701") writer: appends directory records, regular-file
// records and the end-of-archive record to an archive held in one pool
// buffer that grows with each record.
//
// An archive under construction is three caller-owned values: the buffer
// (NULL when empty), its size in bytes, and an inode counter that starts
// at 1. Every record takes the counter's value as its inode number.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi/uefi.h"

// Fixed part of every record: magic and 13 eight-digit fields.
#define CPIO_HEADER_SIZE 110u
#define CPIO_TRAILER_SIZE 124u

// The end-of-archive record; the first CPIO_TRAILER_SIZE bytes are the
// record (the array also holds the literal's closing NUL).
extern const char cpio_trailer[CPIO_TRAILER_SIZE + 1];

// Writes value as 8 lowercase hexadecimal digits at p; returns p + 8.
char *write_cpio_word(char *p, uint32_t value);
// Writes zero bytes at p until p - start is a multiple of 4; returns the
// new position.
char *pad4(char *p, const char *start);

// Appends a regular file named prefix + "/" + fname (fname 7-bit only).
EFI_STATUS pack_cpio_one(const CHAR16 *fname, const void *contents, uint64_t contents_size, const char *prefix,
                         uint32_t access_mode, uint32_t *inode_counter, void **cpio_buffer,
                         size_t *cpio_buffer_size);
// Appends a directory named exactly path.
EFI_STATUS pack_cpio_dir(const char *path, uint32_t access_mode, uint32_t *inode_counter, void **cpio_buffer,
                         size_t *cpio_buffer_size);
// Appends a directory for every directory on path: each parent with mode
// 0555, path itself with dir_mode.
EFI_STATUS pack_cpio_prefix(const char *path, uint32_t dir_mode, uint32_t *inode_counter, void **cpio_buffer,
                            size_t *cpio_buffer_size);
