#!/usr/bin/env bash
# Checks the library as another project sees it, from a built tree:
#   1. installs the build into a temporary prefix (cmake --install);
#   2. checks that the public headers pull in neither gRPC nor protobuf;
#   3. configures and builds examples/ against that prefix only, with find_package(QuarnDB);
#   4. builds the backup example again with pkg-config (quarndb.pc, --static);
#   5. runs both against the installed quarndb-server on a free port;
#   6. configures the library alone with tests, benchmarks and fuzzers off and GoogleTest and
#      Google Benchmark made unfindable.
# Usage: scripts/install_check.sh BUILD_DIR   (a build of this tree with every target built)
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
# Inside the build dir, at a fixed place: ccache (when there) then serves the example builds of
# later runs from its cache.
tmp=$build/install-check
rm -rf "$tmp"
mkdir -p "$tmp"
prefix=$tmp/prefix
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

start=$SECONDS
step() { echo "== [$((SECONDS - start))s] $*"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Runs a command quietly; on failure shows its output.
quiet() {
  local log=$tmp/step.log
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    fail "$*"
  fi
}
jobs=$(nproc 2>/dev/null || echo 2)
((jobs > 2)) && jobs=2
launcher=()
command -v ccache >/dev/null && launcher=(ccache)

step "install into $prefix"
quiet cmake --install "$build" --prefix "$prefix"
libdir=$(ls -d "$prefix"/lib*/cmake/QuarnDB 2>/dev/null | head -n1)
[[ -n $libdir ]] || fail "no lib*/cmake/QuarnDB under $prefix"
libdir=$(dirname "$(dirname "$libdir")")
for f in include/quarndb/client/client.h include/quarndb/client/stubs.h \
  include/quarndb/proto/quarndb.grpc.pb.h include/quarndb/proto/quarndb.pb.h \
  "${libdir#"$prefix"/}/cmake/QuarnDB/QuarnDBConfigVersion.cmake" \
  "${libdir#"$prefix"/}/pkgconfig/quarndb.pc" bin/quarndb-server bin/quarndb-dump; do
  [[ -e $prefix/$f ]] || fail "$f is not installed"
done
[[ -e $libdir/libquarndb.a || -e $libdir/libquarndb.so ]] || fail "no libquarndb in $libdir"
# Implementation headers stay in the source tree.
if find "$prefix/include" -path '*/internal/*' | grep -q .; then
  fail "implementation headers installed: $(find "$prefix/include" -path '*/internal/*')"
fi

step "public headers without gRPC and protobuf"
{
  find "$prefix/include/quarndb" -name '*.h' ! -path '*/proto/*' ! -name stubs.h -printf '%P\n' |
    sort | sed 's|.*|#include <quarndb/&>|'
} >"$tmp/all_public.cc"
c++ -std=c++20 -fsyntax-only -H -I"$prefix/include" "$tmp/all_public.cc" 2>"$tmp/includes.txt" ||
  { cat "$tmp/includes.txt" >&2; fail "the public headers do not compile on their own"; }
if grep -E 'grpc|google/protobuf|quarndb\.pb\.h' "$tmp/includes.txt"; then
  fail "a public header includes gRPC or protobuf (above)"
fi

step "examples with find_package(QuarnDB) against the prefix only"
quiet cmake -S "$src/examples" -B "$tmp/examples" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER=ccache}
found=$(sed -n 's/^QuarnDB_DIR:PATH=//p' "$tmp/examples/CMakeCache.txt")
[[ $found == "$prefix"/* ]] || fail "QuarnDB found at '$found', not under $prefix"
quiet cmake --build "$tmp/examples" -j "$jobs"

step "backup example with pkg-config"
pc_flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs --static quarndb) ||
  fail "pkg-config --cflags --libs --static quarndb"
# shellcheck disable=SC2086  # the flags are words
quiet "${launcher[@]}" c++ -std=c++20 -O1 -o "$tmp/backup-pc" "$src/examples/backup/main.cc" $pc_flags

step "examples against quarndb-server"
"$prefix/bin/quarndb-server" --listen 127.0.0.1:0 2>"$tmp/server.log" &
server_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*listening on .*(port \([0-9]*\),.*/\1/p' "$tmp/server.log")
  [[ -n $port ]] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n $port ]] || { cat "$tmp/server.log" >&2; fail "quarndb-server did not start"; }
url=quarndb://127.0.0.1:$port
# A shared libquarndb (-DBUILD_SHARED_LIBS=ON) is found there by the pkg-config build.
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

"$tmp/examples/store/store" "$url" >"$tmp/store.out" 2>&1 ||
  { cat "$tmp/store.out" >&2; fail "the store example failed"; }
want=$'stored 3 documents\nfound pear 12\nfound plum 7\nupdated apple 13'
[[ $(cat "$tmp/store.out") == "$want" ]] ||
  { printf 'got:\n%s\nwant:\n%s\n' "$(cat "$tmp/store.out")" "$want" >&2; fail "store example output"; }

for bin in "$tmp/examples/backup/backup" "$tmp/backup-pc"; do
  rm -f "$tmp/shop.zip"
  "$bin" shop "$tmp/shop.zip" "$url" >"$tmp/backup.out" 2>&1 ||
    { cat "$tmp/backup.out" >&2; fail "$bin failed"; }
  grep -q '^backed up shop ' "$tmp/backup.out" || { cat "$tmp/backup.out" >&2; fail "$bin output"; }
  # A real archive with the collection the store example wrote.
  [[ $(head -c 2 "$tmp/shop.zip") == PK ]] || fail "$bin wrote no zip archive"
  grep -aq fruit "$tmp/shop.zip" || fail "the archive of $bin lacks the collection fruit"
done

step "the library alone: no tests, benchmarks or fuzzers, no GoogleTest or Google Benchmark"
quiet cmake -S "$src" -B "$tmp/alone" -DQUARNDB_BUILD_TESTS=OFF -DQUARNDB_BUILD_BENCH=OFF \
  -DQUARNDB_BUILD_FUZZ=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
tests=$(ctest --test-dir "$tmp/alone" -N | sed -n 's/^Total Tests: //p')
[[ $tests == 0 ]] || fail "the library alone registers $tests tests"
if grep -qiE '^[A-Za-z_]*(node|npm)[A-Za-z_]*:' "$tmp/alone/CMakeCache.txt"; then
  fail "the library alone looks for Node.js"
fi

step "passed"
