#!/usr/bin/env bash
# version_test.sh BUILD_DIR SOURCE_DIR VERSION: the programs, the manual
# pages, the pkg-config files and the sonames of the shared libraries all
# carry the project's one version.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
version=$3
major=${version%%.*}

expect() {
  [ "$1" = "$2" ] || { echo "version_test: $3 says '$1', not '$2'"; exit 1; }
}

expect "$("$build/bin/varctl" --version)" "varctl $version" "varctl --version"
expect "$("$build/bin/varhost" --version)" "varhost $version" "varhost --version"
for page in varhost.1 varctl.1; do
  grep -q "^\.TH .* \"libvar $version\"" "$source/docs/man/$page" ||
    { echo "version_test: $page is not of libvar $version"; exit 1; }
done
for package in var var-client; do
  expect "$(PKG_CONFIG_PATH=$build/pkgconfig pkg-config --modversion "$package")" "$version" "$package.pc"
done
for name in var halvex quillo ardeno lumbra varclient; do
  soname=$(readelf -d "$build/lib/lib$name.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
  expect "$soname" "lib$name.so.$major" "the soname of lib$name.so"
  [ -e "$build/lib/lib$name.so.$version" ] || { echo "version_test: lib$name.so.$version is missing"; exit 1; }
done
echo "version_test: every part says $version"
