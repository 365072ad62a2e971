#!/usr/bin/env bash
# Runs the console's browser tests (console_test.js) with Debian's chromium.
# Usage: run.sh SERVER_BINARY CLI_BINARY NODE_PREFIX SCREENSHOT_DIR [LIVE_MS]
# LIVE_MS: how soon a change must show in the open collection (default 2000).
# Exits 77 (skipped) when node, chromium or the packages of package-lock.json are not installed.
set -uo pipefail
server=$1 cli=$2 prefix=$3 shots=$4 live_ms=${5:-2000}
here=$(cd "$(dirname "$0")" && pwd)
chromium=${CHROMIUM:-/usr/bin/chromium}

command -v node >/dev/null || { echo "node not installed: skipping"; exit 77; }
[[ -x "$chromium" ]] || { echo "$chromium not installed: skipping"; exit 77; }
# The packages are installed by `make deps` (scripts/deps.sh) from package-lock.json; nothing is
# downloaded here, and puppeteer drives the chromium above, never a browser of its own.
if [[ ! -d "$prefix/node_modules/puppeteer-core" ]]; then
  echo "puppeteer-core not installed in $prefix (run make deps): skipping"
  exit 77
fi
if ! cmp -s "$here/package-lock.json" "$prefix/package-lock.json"; then
  echo "Node packages in $prefix differ from tests/console/package-lock.json (run make deps): skipping"
  exit 77
fi

mkdir -p "$shots"
export PUPPETEER_SKIP_DOWNLOAD=1
# The script ends the browser and the servers it starts on every path; the timeout is the last
# resort against a hang (it sends SIGTERM, which the script also handles).
NODE_PATH="$prefix/node_modules" exec timeout -k 5 400 node "$here/console_test.js" \
  --server "$server" --cli "$cli" --chromium "$chromium" --shots "$shots" --live-ms "$live_ms"
