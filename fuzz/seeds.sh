#!/usr/bin/env bash
# Writes the seed corpora into DIR: small archives into DIR/archives, each
# showing one shape of the format, made from their fields here so that no
# binary is kept, and name lists into DIR/lists.
#   fuzz/seeds.sh DIR
set -euo pipefail
top=${1:?usage: seeds.sh DIR}
dir=$top/archives
mkdir -p "$dir" "$top/lists"

# Little-endian fields as printf escapes.
le16() { printf '\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)); }
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) \
  $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
# The 13-byte name field: the name, then NUL bytes.
name13() {
  local n=$1 i
  printf '%s' "$n"
  for ((i = ${#n}; i < 13; i++)); do printf '\\x00'; done
}
# entry SIZE NAME OFFSET: one 27-byte directory entry, tag 5.
entry() { le16 5; le32 "$1"; le32 "$1"; name13 "$2"; le32 "$3"; }
# seed FILE FIELDS...: the fields written back to back.
seed() {
  local file=$1
  shift
  printf "$(printf '%s' "$@")" >"$dir/$file"
}

seed empty.dat "$(le16 0)"
seed negative.dat "$(le16 -1)" "$(entry 3 A.B 29)" abc
seed one.dat "$(le16 1)" "$(entry 6 A.B 29)" 'alpha\n'
seed three.dat "$(le16 3)" "$(entry 6 A.B 83)" "$(entry 4 BIG.BIN 89)" "$(entry 0 EMPTY 93)" \
  'alpha\n' 'beta'
seed dup.dat "$(le16 2)" "$(entry 1 A.B 56)" "$(entry 1 A.B 57)" 'xy'
seed long-name.dat "$(le16 1)" "$(entry 2 ABCDEFGHIJKLM 29)" 'hi'
seed past-end.dat "$(le16 1)" "$(entry 10 A.B 29)" 'abc'
seed offset-past-end.dat "$(le16 1)" "$(entry 3 A.B 4000)" 'abc'
seed negative-size.dat "$(le16 1)" "$(entry -1 A.B 29)" 'abc'
seed negative-offset.dat "$(le16 1)" "$(entry 3 A.B -29)" 'abc'
seed into-directory.dat "$(le16 2)" "$(entry 56 A.B 0)" "$(entry 27 B.B 2)"
seed unsafe.dat "$(le16 4)" "$(entry 1 ../X 110)" "$(entry 1 A/B 110)" "$(entry 1 .. 110)" \
  "$(entry 1 'C:D' 110)" 'x'
seed report.dat "$(le16 1)" "$(entry 2 REPORT.TXT 29)" 'hi'
seed short-directory.dat "$(le16 3)" "$(entry 1 A.B 83)"
seed huge-count.dat "$(le16 32767)"
seed huge-size.dat "$(le16 1)" "$(entry 2147483647 A.B 2147483647)" 'x'

# Name lists, as /l and /a write them and as people edit them.
list() { printf -- "$2" >"$top/lists/$1"; }
list written.txt '3\r\nA.B\r\nBIG.BIN\r\nEMPTY\r\n'
list lf.txt '2\nA.BIN\nB.BIN\n'
list spaces.txt ' +2 \t A.BIN\v\fB.BIN'
list glued.txt '2A.BIN B.BIN'
list zero.txt '-0\r\n'
list ctrl-z.txt '2\r\nA.BIN\r\n\x1aB.BIN\r\n'
list long-name.txt '1\r\nABCDEFGHIJKLMNOPQRSTUVWXYZ.TXT\r\n'
list too-many.txt '32768\r\nA\r\n'
list not-a-number.txt 'x\r\nA\r\n'
list nul.txt '1\r\nA\x00B\r\n'
