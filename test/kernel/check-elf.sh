#!/usr/bin/env bash
# check-elf.sh KERNEL.elf: the test kernel proper has the form the image
# builder expects, as binutils' readelf sees it: ELF64 x86-64 EXEC, linked
# at physical 0x1000000 and virtual 0xffffffff81000000, 2 MiB-aligned
# loads, a physical entry address, and its relocations kept, with exactly
# the absolute fields it carries on purpose and no GOT.
set -u
elf=$1
fail=0
pass() { echo "PASS: test-kernel elf $1"; }
failc() { echo "FAIL: test-kernel elf $1: $2"; fail=1; }
expect() { if [ "$2" = "$3" ]; then pass "$1"; else failc "$1" "got '$2', want '$3'"; fi; }

hdr=$(readelf -hW "$elf") || { echo "FAIL: test-kernel elf readable: readelf failed"; exit 1; }
expect class "$(awk -F: '/Class:/ {gsub(/ /,"",$2); print $2}' <<<"$hdr")" ELF64
expect type "$(awk -F: '/Type:/ {sub(/^ +/,"",$2); print $2}' <<<"$hdr")" "EXEC (Executable file)"
expect machine "$(awk -F: '/Machine:/ {sub(/^ +/,"",$2); print $2}' <<<"$hdr")" "Advanced Micro Devices X86-64"

entry=$(awk -F: '/Entry point address:/ {gsub(/ /,"",$2); print $2}' <<<"$hdr")
sym=$(readelf -sW "$elf" | awk '$8 == "kernel_entry" {print "0x" $2}')
expect "entry is the physical address of kernel_entry" "$(printf '0x%x' $((entry)))" \
  "$(printf '0x%x' $((sym - 0xffffffff81000000 + 0x1000000)))"

loads=$(readelf -lW "$elf" | awk '$1 == "LOAD" {print $2, $3, $4, $5, $6, $NF}')
n=$(wc -l <<<"$loads")
[ "$n" -ge 2 ] && pass "two or more loads ($n)" || failc "two or more loads" "$n"
first=1; ok=1
while read -r off vaddr paddr filesz memsz align; do
  if [ $first = 1 ]; then
    expect "first load physical address" "$paddr" 0x0000000001000000
    expect "first load virtual address" "$vaddr" 0xffffffff81000000
    first=0
  fi
  if (( align % 0x200000 != 0 || paddr % 0x200000 != 0 || (vaddr - paddr) != 0xffffffff80000000 )); then
    failc "load at $paddr 2 MiB aligned and at virtual = physical + 0xffffffff80000000" "align $align vaddr $vaddr"
    ok=0
  fi
  # The segment's file offset agrees with its address modulo the alignment.
  (( (off - vaddr) % align == 0 )) || { failc "load at $paddr offset congruent" "offset $off"; ok=0; }
done <<<"$loads"
[ $ok = 1 ] && pass "every load 2 MiB aligned"

if readelf -SW "$elf" | grep -qE '\.(got|plt|dynamic|interp|rela\.dyn)\b'; then
  failc "no GOT, PLT or dynamic sections" "$(readelf -SW "$elf" | grep -E '\.(got|plt|dynamic|interp|rela\.dyn)\b')"
else
  pass "no GOT, PLT or dynamic sections"
fi

relocs=$(readelf -rW "$elf")
for s in .rela.text .rela.data; do
  grep -q "Relocation section '$s'" <<<"$relocs" && pass "relocations kept in $s" || failc "relocations kept in $s" missing
done
count() { awk -v t="$1" '$3 == t' <<<"$relocs" | wc -l; }
expect "64-bit absolute fields" "$(count R_X86_64_64)" 4
expect "32-bit sign-extended fields" "$(count R_X86_64_32S)" 8
expect "32-bit zero-extended fields" "$(count R_X86_64_32)" 4
expect "no GOT-relative references" "$(grep -c GOTPC <<<"$relocs")" 0

# Every absolute field lies inside the loaded image.
lo=0xffffffff81000000
hi=$(readelf -lW "$elf" | awk '$1 == "LOAD" {print $3, $6}' | tail -1 | { read v m; printf '0x%x' $((v + m)); })
out=0
while read -r off; do
  (( 0x$off >= lo && 0x$off < hi )) || out=$((out + 1))
done < <(awk '$3 ~ /^R_X86_64_(64|32|32S)$/ {print $1}' <<<"$relocs")
expect "absolute fields inside the image" $out 0
exit $fail
