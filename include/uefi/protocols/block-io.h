/*
 * Declares the firmware interface for reading and writing a disk or partition in whole blocks. A
 * caller finds the protocol by its GUID, takes the block size, alignment and current media ID from
 * the media record, and passes that ID with each transfer. After a media change the old ID is
 * refused, so the record has to be read again.
 */
#pragma once

#include "uefi/tables.h"

inline constexpr EFI_GUID EFI_BLOCK_IO_PROTOCOL_GUID =
    EFI_GUID_INIT(0x964e5b21, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);

#define EFI_BLOCK_IO_PROTOCOL_REVISION2 0x00020001ull
#define EFI_BLOCK_IO_PROTOCOL_REVISION3 0x0002001full

struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  // Required buffer alignment in bytes, a power of two; 0 and 1 both mean that any address will
  // do.
  UINT32 IoAlign;
  // An index and not a count: 2047 with 512-byte blocks means 2048 blocks, or 1 MiB.
  EFI_LBA LastBlock;
  // Revision 2
  EFI_LBA LowestAlignedLba;
  // Meaningful only if the protocol's Revision is high enough, so check that before reading this
  // or its neighbours.
  UINT32 LogicalBlocksPerPhysicalBlock;
  // Revision 3
  UINT32 OptimalTransferLengthGranularity;
};
EFI_CHECK_OFFSET(EFI_BLOCK_IO_MEDIA, RemovableMedia, 4, 4);
EFI_CHECK_OFFSET(EFI_BLOCK_IO_MEDIA, LogicalPartition, 6, 6);
EFI_CHECK_OFFSET(EFI_BLOCK_IO_MEDIA, WriteCaching, 8, 8);
EFI_CHECK_OFFSET(EFI_BLOCK_IO_MEDIA, BlockSize, 12, 12);
EFI_CHECK_OFFSET(EFI_BLOCK_IO_MEDIA, IoAlign, 16, 16);
EFI_CHECK_OFFSET(EFI_BLOCK_IO_MEDIA, LastBlock, 24, 24);
EFI_CHECK_OFFSET(EFI_BLOCK_IO_MEDIA, LowestAlignedLba, 32, 32);
EFI_CHECK_OFFSET(EFI_BLOCK_IO_MEDIA, LogicalBlocksPerPhysicalBlock, 40, 40);
EFI_CHECK_OFFSET(EFI_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity, 44, 44);
EFI_CHECK_SIZE(EFI_BLOCK_IO_MEDIA, 48, 48);

struct EFI_BLOCK_IO_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_RESET)(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
// BufferSize is in bytes and must be a multiple of the media's BlockSize.
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_READ)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                           UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_WRITE)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                            UINTN BufferSize, const VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_FLUSH)(EFI_BLOCK_IO_PROTOCOL *This);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_BLOCK_RESET Reset;
  EFI_BLOCK_READ ReadBlocks;
  EFI_BLOCK_WRITE WriteBlocks;
  EFI_BLOCK_FLUSH FlushBlocks;
};
EFI_CHECK_OFFSET(EFI_BLOCK_IO_PROTOCOL, Media, 8, 8);
EFI_CHECK_OFFSET(EFI_BLOCK_IO_PROTOCOL, ReadBlocks, 24, 16);
EFI_CHECK_OFFSET(EFI_BLOCK_IO_PROTOCOL, FlushBlocks, 40, 24);
EFI_CHECK_SIZE(EFI_BLOCK_IO_PROTOCOL, 48, 32);
