#!/usr/bin/env bash
# helpers-objcheck.sh OBJ...: the boot-path helper objects, as built for the
# image, carry no absolute relocations (they must run wherever the image
# is loaded) and memcpy calls nothing but the warning.
set -u
fail=0
for obj in "$@"; do
  name=$(basename "$obj")
  abs=$(llvm-readobj -r "$obj" | grep -E 'R_X86_64_(64|32|32S|16|8) ' || true)
  if [ -n "$abs" ]; then
    echo "FAIL: helpers no absolute relocations in $name: $abs"; fail=1
  else
    echo "PASS: helpers no absolute relocations in $name"
  fi
  # memcpy may call the warning only; a call to a copy routine would be
  # the compiler turning its loops back into a call to itself.
  if llvm-readobj -r "$obj" | grep -q 'rela.text.memcpy '; then
    targets=$(llvm-readobj -r "$obj" | sed -n '/rela.text.memcpy /,/}/p' | awk 'NF >= 3 && $1 ~ /^0x/ {print $3}' | sort -u | tr '\n' ' ')
    bad=$(echo "$targets" | tr ' ' '\n' | grep -E '^(memcpy|memmove|memset|__.*)$' || true)
    if [ -n "$bad" ] || ! echo "$targets" | grep -q 'boot_warn'; then
      echo "FAIL: helpers memcpy calls only boot_warn: targets $targets"; fail=1
    else
      echo "PASS: helpers memcpy calls only boot_warn"
    fi
  fi
done
exit $fail
