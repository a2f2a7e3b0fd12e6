#!/usr/bin/python3
# image-check.py IMAGE KERNEL BODY UNPACKER IMAGE_RUNNER: checks a kernel image built by
# mkvexal from KERNEL with tools we did not write (python3-pefile, objdump,
# zstd, llvm-readelf) and by independent computation:
#   - PE/COFF headers, section table and alignments;
#   - the boot sector and every setup_header field;
#   - .compat, version text, info_record, payload lengths and layout
#     constants;
#   - the payload: zstd -t accepts the frame, the trailer is its
#     decompressed size, the contents are the kernel's ELF followed by
#     relocation lists equal to those computed from the kernel's relocation
#     sections (llvm-readelf -r);
#   - UNPACKER (our unpack_kernel_payload on this payload, host build) and
#     IMAGE_RUNNER (the image's own unpack_kernel_payload run in place) give
#     the memory image computed here from the ELF and its relocations, at
#     several virtual bases.
import os, re, struct, subprocess, sys, tempfile

import pefile

image_path, kernel_path, body_path, unpacker, image_runner = sys.argv[1:6]
failures = 0


def check(name, ok, why=""):
    global failures
    if ok:
        print(f"PASS: {name}")
    else:
        failures += 1
        print(f"FAIL: {name}: {why}")


img = open(image_path, "rb").read()
kernel = open(kernel_path, "rb").read()
u8 = lambda o: img[o]
u16 = lambda o: struct.unpack_from("<H", img, o)[0]
u32 = lambda o: struct.unpack_from("<I", img, o)[0]
u64 = lambda o: struct.unpack_from("<Q", img, o)[0]
align = lambda v, a: (v + a - 1) // a * a
P = 0x5000

# ---- symbols of the linked body (llvm-nm), moved by the payload gap
syms = {}
for line in subprocess.run(["llvm-nm", body_path], capture_output=True, text=True, check=True).stdout.splitlines():
    f = line.split()
    if len(f) == 3:
        syms[f[2]] = int(f[0], 16)
gap_end = syms["_payload_gap_end"]
payload_offset, payload_length = u32(0x248), u32(0x24C)
shift = max(align(payload_offset + payload_length, 0x1000), gap_end) - gap_end
moved = lambda name: syms[name] + (shift if syms[name] >= gap_end else 0)

# ---- references across the payload: every PC-relative reference of the
# body, read back from the image, still reaches its target (moved or not)
body = open(body_path, "rb").read()
b_phoff = struct.unpack_from("<Q", body, 0x20)[0]
b_segs = []
for i in range(struct.unpack_from("<H", body, 0x38)[0]):
    t, _, off, va, _, fsz, _, _ = struct.unpack_from("<IIQQQQQQ", body, b_phoff + 56 * i)
    if t == 1:
        b_segs.append((va, off, fsz))


def body_i32(va):
    for sva, off, fsz in b_segs:
        if sva <= va < sva + fsz:
            return struct.unpack_from("<i", body, off + va - sva)[0]
    raise KeyError(hex(va))


crossing = kept = 0
bad = []
for line in subprocess.run(["llvm-readelf", "-r", "--wide", body_path], capture_output=True, text=True, check=True).stdout.splitlines():
    m = re.match(r"^([0-9a-f]{16})\s+[0-9a-f]+\s+R_X86_64_(PC32|PLT32|GOTPCRELX|REX_GOTPCRELX|GOTPCREL)\s", line)
    if not m:
        continue
    site = int(m.group(1), 16)
    if site >= syms["_edata"]:
        continue
    # The place the linked body's field names (for 4-byte fields ending
    # the instruction; GOT references name the GOT slot).
    target = site + 4 + body_i32(site)
    final_site = site + (shift if site >= gap_end else 0)
    final_target = target + (shift if target >= gap_end else 0)
    field = struct.unpack_from("<i", img, P + final_site)[0]
    if final_site + 4 + field != final_target:
        bad.append(hex(site))
    if (site >= gap_end) != (target >= gap_end):
        crossing += 1
    else:
        kept += 1
