#!/usr/bin/env bash
# Installs everything, builds the plug-in and its tests for i386, and runs every test three ways:
#   plain     the normal build (BUILD_DIR, default build)
#   sanitize  the whole suite again with AddressSanitizer, UndefinedBehaviorSanitizer and leak
#             detection (SANITIZE_BUILD_DIR, default build-asan); any report fails its test
#   fuzz      a short smoke run of each libFuzzer target, built with clang
#             (FUZZ_BUILD_DIR, default build-fuzz; FUZZ_SECONDS of mutation each, default 3)
# TEST_PASSES picks some of them (default "plain sanitize fuzz"), JOBS the parallel jobs (default
# all cores). Every pass runs even when an earlier one failed; the script fails when any did.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
if [ "$(id -u)" = 0 ]; then
  bash scripts/setup.sh
fi
jobs=${JOBS:-$(nproc)}
passes=${TEST_PASSES:-plain sanitize fuzz}
failed=()

run_pass() {  # name build-folder [cmake options...]
  local name=$1 dir=$2
  shift 2
  echo "=== test pass: $name ($dir)"
  if cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
     cmake --build "$dir" -j "$jobs" &&
     (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600); then
    echo "=== test pass $name: ok"
  else
    echo "=== test pass $name: FAILED"
    failed+=("$name")
  fi
}

for pass in $passes; do
  case $pass in
    plain) run_pass plain "${BUILD_DIR:-build}" ;;
    sanitize) run_pass sanitize "${SANITIZE_BUILD_DIR:-build-asan}" -DTORVANE_SANITIZE=ON ;;
    fuzz) CC=clang CXX=clang++ run_pass fuzz "${FUZZ_BUILD_DIR:-build-fuzz}" -DTORVANE_FUZZ=ON \
            -DTORVANE_FUZZ_SECONDS="${FUZZ_SECONDS:-3}" ;;
    *) echo "unknown test pass '$pass'" >&2; exit 2 ;;
  esac
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "=== failed test passes: ${failed[*]}"
  exit 1
fi
