#!/usr/bin/env bash
# qemu-legacy-load.sh IMAGE...: QEMU's own -kernel loader (SeaBIOS route)
# accepts each image's setup header, loads it and enters its 16-bit setup
# entry, which reports on the debug port 0xe9 and halts. The report shows
# that the loader took the header as a modern one: setup segment 0x1000
# (older headers go to 0x9000), loader_type 0xb0 written, and the heap flag
# (0x80) set in load_flags.
set -u
fail=0
for image in "$@"; do
  name=$(basename "$image")
  tmp=$(mktemp -d)
  timeout 3 qemu-system-x86_64 -machine pc,accel=tcg -m 256 -nodefaults -no-user-config -display none -nic none \
    -kernel "$image" -append "console=ttyS0" -serial file:"$tmp/serial.log" \
    -debugcon file:"$tmp/debug.log" -global isa-debugcon.iobase=0xe9 \
    -device isa-debug-exit,iobase=0xf4,iosize=4 >"$tmp/out" 2>"$tmp/err"
  rc=$?
  if grep -v "terminating on signal" "$tmp/err" "$tmp/out" | grep -qiE "qemu|error|too old|could not"; then
    echo "FAIL: qemu -kernel loads $name: $(head -c 300 "$tmp/err" "$tmp/out")"; fail=1
  elif [ "$rc" != 124 ]; then
    echo "FAIL: qemu -kernel loads $name: QEMU ended with status $rc instead of running until the time-out"; fail=1
  elif ! report=$(od -An -tx1 -N4 "$tmp/debug.log" 2>/dev/null | tr -d ' \n') || [ "${report:0:2}" != 56 ]; then
    echo "FAIL: qemu -kernel loads $name: the setup entry did not run (debug port: ${report:-nothing})"; fail=1
  elif [ "${report:2:2}" != 10 ] || [ "${report:4:2}" != b0 ] || [ $((0x${report:6:2} & 0x81)) != $((0x81)) ]; then
    echo "FAIL: qemu -kernel loads $name: loaded as an old-protocol kernel (segment high byte ${report:2:2}, loader_type ${report:4:2}, load_flags ${report:6:2})"; fail=1
  else
    echo "PASS: qemu -kernel loads $name and enters its setup"
  fi
  rm -rf "$tmp"
done
exit $fail
