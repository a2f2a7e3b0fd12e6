#!/usr/bin/python3
# mkvexal-errors.py MKVEXAL KERNEL: every kind of kernel proper the builder
# cannot pack (made by patching KERNEL) is refused with its own message,
# exit status 1 and no output file.
import os, struct, subprocess, sys, tempfile

mkvexal, kernel_path = sys.argv[1:3]
base = bytearray(open(kernel_path, "rb").read())
failures = 0


def check(name, ok, why=""):
    global failures
    print(f"PASS: {name}" if ok else f"FAIL: {name}: {why}")
    failures += 0 if ok else 1


phoff = struct.unpack_from("<Q", base, 0x20)[0]
shoff = struct.unpack_from("<Q", base, 0x28)[0]
shnum = struct.unpack_from("<H", base, 0x3C)[0]
shstrndx = struct.unpack_from("<H", base, 0x3E)[0]
sh = lambda i: shoff + 64 * i
stroff = struct.unpack_from("<Q", base, sh(shstrndx) + 24)[0]


def section_name(i):
    n = struct.unpack_from("<I", base, sh(i))[0]
    return base[stroff + n:base.index(0, stroff + n)].decode()


sections = {section_name(i): i for i in range(shnum)}
relas = [i for i in range(shnum) if struct.unpack_from("<I", base, sh(i) + 4)[0] == 4]
rela_data = sections[".rela.data"]
first_rela = struct.unpack_from("<Q", base, sh(rela_data) + 24)[0]  # file offset of its first entry
bss_addr = struct.unpack_from("<Q", base, sh(sections[".bss"]) + 16)[0]


def patched(*edits):
    b = bytearray(base)
    for fmt, off, val in edits:
        struct.pack_into(fmt, b, off, val)
    return b


def all_relas_as(sh_type):
    b = bytearray(base)
    for i in relas:
        struct.pack_into("<I", b, sh(i) + 4, sh_type)
    return b


def with_got():
    b = bytearray(base)
    n = struct.unpack_from("<I", b, sh(sections[".data"]))[0]
    b[stroff + n:stroff + n + 5] = b".got\0"  # ".data" becomes ".got"
    return b


cases = [
    ("kernel with a GOT", with_got(), "has a GOT"),
    ("not an ELF file", b"hello, world\n" * 8, "not an ELF file"),
    ("32-bit ELF", patched(("<B", 4, 1)), "not a 64-bit ELF file"),
    ("big-endian ELF", patched(("<B", 5, 2)), "not a little-endian ELF file"),
    ("wrong machine", patched(("<H", 0x12, 3)), "not an x86-64 ELF file"),
    ("shared object", patched(("<H", 0x10, 3)), "not an executable"),
    ("relocatable object", patched(("<H", 0x10, 1)), "not an executable"),
    ("LOAD aligned to 4 KiB", patched(("<Q", phoff + 56 + 48, 0x1000)), "not a multiple of 2 MiB"),
    ("LOAD without alignment", patched(("<Q", phoff + 48, 0)), "not a multiple of 2 MiB"),
    ("physical and virtual disagree", patched(("<Q", phoff + 24, 0x1200000)), "not linked at virtual 0xffffffff81000000"),
    ("linked at another physical base", patched(("<Q", phoff + 16, 0xFFFFFFFF81400000), ("<Q", phoff + 24, 0x1400000),
                                               ("<Q", phoff + 56 + 16, 0xFFFFFFFF81600000), ("<Q", phoff + 56 + 24, 0x1600000)),
     "linked at physical 0x1400000"),
    ("no LOAD segments", patched(("<I", phoff, 4), ("<I", phoff + 56, 4)), "no LOAD segments"),
    ("segment past the file", base[:0x300000], "LOAD segment lies outside the file"),
    ("entry outside the kernel", patched(("<Q", 0x18, 0x100000)), "entry point"),
    ("relocations not kept", all_relas_as(1), "no relocations kept"),
    ("REL relocations", all_relas_as(9), "REL relocation section"),
    ("relocation beyond the extent", patched(("<Q", first_rela, 0xFFFFFFFF81000000 + 0x35F0001)), "outside the kernel's relocatable part"),
    ("relocation in .bss", patched(("<Q", first_rela, bss_addr + 8)), "outside the kernel's relocatable part"),
    ("relocation below the kernel", patched(("<Q", first_rela, 0xFFFFFFFF80000000)), "outside the kernel's relocatable part"),
    ("unsupported relocation type", patched(("<I", first_rela + 8, 16)), "unsupported relocation type 16"),
    ("relocation naming a missing symbol", patched(("<I", first_rela + 12, 0xFFFF)), "does not exist"),
    ("truncated section table", base[:shoff + 10], "truncated ELF file"),
    ("string table outside the file", patched(("<I", sh(shstrndx) + 4, 8), ("<Q", sh(shstrndx) + 24, 1 << 40)),
     "bad string table offset"),
]

with tempfile.TemporaryDirectory() as tmp:
    out = os.path.join(tmp, "vexal.efi")
    for name, data, message in cases:
        k = os.path.join(tmp, "kernel.elf")
        open(k, "wb").write(data)
        r = subprocess.run([mkvexal, "--kernel", k, "--output", out], capture_output=True, text=True)
        ok = r.returncode == 1 and message in r.stderr and r.stderr.startswith("mkvexal: ") and not os.path.exists(out) \
            and not os.path.exists(out + ".tmp")
        check(f"refuses: {name}", ok, f"exit {r.returncode}: {r.stderr.strip()}")
    r = subprocess.run([mkvexal, "--kernel", kernel_path, "--output", out], capture_output=True, text=True)
    check("packs the unpatched kernel", r.returncode == 0 and os.path.getsize(out) > 0x5000, r.stderr)
    r = subprocess.run([mkvexal, "--kernel", os.path.join(tmp, "absent.elf"), "--output", out + "2"], capture_output=True, text=True)
    check("missing kernel file", r.returncode == 1 and "cannot open" in r.stderr, r.stderr)
    for args in ([], ["--kernel", kernel_path], ["--output", out], ["--bogus"]):
        r = subprocess.run([mkvexal] + args, capture_output=True, text=True)
        check(f"usage error {args}", r.returncode == 2 and "usage:" in r.stderr, r.stderr)

sys.exit(1 if failures else 0)
