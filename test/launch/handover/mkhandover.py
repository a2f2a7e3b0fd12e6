#!/usr/bin/python3
"""Wraps the hand-over fixture's flat code into a kernel image file.

usage: mkhandover.py CODE.bin OUT [--version 0x20f] [--xlf 0x9] [--relocatable 1]

The file has a PE32+ header whose MajorImageVersion is 0 (so the stub takes
the hand-over route), a setup header with "HdrS", and the code at the
hand-over entry: protected-mode start ((setup sectors + 1) * 512) plus the
hand-over offset plus 512. SizeOfImage is larger than the file, so the stub
copies the image into pages of its own before calling it.
"""
import argparse
import struct

ap = argparse.ArgumentParser()
ap.add_argument("code")
ap.add_argument("out")
ap.add_argument("--version", type=lambda v: int(v, 0), default=0x020F)
ap.add_argument("--xlf", type=lambda v: int(v, 0), default=0x09)  # 64-bit kernel, 64-bit hand-over
ap.add_argument("--relocatable", type=int, default=1)
a = ap.parse_args()

code = open(a.code, "rb").read()
setup_sectors = 1
handover_offset = 0
entry = (setup_sectors + 1) * 512 + handover_offset + 512
image = bytearray(entry) + code
image += bytes((-len(image)) % 512)
size_of_image = (len(image) + 0x10000 + 0xFFF) & ~0xFFF

# DOS and PE headers.
image[0:2] = b"MZ"
struct.pack_into("<I", image, 0x3C, 0x40)
pe = 0x40
struct.pack_into("<4sHHIIIHH", image, pe, b"PE\0\0", 0x8664, 1, 0, 0, 0, 240, 0x22)
opt = pe + 24
struct.pack_into("<HBBIIIII", image, opt, 0x20B, 0, 0, len(image) - 512, 0, 0, entry, 0)
struct.pack_into("<QII", image, opt + 24, 0, 0x200, 0x200)    # ImageBase, SectionAlignment, FileAlignment
struct.pack_into("<HHHHHH", image, opt + 40, 0, 0, 0, 0, 0, 0)  # OS, image (0: hand-over), subsystem versions
struct.pack_into("<IIII", image, opt + 52, 0, size_of_image, 0x200, 0)
struct.pack_into("<HH", image, opt + 68, 10, 0)              # EFI application
struct.pack_into("<I", image, opt + 108, 16)                 # NumberOfRvaAndSizes
table = opt + 240
struct.pack_into("<8sIIIIIIHHI", image, table, b".text", len(image) - 512, 0x200, len(image) - 512, 0x200,
                 0, 0, 0, 0, 0x60000020)
assert table + 40 <= 0x1F1

# The setup header.
image[0x1F1] = setup_sectors
struct.pack_into("<H", image, 0x1FE, 0xAA55)
image[0x200:0x202] = bytes([0xEB, 0x6A])
image[0x202:0x206] = b"HdrS"
struct.pack_into("<H", image, 0x206, a.version)
image[0x234] = a.relocatable
struct.pack_into("<H", image, 0x236, a.xlf)
struct.pack_into("<I", image, 0x238, 0x7FF)                 # cmdline_max_length
struct.pack_into("<I", image, 0x264, handover_offset)

open(a.out, "wb").write(image)
