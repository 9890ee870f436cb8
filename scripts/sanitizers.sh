#!/usr/bin/env bash
# Builds and tests under the sanitizers: scripts/sanitizers.sh [asan|tsan|all] (default all).
#   asan: the whole tree with AddressSanitizer and UndefinedBehaviorSanitizer into build/asan, every test but
#         fuzz_smoke (the fuzz targets carry both sanitizers already) and those that bound the daemon's CPU time
#         (names holding WithoutSpinning: instrumented code costs a multiple), nor package_deb and cross_* (they check
#         the package and the cross build, not instrumented code). browser_pages stays: it drives the
#         instrumented daemon, whose report would end it and fail the test. Tests that bound the daemon's
#         resident memory (names holding Memory or Soak) run on their own with the quarantine of freed blocks
#         and the fake stacks off: those two alone grow the daemon by hundreds of MiB under load.
#   tsan: ThreadSanitizer into build/tsan, the concurrency tests: names matching ^wire\. or holding
#         "Concurrent" (CMakePresets.json, test preset tsan), then the fault, load and soak tests (label fault,
#         preset tsan-fault) against the instrumented daemon, shortened where instrumentation makes them slow and without the bound on CPU time.
#         A race ends the process at once, so a daemon that a test starts dies of it as well.
# Each step's time goes to standard error; exits non-zero if any build or test failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

which=${1:-all}
case "$which" in
  asan) presets=(asan) ;;
  tsan) presets=(tsan) ;;
  all) presets=(asan tsan) ;;
  *) echo "usage: scripts/sanitizers.sh [asan|tsan|all]" >&2; exit 2 ;;
esac

# Runs one step and says how long it took.
timed() {
  local what=$1 start status=0
  shift
  start=$(date +%s)
  "$@" || status=$?
  echo "sanitizers: $what took $(($(date +%s) - start)) s (exit $status)" >&2
  return "$status"
}

# A kernel with more address randomisation than ThreadSanitizer's fixed layout allows makes every program die
# at start ("unexpected memory mapping"); such a run goes without randomisation, which changes nothing else.
tsanPrefix() {
  local bits
  bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)
  if [ "$bits" -gt 28 ] && command -v setarch >/dev/null; then
    echo setarch "$(uname -m)" -R
  fi
}

failed=()
for p in "${presets[@]}"; do
  if ! timed "$p configure" cmake --preset "$p" >/dev/null; then failed+=("$p"); continue; fi
  if ! timed "$p build" cmake --build --preset "$p"; then failed+=("$p"); continue; fi
  case "$p" in
    asan)
      listed=$(ctest --preset asan-memory -N)
      if grep -q '^Total Tests: [1-9]' <<<"$listed"; then
        timed "asan memory tests" ctest --preset asan-memory || failed+=(asan-memory)
      fi
      timed "asan tests" ctest --preset asan || failed+=(asan)
      ;;
    tsan)
      read -r -a prefix <<<"$(tsanPrefix)"
      timed "tsan tests" "${prefix[@]}" ctest --preset tsan || failed+=(tsan)
      timed "tsan fault tests" "${prefix[@]}" ctest --preset tsan-fault || failed+=(tsan-fault)
      ;;
  esac
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "sanitizers: failed: ${failed[*]}" >&2
  exit 1
fi
echo "sanitizers: ${presets[*]} clean" >&2
