#!/usr/bin/env bash
# Reading a member of 256 MiB into memory through the library, against a
# plain pread(2) loop over the same bytes: prints both medians and their
# ratio (the library should stay within 1.05 of the loop). Builds a Release
# tree in build-bench/ and writes about 256 MiB to DIR (default
# /tmp/orvik-read-member).
#   bench/read-member.sh [DIR] [RUNS]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-/tmp/orvik-read-member}
runs=${2:-10}
cmake -S "$repo" -B "$repo/build-bench" -DCMAKE_BUILD_TYPE=Release -DORVIK_TESTS=OFF >/dev/null
cmake --build "$repo/build-bench" -j "$(nproc)" --target orvik_shared orvikpak >/dev/null
mkdir -p "$dir"
c++ -std=c++17 -O2 -I"$repo/core/include" "$repo/bench/read_member.cpp" \
  "$repo/build-bench/core/liborvik.so" -Wl,-rpath,"$repo/build-bench/core" -o "$dir/read_member"
if [ ! -f "$dir/BIG.DAT" ]; then
  head -c 268435456 /dev/urandom >"$dir/BIG.BIN"
  printf '1\r\nBIG.BIN\r\n' >"$dir/L.TXT"
  (cd "$dir" && "$repo/build-bench/app/orvikpak" BIG.DAT /c L.TXT >/dev/null)
  rm "$dir/BIG.BIN"
fi
# Both read the same bytes and print the same line.
[ "$("$dir/read_member" core "$dir/BIG.DAT" BIG.BIN)" = "$("$dir/read_member" pread "$dir/BIG.DAT" BIG.BIN)" ]
hyperfine -N -w 2 -r "$runs" --export-json "$dir/times.json" \
  "$dir/read_member core $dir/BIG.DAT BIG.BIN" "$dir/read_member pread $dir/BIG.DAT BIG.BIN" >/dev/null
python3 - "$dir/times.json" <<'PY'
import json, statistics, sys
r = json.load(open(sys.argv[1]))["results"]
core, loop = (statistics.median(x["times"]) for x in r)
print(f"256 MiB member into memory: core {core * 1000:.1f} ms, pread loop {loop * 1000:.1f} ms, ratio {core / loop:.3f}")
PY
