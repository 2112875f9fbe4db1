#!/usr/bin/env bash
# The largest member a size field can record, 2 GiB - 1 bytes, in a sparse
# archive: extracted byte-exact, with the memory of a run that extracts a
# small member. Writes 2 GiB, so it is run by hand, not in CI.
#   bench/big-member.sh [BUILD_DIR]    (default: build)
# Prints the peak memory of both runs (/usr/bin/time -f %M) and their ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
orvik=$PWD/${1:-build}/app/orvik
[ -x "$orvik" ] || { echo "no $orvik: build first" >&2; exit 1; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/orvik-big.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir"

le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) \
  $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
# archive FILE SIZE: one member named M of SIZE bytes, at offset 29, sparse.
archive() {
  printf "\\x01\\x00\\x05\\x00$(le32 "$2")$(le32 "$2")M\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0$(le32 29)" >"$1"
  truncate -s $((29 + $2)) "$1"
}
# mark FILE POSITION TEXT: bytes in the member, so that a copy that drops,
# repeats or shifts any shows.
mark() { printf '%s' "$3" | dd of="$1" bs=1 seek=$((29 + $2)) conv=notrunc status=none; }

size=2147483647
archive BIG.DAT "$size"
mark BIG.DAT 0 first
mark BIG.DAT 32764 across-a-transfer
mark BIG.DAT $((size / 2)) middle
mark BIG.DAT $((size - 4)) last
archive SMALL.DAT 100000
mark SMALL.DAT 0 first

run() { # ARCHIVE: extracts it in a directory of its own, prints peak KiB
  mkdir "out-$1"
  (cd "out-$1" && setsid -w /usr/bin/time -f %M -o ../mem "$orvik" "../$1" /n >/dev/null)
  cat mem
}
start=$(date +%s.%N)
big=$(run BIG.DAT)
seconds=$(echo "$(date +%s.%N) - $start" | bc)
small=$(run SMALL.DAT)

[ "$(stat -c %s out-BIG.DAT/M)" -eq "$size" ] || { echo "FAILED: wrong length" >&2; exit 1; }
tail -c +30 BIG.DAT | cmp - out-BIG.DAT/M || { echo "FAILED: bytes differ" >&2; exit 1; }
echo "member of $size bytes extracted byte-exact in $seconds s"
echo "peak memory: $big KiB for 2 GiB - 1, $small KiB for 100000 bytes, ratio $(echo "scale=3; $big / $small" | bc)"
