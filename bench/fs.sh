#!/usr/bin/env bash
# Measures orvikfs against the other read-only FUSE mounts of an archive's
# files: on shapes A, B and C the same files as a DAT archive (orvikfs), an
# uncompressed squashfs image (squashfuse_ll), a stored zip (fuse-zip) and a
# tar (archivemount), with the files in an ordinary directory for scale.
# Every mount is checked once against the files; then, in interleaved
# rounds: ready to use, `ls -lR`, `cat` of every member, the same with 8
# readers, a second `cat` with the mount still up, and each daemon's peak
# memory. Each command gets a bounded time (archivemount may take minutes).
# Then the peak memory of orvikfs with 32767 members and with one. Needs
# root (or a user who may mount FUSE), /dev/fuse, fuse3 and the peers.
# Medians of per-round ratios, as bench/run prints them; see bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF2'
usage: bench/fs.sh [--scale F] [--rounds N] [--dir DIR] [--build DIR] [--shapes "A B C"]
                   [--bound S] [--plot FILE] [--keep]
  --scale F     multiplies the data of the shapes (default 1: about 9 GiB of free disk)
  --rounds N    timed rounds after one warm-up round (default 5)
  --dir DIR     where the data and the mount points go, outside the repository
                (default /tmp/orvikfs-bench)
  --build DIR   a build holding app/orvik and app/orvikfs (default: a Release build
                in build-bench/)
  --shapes S    which shapes to run (default "A B C")
  --bound S     seconds each timed command may take before it is stopped and shown as
                "over S s" (default 60 times the scale, at least 2 and at most 60)
  --plot FILE   where the SVG picture goes (default DIR/fs-results.svg)
  --keep        leave the data in DIR afterwards
EOF2
  exit 2
}

repo=$(cd "$(dirname "$0")/.." && pwd)
scale=1 rounds=5 dir=/tmp/orvikfs-bench build= shapes="A B C" seed=4 keep=0 bound= plot=
while [ $# -gt 0 ]; do
  case $1 in
  --scale) scale=$2; shift 2 ;;
  --rounds) rounds=$2; shift 2 ;;
  --dir) dir=$2; shift 2 ;;
  --build) build=$2; shift 2 ;;
  --shapes) shapes=$2; shift 2 ;;
  --bound) bound=$2; shift 2 ;;
  --plot) plot=$2; shift 2 ;;
  --keep) keep=1; shift ;;
  *) usage ;;
  esac
done
case $dir in *' '*) echo "bench: DIR must not hold blanks" >&2; exit 2 ;; esac
[ -n "$bound" ] || bound=$(awk -v s="$scale" 'BEGIN { b = 60 * s; if (b < 2) b = 2; if (b > 60) b = 60; printf "%d", b }')

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
[ -x /usr/bin/time ] || need+=(time)
command -v fusermount3 >/dev/null || need+=(fuse3)
command -v squashfuse_ll >/dev/null || need+=(squashfuse)
command -v mksquashfs >/dev/null || need+=(squashfs-tools)
command -v fuse-zip >/dev/null || need+=(fuse-zip)
command -v zip >/dev/null || need+=(zip)
command -v archivemount >/dev/null || need+=(archivemount)
command -v gnuplot >/dev/null || need+=(gnuplot-nox)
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
orvikfs=$(realpath "$build/app/orvikfs")

