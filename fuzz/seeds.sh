#!/usr/bin/env bash
# Writes the seed corpus into DIR: small archives, each showing one shape
# of the format, made from their fields here so that no binary is kept.
#   fuzz/seeds.sh DIR
set -euo pipefail
dir=${1:?usage: seeds.sh DIR}
mkdir -p "$dir"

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
