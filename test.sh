#!/usr/bin/env bash
# Builds and tests three configurations, one after another, each on all cores:
#   test       clang Debug with AddressSanitizer and UndefinedBehaviorSanitizer: every test and
#              the fuzz targets;
#   optimised  the gcc Release build users run: every test, so that a fault hidden by the
#              sanitizers' timing or by another compiler shows;
#   tsan       clang with ThreadSanitizer: the tests of the areas named in TSAN_TEST_AREAS.
# At the end it lists the tests that failed and those skipped, with their reasons.
# Any arguments go to every ctest run (./test.sh -R XmlReader).
set -euo pipefail
cd "$(dirname "$0")"

# The test areas (tests/<area>) that also run under ThreadSanitizer, separated by spaces.
TSAN_TEST_AREAS="runtime platform streams database archive webservices standins watch locations backup network supernode cloud root shell"

scripts/install-deps.sh
jobs=$(nproc)

# Compiler results are shared between checkouts of the project in other folders: ccache rewrites
# paths below the checkout to relative ones before it looks a result up.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# A race fails the test that ran into it, in a death test's child process too.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

# Every configuration's results go to a JUnit file; at the end, also when a build or a test failed
# and the script stops there, the tests that failed and those skipped are listed with their reasons.
presets=(test optimised tsan)
for preset in "${presets[@]}"; do
  rm -f "build/$preset/junit.xml"
done
summary() {
  local status=$?
  local results=()
  for preset in "${presets[@]}"; do
    results+=("$preset=build/$preset/junit.xml")
  done
  python3 scripts/test-summary.py "${results[@]}" || true
  exit "$status"
}
trap summary EXIT

# build_and_test PRESET [cmake configure options...] -- [ctest options...]
build_and_test() {
  local preset=$1
  shift
  local configure=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    configure+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  echo "test.sh: building and testing the $preset configuration"
  cmake --preset "$preset" "${configure[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --test-dir "build/$preset" --output-on-failure --output-junit "$PWD/build/$preset/junit.xml" \
    -j "$jobs" "$@"
}

# Every area, whatever an earlier configuration of the folder chose.
build_and_test test -DCORVANE_TEST_AREAS= -- "$@"
build_and_test optimised -DCORVANE_TEST_AREAS= -- "$@"
build_and_test tsan "-DCORVANE_TEST_AREAS=${TSAN_TEST_AREAS// /;}" -- "$@"
