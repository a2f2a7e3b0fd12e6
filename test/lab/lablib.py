"""QEMU lab: boots firmware images under TCG, records the serial console and
the debugcon channel, ends every run within a time bound and checks the
recorded text.

Used by the boot-efi and boot-kernel scripts; other test scripts may import it
(sys.path.insert(0, "test/lab")) and call run() directly.
"""

import codecs
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

LAB = os.path.dirname(os.path.abspath(__file__))
OVMF = "/usr/share/OVMF"
SEABIOS = "/usr/share/seabios/bios-256k.bin"

# Firmware variants. "smm" variants need the secure pflash and SMM.
FIRMWARE = {
    "x64": dict(code=f"{OVMF}/OVMF_CODE_4M.fd", vars=f"{OVMF}/OVMF_VARS_4M.fd",
                smm=False, boot="BOOTX64.EFI"),
    "secboot": dict(code=f"{OVMF}/OVMF_CODE_4M.secboot.fd", vars=f"{OVMF}/OVMF_VARS_4M.fd",
                    smm=True, boot="BOOTX64.EFI"),
    "ia32": dict(code=f"{OVMF}/OVMF32_CODE_4M.secboot.fd", vars=f"{OVMF}/OVMF32_VARS_4M.fd",
                 smm=True, boot="BOOTIA32.EFI"),
    "seabios": dict(code=None, vars=None, smm=False, boot=None),
}

ANSI = re.compile(r"\x1b(\[[0-9;?=]*[A-Za-z]|[()][0-9A-Za-z]|[=>c78])")

# The shell's startup.nsh countdown; any key but ESC cuts it short.
COUNTDOWN = re.compile(r"Press\s+ESC\s+in\s+\d+\s+seconds")


class _SerialPipe:
    """The host side of QEMU's pipe chardev: reads PATH.out, writes PATH.in.

    Both ends are opened read-write, so neither open blocks nor a read sees
    end-of-file before QEMU has opened its side; the run loop ends when QEMU
    has exited and the pipe is drained."""

    def __init__(self, base):
        self.rfd = os.open(base + ".out", os.O_RDWR | os.O_NONBLOCK)
        self.wfd = os.open(base + ".in", os.O_RDWR | os.O_NONBLOCK)

    def fileno(self):
        return self.rfd

    def recv(self, n):
        return os.read(self.rfd, n)

    def sendall(self, data):
        os.write(self.wfd, data)

    def close(self):
        os.close(self.rfd)
        os.close(self.wfd)


def strip_ansi(text):
    """Console text without terminal escapes, NULs and carriage returns."""
    text = ANSI.sub("", text)
    return text.replace("\r", "").replace("\0", "")


class Result:
    """What one run left behind."""

    def __init__(self):
        self.status = None          # QEMU exit status, or "timeout"
        self.serial = ""            # serial console, escapes stripped
        self.serial_raw = b""
        self.debugcon = ""
        self.times = []             # (offset in serial, seconds since start)
        self.elapsed = 0.0
        self.stopped_on = None      # the --stop-on pattern that ended the run
        self.qemu_err = ""          # QEMU's own messages
        self.eventlog = None        # TCG2 event log bytes (chain_tpm)
        self.pcrs = {}              # PCR index -> SHA-256 hex (chain_tpm)
        self.logdir = None

    def time_of(self, regex, text=None):
        """Seconds after start at which regex first matched the serial text."""
        m = re.search(regex, self.serial, re.M)
        if not m:
            return None
        off = m.end()
        for o, t in self.times:
            if o >= off:
                return t
        return self.times[-1][1] if self.times else None


class _Stripper:
    """Strips escapes from console bytes as they arrive, holding back an
    escape sequence (or UTF-8 sequence) cut in two by the chunking."""

    def __init__(self):
        self.dec = codecs.getincrementaldecoder("utf-8")("replace")
        self.carry = ""

    def __call__(self, data):
        s = self.carry + self.dec.decode(data)
        i = s.rfind("\x1b")
        if i >= 0 and len(s) - i < 32 and not ANSI.match(s, i):
            self.carry, s = s[i:], s[:i]
        else:
            self.carry = ""
        return strip_ansi(s)

    def flush(self):
        s, self.carry = self.carry + self.dec.decode(b"", final=True), ""
        return strip_ansi(s)


