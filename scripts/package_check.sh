#!/usr/bin/env bash
# Checks the Debian package made by `make package`: installs it with dpkg (root), checks that
# dpkg -L lists the expected files (man pages and the bash completion among them) and that man
# shows each page, builds the store example against the installed package with
# find_package and the backup example with pkg-config, and removes the package again on every
# way out, so that no build on this machine picks up the installed copy afterwards.
# Usage: scripts/package_check.sh BUILD_DIR   (after `make package`)
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
[[ $(id -u) -eq 0 ]] || { echo "$0: dpkg -i needs root" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/quarndb_${version}_amd64.deb
[[ -f $deb ]] || { echo "$0: $deb not found (make package)" >&2; exit 1; }
if dpkg-query -W -f='${Status}' quarndb 2>/dev/null | grep -q 'install ok installed'; then
  echo "$0: a quarndb package is installed already; remove it first (dpkg -r quarndb)" >&2
  exit 1
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quarndb-package-check.XXXXXX")
installed=0
had_defaults=0
[[ -e /etc/default/quarndb-backup ]] && had_defaults=1
cleanup() {
  if ((installed)); then
    dpkg -r quarndb >/dev/null || echo "$0: dpkg -r quarndb failed" >&2
    # The settings file the postinst wrote, unless the machine had one before.
    ((had_defaults)) || rm -f /etc/default/quarndb-backup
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

step "dpkg -i $(basename "$deb")"
installed=1
dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i"; }

step "dpkg -L quarndb"
dpkg -L quarndb >"$tmp/files.txt"
for f in /usr/bin/quarndb-dump /usr/bin/quarndb-server /usr/bin/quarndb \
  /usr/include/quarndb/client/client.h /usr/include/quarndb/client/stubs.h \
  /usr/include/quarndb/proto/quarndb.grpc.pb.h /usr/lib/libquarndb.a \
  /usr/lib/cmake/QuarnDB/QuarnDBConfig.cmake /usr/lib/cmake/QuarnDB/QuarnDBConfigVersion.cmake \
  /usr/lib/cmake/QuarnDB/QuarnDBTargets.cmake /usr/lib/pkgconfig/quarndb.pc \
  /usr/lib/systemd/system/quarndb-backup.service /usr/lib/systemd/system/quarndb-backup.timer \
  /usr/share/quarndb/quarndb-backup.default \
  /usr/share/man/man1/quarndb.1.gz /usr/share/man/man1/quarndb-server.1.gz \
  /usr/share/man/man1/quarndb-dump.1.gz /usr/share/bash-completion/completions/quarndb; do
  grep -qxF "$f" "$tmp/files.txt" || fail "dpkg -L quarndb does not list $f"
done
if grep -q '/internal/' "$tmp/files.txt"; then fail "implementation headers in the package"; fi
[[ -f /etc/default/quarndb-backup ]] || fail "postinst did not write /etc/default/quarndb-backup"
# The timer is installed, not enabled: nothing runs until the operator turns it on.
if [[ -e /etc/systemd/system/timers.target.wants/quarndb-backup.timer ]]; then
  fail "the package enabled quarndb-backup.timer"
fi
/usr/bin/quarndb-server --help >/dev/null || fail "the installed quarndb-server does not run"
for page in quarndb quarndb-server quarndb-dump; do
  [[ -n $(man "$page" 2>/dev/null) ]] || fail "man $page shows nothing"
done

step "store example against the installed package (find_package)"
cmake -S "$src/examples/store" -B "$tmp/store" -DCMAKE_BUILD_TYPE=Release >"$tmp/cmake.log" 2>&1 ||
  { cat "$tmp/cmake.log" >&2; fail "configure"; }
grep -qx 'QuarnDB_DIR:PATH=/usr/lib/cmake/QuarnDB' "$tmp/store/CMakeCache.txt" ||
  fail "QuarnDB was not found in /usr/lib/cmake/QuarnDB"
cmake --build "$tmp/store" -j 2 >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; fail "build"; }

step "backup example against the installed package (pkg-config)"
# shellcheck disable=SC2046  # the flags are words
c++ -std=c++20 -O1 -o "$tmp/backup" "$src/examples/backup/main.cc" \
  $(pkg-config --cflags --libs --static quarndb) || fail "pkg-config build"
rc=0
"$tmp/backup" 2>/dev/null || rc=$?
[[ $rc -eq 2 ]] || fail "the backup example does not run (usage: status 2, got $rc)"

step "passed; removing the package"
