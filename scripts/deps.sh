#!/usr/bin/env bash
# The one list of Debian packages the project builds, tests and benchmarks with.
# Installs what is missing when run as root; otherwise prints the command to run.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config make clang-format
  # packaging (dpkg-shlibdeps finds the runtime libraries)
  dpkg-dev file
  # libraries
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libssl-dev openssl
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc
  libprotobuf-dev libprotoc-dev protobuf-compiler
  libsqlite3-dev
  # JSONPath match() and search(): linear-time regular expressions
  libre2-dev
  # importers: YAML descriptions
  libyaml-dev
  # cookie jar: public suffixes refused as cookie domains
  libpsl-dev publicsuffix
  # fuzzing (make fuzz): libFuzzer with ASan and UBSan. Debian 12's clang
  # (14) cannot compile std::expected of libstdc++ 12; clang-16 can.
  clang-16 libclang-rt-16-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  tinyproxy microsocks nginx-light nghttp2-server
  wrk hyperfine curl procps tzdata python3 libxml2-utils
  # auth peers: Apache httpd (mod_auth_digest), an independent SigV4 check,
  # an NTLMv2 check
  apache2 python3-botocore python3-ntlm-auth
  # Negotiate: a throw-away MIT KDC, Apache's GSS-API module, the client library
  krb5-kdc krb5-admin-server krb5-user libkrb5-dev libapache2-mod-auth-gssapi
  # proxy authentication peer
  squid apache2-utils
)
# The npm servers of tests/peers need node and npm; a machine that has them
# from elsewhere keeps its own.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The npm peers are pinned by tests/peers/package-lock.json; install scripts
# stay off (none of the peers needs one).
install_npm_peers() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/peers"
  [ -f "$dir/node_modules/.package-lock.json" ] &&
    cmp -s "$dir/package-lock.json" "$dir/.installed-lock" && return 0
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) &&
    cp "$dir/package-lock.json" "$dir/.installed-lock"
}

if [ ${#missing[@]} -eq 0 ]; then
  install_npm_peers
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; run as root:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Services such as nginx and tinyproxy must not start on install: the tests run
# their own instances with their own configuration.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"; chmod +x "$policy"; created_policy=1
fi
trap '[ "$created_policy" = 1 ] && rm -f "$policy"' EXIT
apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_npm_peers
