#!/usr/bin/env bash
# check-elf.sh OBJECT LINKED: the decoder's kernel-image object holds no
# absolute address: only PC-relative relocations, no undefined symbol, the
# attribute tables in read-only data, nothing but zeros in writable data,
# and a position-independent link of it has no dynamic relocation.
set -u
obj=$1 elf=$2
fails=0
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1: $2"; fails=1; }

kinds=$(llvm-readelf -r "$obj" | awk '/R_X86_64_/{print $3}' | sort -u | tr '\n' ' ')
bad=$(printf '%s\n' $kinds | grep -v -x -e R_X86_64_PC32 -e R_X86_64_PLT32 || true)
[ -n "$kinds" ] && [ -z "$bad" ] && pass "decoder object: only PC-relative relocations ($kinds)" \
  || fail "decoder object relocations" "found: ${kinds:-none}"

und=$(llvm-nm -u "$obj")
[ -z "$und" ] && pass "decoder object: no undefined symbols" || fail "decoder object undefined symbols" "$und"

tables=$(llvm-nm "$obj" | awk '/attr_primary|attr_escape|attr_group|attr_vex|attr_xop/{print $2}' | sort -u | tr -d '\n')
[ "$tables" = r ] && pass "attribute tables are read-only data" || fail "attribute tables" "symbol kinds '$tables'"

wdata=$(llvm-readelf -S -W "$obj" | awk '$2 ~ /^\.data/ {print $2}')
[ -z "$wdata" ] && pass "no initialised writable data (pointer arrays in .bss)" || fail "writable data" "$wdata"

dyn=$(llvm-readelf -r "$elf")
if printf '%s' "$dyn" | grep -q 'There are no relocations'; then
  pass "position-independent link has no dynamic relocations"
else
  fail "position-independent link" "$(printf '%s' "$dyn" | head -5)"
fi
exit $fails
