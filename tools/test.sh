#!/usr/bin/env bash
# Installs what is missing, builds Fernmarch three ways and runs every test:
#   build/       optimised build: all tests
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer: all tests
#   build-tsan/  ThreadSanitizer: the concurrency tests of the core libraries
#                and of the bridge (broadcaster, service handlers)
# Every build treats compiler warnings in our code as errors. Their debug
# information is line tables only (-g1): enough for file and line in every
# sanitizer report and backtrace, and much less for the compiler and linker
# to write on a two-core CI machine.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh --test

jobs=$(nproc)
line_tables=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_DEBUG="-g1")

configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

echo "== release build" >&2
configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERNMARCH_WERROR=ON "${line_tables[@]}"
(cd build && ctest --output-on-failure -j"$jobs")

echo "== ASan + UBSan build" >&2
configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DFERNMARCH_SANITIZE=address \
  -DFERNMARCH_BUILD_BENCH=OFF -DFERNMARCH_WERROR=ON "${line_tables[@]}"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs")

echo "== TSan build (concurrency tests)" >&2
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DFERNMARCH_SANITIZE=thread \
  -DFERNMARCH_BUILD_BENCH=OFF -DFERNMARCH_WERROR=ON "${line_tables[@]}" >/dev/null
# Only the files that name a *ConcurrencyTest* suite are built here (the
# <folder>_concurrency_tests targets of tests/CMakeLists.txt).
tsan_targets=()
for folder in util store world simulation bridge; do
  if grep -qs ConcurrencyTest "tests/$folder"/*.cc; then tsan_targets+=("${folder}_concurrency_tests"); fi
done
cmake --build build-tsan -j"$jobs" --target "${tsan_targets[@]}"
for target in "${tsan_targets[@]}"; do
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tools/tsan.supp" \
    "build-tsan/tests/$target" --gtest_filter='*ConcurrencyTest*'
done

echo "== all tests passed" >&2
