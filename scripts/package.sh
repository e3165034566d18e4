#!/usr/bin/env bash
# Builds the Debian package(s): scripts/package.sh
# Release build in build-release/, then CPack; prints the path of each .deb it made, the tool's
# package first. CMAKE_BUILD_PARALLEL_LEVEL limits the build jobs. Each package is then checked
# with lintian (installed first, like the other tools it needs): any error or warning fails the
# script.
set -euo pipefail
cd "$(dirname "$0")/.."

# dpkg-shlibdeps (dpkg-dev) and file compute the package's dependencies from the binary; lintian
# checks the packages.
scripts/bootstrap.sh dpkg-dev file lintian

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

printf '%s\n' "$(realpath "${debs[0]}")"
for deb in "${others[@]}"; do
  printf '%s\n' "$(realpath "$deb")"
done
