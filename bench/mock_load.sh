#!/usr/bin/env bash
# Load on a mock of 200 routes: `quorbel mock` serving a generated OpenAPI
# description, wrk on kept-alive connections asking for a templated route
# that sorts last (every route is tried before it). Prints wrk's figures and
# the goal rows: >= 20000 requests/s, p99 <= 5 ms, and the server's memory.
#   bench/mock_load.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-${BUILD_DIR:-build}}
SECS=${2:-10}
dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$dir"' EXIT
/usr/bin/python3 - "$dir/api.json" <<'PY'
import json, sys
paths = {}
for i in range(199):
    paths[f"/r{i}/items"] = {"get": {"responses": {"200": {"description": "ok", "content": {"application/json": {
        "schema": {"type": "object", "properties": {"id": {"type": "integer"}, "name": {"type": "string"}}}}}}}}}
paths["/{kind}/{id}"] = {"get": {"parameters": [{"name": "id", "in": "path", "required": True, "schema": {"type": "integer"}}],
    "responses": {"200": {"description": "ok", "content": {"application/json": {"example": {"id": "{{request.path.id}}", "tags": ["a", "b"]}}}}}}}
json.dump({"openapi": "3.0.3", "info": {"title": "load", "version": "1"}, "paths": paths}, open(sys.argv[1], "w"))
PY
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$BUILD/quorbel" mock "$dir/api.json" --port "$port" -q >"$dir/out" 2>&1 &
pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/x/7" >/dev/null && break; sleep 0.05; done
echo "\$ wrk -t 2 -c 16 -d ${SECS}s --latency http://127.0.0.1:$port/x/7"
wrk -t 2 -c 16 -d "${SECS}s" --latency "http://127.0.0.1:$port/x/7" | tee "$dir/wrk"
rss=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
rps=$(awk '/Requests\/sec/ {print int($2)}' "$dir/wrk")
p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub("us","",v); v/=1000} else if (v ~ /ms$/) {sub("ms","",v)} else if (v ~ /s$/) {sub("s","",v); v*=1000}; print v}' "$dir/wrk")
verdict() { if awk "BEGIN {exit !($1)}"; then echo met; else echo MISSED; fi; }
echo "goal: mock of 200 routes, requests per second: $rps req/s >= 20000 req/s $(verdict "$rps >= 20000")"
echo "goal: mock of 200 routes, p99 latency: $p99 ms <= 5 ms $(verdict "$p99 <= 5")"
echo "goal: mock of 200 routes, peak memory: $((rss / 1024)) MiB"
