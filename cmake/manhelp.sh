#!/usr/bin/env bash
# The whole help of a program with subcommands, as help2man reads it: `manhelp.sh PROGRAM --help`
# prints `PROGRAM --help`, then for each subcommand listed there a section "SUBCOMMAND NAME"
# followed by `PROGRAM NAME --help`. So the man page lists every subcommand and every flag of
# the binary it was made from, and is made again whenever the binary changes.
set -euo pipefail
prog=$1
shift
case ${1:-} in
  --help) ;;
  *) echo "usage: $0 PROGRAM --help" >&2; exit 2 ;;
esac
top=$("$prog" --help)
printf '%s\n' "$top"
subs=$(awk '/^[^ ].*:$/ { inside = ($0 == "Subcommands:"); next } /^[^ ]/ { inside = 0 }
            inside && /^  [^ ]/ { print $1 }' <<<"$top")
for s in $subs; do
  printf '\nSubcommand %s:\n' "$s"
  # The subcommand's usage and description, then its own flags, indented as help2man expects.
  "$prog" "$s" --help | sed -e 's/^\([^ ].*[^:]\)$/  \1/'
done
