#!/usr/bin/env bash
# Builds the Debian package(s): scripts/package.sh
# Release build in build-release/ (with Debian's hardening flags, see CMakeLists.txt), then
# CPack; prints the path of each .deb it made, the tool's package first. CMAKE_BUILD_PARALLEL_LEVEL
# limits the build jobs. Each package is then checked with lintian (installed first, like the
# other tools it needs): any error or warning fails the script; and every program in them with
# hardening-check, which must pass.
set -euo pipefail
cd "$(dirname "$0")/.."

# Only what the build needs, not the test toolchain (the tests are off below); dpkg-shlibdeps
# (dpkg-dev) and file compute the package's dependencies from the binary; lintian checks the
# packages, hardening-check (devscripts) the programs in them.
scripts/bootstrap.sh --build-only dpkg-dev file lintian devscripts

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLO_TESTS=OFF >/dev/null
cmake --build build-release >&2

rm -f build-release/*.deb
(cd build-release && cpack -G DEB) >&2

shopt -s nullglob
debs=(build-release/quillo-create-remote_*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "package: cpack made no quillo-create-remote package" >&2; exit 1; }
others=()
for deb in build-release/*.deb; do
  [ "$deb" = "${debs[0]}" ] || others+=("$deb")
done
# Informational notes are shown, but only errors and warnings fail.
lintian --fail-on error,warning --display-info "${debs[0]}" "${others[@]}" >&2 ||
  { echo "package: lintian reports errors or warnings" >&2; exit 1; }

# Fortified functions, stack protector, full RELRO and PIE in every program of every package.
# Control-flow protection (-fcf-protection) is not among the flags dpkg-buildflags gives on
# this release, so it is not required. The stand-in server is compiled with -D_FORTIFY_SOURCE=2
# like the tool, but the compiler sees the buffer size at none of its calls, so no checked
# function shows in the binary (lintian's info tag hardening-no-fortify-functions says the same):
# for it alone the fortify check is skipped.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
for deb in "${debs[0]}" "${others[@]}"; do
  dpkg-deb -x "$deb" "$unpacked"
done
programs=("$unpacked"/usr/bin/*)
[ ${#programs[@]} -gt 0 ] || { echo "package: no program in the packages" >&2; exit 1; }
for program in "${programs[@]}"; do
  options=(--nocfprotection)
  [ "$(basename "$program")" != quillo-stub-server ] || options+=(--nofortify)
  hardening-check "${options[@]}" "$program" >&2 ||
    { echo "package: hardening-check fails for $(basename "$program")" >&2; exit 1; }
done

printf '%s\n' "$(realpath "${debs[0]}")"
for deb in "${others[@]}"; do
  printf '%s\n' "$(realpath "$deb")"
done
