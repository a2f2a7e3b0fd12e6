#!/usr/bin/python3
"""Checks the unified image builder's output with pefile and objdump.

usage: check-mkunified.py MKUNIFIED STUB64 STUB32
Prints PASS:/FAIL: lines; exits 1 when any case fails.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import pefile

mkunified, stub64, stub32 = sys.argv[1:4]
failures = 0


def report(name, ok, why=""):
    global failures
    if ok:
        print(f"PASS: mkunified {name}")
    else:
        failures += 1
        print(f"FAIL: mkunified {name}: {why}")


def run(*args):
    return subprocess.run([mkunified, *args], capture_output=True, text=True)


def section_data(pe, s):
    return pe.__data__[s.PointerToRawData:s.PointerToRawData + s.SizeOfRawData][:s.Misc_VirtualSize]


def real_warnings(pe):
    # pefile's entropy remark about zero bytes is no fault of the layout.
    return [w for w in pe.get_warnings() if "makes up" not in w]


def name_of(s):
    return s.Name.rstrip(b"\0").decode()


tmp = tempfile.mkdtemp()
try:
    def f(name, data):
        p = os.path.join(tmp, name)
        with open(p, "wb") as h:
            h.write(data)
        return p

    kernel = open(stub64, "rb").read()  # any PE serves as the kernel image here
    inputs = {
        ".vexal": kernel,
        ".osrel": b"ID=test\nNAME=Test\n",
        ".cmdline": b"console=ttyS0 quiet",
        ".initrd": b"first-initrd\n" + b"second\x00\x01",
        ".ucode": os.urandom(777),
        ".splash": b"BM" + os.urandom(100),
        ".dtb": bytes.fromhex("d00dfeed") + bytes(60),
        ".uname": b"6.1.0-test",
        ".sbat": b"sbat,1,SBAT Version,sbat,1,https://example.invalid\n",
        ".pcrsig": b'{"sha256":[]}',
        ".pcrpkey": b"-----BEGIN PUBLIC KEY-----\n",
    }
    k = f("kernel.efi", kernel)
    out = os.path.join(tmp, "out.efi")
    r = run("--stub", stub64, "--kernel", k, "--output", out,
            "--cmdline", inputs[".cmdline"].decode(),
            "--initrd", f("i1", b"first-initrd\n"), "--initrd", f("i2", b"second\x00\x01"),
            "--ucode", f("ucode", inputs[".ucode"]), "--os-release", f("osrel", inputs[".osrel"]),
            "--uname", inputs[".uname"].decode(), "--splash", f("splash.bmp", inputs[".splash"]),
            "--dtb", f("x.dtb", inputs[".dtb"]), "--sbat", f("sbat", inputs[".sbat"]),
            "--pcrsig", f("sig", inputs[".pcrsig"]), "--pcrpkey", f("pkey", inputs[".pcrpkey"]))
    report("builds with every option", r.returncode == 0, r.stderr)

    base = pefile.PE(stub64)
    pe = pefile.PE(out)
    order = [".vexal", ".osrel", ".cmdline", ".initrd", ".ucode", ".splash", ".dtb", ".uname",
             ".sbat", ".pcrsig", ".pcrpkey"]
    names = [name_of(s) for s in pe.sections]
    stub_names = [name_of(s) for s in base.sections]
    report("keeps the stub's sections first, then the payloads in lookup order",
           names == stub_names + order, f"{names}")
    report("every payload section holds its input",
           all(section_data(pe, s) == inputs[name_of(s)] for s in pe.sections[len(stub_names):]),
           "contents differ")
    report("the stub's own sections are unchanged",
           all(section_data(pe, a) == section_data(base, b) and a.VirtualAddress == b.VirtualAddress
               for a, b in zip(pe.sections, base.sections)), "stub section moved or changed")
    salign = pe.OPTIONAL_HEADER.SectionAlignment
    falign = pe.OPTIONAL_HEADER.FileAlignment
    ok = True
    why = ""
    end = 0
    for s in pe.sections:
        if s.VirtualAddress % salign or s.PointerToRawData % falign or s.SizeOfRawData % falign:
            ok, why = False, f"{name_of(s)} misaligned"
        if s.VirtualAddress < end:
            ok, why = False, f"{name_of(s)} overlaps the section before it"
        end = s.VirtualAddress + max(s.Misc_VirtualSize, s.SizeOfRawData)
        if s.Characteristics & 0x20000000 and name_of(s) in order:
            ok, why = False, f"{name_of(s)} is executable"
    report("sections are aligned as loaded and do not overlap", ok, why)
    report("SizeOfImage covers the last section",
           pe.OPTIONAL_HEADER.SizeOfImage == (end + salign - 1) // salign * salign,
           f"{pe.OPTIONAL_HEADER.SizeOfImage:#x} vs end {end:#x}")
    report("pefile finds nothing wrong", not real_warnings(pe), f"{real_warnings(pe)}")
    od = subprocess.run(["objdump", "-h", "-p", out], capture_output=True, text=True)
    report("objdump reads every section",
           od.returncode == 0 and all(n in od.stdout for n in order) and "pei-x86-64" in od.stdout,
           od.stderr[-300:])

    # A second pass on the first output makes the section table outgrow the
    # header area: the raw data moves, the memory layout does not.
    out2 = os.path.join(tmp, "out2.efi")
    r = run("--stub", out, "--kernel", k, "--output", out2, "--cmdline", "again",
            "--initrd", f("i3", b"x" * 5000), "--ucode", f("u2", b"u"), "--os-release", f("o2", b"o"),
            "--uname", "u", "--splash", f("s2.bmp", b"BM"), "--dtb", f("d2", inputs[".dtb"]),
            "--sbat", f("sb2", b"s"), "--pcrsig", f("ps2", b"p"), "--pcrpkey", f("pk2", b"k"))
    ok = r.returncode == 0
    if ok:
        pe1, pe2 = pefile.PE(out), pefile.PE(out2)
        ok = all(section_data(pe2, a) == section_data(pe1, b) and a.VirtualAddress == b.VirtualAddress
                 for a, b in zip(pe2.sections, pe1.sections)) and len(pe2.sections) == 2 * len(order) + len(stub_names)
        ok = ok and not real_warnings(pe2) and pe2.OPTIONAL_HEADER.SizeOfHeaders > pe1.OPTIONAL_HEADER.SizeOfHeaders
    report("grows the header area when the section table needs it", ok, r.stderr or "layout differs")

    cmdfile = f("cmdline.txt", "root=/dev/vda1 \u00e9".encode())
    out3 = os.path.join(tmp, "out3.efi")
    r = run("--stub", stub64, "--kernel", k, "--output", out3, "--cmdline", "@" + cmdfile)
    ok = r.returncode == 0 and [section_data(pefile.PE(out3), s) for s in pefile.PE(out3).sections
                                if name_of(s) == ".cmdline"] == [open(cmdfile, "rb").read()]
    report("--cmdline @FILE takes the file's bytes", ok, r.stderr)

    # The default stub is the one beside the tool.
    d = os.path.join(tmp, "bin")
    os.mkdir(d)
    shutil.copy(mkunified, d)
    shutil.copy(stub64, os.path.join(d, "quorind-stub.efi"))
    r = subprocess.run([os.path.join(d, "mkunified"), "--kernel", k, "--output", os.path.join(tmp, "o4.efi")],
                       capture_output=True, text=True)
    report("the stub defaults to the one beside the tool",
           r.returncode == 0 and [name_of(s) for s in pefile.PE(os.path.join(tmp, "o4.efi")).sections][-1] == ".vexal",
           r.stderr)

    # Errors: a clear message, a failing status, and no output file.
    notpe = f("notpe", os.urandom(4096))
    pe32 = stub32
    nonapp = bytearray(open(stub64, "rb").read())
    p = pefile.PE(stub64)
    sub_off = p.OPTIONAL_HEADER.get_field_absolute_offset("Subsystem")
    nonapp[sub_off] = 3  # console application
    nonapp = f("nonapp.efi", bytes(nonapp))
    trunc = f("trunc.efi", open(stub64, "rb").read()[:0x100])
    cases = [
        ("missing --kernel", ["--stub", stub64, "--output", "X"], "required"),
        ("missing --output", ["--stub", stub64, "--kernel", k], "required"),
        ("unknown option", ["--stub", stub64, "--kernel", k, "--output", "X", "--bogus", "1"], "unknown option"),
        ("kernel file missing", ["--stub", stub64, "--kernel", os.path.join(tmp, "nope"), "--output", "X"], "cannot open"),
        ("stub not a PE", ["--stub", notpe, "--kernel", k, "--output", "X"], "not a PE image"),
        ("stub is PE32", ["--stub", pe32, "--kernel", k, "--output", "X"], "x86-64"),
        ("stub not an EFI application", ["--stub", nonapp, "--kernel", k, "--output", "X"], "not an EFI application"),
        ("stub truncated", ["--stub", trunc, "--kernel", k, "--output", "X"], "outside the file"),
        ("kernel not a PE", ["--stub", stub64, "--kernel", notpe, "--output", "X"], "not a PE image"),
        ("splash not a BMP", ["--stub", stub64, "--kernel", k, "--output", "X", "--splash", notpe], "not a BMP"),
        ("dtb not a devicetree", ["--stub", stub64, "--kernel", k, "--output", "X", "--dtb", notpe], "devicetree"),
        ("empty initrd", ["--stub", stub64, "--kernel", k, "--output", "X", "--initrd", f("empty", b"")], "empty"),
        ("option twice", ["--stub", stub64, "--kernel", k, "--kernel", k, "--output", "X"], "twice"),
    ]
    for name, args, text in cases:
        outp = os.path.join(tmp, "err.efi")
        args = [a if a != "X" else outp for a in args]
        r = run(*args)
        report(f"refuses: {name}",
               r.returncode != 0 and text in r.stderr and "mkunified:" in r.stderr and not os.path.exists(outp),
               f"rc={r.returncode} stderr={r.stderr.strip()}")
finally:
    shutil.rmtree(tmp)

sys.exit(1 if failures else 0)