def _parse_tpm_dump(res):
    hexdata = []
    for line in res.debugcon.splitlines():
        if line.startswith("lab-eventlog: end "):
            data = bytes.fromhex("".join(hexdata))
            n = int(line.split()[2])
            res.eventlog = data if len(data) == n else None
        elif line.startswith("lab-eventlog: ") and not line.startswith("lab-eventlog: none"):
            hexdata.append(line.split(": ", 1)[1].strip())
        elif line.startswith("lab-pcr: sha256 "):
            _, _, idx, val = line.split()
            if val != "unreadable":
                res.pcrs[int(idx)] = val.lower()


def replay_eventlog(res):
    """Replays res.eventlog with tpm2_eventlog and compares its SHA-256 PCR
    values with those read from the TPM. Returns the list of problems."""
    if res.eventlog is None:
        return ["no event log was dumped"]
    if not res.pcrs:
        return ["no PCR values were dumped"]
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(res.eventlog)
        f.flush()
        p = subprocess.run(["tpm2_eventlog", f.name], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
    if p.returncode != 0:
        return [f"tpm2_eventlog failed: {p.stderr.strip()[:200]}"]
    replayed = _eventlog_pcrs(p.stdout, "sha256")
    if not replayed:
        return ["tpm2_eventlog shows no sha256 PCRs"]
    why = []
    for idx, val in sorted(replayed.items()):
        if idx in res.pcrs and res.pcrs[idx] != val:
            why.append(f"PCR {idx}: log replays to {val}, TPM has {res.pcrs[idx]}")
        elif idx not in res.pcrs and idx < 16:
            why.append(f"PCR {idx}: not read from the TPM")
    return why


def _eventlog_pcrs(yaml_text, bank):
    """The 'pcrs:' section of tpm2_eventlog's output for one bank."""
    out = {}
    lines = yaml_text.splitlines()
    try:
        i = lines.index("pcrs:")
    except ValueError:
        return out
    in_bank = False
    for line in lines[i + 1:]:
        if not line.startswith(" "):
            break
        stripped = line.strip()
        if stripped.endswith(":") and not stripped[0].isdigit():
            in_bank = stripped[:-1] == bank
            continue
        if in_bank and ":" in stripped:
            k, v = stripped.split(":", 1)
            v = v.strip().lower()
            if v.startswith("0x"):
                v = v[2:]
            out[int(k.strip())] = v
    return out


def chain_program(firmware="x64"):
    build = os.environ.get("BUILD", "build")
    return os.path.join(build, "lab", "chain-ia32.efi" if firmware == "ia32" else "chain-x64.efi")


def make_disk(esp_dir, out, part_guid=None, size=None, sector_size=512):
    cmd = [os.path.join(LAB, "mkdisk"), "--sector-size", str(sector_size)]
    if part_guid:
        cmd += ["--part-guid", part_guid]
    if size:
        cmd += ["--size", str(size)]
    cmd += [esp_dir, out]
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout.strip()


def _start_swtpm(d, banks=None):
    tpm = os.path.join(d, "tpm")
    os.mkdir(tpm)
    if banks:
        subprocess.run(["swtpm_setup", "--tpm2", "--tpmstate", tpm, "--pcr-banks", banks,
                        "--config", "/dev/null"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sock = os.path.join(tpm, "sock")
    pidf = os.path.join(tpm, "pid")
    subprocess.run(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={tpm}",
                    "--ctrl", f"type=unixio,path={sock}",
                    "--log", f"file={tpm}/log,level=2", "--terminate", "--daemon",
                    "--pid", f"file={pidf}"], check=True)
    for _ in range(100):
        if os.path.exists(sock) and os.path.exists(pidf):
            break
        time.sleep(0.02)
    try:
        pid = int(open(pidf).read().strip())
    except (OSError, ValueError):
        pid = None
    args = ["-chardev", f"socket,id=chrtpm,path={sock}",
            "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis,tpmdev=tpm0"]
    return args, pid


def run(firmware="x64", esp=None, disk=None, files=(), efi=None, startup_nsh=None,
        vars_in=None, vars_out=None, tpm=False, tpm_banks=None, kernel=None, append=None,
        initrd=None, timeout=60, mem=512, qemu_args=(), stop_on=(), stop_grace=0.5,
        skip_countdown=True, part_guid=None, logdir=None, fw_cfg=(), live=None,
        sector_size=512, chain=None, chain_options=None, chain_tpm=False):
    """Boots once and returns a Result. Everything lives in a private
    temporary directory (kept in logdir when given). live: a file to which
    the console is copied, line by line, while it runs. chain: a path on the
    ESP that the lab's chain program (the boot file then) starts with the
    LoadOptions bytes chain_options (None: no load options); chain_tpm: it
    then dumps the TCG2 event log and the SHA-256 PCRs (res.eventlog,
    res.pcrs; implies a TPM)."""
    fw = FIRMWARE[firmware]
    tmp = tempfile.mkdtemp(prefix="lab-")
    res = Result()
    swtpm_pid = None
    qemu = None
    try:
        args = ["qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display", "none",
                "-nic", "none", "-m", str(mem)]
        if firmware == "seabios":
            args += ["-machine", "pc,accel=tcg", "-bios", SEABIOS]
        else:
            machine = "q35,accel=tcg" + (",smm=on" if fw["smm"] else "")
            args += ["-machine", machine]
            if fw["smm"]:
                args += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
            vars_copy = os.path.join(tmp, "vars.fd")
            shutil.copyfile(vars_in or fw["vars"], vars_copy)
            args += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={fw['code']}",
                     "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}"]
        if chain and not efi:
            efi = chain_program(firmware)
        blk = "" if sector_size == 512 else \
            f",logical_block_size={sector_size},physical_block_size={sector_size}"
        # The disk: a prepared image (never written: snapshot) or one made here.
        if esp is not None or files or efi or startup_nsh is not None:
            stage = os.path.join(tmp, "esp")
            if esp:
                shutil.copytree(esp, stage)
            else:
                os.mkdir(stage)
            extra = list(files)
            if efi:
                extra.append((efi, f"EFI/BOOT/{fw['boot'] or 'BOOTX64.EFI'}"))
            for src, dest in extra:
                dest = os.path.join(stage, dest.lstrip("/\\").replace("\\", "/"))
                os.makedirs(os.path.dirname(dest), exist_ok=True)
                shutil.copyfile(src, dest)
            if startup_nsh is not None:
                with open(os.path.join(stage, "startup.nsh"), "w") as f:
                    f.write(startup_nsh.rstrip("\n") + "\n")
            disk = os.path.join(tmp, "disk.img")
            guid = make_disk(stage, disk, part_guid=part_guid, sector_size=sector_size)
            with open(os.path.join(tmp, "esp-guid"), "w") as f:
                f.write(guid + "\n")
            args += ["-drive", f"if=none,id=d0,format=raw,file={disk}",
                     "-device", "virtio-blk-pci,drive=d0" + blk]
        elif disk:
            args += ["-drive", f"if=none,id=d0,format=raw,file={disk},snapshot=on",
                     "-device", "virtio-blk-pci,drive=d0" + blk]
        if kernel:
            args += ["-kernel", kernel]
        if append is not None:
            args += ["-append", append]
        if initrd:
            args += ["-initrd", initrd]
        fw_cfg = list(fw_cfg)
        if chain:
            with open(os.path.join(tmp, "chain-path"), "w") as f:
                f.write(chain)
            fw_cfg.append(("opt/lab/chain-path", os.path.join(tmp, "chain-path")))
            if chain_tpm:
                tpm = True
                with open(os.path.join(tmp, "chain-tpm"), "w") as f:
                    f.write("1")
                fw_cfg.append(("opt/lab/chain-tpm", os.path.join(tmp, "chain-tpm")))
            if chain_options is not None:
                with open(os.path.join(tmp, "chain-options"), "wb") as f:
                    f.write(chain_options)
                fw_cfg.append(("opt/lab/chain-options", os.path.join(tmp, "chain-options")))
        for name, path in fw_cfg:
            args += ["-fw_cfg", f"name={name},file={path}"]
        if tpm:
            targs, swtpm_pid = _start_swtpm(tmp, tpm_banks)
            args += targs
        # The serial line runs through a pair of FIFOs: a pipe holds 64 KiB of
        # console output however small QEMU's writes are, where a socket
        # would stop taking single bytes after a few hundred and QEMU would
        # then drop characters while this process is slow to read.
        serial_base = os.path.join(tmp, "serial")
        os.mkfifo(serial_base + ".in")
        os.mkfifo(serial_base + ".out")
        debugcon = os.path.join(tmp, "debugcon.log")
        args += ["-chardev", f"pipe,id=ser0,path={serial_base}",
                 "-serial", "chardev:ser0",
                 "-debugcon", f"file:{debugcon}", "-global", "isa-debugcon.iobase=0xe9",
                 "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
        for a in qemu_args:
            args += shlex.split(a)
        with open(os.path.join(tmp, "qemu.cmd"), "w") as f:
            f.write(shlex.join(args) + "\n")
        # timeout(1) bounds QEMU even if this process dies.
        qerr = open(os.path.join(tmp, "qemu.err"), "wb")
        start = time.monotonic()
        qemu = subprocess.Popen(["timeout", "-k", "5", str(int(timeout) + 5)] + args,
                                stdin=subprocess.DEVNULL, stdout=qerr, stderr=qerr,
                                start_new_session=True)
        conn = _SerialPipe(serial_base)
        raw = []                    # raw chunks
        text = ""                   # stripped console so far
        feed = _Stripper()
        keyed = 0
        key_scan = 0                # where to look for the next countdown
        stop_scan = 0
        shown = 0
        stop_at = None
        deadline = start + timeout
        while conn is not None:
            now = time.monotonic()
            if now >= deadline:
                res.status = "timeout"
                break
            if stop_at is not None and now >= stop_at:
                break
            wait = min(deadline, stop_at or deadline) - now
            r, _, _ = select.select([conn], [], [], min(wait, 0.25))
            if not r:
                if qemu.poll() is not None:
                    break
                continue
            try:
                data = conn.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                break
            raw.append(data)
            text += feed(data)
            res.times.append((len(text), time.monotonic() - start))
            if live is not None:
                end = text.rfind("\n") + 1
                if end > shown:
                    live.write(text[shown:end])
                    live.flush()
                    shown = end
            if skip_countdown and keyed < 3:
                # A key per countdown line seen: normally the first one
                # ends the wait; another goes only if the count goes on.
                m = COUNTDOWN.search(text, key_scan)
                if m:
                    conn.sendall(b" ")
                    keyed += 1
                    key_scan = m.end()
            if stop_at is None and stop_on:
                region = text[max(0, stop_scan - 4096):]
                stop_scan = len(text)
                for pat in stop_on:
                    if re.search(pat, region, re.M):
                        res.stopped_on = pat
                        stop_at = time.monotonic() + stop_grace
                        break
        if res.status != "timeout":
            if res.stopped_on is not None and qemu.poll() is None:
                os.killpg(qemu.pid, signal.SIGTERM)
            try:
                qemu.wait(timeout=max(1, deadline - time.monotonic()) if res.stopped_on is None else 10)
                res.status = qemu.returncode
                if res.status == 124:
                    res.status = "timeout"
            except subprocess.TimeoutExpired:
                res.status = "timeout"
        if conn is not None:
            conn.close()
        res.elapsed = time.monotonic() - start
        text += feed.flush()
        res.serial_raw, res.serial = b"".join(raw), text
        if live is not None and len(res.serial) > shown:
            live.write(res.serial[shown:] + ("" if res.serial.endswith("\n") else "\n"))
            live.flush()
        with open(os.path.join(tmp, "serial.raw"), "wb") as f:
            f.write(res.serial_raw)
        with open(os.path.join(tmp, "serial.log"), "w") as f:
            f.write(res.serial)
        try:
            with open(os.path.join(tmp, "qemu.err"), "rb") as f:
                res.qemu_err = f.read().decode("utf-8", "replace")
        except OSError:
            pass
        try:
            with open(debugcon, "rb") as f:
                res.debugcon = f.read().decode("utf-8", "replace")
        except OSError:
            pass
        _parse_tpm_dump(res)
        if res.eventlog is not None:
            with open(os.path.join(tmp, "eventlog.bin"), "wb") as f:
                f.write(res.eventlog)
        if vars_out and firmware != "seabios":
            shutil.copyfile(os.path.join(tmp, "vars.fd"), vars_out)
    finally:
        if qemu is not None and qemu.poll() is None:
            try:
                os.killpg(qemu.pid, signal.SIGKILL)
            except OSError:
                pass
            qemu.wait()
        if swtpm_pid:
            try:
                os.kill(swtpm_pid, signal.SIGTERM)
            except OSError:
                pass
        if logdir:
            os.makedirs(logdir, exist_ok=True)
            for n in os.listdir(tmp):
                p = os.path.join(tmp, n)
                if os.path.isfile(p) and not n.endswith((".img", ".sock")):
                    shutil.copyfile(p, os.path.join(logdir, n))
            res.logdir = logdir
        shutil.rmtree(tmp, ignore_errors=True)
    return res


def check(res, expect=(), forbid=(), expect_debugcon=(), forbid_debugcon=(), exit_code="0",
          delays=()):
    """Returns the list of failed checks (empty when all hold)."""
    why = []
    if exit_code != "any":
        want = "timeout" if exit_code == "timeout" else int(exit_code, 0)
        if res.stopped_on is None and res.status != want:
            why.append(f"QEMU ended with {res.status}, expected {want}")
    elif res.status == "timeout":
        why.append("run did not end within its time bound")
    for pat in expect:
        if not re.search(pat, res.serial, re.M):
            why.append(f"serial lacks /{pat}/")
    for pat in forbid:
        if re.search(pat, res.serial, re.M):
            why.append(f"serial shows forbidden /{pat}/")
    for pat in expect_debugcon:
        if not re.search(pat, res.debugcon, re.M):
            why.append(f"debugcon lacks /{pat}/")
    for pat in forbid_debugcon:
        if re.search(pat, res.debugcon, re.M):
            why.append(f"debugcon shows forbidden /{pat}/")
    for a, b, secs in delays:
        ta, tb = res.time_of(a), res.time_of(b)
        if ta is None or tb is None:
            why.append(f"delay /{a}/ -> /{b}/: pattern missing")
        elif tb - ta < secs:
            why.append(f"delay /{a}/ -> /{b}/ was {tb - ta:.2f}s, expected at least {secs}s")
    return why


def report(name, why, res, out=sys.stdout):
    if not why:
        print(f"PASS: {name}", file=out)
        return True
    print(f"FAIL: {name}: " + "; ".join(why), file=out)
    tail = res.serial.strip().splitlines()[-15:]
    for line in tail:
        print(f"    serial| {line}", file=out)
    for line in res.debugcon.strip().splitlines()[-5:]:
        print(f"  debugcon| {line}", file=out)
    for line in [l for l in res.qemu_err.strip().splitlines() if "waiting for connection" not in l][-5:]:
        print(f"      qemu| {line}", file=out)
    return False


def _terminate(signum, frame):
    # Let the clean-up of run() stop QEMU and swtpm and remove the files.
    raise SystemExit(128 + signum)


def main(argv, default_firmware):
    import argparse
    signal.signal(signal.SIGTERM, _terminate)
    signal.signal(signal.SIGHUP, _terminate)
    p = argparse.ArgumentParser(prog=os.path.basename(sys.argv[0]))
    p.add_argument("--name", help="test name for the PASS:/FAIL: line")
    p.add_argument("--firmware", default=default_firmware, choices=sorted(FIRMWARE))
    p.add_argument("--esp", help="directory copied onto the ESP")
    p.add_argument("--disk", help="prepared disk image (attached read-only via snapshot)")
    p.add_argument("--efi", help="file placed as \\EFI\\BOOT\\BOOTX64.EFI (BOOTIA32.EFI on ia32)")
    p.add_argument("--file", action="append", default=[], metavar="SRC=DEST",
                   help="extra file on the ESP, e.g. build/x.efi=EFI/x.efi")
    p.add_argument("--startup-nsh", help="text of \\startup.nsh (run by the built-in shell)")
    p.add_argument("--part-guid", help="unique GUID of the ESP partition")
    p.add_argument("--sector-size", type=int, default=512, choices=(512, 4096),
                   help="logical block size of the disk")
    p.add_argument("--vars", help="variables file to start from (copied)")
    p.add_argument("--vars-out", help="save the variables file after the run")
    p.add_argument("--tpm", action="store_true", help="attach swtpm as a TPM 2.0 (TIS)")
    p.add_argument("--tpm-banks", help="PCR banks for swtpm_setup, e.g. sha256")
    p.add_argument("--chain", metavar="PATH",
                   help="boot the lab's chain program, which starts PATH (on the ESP) and "
                        "prints its status as 'lab-chain: returned 0x...'")
    p.add_argument("--chain-options", metavar="TEXT",
                   help="LoadOptions for --chain: TEXT in UTF-16LE with a terminating NUL")
    p.add_argument("--chain-options-file", metavar="FILE", help="LoadOptions for --chain: FILE's bytes")
    p.add_argument("--chain-tpm", action="store_true",
                   help="with --chain: attach a TPM, dump its event log and PCRs after the program "
                        "returns (eventlog.bin in --out)")
    p.add_argument("--eventlog-replay", action="store_true",
                   help="check that tpm2_eventlog's replay of the dumped log gives the TPM's PCRs")
    p.add_argument("--kernel")
    p.add_argument("--append")
    p.add_argument("--initrd")
    p.add_argument("--fw-cfg", action="append", default=[], metavar="NAME=FILE")
    p.add_argument("--mem", type=int, default=512)
    p.add_argument("--qemu-args", action="append", default=[], help="extra QEMU arguments (shell words)")
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("--expect", action="append", default=[], metavar="REGEX")
    p.add_argument("--forbid", action="append", default=[], metavar="REGEX")
    p.add_argument("--expect-debugcon", action="append", default=[], metavar="REGEX")
    p.add_argument("--forbid-debugcon", action="append", default=[], metavar="REGEX")
    p.add_argument("--expect-delay", nargs=3, action="append", default=[],
                   metavar=("REGEX_A", "REGEX_B", "SECONDS"))
    p.add_argument("--exit-code", default="0", help="expected QEMU status: N, 'any' or 'timeout'")
    p.add_argument("--stop-on", action="append", default=[], metavar="REGEX",
                   help="end the run once REGEX shows on the serial console")
    p.add_argument("--no-countdown-skip", action="store_true")
    p.add_argument("--out", help="keep the logs in this directory")
    p.add_argument("--print-serial", action="store_true", help="copy the serial console to stdout")
    p.add_argument("--live", action="store_true", help="show the serial console on stdout as it runs")
    p.add_argument("--quiet", action="store_true", help="no PASS:/FAIL: line, only the exit status")
    a = p.parse_args(argv)

    def pair(s):
        if "=" not in s:
            p.error(f"expected SRC=DEST or NAME=FILE: {s}")
        return tuple(s.split("=", 1))

    files = [pair(f) for f in a.file]
    chain_options = None
    if a.chain_options is not None:
        chain_options = (a.chain_options + "\0").encode("utf-16-le")
    elif a.chain_options_file:
        with open(a.chain_options_file, "rb") as f:
            chain_options = f.read()
    fw_cfg = [pair(f) for f in a.fw_cfg]
    name = a.name or "boot " + (a.efi or a.chain or a.kernel or a.esp or a.disk or a.firmware)
    res = run(firmware=a.firmware, esp=a.esp, disk=a.disk, files=files, efi=a.efi,
              startup_nsh=a.startup_nsh, vars_in=a.vars, vars_out=a.vars_out, tpm=a.tpm,
              tpm_banks=a.tpm_banks, kernel=a.kernel, append=a.append, initrd=a.initrd,
              timeout=a.timeout, mem=a.mem, qemu_args=a.qemu_args, stop_on=a.stop_on,
              skip_countdown=not a.no_countdown_skip, part_guid=a.part_guid, logdir=a.out,
              fw_cfg=fw_cfg, live=sys.stdout if a.live else None, sector_size=a.sector_size,
              chain=a.chain, chain_options=chain_options, chain_tpm=a.chain_tpm)
    if a.print_serial:
        sys.stdout.write(res.serial)
        if not res.serial.endswith("\n"):
            sys.stdout.write("\n")
        sys.stdout.flush()
    why = check(res, a.expect, a.forbid, a.expect_debugcon, a.forbid_debugcon, a.exit_code,
                [(x, y, float(s)) for x, y, s in a.expect_delay])
    if a.eventlog_replay:
        why += replay_eventlog(res)
    if a.quiet:
        return 0 if not why else 1
    return 0 if report(name, why, res) else 1
