#!/usr/bin/env bash
# Measures orvikfs: on shapes A, B and C, `ls -l` and `cat` of every member
# through a fresh mount against squashfuse_ll serving the same files from an
# uncompressed squashfs image, and `cat` against `orvik /n` of the archive;
# then the time from starting orvikfs on 32767 members to a `stat` of the
# last one, and the peak memory of the daemon with 32767 members and with
# one member of 1 KiB and one of 2 GiB - 1 read whole. Needs root (or a
# user who may mount FUSE), /dev/fuse, fuse3, squashfuse and squashfs-tools.
# Medians of per-round ratios, as bench/run prints them; see bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF2'
usage: bench/fs.sh [--scale F] [--rounds N] [--dir DIR] [--build DIR] [--shapes "A B C"] [--keep]
  --scale F     multiplies the data of the shapes (default 1: about 5 GiB of free disk)
  --rounds N    timed rounds after one warm-up round (default 5)
  --dir DIR     where the data and the mount points go, outside the repository
                (default /tmp/orvikfs-bench)
  --build DIR   a build holding app/orvik and app/orvikfs (default: a Release build
                in build-bench/)
  --shapes S    which shapes to run (default "A B C")
  --keep        leave the data in DIR afterwards
EOF2
  exit 2
}

repo=$(cd "$(dirname "$0")/.." && pwd)
scale=1 rounds=5 dir=/tmp/orvikfs-bench build= shapes="A B C" seed=4 keep=0
while [ $# -gt 0 ]; do
  case $1 in
  --scale) scale=$2; shift 2 ;;
  --rounds) rounds=$2; shift 2 ;;
  --dir) dir=$2; shift 2 ;;
  --build) build=$2; shift 2 ;;
  --shapes) shapes=$2; shift 2 ;;
  --keep) keep=1; shift ;;
  *) usage ;;
  esac
