#!/usr/bin/env bash
# Checks the man pages and the bash completion against the programs of a built tree:
#   1. each page renders with man -l without a warning;
#   2. quarndb(1) names every subcommand of `quarndb --help` and every flag of each
#      `quarndb SUBCOMMAND --help`; quarndb-server(1) every flag of `quarndb-server --help`;
#   3. the completion offers the subcommands, the flags of a subcommand, and the database names
#      of a running server (started here on a free port with the demo seed).
# Usage: scripts/man_check.sh BUILD_DIR
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
bin=$build/bin
man=$build/man
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

render() {  # PAGE -> plain text; groff's warnings go to standard error
  local err
  err=$(mktemp)
  MANWIDTH=100 MAN_KEEP_FORMATTING=0 man --warnings -l "$1" 2>"$err" | col -b
  if [[ -s $err ]]; then bad "$(basename "$1"): $(cat "$err")"; fi
  rm -f "$err"
}
flags_of() {  # help text on stdin -> each long and short flag, one per line
  grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z0-9-]*' | sed -E 's/^[ ,]//' | sort -u
}
subcommands_of() {
  awk '/^[^ ].*:$/ { inside = ($0 == "Subcommands:"); next } /^[^ ]/ { inside = 0 }
       inside && /^  [^ ]/ { print $1 }'
}

# quarndb(1)
page=$(render "$man/quarndb.1.gz")
for s in $("$bin/quarndb" --help | subcommands_of); do
  grep -q "Subcommand $s:" <<<"$page" || bad "quarndb.1 has no section for subcommand $s"
  for f in $("$bin/quarndb" "$s" --help | flags_of); do
    grep -qe "$f" <<<"$page" || bad "quarndb.1 does not name $f of quarndb $s"
  done
done

# quarndb-server(1)
page=$(render "$man/quarndb-server.1.gz")
for f in $("$bin/quarndb-server" --help | flags_of); do
  grep -qe "$f" <<<"$page" || bad "quarndb-server.1 does not name $f"
done

# quarndb-dump(1)
page=$(render "$man/quarndb-dump.1.gz")
for w in "Backup completed" "panic:" "./dump" "OrbMetadata" "client.crt"; do
  grep -qF "$w" <<<"$page" || bad "quarndb-dump.1 does not say $w"
done

# The completion, as bash runs it: COMP_WORDS and COMP_CWORD set, the function called.
log=$(mktemp)
"$bin/quarndb-server" --listen 127.0.0.1:0 --seed "$src/server/seed/demo.json" >"$log" 2>&1 &
server_pid=$!
trap 'kill $server_pid 2>/dev/null || true; wait $server_pid 2>/dev/null || true; rm -f "$log"' EXIT
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*listening on .*(port \([0-9]*\).*/\1/p' "$log")
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { cat "$log" >&2; echo "FAIL: the server did not start" >&2; exit 1; }
complete_line() {  # WORDS... (the last one is completed) -> the candidates, one per line
  PATH=$bin:$PATH bash -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _quarndb
    printf "%s\n" "${COMPREPLY[@]}"' _ "$src/cli/completion.bash" "$@"
}
expect() {  # WANT -- WORDS...
  local want=$1
  shift 2
  local got
  got=$(complete_line "$@")
  grep -qxF -- "$want" <<<"$got" || bad "completing '$*' does not offer $want (offered: ${got//$'\n'/ })"
}
expect backup -- quarndb ba
expect restore -- quarndb ""
expect --addr -- quarndb ping --ad
expect --output -- quarndb backup --o
expect OrbSync -- quarndb find --addr "127.0.0.1:$port" Orb
expect OrbMetadata -- quarndb backup --addr "127.0.0.1:$port" -o /tmp/x ""

exit $fail
