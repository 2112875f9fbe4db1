#!/usr/bin/env bash
# Fuzzes the reading paths and the rewrites for SECONDS: each libFuzzer
# harness in-process, and the built orvik under AFL++ with "/l", "/n" and
# "/s", and orvikpak with "/v", "/t", "/u" and "/d". Fails on any
# crash, hang, leak or sanitizer report, printing the input that caused it.
#   fuzz/run.sh SECONDS
# FUZZ_JOBS=N runs N processes of each harness and of each AFL++ mode (6 cores
# at most is polite on a shared machine); FUZZ_WORK is the work directory
# (default build-fuzz-run/, emptied first); FUZZ_TOOLS="libfuzzer afl" picks
# the tools to run (default both).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:?usage: fuzz/run.sh SECONDS}
jobs=${FUZZ_JOBS:-1}
work=${FUZZ_WORK:-$root/build-fuzz-run}
harnesses=(walk lookup member namelist table testwalk rewrite)
modes=(l n s v t u d)
tools=${FUZZ_TOOLS:-libfuzzer afl}
[[ $tools == *libfuzzer* ]] || harnesses=()
[[ $tools == *afl* ]] || modes=()

echo "== building the harnesses and the AFL++ target"
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DORVIK_FUZZ=ON -DORVIK_TESTS=OFF \
  -DORVIK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
