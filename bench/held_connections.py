#!/usr/bin/env python3
"""GET /api/health on fresh connections while many others hold the server's
connection table. Run by hand against a running server:

  QUORBEL_LISTEN_ADDR=127.0.0.1:18080 QUORBEL_DATA_DIR=$(mktemp -d) ./build/quorbel &
  python3 bench/held_connections.py --port 18080 --hold 4096 --mode idle
  python3 bench/held_connections.py --port 18080 --hold 4096 --mode busy

idle: each held connection asks for health once and stays open, kept alive.
busy: each held connection sends a request head and one byte of a 100-byte
      body, then nothing (the server waits up to 30 s for the rest).
Prints the latency of each probe's answer (median, 99th percentile, max) and
how many probes got no answer within --timeout seconds.
"""

import argparse
import socket
import statistics
import time

HEALTH = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
SLOW = b"POST /api/resolve HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{"


def read_answer(sock):
    """The status of one answer; None when the connection ends first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return int(head.split(b" ")[1])


def hold(port, n, mode):
    held = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        if mode == "idle":
            s.sendall(HEALTH)
            s.settimeout(10)
            try:
                read_answer(s)
            except OSError:
                pass
        else:
            s.sendall(SLOW)
        held.append(s)
    return held


def probe(port, timeout):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(HEALTH)
            status = read_answer(s)
    except OSError:
        status = None
    return status, (time.monotonic() - start) * 1000


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=18080)
    p.add_argument("--hold", type=int, default=4096)
    p.add_argument("--mode", choices=["idle", "busy"], default="idle")
    p.add_argument("--probes", type=int, default=50)
    p.add_argument("--timeout", type=float, default=2.0)
    a = p.parse_args()

    base = [probe(a.port, a.timeout) for _ in range(a.probes)]
    held = hold(a.port, a.hold, a.mode)
    time.sleep(0.5)  # the server has taken every held connection
    loaded = [probe(a.port, a.timeout) for _ in range(a.probes)]
    for name, runs in (("no connection held", base), (f"{a.hold} held ({a.mode})", loaded)):
        ok = sorted(ms for status, ms in runs if status == 200)
        failed = len(runs) - len(ok)
        if ok:
            p99 = ok[min(len(ok) - 1, int(len(ok) * 0.99))]
            print(f"{name}: {len(ok)}/{len(runs)} answered 200; median {statistics.median(ok):.2f} ms, "
                  f"p99 {p99:.2f} ms, max {ok[-1]:.2f} ms; {failed} without answer")
        else:
            print(f"{name}: 0/{len(runs)} answered 200; {failed} without answer")
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
