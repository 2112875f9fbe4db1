#!/usr/bin/env bash
# Times the rewrites of orvikpak against each other: builds of it given as
# NAME=PATH (say the one before a change and the one after), each timed on
# the same three rows in interleaved rounds, with `sync` before every run so
# that none pays for what another left dirty:
#   /c 4x256   orvikpak NEW.DAT /c of 4 files of 256 MiB
#   /c 1000x1  orvikpak NEW.DAT /c of 1000 files of 1 MiB
#   /u 1 KiB   orvikpak U.DAT /u of one 1 KiB member, the last of a 1 GiB
#              archive, so that the whole archive is copied anew
# Prints each build's median seconds per row and the median of the
# per-round ratios build/first build. Needs hyperfine and about 5 GiB of
# free disk at full scale; see bench/README.md.
set -euo pipefail
usage() {
  cat <<'EOF2'
usage: bench/rewrite.sh [--scale F] [--rounds N] [--dir DIR] [--keep] [NAME=ORVIKPAK]...
  --scale F     multiplies the sizes of the 256 MiB files and the count of the 1 MiB ones
  --rounds N    timed rounds after one warm-up round (default 7)
  --dir DIR     where the data goes, outside the repository (default /tmp/orvik-rewrite-bench)
  --keep        leave the data in DIR afterwards
  NAME=ORVIKPAK the builds to compare (default: a Release build in build-bench/)
EOF2
  exit 2
}
repo=$(cd "$(dirname "$0")/.." && pwd)
scale=1 rounds=7 dir=/tmp/orvik-rewrite-bench keep=0
builds=()
while [ $# -gt 0 ]; do
  case $1 in
  --scale) scale=$2; shift 2 ;;
  --rounds) rounds=$2; shift 2 ;;
  --dir) dir=$2; shift 2 ;;
  --keep) keep=1; shift ;;
  *=*) builds+=("${1%%=*}=$(realpath "${1#*=}")"); shift ;;
  *) usage ;;
  esac
done
case $dir in *' '*) echo "bench: DIR must not hold blanks" >&2; exit 2 ;; esac
command -v hyperfine >/dev/null || {
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq hyperfine >/dev/null
}
if [ ${#builds[@]} -eq 0 ]; then
  cmake -S "$repo" -B "$repo/build-bench" -DCMAKE_BUILD_TYPE=Release -DORVIK_TESTS=OFF >/dev/null
  cmake --build "$repo/build-bench" -j 8 >/dev/null
  builds=("orvikpak=$repo/build-bench/app/orvikpak")
fi
mkdir -p "$dir"
dir=$(realpath "$dir")
case $dir/ in "$repo"/*) echo "bench: DIR must be outside the repository" >&2; exit 2 ;; esac
cleanup() { [ "$keep" = 1 ] || rm -rf "${dir:?}"/big "${dir:?}"/many "${dir:?}"/*.dat "${dir:?}"/*.lst "$dir/gen" "$dir/UPD.BIN"; }
trap cleanup EXIT

echo "== generating"
cc -O2 -o "$dir/gen" "$repo/bench/gen.c" -lm
rm -rf "$dir/big" "$dir/many"
"$dir/gen" B "$scale" 1 "$dir/big.dat" "$dir/big" "$dir/big.lst" >/dev/null
count=$(awk -v s="$scale" 'BEGIN { n = int(1000 * s); if (n < 8) n = 8; print n }')
mkdir -p "$dir/many"
printf '%d\r\n' "$count" >"$dir/many.lst"
for ((i = 0; i < count; i++)); do
  head -c 1048576 /dev/urandom >"$dir/many/M$i.BIN"
  printf 'M%d.BIN\r\n' "$i" >>"$dir/many.lst"
done
# The archive of the 256 MiB files with UPD.BIN added last, made once; each
# timed /u gives UPD.BIN other bytes of the same length.
head -c 1024 /dev/urandom >"$dir/UPD.BIN"
cp "$dir/big.dat" "$dir/base.dat"
first=${builds[0]#*=}
(cd "$dir" && "$first" base.dat /u UPD.BIN </dev/null >/dev/null)
head -c 1024 /dev/urandom >"$dir/UPD.BIN"

echo "== checking each build's output once"
for b in "${builds[@]}"; do
  (cd "$dir/big" && "${b#*=}" ../new.dat /c ../big.lst </dev/null >/dev/null)
  cmp -s "$dir/new.dat" "$dir/big.dat" || { echo "bench: ${b%%=*} did not rebuild the archive" >&2; exit 1; }
  cp "$dir/base.dat" "$dir/u.dat"
  (cd "$dir" && "${b#*=}" u.dat /u UPD.BIN </dev/null >/dev/null)
  cmp -s <(tail -c 1024 "$dir/u.dat") "$dir/UPD.BIN" || { echo "bench: ${b%%=*} did not update" >&2; exit 1; }
done

times=$dir/rewrite.times
: >"$times"
# One row: every build once a round, in an order that turns each round; the
# first round warms the cache and is not counted.
row() { # name prepare command-with-%s
  local name=$1 prep=$2 form=$3 n=${#builds[@]} r i
  for ((r = 0; r <= rounds; r++)); do
    local -a args=()
    for ((i = 0; i < n; i++)); do
      local b=${builds[$(((i + r) % n))]}
      # shellcheck disable=SC2059
      args+=(-n "${b%%=*}" "$(printf "$form" "${b#*=}")")
    done
    hyperfine --runs 1 --style none --prepare "$prep" --export-csv "$dir/h.csv" "${args[@]}" >/dev/null
    [ "$r" -gt 0 ] && awk -F, -v row="$name" 'NR > 1 { print row, $1, $2 }' "$dir/h.csv" >>"$times"
  done
  rm -f "$dir/h.csv"
}
echo "== timing"
row "/c-4x256" "rm -f $dir/new.dat && sync" "cd $dir/big && %s ../new.dat /c ../big.lst"
row "/c-1000x1" "rm -f $dir/new.dat && sync" "cd $dir/many && %s ../new.dat /c ../many.lst"
row "/u-1KiB" "cp $dir/base.dat $dir/u.dat && sync" "cd $dir && %s u.dat /u UPD.BIN"

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ref=${builds[0]%%=*}
echo
printf '%-10s %-12s %10s %10s\n' row build median/s "/$ref"
for r in /c-4x256 /c-1000x1 /u-1KiB; do
  for b in "${builds[@]}"; do
    t=${b%%=*}
    med=$(awk -v r="$r" -v t="$t" '$1 == r && $2 == t { print $3 }' "$times" | median)
    ratio=$(awk -v r="$r" -v s="$t" -v t="$ref" '
      $1 == r && $2 == s { a[++na] = $3 } $1 == r && $2 == t { b[++nb] = $3 }
      END { for (i = 1; i <= na && i <= nb; i++) print a[i] / b[i] }' "$times" | median)
    printf '%-10s %-12s %10.3f %10.3f\n' "$r" "$t" "$med" "$ratio"
  done
done