done
case $dir in *' '*) echo "bench: DIR must not hold blanks" >&2; exit 2 ;; esac

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
[ -x /usr/bin/time ] || need+=(time)
command -v fusermount3 >/dev/null || need+=(fuse3)
command -v squashfuse_ll >/dev/null || need+=(squashfuse)
command -v mksquashfs >/dev/null || need+=(squashfs-tools)
command -v cc >/dev/null || need+=(gcc)
if [ ${#need[@]} -gt 0 ]; then
  echo "bench: installing ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
[ -e /dev/fuse ] || { echo "bench: no /dev/fuse here: nothing can be mounted" >&2; exit 1; }

if [ -z "$build" ]; then
  cmake -S "$repo" -B "$repo/build-bench" -DCMAKE_BUILD_TYPE=Release -DORVIK_TESTS=OFF >/dev/null
  cmake --build "$repo/build-bench" -j 8 >/dev/null
  build=$repo/build-bench
fi
[ -x "$build/app/orvikfs" ] || { echo "bench: no $build/app/orvikfs (was libfuse3 there to build it?)" >&2; exit 1; }
orvik=$(realpath "$build/app/orvik")
orvikfs=$(realpath "$build/app/orvikfs")

mkdir -p "$dir"
dir=$(realpath "$dir")
case $dir/ in "$repo"/*) echo "bench: DIR must be outside the repository" >&2; exit 2 ;; esac
m1=$dir/mnt-orvikfs m2=$dir/mnt-squashfuse
mkdir -p "$m1" "$m2" "$dir/bin"
unmount() { fusermount3 -uq "$m1" 2>/dev/null || true; fusermount3 -uq "$m2" 2>/dev/null || true; }
cleanup() {
  unmount
  [ "$keep" = 1 ] || rm -rf "${dir:?}"/shape-* "$dir"/ready "$dir"/big "$dir"/bin
}
trap cleanup EXIT
cc -O2 -o "$dir/bin/gen" "$repo/bench/gen.c" -lm
gen=$dir/bin/gen
results=$dir/fs-results.txt
: >"$results"
say() { echo "$*" | tee -a "$results"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Times name=prepare=command triples in interleaved rounds, each command
# after its own prepare (a fresh mount); the first round is not counted.
time_rounds() { # outfile name=prepare=command...
  local out=$1
  shift
  local -a cmds=("$@")
  local n=${#cmds[@]} r i
  : >"$out"
  for ((r = 0; r <= rounds; r++)); do
    local -a args=()
    for ((i = 0; i < n; i++)); do
      local c=${cmds[$(((i + r) % n))]}
      local name=${c%%=*} rest=${c#*=}
      args+=(-n "$name" --prepare "${rest%%=*}" "${rest#*=}")
    done
    hyperfine --runs 1 --style none --export-csv "$out.csv" "${args[@]}" >/dev/null
    [ "$r" -gt 0 ] && awk -F, 'NR > 1 { print $1, $2 }' "$out.csv" >>"$out"
  done
  rm -f "$out.csv"
  unmount
}

# Median seconds of each tool, and the median of the per-round ratios
# subject/tool.
table() { # timesfile subject tools...
  local times=$1 subject=$2
  shift 2
  printf '  %-12s %10s %14s\n' tool median/s "$subject/tool" | tee -a "$results"
  local t
  for t in "$@"; do
    local med ratio
    med=$(awk -v t="$t" '$1 == t { print $2 }' "$times" | median)
    ratio=$(awk -v s="$subject" -v t="$t" '
      $1 == s { a[++na] = $2 } $1 == t { b[++nb] = $2 }
      END { for (i = 1; i <= na && i <= nb; i++) print a[i] / b[i] }' "$times" | median)
    printf '  %-12s %10.4f %14.3f\n' "$t" "$med" "$ratio" | tee -a "$results"
  done
}

mount_orvikfs="fusermount3 -uq $m2 2>/dev/null; fusermount3 -uq $m1 2>/dev/null; $orvikfs"
mount_squash="fusermount3 -uq $m1 2>/dev/null; fusermount3 -uq $m2 2>/dev/null; squashfuse_ll"

run_shape() {
  local s=$1 d=$dir/shape-$1
  rm -rf "$d"
  mkdir -p "$d"
  echo "== shape $s: generating"
  "$gen" "$s" "$scale" "$seed" "$d/x.dat" "$d/src" "$d/x.lst"
  mksquashfs "$d/src" "$d/x.sqfs" -noI -noD -noF -noX -no-xattrs -quiet >/dev/null

  echo "== shape $s: checking both mounts once"
  unmount
  "$orvikfs" "$d/x.dat" "$m1"
  squashfuse_ll "$d/x.sqfs" "$m2"
  diff -r "$d/src" "$m1" >/dev/null || { echo "bench: orvikfs does not serve the files" >&2; exit 1; }
  diff -r "$d/src" "$m2" >/dev/null || { echo "bench: squashfuse_ll does not serve the files" >&2; exit 1; }
  unmount

  echo "== shape $s: timing ls -l and cat through fresh mounts, and orvik /n"
  local t=$d/t
  time_rounds "$d/ls.times" \
    "orvikfs=$mount_orvikfs $d/x.dat $m1=ls -l $m1" \
    "squashfuse_ll=$mount_squash $d/x.sqfs $m2=ls -l $m2"
  time_rounds "$d/cat.times" \
    "orvikfs=$mount_orvikfs $d/x.dat $m1=cd $m1 && cat -- * >/dev/null" \
    "squashfuse_ll=$mount_squash $d/x.sqfs $m2=cd $m2 && cat -- * >/dev/null" \
    "orvik=rm -rf $t && mkdir $t && sync=cd $t && $orvik ../x.dat /n"
  rm -rf "$t"
  say ""
  say "shape $s ($(head -1 "$d/x.lst" | tr -d '\r') members, $(du -sh --apparent-size "$d/src" | cut -f1)), ls -l of the mount:"
  table "$d/ls.times" orvikfs orvikfs squashfuse_ll
  say "shape $s, cat of every member (orvik: /n of the archive):"
  table "$d/cat.times" orvikfs orvikfs squashfuse_ll orvik
  [ "$keep" = 1 ] || rm -rf "$d"
}

for s in $shapes; do run_shape "$s"; done

echo "== ready to use: 32767 members"
r=$dir/ready
rm -rf "$r" && mkdir -p "$r"
# Shape A at the scale that makes its 20000 members the most a count holds.
"$gen" A 1.63835 "$seed" "$r/x.dat" "$r/src" "$r/x.lst"
last=$(tail -1 "$r/x.lst" | tr -d '\r')
[ "$(head -1 "$r/x.lst" | tr -d '\r')" = 32767 ] || { echo "bench: not 32767 members" >&2; exit 1; }
time_rounds "$r/ready.times" "orvikfs=fusermount3 -uq $m1 2>/dev/null; true=$orvikfs $r/x.dat $m1 && stat $m1/$last"
say ""
say "ready to use, from starting orvikfs on 32767 members to a stat of the last:"
table "$r/ready.times" orvikfs orvikfs

# Peak resident memory of a foreground daemon that serves `ls -l` and a
# cat of every member (or of the members named) before it is unmounted.
peak() { # archive [members...]
  local archive=$1
  shift
  /usr/bin/time -f %M -o "$dir/peak" "$orvikfs" "$archive" "$m1" -f &
  local pid=$!
  for _ in $(seq 500); do mountpoint -q "$m1" && break; sleep 0.01; done
  ls -l "$m1" >/dev/null
  if [ $# -eq 0 ]; then (cd "$m1" && cat -- * >/dev/null); else (cd "$m1" && cat -- "$@" >/dev/null); fi
  fusermount3 -u "$m1"
  wait "$pid"
  cat "$dir/peak"
}
say ""
say "peak resident memory of orvikfs, KiB:"
say "  32767 members, ls -l and cat of all: $(peak "$r/x.dat")"
rm -rf "$r"

b=$dir/big
rm -rf "$b" && mkdir -p "$b"
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) \
  $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
# One member M of SIZE bytes at offset 29, sparse.
one_member() { # file size
  printf "\\x01\\x00\\x05\\x00$(le32 "$2")$(le32 "$2")M\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0$(le32 29)" >"$1"
  truncate -s $((29 + $2)) "$1"
}
one_member "$b/small.dat" 1024
one_member "$b/big.dat" 2147483647
say "  one member of 1 KiB, read whole: $(peak "$b/small.dat" M)"
say "  one member of 2 GiB - 1, read whole: $(peak "$b/big.dat" M)"
rm -rf "$b"
echo "bench: results in $results"
