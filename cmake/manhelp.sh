#!/usr/bin/env bash
# The whole help of a program, as help2man reads it: `manhelp.sh PROGRAM --help` prints
# `PROGRAM --help`, then for each subcommand listed there (quarndb's) a section
# "Subcommand NAME:" with its usage, its description and `PROGRAM NAME --help`'s arguments and
# options. So the man page lists every subcommand and every flag of the binary it was made from,
# and is made again whenever the binary changes.
set -euo pipefail
prog=$1
shift
[[ ${1:-} == --help ]] || { echo "usage: $0 PROGRAM --help" >&2; exit 2; }

# help2man splits an option from its description at two spaces; CLI11 leaves one where the
# option fills its column ("-j,--jobs N:INT in [1 - 64] databases ...").
widen() { sed -E 's/^(  -.{25}[^ ]) ([^ ])/\1  \2/'; }

top=$("$prog" --help)
# "usage:" as help2man knows it, so that the page gets its SYNOPSIS.
sed -e 's/^usage: /Usage: /' <<<"$top" | widen
subs=$(awk '/^[^ ].*:$/ { inside = ($0 == "Subcommands:"); next } /^[^ ]/ { inside = 0 }
            inside && /^  [^ ]/ { print $1 }' <<<"$top")
for s in $subs; do
  help=$("$prog" "$s" --help)
  printf '\nSubcommand %s:\n' "$s"
  sed -n 's/^Usage: \(.*\)/ \1/p' <<<"$help"
  printf '\n'
  # The description: the lines before "Usage:".
  sed -n '/^Usage: /q; s/^/ /p' <<<"$help"
  # Arguments and options, each under a heading of its own.
  sed -n '/^Usage: /,$p' <<<"$help" | sed -e '1d' \
    -e "s/^Positionals:\$/Subcommand $s, arguments:/" -e "s/^Options:\$/Subcommand $s, options:/" | widen
done
