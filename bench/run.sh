#!/usr/bin/env bash
# Prints the performance figures of the README, with the commands that made
# them. Run from the repository root after a build: `make bench`.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
cmake --build "$BUILD" --target benches -j 2 >/dev/null

# Every goal row the programs print ("goal: …") is gathered at the end.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run() { echo "\$ $*"; "$@" | tee -a "$log"; echo; }

run "$BUILD/bench_startup" "$BUILD/quorbel" 20 "$BUILD/bench_floor"

# Throughput of GET /api/health on the real binary, kept-alive connections.
data=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
QUORBEL_DATA_DIR="$data" QUORBEL_LISTEN_ADDR="127.0.0.1:$port" "$BUILD/quorbel" 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null || true; rm -rf "$data" "$log"' EXIT
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.05; done
run wrk -t 2 -c 8 -d 10s "http://127.0.0.1:$port/api/health"
kill $pid; wait $pid 2>/dev/null || true

run "$BUILD/bench_server" --benchmark_counters_tabular=true
# A mock of 200 routes under wrk (quorbel mock, kept-alive connections).
run bench/mock_load.sh "$BUILD" 10
# 10000 concurrent sends to a target that answers after 15 s; each holds
# about four descriptors in the server, so the hard limit of open files
# bounds how many are in flight together (the figures say how many).
run "$BUILD/bench_burst" 10000 15 60
run "$BUILD/bench_json"
run "$BUILD/bench_jsonpath"
for b in bench_hub bench_workspace bench_history bench_httpx bench_challenge bench_certs bench_wsx bench_grpcx bench_convert bench_runner bench_cookies bench_auth; do
  if [ -x "$BUILD/$b" ]; then run "$BUILD/$b"; fi
done

echo "Goals, measured in this run:"
grep '^goal: ' "$log" | sed 's/^goal: /  /'