mkdir -p "$dir"
dir=$(realpath "$dir")
case $dir/ in "$repo"/*) echo "bench: DIR must be outside the repository" >&2; exit 2 ;; esac
[ -n "$plot" ] || plot=$dir/fs-results.svg
# The mounts, in the tables' order; "directory" is the files themselves.
mounts=(orvikfs squashfuse_ll fuse-zip archivemount)
tools=("${mounts[@]}" directory)
for m in "${mounts[@]}"; do mkdir -p "$dir/mnt-$m"; done
mkdir -p "$dir/bin"
# Lazily, so that a mount whose reader was stopped at the bound goes too.
unmount() { local m; for m in "${mounts[@]}"; do fusermount3 -uqz "$dir/mnt-$m" 2>/dev/null || true; done; }
cleanup() {
  unmount
  [ "$keep" = 1 ] || rm -rf "${dir:?}"/shape-* "${dir:?}"/ready "${dir:?}"/big "${dir:?}"/bin
}
trap cleanup EXIT
cc -O2 -o "$dir/bin/gen" "$repo/bench/gen.c" -lm
gen=$dir/bin/gen
results=$dir/fs-results.txt
: >"$results"
rm -f "$dir"/fs-plot-*.dat
say() { echo "$*" | tee -a "$results"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
unmount_all="fusermount3 -uqz $dir/mnt-orvikfs 2>/dev/null; fusermount3 -uqz $dir/mnt-squashfuse_ll 2>/dev/null;"
unmount_all+=" fusermount3 -uqz $dir/mnt-fuse-zip 2>/dev/null; fusermount3 -uqz $dir/mnt-archivemount 2>/dev/null; true"

# Times name=prepare=command triples in interleaved rounds, each command
# after its own prepare (a fresh mount); the first round is not counted.
# A command still running after $bound seconds is stopped (with its
# readers) and counts as taking the bound; any other failure fails the run.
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
      args+=(-n "$name" --prepare "${rest%%=*}" "timeout -k 2 $bound sh -c '${rest#*=}' || [ \$? = 124 ]")
    done
    hyperfine --runs 1 --style none --export-csv "$out.csv" "${args[@]}" >/dev/null
    [ "$r" -gt 0 ] && awk -F, 'NR > 1 { print $1, $2 }' "$out.csv" >>"$out"
  done
  rm -f "$out.csv"
  unmount
}

# One cell: the tool's median seconds (or "over N s" when it reached the
# bound), and the median of the per-round ratios orvikfs/tool.
cell() { # timesfile tool
  local times=$1 t=$2 med ratio
  med=$(awk -v t="$t" '$1 == t { print $2 }' "$times" | median)
  [ "$med" = nan ] && { printf '%22s' -; return; }
  ratio=$(awk -v t="$t" '
    $1 == "orvikfs" { a[++na] = $2 } $1 == t { b[++nb] = $2 }
    END { for (i = 1; i <= na && i <= nb; i++) print a[i] / b[i] }' "$times" | median)
  if awk -v m="$med" -v b="$bound" 'BEGIN { exit !(m >= b) }'; then
    printf '%22s' "over $bound s <$(printf '%.3f' "$ratio")"
  elif [ "$t" = orvikfs ]; then
    printf '%22s' "$(printf '%.4f' "$med")"
  else
    printf '%22s' "$(printf '%.4f %7.3f' "$med" "$ratio")"
  fi
}

# Peak resident memory, in KiB, of a foreground daemon that serves `ls -lR`
# and a cat of every member (or of the members named) before it is
# unmounted; a "+" marks a peak whose cat was stopped at $peak_bound seconds.
peak() { # mountpoint command... -- [members...]
  local mnt=$1
  shift
  local -a cmd=()
  while [ "$1" != -- ]; do cmd+=("$1"); shift; done
  shift
  rm -f "$dir/peak"
  /usr/bin/time -f %M -o "$dir/peak" "${cmd[@]}" &
  local pid=$! cut=
  for _ in $(seq 1000); do mountpoint -q "$mnt" && break; sleep 0.01; done
  ls -lR "$mnt" >/dev/null
  if [ $# -eq 0 ]; then set -- '*'; fi
  timeout -k 2 "$peak_bound" sh -c "cd $mnt && cat -- $* >/dev/null" || { [ $? = 124 ] && cut=+; }
  fusermount3 -uz "$mnt"
  wait "$pid"
  echo "$(cat "$dir/peak")$cut"
}

run_shape() {
  local s=$1 d=$dir/shape-$1
  rm -rf "$d"
  mkdir -p "$d"
  echo "== shape $s: generating"
  "$gen" "$s" "$scale" "$seed" "$d/x.dat" "$d/src" "$d/x.lst"
  mksquashfs "$d/src" "$d/x.sqfs" -noI -noD -noF -noX -no-xattrs -quiet >/dev/null
  (cd "$d/src" && zip -0 -q ../x.zip -- * && tar -cf ../x.tar -- *)
  local count last
  count=$(head -1 "$d/x.lst" | tr -d '\r')
  last=$(tail -1 "$d/x.lst" | tr -d '\r')
  local -A mount=(
    [orvikfs]="$orvikfs $d/x.dat $dir/mnt-orvikfs"
    [squashfuse_ll]="squashfuse_ll $d/x.sqfs $dir/mnt-squashfuse_ll"
    [fuse-zip]="fuse-zip -r $d/x.zip $dir/mnt-fuse-zip"
    [archivemount]="archivemount -o readonly $d/x.tar $dir/mnt-archivemount"
  )
  local -A fg=(
    [orvikfs]="$orvikfs $d/x.dat $dir/mnt-orvikfs -f"
    [squashfuse_ll]="squashfuse_ll -f $d/x.sqfs $dir/mnt-squashfuse_ll"
    [fuse-zip]="fuse-zip -r -f $d/x.zip $dir/mnt-fuse-zip"
    [archivemount]="archivemount -o readonly -f $d/x.tar $dir/mnt-archivemount"
  )
  local m
  echo "== shape $s: checking every mount's bytes once"
  for m in "${mounts[@]}"; do
    unmount
    ${mount[$m]}
    # archivemount reads slowly: its check may take 20 times the bound.
    if ! timeout -k 2 $((bound * 20)) diff -r "$d/src" "$dir/mnt-$m" >/dev/null; then
      echo "bench: $m does not serve the files of shape $s (or not within $((bound * 20)) s)" >&2
      exit 1
    fi
  done
  unmount

  # Eight readers, each given an eighth of the members (at most 500 a cat).
  local per=$(((count + 7) / 8))
  [ "$per" -gt 500 ] && per=500
  [ "$per" -lt 1 ] && per=1
  local -a ready=() ls=() cat=() cat8=() again=()
  for m in "${tools[@]}"; do
    local at=$dir/mnt-$m fresh="$unmount_all; ${mount[$m]:-true}"
    [ "$m" = directory ] && at=$d/src
    local all="cd $at && cat -- * >/dev/null"
    [ "$m" = directory ] || ready+=("$m=$unmount_all=${mount[$m]} && stat $at/$last >/dev/null")
    ls+=("$m=$fresh=ls -lR $at >/dev/null")
    cat+=("$m=$fresh=$all")
    cat8+=("$m=$fresh=cd $at && printf \"%s\\\\0\" * | xargs -0 -P8 -n $per cat >/dev/null")
    again+=("$m=$fresh && { timeout -k 2 $bound sh -c \"$all\" || true; }=$all")
  done
  echo "== shape $s: timing, each command on a fresh mount"
  time_rounds "$d/ready.times" "${ready[@]}"
  time_rounds "$d/ls.times" "${ls[@]}"
  time_rounds "$d/cat.times" "${cat[@]}"
  time_rounds "$d/cat8.times" "${cat8[@]}"
  time_rounds "$d/again.times" "${again[@]}"
  echo "== shape $s: peak memory of each daemon"
  local -A kib=()
  for m in "${mounts[@]}"; do
    unmount
    # shellcheck disable=SC2086 # the commands are words without blanks
    kib[$m]=$(peak "$dir/mnt-$m" ${fg[$m]} --)
  done

  say ""
  say "shape $s ($count members, $(du -sh --apparent-size "$d/src" | cut -f1)): median seconds of each, then the median of orvikfs/peer"
  local header
  header=$(printf '  %-10s' row)
  for m in "${tools[@]}"; do header+=$(printf '%22s' "$m"); done
  say "$header"
  local -A labels=([ready]=ready [ls]="ls -lR" [cat]="cat" [cat8]="cat x8" [again]="cat again")
  local row label line
  for row in ready ls cat cat8 again; do
    label=${labels[$row]}
    line=$(printf '  %-10s' "$label")
    for m in "${tools[@]}"; do line+=$(cell "$d/$row.times" "$m"); done
    say "$line"
  done
  line=$(printf '  %-10s' "peak KiB")
  for m in "${mounts[@]}"; do
    local k=${kib[$m]}
    if [ "$m" = orvikfs ]; then
      line+=$(printf '%22s' "$k")
    else
      line+=$(printf '%22s' "$k $(awk -v a="${kib[orvikfs]%+}" -v b="${k%+}" 'BEGIN { printf "%7.3f", a / b }')")
    fi
  done
  say "$line  -"
  # The picture's data: one line per row, each tool's median seconds.
  for row in ready ls cat cat8 again; do
    label=${labels[$row]}
    line="\"$label\""
    for m in "${tools[@]}"; do
      line+=" $(awk -v t="$m" '$1 == t { print $2 }' "$d/$row.times" | median | sed 's/^nan$/-/')"
    done
    echo "$line"
  done >"$dir/fs-plot-$s.dat"
  line="\"$s\""
  for m in "${mounts[@]}"; do line+=" $(awk -v k="${kib[$m]%+}" 'BEGIN { print k / 1024 }')"; done
  echo "$line" >>"$dir/fs-plot-mem.dat"
  [ "$keep" = 1 ] || rm -rf "$d"
}

# One panel of grouped bars per shape (seconds, logarithmic: the rows and
# the mounts lie orders of magnitude apart), and one of the peak memory.
draw() {
  local -a panels=()
  local s
  for s in $shapes; do [ -s "$dir/fs-plot-$s.dat" ] && panels+=("$s"); done
  [ ${#panels[@]} -gt 0 ] || return 0
  local n=$((${#panels[@]} + 1))
  {
    echo "set terminal svg size $((420 * n)),420 font 'sans,12' background '#ffffff'"
    echo "set output '$plot'"
    echo "set multiplot layout 1,$n title 'The mounts, median of $rounds rounds, scale $scale, each command on a fresh mount, bars stop at the $bound s bound, $(date -u +%Y-%m-%d)'"
    echo "set style data histograms"
    echo "set style histogram clustered gap 1"
    echo "set style fill solid 0.85 border -1"
    echo "set boxwidth 0.9"
    echo "set datafile missing '-'"
    echo "set grid ytics"
    echo "set xtics nomirror scale 0 font 'sans,10'"
    echo "set ytics nomirror"
    echo "set key top left font 'sans,9'"
    echo "set linetype 1 lc rgb '#d95f02'"
    echo "set linetype 2 lc rgb '#1b9e77'"
    echo "set linetype 3 lc rgb '#7570b3'"
    echo "set linetype 4 lc rgb '#7f8c9a'"
    echo "set linetype 5 lc rgb '#c9c9c9'"
    echo "set logscale y"
    echo "set ylabel 'seconds'"
    for s in "${panels[@]}"; do
      echo "set title 'shape $s'"
      echo "plot '$dir/fs-plot-$s.dat' using (\$2 > $bound ? $bound : \$2):xtic(1) title 'orvikfs', \\"
      echo "     '' using (\$3 > $bound ? $bound : \$3) title 'squashfuse\\_ll', \\"
      echo "     '' using (\$4 > $bound ? $bound : \$4) title 'fuse-zip', \\"
      echo "     '' using (\$5 > $bound ? $bound : \$5) title 'archivemount', \\"
      echo "     '' using (\$6 > $bound ? $bound : \$6) title 'directory'"
      echo "unset key"
    done
    echo "unset logscale y"
    echo "set yrange [0:*]"
    echo "set ylabel 'MiB'"
    echo "set title 'peak memory of the daemon'"
    echo "plot '$dir/fs-plot-mem.dat' using 2:xtic(1) notitle, '' using 3 notitle, '' using 4 notitle, '' using 5 notitle"
    echo "unset multiplot"
  } >"$dir/fs-plot.gp"
  gnuplot "$dir/fs-plot.gp"
}

peak_bound=$bound
for s in $shapes; do run_shape "$s"; done

# The writable mounts. "copy in": files of 1 MiB (1000 times the scale, at
# least 8) copied into a fresh mount of an archive of one member, timed to
# the end of the daemon, which writes the archive at or after the unmount;
# against orvikpak /u of the same files. "edit 1 KiB": 1 KiB written over
# the start of one member of an archive of those files (1 GiB at scale 1),
# then put on disk: sync of the member for orvikfs, which
# commits at fsync; the unmount for fuse-zip and archivemount, which write
# only then, and lose every change on a kill; against orvikpak /u of that
# file and sync.
# Copy in, measured by hand on a 15-core virtual machine (1000 files):
# orvikfs 2.1 s (cp 1.7 s, the commit at unmount 0.40 s), orvikpak /u 0.45 s;
# into a mount whose daemon throws every write away cp takes 1.3 s (one
# file of 1 GiB, 1.0 s), into a directory of the same disk 0.40 s. So the
# kernel's FUSE path alone is 2.8 times /u. A 1 MiB block size (cp then
# writes 1 MiB, and FUSE sends it whole) took 2.0 s for cp, 16 serving
# threads no less than 4. As root the mount opens staged members with the
# kernel's FUSE passthrough (Linux 6.9 and later; CAP_SYS_ADMIN), and the
# writes reach the staging files with no request to the daemon. By hand, 5
# alternating rounds, load 4 to 6, medians: cp into the mount 0.74 s with
# passthrough against 1.56 s through the daemon (-o passthrough=off), to
# the daemon's end 1.66 s against 2.35 s, orvikpak /u 0.49 s; cp into a
# directory then /u of it, the floor of any design that stages, 1.16 s.
# This script's row (2 rounds, after the peers' writes) showed no gain to
# the daemon's end: 2.11 s with passthrough, 1.97 s without; /u 0.49, 0.45 s.
# Through the daemon, perf shows half of its time in the kernel's handing
# out of fresh pages for the staging files (on this virtual machine a new
# page costs its first touch); libfuse's threads are not ours (the crew is),
# and its request buffer is taken once per thread.
run_writes() {
  local w=$dir/writes files i orvikpak
  orvikpak=$(realpath "$build/app/orvikpak")
  rm -rf "$w" && mkdir -p "$w/src" "$w/one" "$w/big"
  files=$(awk -v s="$scale" 'BEGIN { n = int(1000 * s); if (n < 8) n = 8; print n }')
  for ((i = 1; i <= files; i++)); do head -c 1048576 /dev/urandom >"$w/src/F$i.BIN"; done
  printf x >"$w/one/X"
  (cd "$w/one" && printf '1\r\nX\r\n' >L && "$orvikpak" ../one.dat /c L >/dev/null)
  (cd "$w/one" && zip -0 -q ../one.zip X && tar -cf ../one.tar X)
  cp -r "$w/src" "$w/big/src"
  cp "$w/src/F1.BIN" "$w/big/F1.BIN"
  head -c 1024 /dev/urandom | dd of="$w/big/F1.BIN" conv=notrunc status=none
  (cd "$w/big/src" && cp ../../one.dat ../x.dat && "$orvikpak" ../x.dat /u * >/dev/null &&
    zip -0 -q ../x.zip -- * && tar -cf ../x.tar -- *)
  # A mount in the foreground, started in the background; the command waits
  # for it to be up, runs, unmounts and waits for the daemon to end.
  local up='for i in $(seq 1000); do mountpoint -q MNT && break; sleep 0.01; done'
  fg_mount() { # mountpoint command...
    local at=$1
    shift
    echo "$* & p=\$!; ${up//MNT/$at}"
  }
  local mo=$dir/mnt-orvikfs mz=$dir/mnt-fuse-zip ma=$dir/mnt-archivemount
  local fresh="$unmount_all; rm -rf $w/.c.dat.orvikfs; cp $w/one.dat $w/c.dat; cp $w/one.zip $w/c.zip; cp $w/one.tar $w/c.tar"
  local -a copy=(
    "orvikfs=$fresh=$(fg_mount "$mo" "$orvikfs" "$w/c.dat" "$mo" -f -o rw); cp $w/src/* $mo/ && fusermount3 -u $mo && wait \$p"
    "fuse-zip=$fresh=$(fg_mount "$mz" fuse-zip -f "$w/c.zip" "$mz"); cp $w/src/* $mz/ && fusermount3 -u $mz && wait \$p"
    "archivemount=$fresh=$(fg_mount "$ma" archivemount -f "$w/c.tar" "$ma"); cp $w/src/* $ma/ && fusermount3 -u $ma && wait \$p"
    "orvikpak=$fresh=cd $w/src && $orvikpak $w/c.dat /u * >/dev/null"
  )
  local again="$unmount_all; rm -rf $w/.e.dat.orvikfs; cp $w/big/x.dat $w/e.dat; cp $w/big/x.zip $w/e.zip; cp $w/big/x.tar $w/e.tar; sync"
  local edit="dd if=$w/big/F1.BIN bs=1024 count=1 conv=notrunc status=none of"
  local -a edits=(
    "orvikfs=$again=$(fg_mount "$mo" "$orvikfs" "$w/e.dat" "$mo" -f -o rw,commit_delay=3600); $edit=$mo/F1.BIN && sync $mo/F1.BIN && fusermount3 -u $mo && wait \$p"
    "fuse-zip=$again=$(fg_mount "$mz" fuse-zip -f "$w/e.zip" "$mz"); $edit=$mz/F1.BIN && fusermount3 -u $mz && wait \$p && sync"
    "archivemount=$again=$(fg_mount "$ma" archivemount -f "$w/e.tar" "$ma"); $edit=$ma/F1.BIN && fusermount3 -u $ma && wait \$p && sync"
    "orvikpak=$again=cd $w/big && $orvikpak $w/e.dat /u F1.BIN >/dev/null && sync"
  )
  # Each orvikfs row once, its archive against orvikpak's of the same change.
  echo "== writes: checking orvikfs's archives against orvikpak /u"
  run_row() { # name=prepare=command
    local rest=${1#*=}
    sh -c "${rest%%=*}" && sh -c "${rest#*=}"
  }
  run_row "${copy[0]}" && cp "$w/c.dat" "$w/mounted.dat" && run_row "${copy[3]}"
  cmp -s "$w/c.dat" "$w/mounted.dat" || { echo "bench: orvikfs's copy in differs from orvikpak /u" >&2; exit 1; }
  run_row "${edits[0]}" && cp "$w/e.dat" "$w/mounted.dat" && run_row "${edits[3]}"
  cmp -s "$w/e.dat" "$w/mounted.dat" || { echo "bench: orvikfs's edit differs from orvikpak /u" >&2; exit 1; }
  echo "== writes: timing, each command on a fresh copy"
  time_rounds "$w/copy.times" "${copy[@]}"
  time_rounds "$w/edit.times" "${edits[@]}"
  say ""
  say "writes ($files files of 1 MiB; an archive of $(du -sh --apparent-size "$w/big/x.dat" | cut -f1)): median seconds of each, then the median of orvikfs/peer"
  local header line row m
  header=$(printf '  %-10s' row)
  for m in orvikfs fuse-zip archivemount orvikpak; do header+=$(printf '%22s' "$m"); done
  say "$header"
  for row in copy edit; do
    line=$(printf '  %-10s' "$([ $row = copy ] && echo "copy in" || echo "edit 1 KiB")")
    for m in orvikfs fuse-zip archivemount orvikpak; do line+=$(cell "$w/$row.times" "$m"); done
    say "$line"
  done
  [ "$keep" = 1 ] || rm -rf "$w"
}
run_writes
# orvikfs alone from here: it reads everything, however long that takes.
peak_bound=3600

# Shape A at the scale that makes its 20000 members the most a count holds.
echo "== ready to use and peak memory: 32767 members"
r=$dir/ready
rm -rf "$r" && mkdir -p "$r"
"$gen" A 1.63835 "$seed" "$r/x.dat" "$r/src" "$r/x.lst"
last=$(tail -1 "$r/x.lst" | tr -d '\r')
[ "$(head -1 "$r/x.lst" | tr -d '\r')" = 32767 ] || { echo "bench: not 32767 members" >&2; exit 1; }
m1=$dir/mnt-orvikfs
time_rounds "$r/ready.times" "orvikfs=$unmount_all=$orvikfs $r/x.dat $m1 && stat $m1/$last >/dev/null"
say ""
say "orvikfs on 32767 members: ready to use $(awk '{ print $2 }' "$r/ready.times" | median | xargs printf %.4f) s (median)"
say "peak resident memory of orvikfs, KiB:"
say "  32767 members, ls -lR and cat of all: $(peak "$m1" "$orvikfs" "$r/x.dat" "$m1" -f --)"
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
say "  one member of 1 KiB, read whole: $(peak "$m1" "$orvikfs" "$b/small.dat" "$m1" -f -- M)"
say "  one member of 2 GiB - 1, read whole: $(peak "$m1" "$orvikfs" "$b/big.dat" "$m1" -f -- M)"
rm -rf "$b"
draw
echo
echo "== results (also in $results; the picture is $plot)"
cat "$results"
