#!/usr/bin/env bash
# Builds everything and runs every test: scripts/test.sh
#   1. the normal build (build/), Release as the package ships it, and its whole test suite;
#   2. the same suite built with clang 14 under AddressSanitizer (leaks included) and
#      UndefinedBehaviorSanitizer (build-asan/); the end-to-end tests run the sanitized binary;
#   3. a short run of every fuzz target (FUZZ_SECONDS each, default 30). The fuzz targets come
#      from the same sanitized build: QUILLO_FUZZ adds the coverage instrumentation, which the
#      tests do not notice, and one build of the libraries is saved. fuzz/run.sh alone builds
#      optimised targets into build-fuzz/ for longer runs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
# Warnings are errors here, and so in CI; a plain configure leaves them warnings.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLO_WERROR=ON >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j 2 --timeout 300

symbolizer=$(command -v llvm-symbolizer-14 || true)
# A sanitizer report ends the process with status 86, which no test expects from the tool.
export ASAN_OPTIONS="detect_leaks=1:exitcode=86${symbolizer:+:external_symbolizer_path=$symbolizer}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=86${symbolizer:+:external_symbolizer_path=$symbolizer}"
# Unoptimised: it builds in far less time, and the sanitizers check just the same.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
  -DQUILLO_SANITIZE=ON -DQUILLO_FUZZ=ON -DQUILLO_WERROR=ON >/dev/null
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -j 2 --timeout 600
unset ASAN_OPTIONS UBSAN_OPTIONS

FUZZ_BUILD_DIR=build-asan FUZZ_BUILD_TYPE=Debug fuzz/run.sh "${FUZZ_SECONDS:-30}"
