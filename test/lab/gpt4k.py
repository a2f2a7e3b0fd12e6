#!/usr/bin/python3
"""Writes a GPT with one EFI System Partition for a sector size sgdisk cannot
write into an image file (4096). Used by mkdisk.

    gpt4k.py IMAGE SECTOR_SIZE PART_GUID DISK_GUID

IMAGE must exist with its final size. Prints "FIRST LAST" (partition LBAs).
"""
import struct
import sys
import uuid
import zlib

ESP_TYPE = uuid.UUID("c12a7328-f81f-11d2-ba4b-00a0c93ec93b")
N_ENTRIES, ENTRY_SIZE = 128, 128


def main():
    path, ss, part, disk = sys.argv[1], int(sys.argv[2]), uuid.UUID(sys.argv[3]), uuid.UUID(sys.argv[4])
    with open(path, "r+b") as f:
        f.seek(0, 2)
        total = f.tell() // ss
        table_lbas = (N_ENTRIES * ENTRY_SIZE + ss - 1) // ss
        first_usable = 2 + table_lbas
        last_usable = total - 2 - table_lbas
        first = max(1048576 // ss, first_usable)
        last = last_usable
        if last <= first:
            sys.exit("gpt4k: image too small")

        entry = struct.pack("<16s16sQQQ72s", ESP_TYPE.bytes_le, part.bytes_le, first, last, 0,
                            "EFI System".encode("utf-16-le").ljust(72, b"\0"))
        entries = entry.ljust(N_ENTRIES * ENTRY_SIZE, b"\0")
        entries_crc = zlib.crc32(entries)

        def header(my, alt, entries_lba):
            h = struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x00010000, 92, 0, 0, my, alt,
                            first_usable, last_usable, disk.bytes_le, entries_lba, N_ENTRIES,
                            ENTRY_SIZE, entries_crc)
            h = h[:16] + struct.pack("<I", zlib.crc32(h)) + h[20:]
            return h.ljust(ss, b"\0")

        mbr = bytearray(ss)
        mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\x00\x02\x00", 0xEE, b"\xff\xff\xff", 1,
                                   min(total - 1, 0xFFFFFFFF))
        mbr[510:512] = b"\x55\xaa"
        f.seek(0)
        f.write(bytes(mbr))
        f.write(header(1, total - 1, 2))
        f.write(entries)
        f.seek((total - 1 - table_lbas) * ss)
        f.write(entries)
        f.write(header(total - 1, 1, total - 1 - table_lbas))
    print(first, last)


if __name__ == "__main__":
    main()
