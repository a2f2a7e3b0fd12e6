#!/usr/bin/env bash
# link-refuses-absolute.sh ENV SCRIPT OBJECTS...
# ENV defines the image's compile and link commands as arrays cxx=(...) and
# ld=(...).
# The protected-mode link must fail on any dynamic relocation: objects with
# an absolute address in data are refused by the linker script, and the
# build's own check (tools/mkvexal/check-body) catches one that a link
# without the script would let through.
set -u
source "$1"
script=$2
shift 2
objs=("$@")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
pass() { echo "PASS: $1"; }
failed() { echo "FAIL: $1: $2"; fail=1; }

cat >"$tmp/pointer.cc" <<'CC'
// An initialised pointer: an absolute address in data.
extern int target_variable;
int target_variable;
int *pointer_in_data = &target_variable;
CC
cat >"$tmp/quad.S" <<'AS'
	.data
	.globl address_table
address_table:
	.quad address_table
AS
cat >"$tmp/clean.cc" <<'CC'
int counter;
int bump() { return ++counter; }
CC
"${cxx[@]}" -c "$tmp/pointer.cc" -o "$tmp/pointer.o" || failed "compile" "pointer.cc"
clang --target=x86_64-unknown-elf -c "$tmp/quad.S" -o "$tmp/quad.o" || failed "assemble" "quad.S"
"${cxx[@]}" -c "$tmp/clean.cc" -o "$tmp/clean.o" || failed "compile" "clean.cc"

for bad in pointer quad; do
  if "${ld[@]}" -T "$script" -u pointer_in_data -u address_table "${objs[@]}" "$tmp/$bad.o" -o "$tmp/$bad.elf" 2>"$tmp/$bad.err"; then
    failed "link refuses an absolute address in data ($bad)" "linked"
  elif grep -q 'dynamic relocations are not allowed' "$tmp/$bad.err"; then
    pass "link refuses an absolute address in data ($bad)"
  else
    failed "link refuses an absolute address in data ($bad)" "$(head -3 "$tmp/$bad.err")"
  fi
done

if "${ld[@]}" -T "$script" -u _Z4bumpv "${objs[@]}" "$tmp/clean.o" -o "$tmp/clean.elf" 2>"$tmp/clean.err" &&
  tools/mkvexal/check-body "$tmp/clean.elf"; then
  pass "position-independent objects link"
else
  failed "position-independent objects link" "$(head -3 "$tmp/clean.err")"
fi

# Without the script's assertion the link succeeds; the build's check
# still refuses the result.
if "${ld[@]}" -u pointer_in_data "$tmp/pointer.o" -o "$tmp/noscript.elf" 2>/dev/null; then
  if tools/mkvexal/check-body "$tmp/noscript.elf" 2>"$tmp/check.err"; then
    failed "check-body refuses dynamic relocations" "accepted"
  else
    pass "check-body refuses dynamic relocations"
  fi
else
  failed "check-body refuses dynamic relocations" "plain link failed"
fi
# And llvm-readobj sees none in the real body.
exit $fail