[ ${#harnesses[@]} -eq 0 ] || cmake --build build-fuzz -j 8 --target "${harnesses[@]/#/fuzz_}" >/dev/null
if [ ${#modes[@]} -gt 0 ]; then
  AFL_QUIET=1 cmake -S . -B build-afl -DCMAKE_CXX_COMPILER=afl-clang-fast++ -DORVIK_SANITIZE=ON \
    -DORVIK_TESTS=OFF -DORVIK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  AFL_QUIET=1 cmake --build build-afl -j 8 --target orvik orvikpak >/dev/null
fi

rm -rf "$work"
mkdir -p "$work/seeds" "$work/tmp"
fuzz/seeds.sh "$work/seeds"
# The inputs that once failed are kept as hex text; they lead every corpus.
for hex in fuzz/regressions/*.hex; do
  [ -e "$hex" ] || continue
  bytes=$(grep -v '^#' "$hex" | tr -d ' \n' | sed 's/../\\x&/g')
  case $(basename "$hex") in
  list-*) to=lists ;;
  *) to=archives ;;
  esac
  printf "$bytes" >"$work/seeds/$to/regression-$(basename "$hex" .hex)"
done

# The AFL++ target runs without leak checks, which would take three times as
# long as the run itself; each input it kept is replayed with them below.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
lf_asan=abort_on_error=1:detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1
# The member harness makes many small files: in memory, where there is a tmpfs.
tmp=$work/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  tmp=$(mktemp -d /dev/shm/orvik-fuzz.XXXXXX)
  trap 'rm -rf "$tmp"' EXIT
fi
export TMPDIR=$tmp

echo "== fuzzing for $seconds seconds, $jobs process(es) per harness and mode"
pids=()
for h in ${harnesses[@]+"${harnesses[@]}"}; do
  mkdir -p "$work/lf-$h/corpus" "$work/lf-$h/findings"
  seeds=$work/seeds/archives
  [ "$h" = namelist ] && seeds=$work/seeds/lists
  for ((j = 0; j < jobs; j++)); do
    # setsid: no controlling terminal, so nothing can clear the screen.
    ASAN_OPTIONS=$lf_asan setsid "build-fuzz/fuzz/fuzz_$h" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -dict="$root/fuzz/dat.dict" -artifact_prefix="$work/lf-$h/findings/" \
      "$work/lf-$h/corpus" "$seeds" >"$work/lf-$h/log-$j" 2>&1 &
    pids+=($!)
  done
done
# The program of each mode, and what follows the archive on its command line.
args_of() {
  program=$root/build-afl/app/orvik
  case $1 in
  l) args=(/l LIST.TXT) ;;
  n) args=(/n) ;;
  s) args=(/s A.B EMPTY BIG.BIN REPORT.TXT) ;;
  v) program=$root/build-afl/app/orvikpak args=(/v) ;;
  t) program=$root/build-afl/app/orvikpak args=(/t) ;;
  # The files of the names updated lie beside the archive.
  u) program=$root/build-afl/app/orvikpak args=(/u A.B NEW.BIN) ;;
  d) program=$root/build-afl/app/orvikpak args=(/d A.B EMPTY) ;;
  esac
}
# The modes that rewrite the archive, which then lies in the run's own
# directory (the input is written there, not in AFL++'s), with the files
# of the names they update.
rewrites() { [ "$1" = u ] || [ "$1" = d ]; }
ready_run() { # mode directory
  if rewrites "$1"; then
    printf 'bee' >"$2/A.B" && printf 'new bytes' >"$2/NEW.BIN"
  fi
}
for m in ${modes[@]+"${modes[@]}"}; do
  args_of "$m"
  for ((j = 0; j < jobs; j++)); do
    role=(-S "s$j")
    [ "$j" -eq 0 ] && role=(-M main)
    # Members are written into run-J, the target's current directory, and
    # nowhere else; run.sh checks that afterwards.
    mkdir -p "$work/afl-$m/run-$j"
    ready_run "$m" "$work/afl-$m/run-$j"
    input=()
    rewrites "$m" && input=(-f "$work/afl-$m/run-$j/A.DAT")
    (cd "$work/afl-$m/run-$j" &&
      setsid afl-fuzz -i "$work/seeds/archives" -o "$work/afl-$m/out" "${role[@]}" -t 2000 -m none \
        -V "$seconds" -x "$root/fuzz/dat.dict" ${input[@]+"${input[@]}"} -- "$program" @@ \
        "${args[@]}" >"$work/afl-$m/log-$j" 2>&1) &
    pids+=($!)
  done
done
# While /n runs, members with every name pile up; clear them now and then.
(while sleep 5; do find "$work"/afl-n/run-* -mindepth 1 -delete 2>/dev/null || true; done) &
sweeper=$!

failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
kill "$sweeper" 2>/dev/null || true

dump() { od -An -tx1 -v "$1" | head -c 4000; }
echo "== results"
for h in ${harnesses[@]+"${harnesses[@]}"}; do
  execs=$(cat "$work/lf-$h"/log-* | sed -n 's/^stat::number_of_executed_units: *//p' |
    awk '{ s += $1 } END { print s + 0 }')
  echo "libFuzzer $h: $execs executions"
  for f in "$work/lf-$h"/findings/*; do
    [ -e "$f" ] || continue
    failed=1
    echo "FAILED: libFuzzer $h: $(basename "$f"), input in hex:"
    dump "$f"
    grep -a -h -A 30 -E '^(FINDING|==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$work/lf-$h"/log-* | head -60
  done
done
for m in ${modes[@]+"${modes[@]}"}; do
  execs=$(cat "$work/afl-$m"/out/*/fuzzer_stats 2>/dev/null | sed -n 's/^execs_done *: *//p' |
    awk '{ s += $1 } END { print s + 0 }')
  echo "AFL++ /$m: $execs executions"
  [ "$execs" -gt 0 ] || { failed=1; echo "FAILED: AFL++ /$m did not run:"; tail -20 "$work/afl-$m"/log-*; }
  for f in "$work/afl-$m"/out/*/crashes/id* "$work/afl-$m"/out/*/hangs/id*; do
    [ -e "$f" ] || continue
    failed=1
    echo "FAILED: AFL++ /$m: $f, input in hex:"
    dump "$f"
  done
  # Every input AFL++ kept, once more with leak checks; a sanitizer report
  # aborts, so any status but 0 and 1 is a finding.
  args_of "$m"
  mkdir -p "$work/afl-$m/replay"
  for f in "$work/afl-$m"/out/*/queue/id*; do
    [ -e "$f" ] || continue
    status=0
    target=$f
    if rewrites "$m"; then
      ready_run "$m" "$work/afl-$m/replay"
      target=$work/afl-$m/replay/A.DAT
      cp "$f" "$target"
    fi
    (cd "$work/afl-$m/replay" && ASAN_OPTIONS=$lf_asan setsid "$program" "$target" \
      "${args[@]}" >/dev/null 2>"$work/afl-$m/replay.log") || status=$?
    if [ "$status" -gt 1 ]; then
      failed=1
      echo "FAILED: AFL++ /$m replay with leak checks, status $status: $f, input in hex:"
      dump "$f"
      head -40 "$work/afl-$m/replay.log"
    fi
    find "$work/afl-$m/replay" -mindepth 1 -delete
  done
  stray=$(ls -A "$work/afl-$m" | grep -v -E '^(out|run-[0-9]+|log-[0-9]+|replay|replay.log)$' || true)
  [ -z "$stray" ] || { failed=1; echo "FAILED: AFL++ /$m wrote outside its directory: $stray"; }
  # A rewrite leaves nothing beside the archive, however it ended.
  if rewrites "$m"; then
    left=$(ls -A "$work/afl-$m"/run-* | grep -v -E '^(A\.DAT|A\.B|NEW\.BIN|.*:|)$' || true)
    [ -z "$left" ] || { failed=1; echo "FAILED: AFL++ /$m left files beside the archive: $left"; }
  fi
done
[ "$failed" -eq 0 ] && echo "== no findings" || { echo "== FAILED"; exit 1; }
