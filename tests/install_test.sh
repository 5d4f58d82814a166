#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR [CFLAGS]: installs into a fresh prefix,
# checks the installed layout, and builds and runs a C host against the
# installed library twice: through pkg-config and through the CMake package;
# and the example client and watcher against the installed client library,
# the same two ways.
# CFLAGS are the sanitizer flags of a sanitizer build, which its hosts need.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
read -r -a cflags <<< "${3:-}"
work=$(mktemp -d /tmp/var-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

for f in include/var.h lib/libvar.so lib/libhalvex.so lib/libardeno.so lib/liblumbra.so \
         lib/libquillo.so bin/varhost bin/varctl bin/varbridge lib/pkgconfig/var.pc lib/cmake/var/varConfig.cmake \
         include/var_client.h lib/libvarclient.so lib/pkgconfig/var-client.pc; do
  [ -e "$prefix/$f" ] || { echo "install_test: missing $f"; exit 1; }
done
# The bridge finds the client library beside it.
"$prefix/bin/varbridge" --version >/dev/null || { echo "install_test: bin/varbridge does not run"; exit 1; }
readelf -d "$prefix/lib/libvar.so" | grep -q 'RUNPATH.*\$ORIGIN' || { echo "install_test: libvar.so lacks RUNPATH \$ORIGIN"; exit 1; }
if readelf -d "$prefix/lib/libvar.so" | grep -qE 'NEEDED.*lib(ardeno|lumbra|quillo)'; then
  echo "install_test: libvar.so links a companion library it must load by name"; exit 1
fi

run_host() {
  (cd "$work" && rm -rf data config && QUILLO_ENDPOINT="ipc://$work/quillo.ipc" "$1")
}

PKG_CONFIG_PATH=$prefix/lib/pkgconfig cc -std=c99 -Wall -Werror -pedantic "${cflags[@]}" \
  "$source/tests/c_program.c" -o "$work/host_pkgconfig" $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs var)
run_host "$work/host_pkgconfig"

mkdir -p "$work/consumer"
cat > "$work/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(var CONFIG REQUIRED)
add_executable(host "$source/tests/c_program.c")
target_link_libraries(host PRIVATE var::var)
CMAKE
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="${3:-}" -DCMAKE_EXE_LINKER_FLAGS="${3:-}" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
run_host "$work/consumer/build/host"

# With no host at the endpoint, the client must load, call and say so.
run_client() {
  local status=0
  "$1" "ipc://$work/nohost.ipc" hello 2> "$work/client.err" || status=$?
  [ "$status" = 1 ] && grep -q "QUILLO_ERR_TRANSPORT: .*connection refused" "$work/client.err" ||
    { echo "install_test: $1 did not report the missing host"; cat "$work/client.err"; exit 1; }
}
PKG_CONFIG_PATH=$prefix/lib/pkgconfig cc -std=c99 -Wall -Werror -pedantic "${cflags[@]}" \
  "$source/examples/client.c" -o "$work/client_pkgconfig" \
  $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs var-client)
run_client "$work/client_pkgconfig"

mkdir -p "$work/watcher"
cat > "$work/watcher/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(watcher C CXX)
find_package(var CONFIG REQUIRED)
add_executable(client "$source/examples/client.c")
target_link_libraries(client PRIVATE var::client)
add_executable(watcher "$source/examples/watcher.cpp")
target_link_libraries(watcher PRIVATE var::client)
CMAKE
cmake -S "$work/watcher" -B "$work/watcher/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="${3:-}" -DCMAKE_CXX_FLAGS="${3:-}" -DCMAKE_EXE_LINKER_FLAGS="${3:-}" >/dev/null
cmake --build "$work/watcher/build" >/dev/null
run_client "$work/watcher/build/client"
echo "install_test: layout, pkg-config and CMake packages all work"
