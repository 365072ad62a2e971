#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Idempotent: silent and
# quick when everything is present; runs apt-get update only when something is missing.
set -euo pipefail

packages=(
  g++ clang cmake make pkg-config ccache
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libre2-dev nlohmann-json3-dev libssl-dev libzip-dev zlib1g-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  zip unzip clang-format libclang-rt-14-dev nodejs npm
  dpkg-dev file  # make package: dpkg-shlibdeps
  libsimdjson-dev
  libcpp-httplib-dev  # the server's web console
  chromium            # the console's browser tests (tests/console)
  libcurl4-openssl-dev  # the CLI's S3 client (HTTP only; requests signed by our own code)
  doxygen graphviz    # make docs: the API reference and the picture of docs/architecture.md
  help2man            # the man pages of quarndb and quarndb-server, made from their --help
  age                 # the reference tool of the backups' encryption format (tests)
  prometheus          # promtool, which checks the backup metrics file (tests)
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js may come from outside Debian's packages; accept any node and npm on the PATH.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node packages of the independent protocol check (tests/node), of the console's browser tests
# (tests/console), of the command line's bucket tests (tests/s3: a local S3-compatible
# server) and of its age tests (tests/age: the format's public test vectors), each into the
# build tree: exactly the versions of the committed lock
# file (npm ci), again whenever the lock file changes. The tests themselves never download
# anything, and the browser tests drive Debian's chromium (no browser is downloaded). Optional:
# without them those tests are skipped.
install_node_packages() {  # SOURCE_DIR TARGET_DIR WHAT
  local src=$1 dir=$2 what=$3
  if command -v npm >/dev/null && ! cmp -s "$src/package-lock.json" "$dir/package-lock.json" 2>/dev/null; then
    mkdir -p "$dir"
    cp "$src/package.json" "$src/package-lock.json" "$dir/"
    if ! (cd "$dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --silent); then
      rm -f "$dir/package-lock.json"  # so the next run tries again
      echo "npm ci failed: $what will be skipped"
    fi
  fi
}
install_node_packages tests/node build/node "the Node protocol check"
install_node_packages tests/console build/console_node "the console's browser tests"
install_node_packages tests/s3 build/node-s3 "the bucket tests of the command line"
install_node_packages tests/age build/node-age "the age format's test vectors"
