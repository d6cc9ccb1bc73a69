#!/usr/bin/env bash
# Builds with warnings as errors and runs every test, with gcc and with clang;
# then again under AddressSanitizer with UndefinedBehaviorSanitizer, and the
# threaded renderer's tests and the soak of all four families under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)
# Every sanitizer report fails the run, in the gcc and the clang builds alike.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

configure_build_test() {
  local name=$1 test_label=$2 target=$3
  shift 3
  local dir="$root/build/$name"
  echo "== $name"
  cmake -S "$root" -B "$dir" -DTAVR_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" ${target:+--target "$target"}
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" ${test_label:+-L "$test_label"}
}

configure_build_test release "" "" -DCMAKE_BUILD_TYPE=Release
configure_build_test clang "" "" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DTAVR_BUILD_BENCHMARKS=OFF
configure_build_test asan-ubsan "" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVR_SANITIZE=address,undefined -DTAVR_BUILD_BENCHMARKS=OFF
if [ -d "$root/tests/joc" ] && ls "$root"/tests/joc/*.cpp >/dev/null 2>&1; then
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    configure_build_test tsan joc tavr_joc_tests -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVR_SANITIZE=thread -DTAVR_BUILD_BENCHMARKS=OFF
fi
# All four families on threads of their own at once, in the same configuration.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  configure_build_test tsan soak tavr_soak_tests -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVR_SANITIZE=thread -DTAVR_BUILD_BENCHMARKS=OFF
# The host's worker pool and render loop on several threads, in the same configuration.
echo "== tsan host render loop"
cmake --build "$root/build/tsan" -j "$jobs" --target tavr_host_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  "$root/build/tsan/tests/tavr_host_tests" --gtest_filter='WorkerPool*:StreamedRender*'

# Every fuzz target (the four families and the host readers) for a bounded time,
# all at once, each from a scratch copy of its seeds so that the checkout stays
# as it is. Needs clang with its fuzzer runtime; a finding fails the script.
fuzz_seconds=30
fuzz_summary="fuzzing skipped: clang with its fuzzer runtime is not installed"

fuzzer_runtime_present() {
  local probe
  probe=$(mktemp -d)
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/probe.cpp"
  local present=0
  clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null || present=1
  rm -rf "$probe"
  return $present
}

fuzz_all() {
  local dir="$root/build/fuzz"
  echo "== fuzz"
  cmake -S "$root" -B "$dir" -DTAVR_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVR_SANITIZE=address,undefined \
    -DTAVR_BUILD_FUZZERS=ON -DTAVR_BUILD_TESTS=OFF -DTAVR_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$dir" -j "$jobs"
  local work
  work=$(mktemp -d)
  local names=() pids=()
  for target in "$dir"/fuzz/*_fuzz; do
    [ -x "$target" ] || continue
    local name
    name=$(basename "$target" _fuzz)
    mkdir -p "$work/$name/corpus"
    if [ -d "$root/fuzz/corpus/$name" ]; then cp -R "$root/fuzz/corpus/$name/." "$work/$name/corpus/"; fi
    (cd "$work/$name" && exec timeout $((fuzz_seconds + 120)) "$target" -max_total_time=$fuzz_seconds \
      -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$work/$name/" corpus) \
      >"$work/$name.log" 2>&1 &
    names+=("$name")
    pids+=($!)
  done
  local failed=()
  for i in "${!pids[@]}"; do
    local name=${names[$i]}
    if wait "${pids[$i]}"; then
      echo "fuzz $name: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$work/$name.log" | tail -1), no findings"
    else
      failed+=("$name")
      echo "fuzz $name: FINDING (log and input kept in $work/$name)"
      tail -n 40 "$work/$name.log"
    fi
  done
  if [ ${#names[@]} -eq 0 ]; then
    echo "fuzz: no fuzz targets were built"
    exit 1
  fi
  if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found faults in: ${failed[*]}"
    exit 1
  fi
  rm -rf "$work"
  fuzz_summary="${#names[@]} fuzz targets ran ${fuzz_seconds} s each without findings"
}

if command -v clang++ >/dev/null && fuzzer_runtime_present; then
  fuzz_all
fi
echo "all tests passed; $fuzz_summary"
