#!/usr/bin/env bash
# Builds the Debian package(s): scripts/package.sh
# Release build in build-release/, then CPack; prints the path of each .deb it made, the tool's
# package first. CMAKE_BUILD_PARALLEL_LEVEL limits the build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

# dpkg-shlibdeps (dpkg-dev) and file compute the package's dependencies from the binary.
scripts/bootstrap.sh dpkg-dev file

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
printf '%s\n' "$(realpath "${debs[0]}")"
for deb in "${others[@]}"; do
  printf '%s\n' "$(realpath "$deb")"
done