check("PC-relative references survive the payload gap", not bad and crossing > 0 and kept > 0,
      (bad[:5], crossing, kept))
print(f"# payload gap shift {shift:#x}, {crossing} references across it")

# ---- PE headers (pefile)
pe = pefile.PE(image_path, fast_load=True)
fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
want = dict(Machine=0x8664, NumberOfSections=4, TimeDateStamp=0, PointerToSymbolTable=0, NumberOfSymbols=1,
            SizeOfOptionalHeader=0xA0, Characteristics=0x206)
bad = {k: getattr(fh, k) for k, v in want.items() if getattr(fh, k) != v}
check("coff header", not bad, bad)
sections = {s.Name.rstrip(b"\0").decode(): s for s in pe.sections}
text, data = sections.get(".text"), sections.get(".data")
check("section names and order", [s.Name.rstrip(b"\0") for s in pe.sections] == [b".setup", b".compat", b".text", b".data"],
      [s.Name for s in pe.sections])
rows = {".setup": (0x1000, 0x3000, 0x3000, 0x42000040), ".compat": (0x4000, 0x1000, 0x1000, 0x42000040)}
for name, (rva, vs, raw, ch) in rows.items():
    s = sections[name]
    got = (s.VirtualAddress, s.Misc_VirtualSize, s.SizeOfRawData, s.Characteristics, s.PointerToRawData)
    check(f"section {name}", got == (rva, vs, raw, ch, rva), [hex(x) for x in got])
check("section .text", (text.VirtualAddress, text.PointerToRawData, text.Characteristics) == (P, P, 0x60000020)
      and text.Misc_VirtualSize == text.SizeOfRawData == data.VirtualAddress - P,
      [hex(text.VirtualAddress), hex(text.Misc_VirtualSize), hex(text.SizeOfRawData)])
check("section .data", data.Characteristics == 0xC0000040 and data.PointerToRawData == data.VirtualAddress
      and data.VirtualAddress % 0x1000 == 0 and data.SizeOfRawData % 0x200 == 0
      and data.SizeOfRawData <= data.Misc_VirtualSize
      and data.PointerToRawData + data.SizeOfRawData == len(img),
      [hex(data.VirtualAddress), hex(data.Misc_VirtualSize), hex(data.SizeOfRawData), hex(len(img))])
span = moved("_end")
check("data covers the image's memory", data.VirtualAddress + data.Misc_VirtualSize == P + span,
      hex(data.VirtualAddress + data.Misc_VirtualSize))
want = dict(Magic=0x20B, MajorLinkerVersion=2, MinorLinkerVersion=20, SizeOfCode=text.Misc_VirtualSize,
            SizeOfInitializedData=data.Misc_VirtualSize, SizeOfUninitializedData=0,
            AddressOfEntryPoint=P + moved("pe_image_entry"), BaseOfCode=P, ImageBase=0, SectionAlignment=0x1000,
            FileAlignment=0x200, MajorOperatingSystemVersion=0, MinorOperatingSystemVersion=0, MajorImageVersion=3,
            MinorImageVersion=0, MajorSubsystemVersion=0, MinorSubsystemVersion=0,
            SizeOfImage=align(data.VirtualAddress + data.Misc_VirtualSize, 0x1000), SizeOfHeaders=0x1000, CheckSum=0,
            Subsystem=10, DllCharacteristics=0x100, SizeOfStackReserve=0, SizeOfStackCommit=0, SizeOfHeapReserve=0,
            SizeOfHeapCommit=0, LoaderFlags=0, NumberOfRvaAndSizes=6)
bad = {k: (hex(getattr(oh, k)), hex(v)) for k, v in want.items() if getattr(oh, k) != v}
check("optional header", not bad, bad)
check("data directories empty", len(oh.DATA_DIRECTORY) == 6 and all(d.VirtualAddress == 0 and d.Size == 0 for d in oh.DATA_DIRECTORY))
check("PE header ends before the setup header", 0xF8 + 4 * 40 <= 0x1F1)

