#!/usr/bin/env bash
# Archives from the stub's cpio writer, read by tools we did not write:
# GNU cpio lists (-itv) and extracts (-idv) them, bsdtar lists (-tvf) and
# extracts (-xf) them; names, modes, sizes, owners and contents must be the
# ones the writer was asked for.
#
#   cpio-tools.sh PATH/TO/cpio-writer
set -u
writer=$1
work=$(mktemp -d)
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
failures=0

pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1: $2"; failures=$((failures + 1)); }

if ! CPIO_OUT=$work/out "$writer" >"$work/writer.out" 2>"$work/writer.err"; then
  cat "$work/writer.out"
  fail cpio-writer "$(cat "$work/writer.err")"
  exit 1
fi
cat "$work/writer.out"

# ls-style permission string for "d|f" and an octal access mode.
perm_string() {
  local kind=$1 mode=$((8#$2)) s bits=(r w x r w x r w x) i
  [ "$kind" = d ] && s=d || s=-
  for i in 0 1 2 3 4 5 6 7 8; do
    if (((mode >> (8 - i)) & 1)); then s+=${bits[$i]}; else s+=-; fi
  done
  printf '%s' "$s"
}

# Expected "PERMS SIZE NAME" lines from a manifest.
expected_listing() {
  local kind mode size name
  while read -r kind mode size name; do
    printf '%s %s %s\n' "$(perm_string "$kind" "$mode")" "$size" "$name"
  done <"$1"
}

for archive in "$work"/out/*.cpio; do
  name=$(basename "$archive" .cpio)
  manifest=$work/out/$name.manifest
  want=$(expected_listing "$manifest")

  # GNU cpio, listing: perms nlink uid gid size month day year name.
  if got=$(cpio -itv --numeric-uid-gid -H newc <"$archive" 2>"$work/err"); then
    listed=$(awk '{print $1, $5, $9}' <<<"$got")
    owners=$(awk '{print $3 ":" $4 " " $8}' <<<"$got" | sort -u)
    if [ "$listed" != "$want" ]; then
      fail "gnu-cpio-list-$name" "got [$listed] want [$want]"
    elif [ "$owners" != "0:0 1970" ]; then
      fail "gnu-cpio-list-$name" "owners/mtime [$owners]"
    elif grep -qiE 'warn|error|junk|skipp|truncat|premature' "$work/err"; then
      fail "gnu-cpio-list-$name" "complaints: $(cat "$work/err")"
    else
      pass "gnu-cpio-list-$name"
    fi
  else
    fail "gnu-cpio-list-$name" "cpio -itv failed: $(cat "$work/err")"
  fi

  # bsdtar, listing: perms nlink uid gid size month day year name.
  if got=$(bsdtar -tvf "$archive" --numeric-owner 2>"$work/err"); then
    listed=$(awk '{print $1, $5, $9}' <<<"$got")
    if [ "$listed" != "$want" ]; then
      fail "bsdtar-list-$name" "got [$listed] want [$want]"
    elif [ -s "$work/err" ]; then
      fail "bsdtar-list-$name" "warnings: $(cat "$work/err")"
    else
      pass "bsdtar-list-$name"
    fi
  else
    fail "bsdtar-list-$name" "bsdtar -tvf failed: $(cat "$work/err")"
  fi

  # Extraction by both tools: every file's bytes, mtime and link count, and
  # every entry's mode.
  for tool in gnu-cpio bsdtar; do
    dest=$work/x-$tool-$name
    mkdir -p "$dest"
    if [ $tool = gnu-cpio ]; then
      (cd "$dest" && cpio -idmv --no-absolute-filenames -H newc <"$archive" >/dev/null 2>"$work/err")
    else
      (cd "$dest" && bsdtar -xpf "$archive" 2>"$work/err")
    fi
    rc=$?
    if [ $rc != 0 ]; then
      fail "$tool-extract-$name" "exit $rc: $(cat "$work/err")"
      continue
    fi
    why=
    while read -r kind mode size path; do
      target=$dest/$path
      if [ "$kind" = d ]; then
        [ -d "$target" ] || { why+="no directory $path; "; continue; }
      else
        [ -f "$target" ] || { why+="no file $path; "; continue; }
        cmp -s "$target" "$work/out/$name.src/$path" || why+="contents of $path differ; "
        [ "$(stat -c %s "$target")" = "$size" ] || why+="size of $path; "
        [ "$(stat -c %Y "$target")" = 0 ] || why+="mtime of $path is $(stat -c %Y "$target"); "
        [ "$(stat -c %h "$target")" = 1 ] || why+="links of $path; "
      fi
      got_mode=$(stat -c %a "$target")
      [ "$((8#$got_mode))" = "$((8#$mode))" ] || why+="mode of $path is $got_mode, want $mode; "
    done <"$manifest"
    # Nothing beyond what the manifest lists.
    entries=$(cd "$dest" && find . -mindepth 1 | sed 's|^\./||' | sort)
    listed=$(awk '{print $4}' "$manifest" | sort)
    [ "$entries" = "$listed" ] || why+="entries [$entries] want [$listed]; "
    chmod -R u+rwx "$dest"
    if [ -n "$why" ]; then fail "$tool-extract-$name" "$why"; else pass "$tool-extract-$name"; fi
  done
done

# The one-file example (.extra/profile, 5 bytes): 380 bytes and the exact listing.
size=$(stat -c %s "$work/out/example.cpio")
[ "$size" = 380 ] && pass example-size || fail example-size "$size bytes, want 380"
got=$(cpio -itv --numeric-uid-gid <"$work/out/example.cpio" 2>/dev/null | awk '{print $1, $5, $9}')
want=$'dr-xr-xr-x 0 .extra\n-r--r--r-- 5 .extra/profile'
[ "$got" = "$want" ] && pass example-listing || fail example-listing "[$got]"

exit $((failures != 0))