od = subprocess.run(["objdump", "-p", image_path], capture_output=True, text=True)
check("objdump -p parses it", od.returncode == 0 and "pei-x86-64" in od.stdout and re.search(r"MajorImageVersion\s+3", od.stdout)
      and re.search(r"Subsystem\s+0000000a", od.stdout), od.stderr[-300:])

# ---- boot sector and setup header
check("boot sector", img[0:2] == b"MZ" and u32(0x38) == 0x818223CD and u32(0x3C) == 0x40 and img[0x40:0x44] == b"PE\0\0"
      and all(b == 0 for b in img[2:0x38]))
check("0xff filler", all(b == 0xFF for b in img[0x198:0x1F1]))
out_len = u32(P + payload_offset + payload_length - 4)
total_size = u64(P + moved("image_layout_constants"))
buffer = align(max(out_len, total_size), 0x200000)
hdr = {
    0x1F1: (1, 39), 0x1F2: (2, 1), 0x1F4: (4, (len(img) - P) // 16), 0x1F8: (2, 0), 0x1FA: (2, 0xFFFF), 0x1FC: (2, 0),
    0x1FE: (2, 0xAA55), 0x200: (2, 0x6AEB), 0x202: (4, 0x53726448), 0x206: (2, 0x020F), 0x208: (4, 0),
    0x20C: (2, 0x1000), 0x20E: (2, 0x4300), 0x210: (1, 0), 0x211: (1, 1), 0x212: (2, 0x8000),
    0x214: (4, 0x100000), 0x218: (4, 0), 0x21C: (4, 0), 0x220: (4, 0), 0x224: (2, 0x5C00), 0x226: (1, 0),
    0x227: (1, 0), 0x228: (4, 0), 0x22C: (4, 0x7FFFFFFF), 0x230: (4, 0x200000), 0x234: (1, 1), 0x235: (1, 0x15),
    0x236: (2, 0x7F), 0x238: (4, 0x7FF), 0x23C: (4, 0), 0x240: (8, 0), 0x248: (4, 0x2CC),
    0x250: (8, 0), 0x258: (8, 0x1000000), 0x264: (4, moved("handover_entry_32")), 0x268: (4, moved("info_record")),
}
rd = {1: u8, 2: u16, 4: u32, 8: u64}
bad = {hex(o): (hex(rd[w](o)), hex(v)) for o, (w, v) in hdr.items() if rd[w](o) != v}
check("setup header fields", not bad, bad)
check("protected-mode length", (len(img) - P) % 16 == 0 and (u8(0x1F1) + 1) * 512 == P)
check("init_memory_size keeps the copy clear of the output buffer",
      u32(0x260) >= buffer + span and u32(0x260) % 0x1000 == 0, (hex(u32(0x260)), hex(buffer), hex(span)))
check("64-bit hand-over entry 0x200 behind the 32-bit one", syms["handover_entry_64"] == syms["handover_entry_32"] + 0x200)
check("head entries at 0 and 0x200", syms["head_entry_32"] == 0 and syms["head_entry_64"] == 0x200)
check("info_record", img[P + u32(0x268):P + u32(0x268) + 16] == b"VToP" + struct.pack("<III", 16, 16, 0x8000000A))
check("version text", img[0x4500:0x4500 + 64].split(b"\0")[0].startswith(b"vexal") and 0x200 + u16(0x20E) == 0x4500)
check(".compat entry", struct.unpack_from("<BBHI", img, 0x4000) == (1, 8, 0x14C, P + moved("compat_entry_32"))
      and img[0x4008] == 0 and all(b == 0 for b in img[0x4008:0x4500]))
check("setup code behind the header", img[0x26C] != 0)
pe_entry = oh.AddressOfEntryPoint
check("entries inside .text", P <= pe_entry < data.VirtualAddress and P <= P + u32(0x264) < data.VirtualAddress)
pat = P + moved("port_access_table")
slots = struct.unpack_from("<3i", img, pat)
check("port_access_table holds its routines from load",
      [pat - P + 4 * i + slots[i] for i in range(3)] == [moved(n) for n in ("port_read_byte", "port_write_byte", "port_write_word")],
      slots)
check("payload lengths", u32(P + moved("payload_input_length")) == payload_length
      and u32(P + moved("payload_output_length")) == out_len)

# ---- payload
with tempfile.TemporaryDirectory() as tmp:
    frame = os.path.join(tmp, "payload.zst")
    open(frame, "wb").write(img[P + payload_offset:P + payload_offset + payload_length - 4])
    t = subprocess.run(["zstd", "-q", "-t", frame], capture_output=True, text=True)
    check("zstd -t accepts the frame", t.returncode == 0, t.stderr)
    lst = subprocess.run(["zstd", "-lv", frame], capture_output=True, text=True).stdout
    check("frame has a content checksum", re.search(r"Check:\s+XXH64", lst) is not None, lst[-300:])
    contents = subprocess.run(["zstd", "-q", "-d", "-c", frame], capture_output=True, check=True).stdout
check("trailer is the decompressed size", len(contents) == out_len, (len(contents), out_len))

# The kernel's ELF: program headers and the relocation sections.
e_entry, e_phoff = struct.unpack_from("<QQ", kernel, 0x18)
e_phnum = struct.unpack_from("<H", kernel, 0x38)[0]
loads, loads_x = [], []
for i in range(e_phnum):
    p_type, p_flags, off, va, pa, fsz, msz, al = struct.unpack_from("<IIQQQQQQ", kernel, e_phoff + 56 * i)
    if p_type == 1:
        loads.append((off, va, pa, fsz, msz))
        if p_flags & 1:
            loads_x.append((off, va, pa, fsz, msz))
file_end = max([off + fsz for off, _, _, fsz, _ in loads] + [e_phoff + 56 * e_phnum])
elf = contents[:file_end]
same = elf[:0x18] == kernel[:0x18] and elf[0x30:0x3A] == kernel[0x30:0x3A] and elf[0x40:] == kernel[0x40:file_end]
check("payload holds the kernel's ELF", elf[:4] == b"\x7fELF" and same and struct.unpack_from("<Q", elf, 0x28)[0] == 0)
phys_entry = e_entry - 0xFFFFFFFF80000000 if e_entry >= 0xFFFFFFFF81000000 else e_entry
check("ELF entry is physical", struct.unpack_from("<Q", elf, 0x18)[0] == phys_entry)

abs_syms = set()
for line in subprocess.run(["llvm-readelf", "-s", "--wide", kernel_path], capture_output=True, text=True, check=True).stdout.splitlines():
    f = line.split()
    if len(f) >= 8 and f[6] == "ABS":
        abs_syms.add(f[7])
want32, want64 = set(), set()
sites = []
for line in subprocess.run(["llvm-readelf", "-r", "--wide", kernel_path], capture_output=True, text=True, check=True).stdout.splitlines():
    m = re.match(r"^([0-9a-f]{16})\s+[0-9a-f]+\s+(R_X86_64_\w+)\s+[0-9a-f]+\s+(\S+)", line)
    if not m:
        continue
    off, kind, sym = int(m.group(1), 16), m.group(2), m.group(3)
    if sym in abs_syms or off < 0xFFFFFFFF81000000:
        continue
    if kind == "R_X86_64_64":
        want64.add(off & 0xFFFFFFFF)
        sites.append((off, 8))
    elif kind in ("R_X86_64_32", "R_X86_64_32S"):
        want32.add(off & 0xFFFFFFFF)
        sites.append((off, 4))
words = struct.unpack_from(f"<{len(contents) // 4}I", contents)
i = len(words) - 1
got32 = []
while i >= 0 and words[i]:
    got32.append(words[i]); i -= 1
i -= 1
got64 = []
while i >= 0 and words[i]:
    got64.append(words[i]); i -= 1
check("32-bit relocation list", sorted(got32) == sorted(want32) and len(got32) == len(want32),
      (len(got32), len(want32)))
check("64-bit relocation list", sorted(got64) == sorted(want64) and len(got64) == len(want64),
      (len(got64), len(want64)))
check("kernel has fix-ups of both kinds", want32 and want64)
text_end = max([pa + msz for _, _, pa, _, msz in loads_x] or [0x1000000])
check("layout: kernel_text_size", u64(P + moved("image_layout_constants") + 24) == align(text_end - 0x1000000, 0x1000),
      hex(u64(P + moved("image_layout_constants") + 24)))
init = re.search(r"\s\.init\.text\s+PROGBITS\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)",
                 subprocess.run(["llvm-readelf", "-S", "--wide", kernel_path], capture_output=True, text=True).stdout)
want_init = (int(init.group(2), 16), int(init.group(1), 16) - 0xFFFFFFFF81000000) if init else (0, 0)
check("layout: kernel_inittext_size and offset",
      (u64(P + moved("image_layout_constants") + 8), u64(P + moved("image_layout_constants") + 16)) == want_init, want_init)
check("layout: kernel_total_size", total_size == align(max(pa + msz for _, _, pa, _, msz in loads) - 0x1000000, 0x1000),
      hex(total_size))

# ---- our unpacker against the image computed here
with tempfile.TemporaryDirectory() as tmp:
    for disp in (0, 0x200000, 0x3E00000, 0x1C000000):
        exp = bytearray(total_size)
        for off, va, pa, fsz, msz in loads:
            exp[pa - 0x1000000:pa - 0x1000000 + fsz] = kernel[off:off + fsz]
        for va, w in sites:
            o = va - 0xFFFFFFFF81000000
            fmt = "<Q" if w == 8 else "<I"
            v = struct.unpack_from(fmt, exp, o)[0]
            struct.pack_into(fmt, exp, o, (v + disp) % (1 << (8 * w)))
        runs = [("host build", [unpacker, image_path, str(out_len), str(total_size), str(0x1000000 + disp)]),
                ("image's own code", [image_runner, image_path, str(P + moved("unpack_kernel_payload")), str(total_size),
                                      str(0x1000000 + disp)])]
        for what, cmd in runs:
            outf = os.path.join(tmp, "out.bin")
            if os.path.exists(outf):
                os.remove(outf)
            r = subprocess.run(cmd + [outf], capture_output=True, text=True)
            name = f"unpack ({what}) at displacement {disp:#x}"
            if r.returncode != 0:
                check(name, False, r.stdout + r.stderr[-500:])
                continue
            got = open(outf, "rb").read()
            ok = all(got[pa - 0x1000000:pa - 0x1000000 + fsz] == exp[pa - 0x1000000:pa - 0x1000000 + fsz]
                     for _, _, pa, fsz, _ in loads)
            entry_ok = r.stdout.strip() == f"entry {phys_entry - 0x1000000:#x}"
            check(name, ok and entry_ok, r.stdout.strip())

    # The image's own code refuses a damaged payload through the callback.
    for what, at, message in (("flipped byte", P + payload_offset + payload_length // 2, "ZSTD-compressed data is"),
                              ("wrong magic", P + payload_offset, "Input is not in the ZSTD format (wrong magic bytes)")):
        bad = bytearray(img)
        bad[at] ^= 0x40
        badf = os.path.join(tmp, "bad.efi")
        open(badf, "wb").write(bad)
        r = subprocess.run([image_runner, badf, str(P + moved("unpack_kernel_payload")), str(total_size), str(0x1200000),
                            os.path.join(tmp, "bad.bin")], capture_output=True, text=True)
        check(f"image's own code refuses a payload with a {what}", r.returncode == 1 and r.stdout.startswith("error: " + message),
              (r.returncode, r.stdout.strip()))

sys.exit(1 if failures else 0)
