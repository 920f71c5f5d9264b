#!/usr/bin/env python3
"""Load clients of the benchmark that wrk cannot play.

Every client speaks HTTP/1.1 over loopback sockets (plain, or HTTPS with
--cafile: TLS 1.2 or 1.3, trusting only that authority and checking the
server's name), bounds every wait with a time-out and prints one JSON object
on standard output.

  upload    keep-alive uploads of one body (POST to the node, PUT to nginx)
            from several connections, each request under a unique name;
            with the p50 and p99 time per successful request
  download  keep-alive GETs of one URL from several connections, the bodies
            read straight into a large buffer and dropped (wrk reads 8 KiB
            at a time, which caps it below what the servers can send)
  idle      opens N keep-alive connections (one request each), then reports
            the server's resident size while they sit idle
  big       one large upload streamed from a repeated block, with the
            server's peak resident growth during it
  trickle   one upload that sends a few bytes at a time for a while
  delete    deletes numbered names over keep-alive connections
  startup   starts a server, times exec -> first 200 from its health URL,
            checks a JSON figure on another URL, then stops it by its pid
"""

import argparse
import json
import math
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

RECV = 1 << 16
TLS = None  # an ssl.SSLContext when --cafile is given: every connection is HTTPS


def secure(sock, host):
    return sock if TLS is None else TLS.wrap_socket(sock, server_hostname=host)


def connect(host, port, timeout):
    s = socket.create_connection((host, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return secure(s, host)


class Conn:
    """One keep-alive connection that reads replies with Content-Length."""

    def __init__(self, host, port, timeout=60.0, source=None):
        self.host, self.port, self.timeout = host, port, timeout
        if source is None:
            self.sock = connect(host, port, timeout)
        else:
            # Loopback has room for about 28,000 ports per address pair:
            # tens of thousands of connections come from several sources.
            self.sock = socket.create_connection((host, port), timeout=timeout,
                                                 source_address=(source, 0))
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.sock = secure(self.sock, host)
        self.buf = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send_head(self, method, path, length=None, extra=""):
        head = f"{method} {path} HTTP/1.1\r\nHost: {self.host}:{self.port}\r\n"
        if length is not None:
            head += f"Content-Length: {length}\r\nContent-Type: application/octet-stream\r\n"
        head += extra + "\r\n"
        self.sock.sendall(head.encode())

    def read_head(self):
        """Returns (status, Content-Length); the body's first bytes stay in buf."""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(RECV)
            if not chunk:
                raise ConnectionError("connection closed before the reply header")
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
            if name.strip().lower() == "transfer-encoding":
                raise ValueError("chunked replies are not expected here")
        return status, length

    def read_reply(self):
        """Returns (status, body); the body is read by Content-Length."""
        status, length = self.read_head()
        rest = self.buf
        while len(rest) < length:
            chunk = self.sock.recv(RECV)
            if not chunk:
                raise ConnectionError("connection closed inside the reply body")
            rest += chunk
        self.buf = rest[length:]
        return status, rest[:length]

    def request(self, method, path, body=None):
        self.send_head(method, path, None if body is None else len(body))
        if body is not None:
            self.sock.sendall(body)
        return self.read_reply()


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def pids_rss_kib(pids, field="VmRSS"):
    return sum(rss_kib(p, field) for p in pids)


def ok(status):
    return 200 <= status < 300


def run_workers(worker, conns, stats, finish=None):
    """Runs `worker` on `conns` threads, then prints `stats` with the rate
    (and whatever `finish` adds to it)."""
    start = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    secs = time.monotonic() - start
    stats["seconds"] = secs
    stats["mb_per_s"] = stats["bytes"] / secs / 1e6 if secs > 0 else 0.0
    if finish is not None:
        finish(stats)
    print(json.dumps(stats))


def percentile_ms(sorted_secs, q):
    """Nearest-rank percentile (0 < q <= 100) of sorted seconds, in ms; None if empty."""
    if not sorted_secs:
        return None
    rank = max(1, math.ceil(q / 100 * len(sorted_secs)))
    return sorted_secs[rank - 1] * 1000


def cmd_upload(a):
    with open(a.body_file, "rb") as f:
        body = memoryview(f.read())
    lock = threading.Lock()
    counter = [0]
    stats = {"requests": 0, "errors": 0, "bytes": 0, "first_error": ""}
    latencies = []  # seconds from the request's first byte out to its whole reply in
    deadline = time.monotonic() + a.duration

    def take():
        with lock:
            if counter[0] >= a.max_count or time.monotonic() >= deadline:
                return None
            counter[0] += 1
            return counter[0]

    def worker():
        conn = Conn(a.host, a.port)
        try:
            while (n := take()) is not None:
                path = a.path.replace("{n}", str(n))
                t0 = time.monotonic()
                try:
                    status, reply = conn.request(a.method, path, body)
                except (OSError, ValueError) as e:
                    status, reply = 0, str(e).encode()
                    conn.close()
                    conn = Conn(a.host, a.port)
                took = time.monotonic() - t0
                with lock:
                    if ok(status):
                        stats["requests"] += 1
                        stats["bytes"] += len(body)
                        latencies.append(took)
                    else:
                        stats["errors"] += 1
                        if not stats["first_error"]:
                            stats["first_error"] = f"{status} {reply[:200]!r}"
        finally:
            conn.close()

    def add_latency(st):
        latencies.sort()
        st["p50_ms"] = percentile_ms(latencies, 50)
        st["p99_ms"] = percentile_ms(latencies, 99)

    run_workers(worker, a.conns, stats, add_latency)


def cmd_download(a):
    stats = {"requests": 0, "errors": 0, "bytes": 0, "first_error": ""}
    lock = threading.Lock()
    deadline = time.monotonic() + a.duration

    def worker():
        view = memoryview(bytearray(a.recv))
        conn = None
        try:
            conn = Conn(a.host, a.port)
            while time.monotonic() < deadline:
                conn.send_head("GET", a.path)
                status, length = conn.read_head()
                # The body goes into the sink, never into a Python string.
                left = length - len(conn.buf)
                conn.buf = b""
                while left > 0:
                    n = conn.sock.recv_into(view, min(left, len(view)))
                    if n == 0:
                        raise ConnectionError("connection closed inside the reply body")
                    left -= n
                with lock:
                    if ok(status):
                        stats["requests"] += 1
                        stats["bytes"] += length
                    else:
                        stats["errors"] += 1
        except (OSError, ValueError) as e:
            with lock:
                stats["errors"] += 1
                if not stats["first_error"]:
                    stats["first_error"] = str(e)
        finally:
            if conn is not None:
                conn.close()

    run_workers(worker, a.conns, stats)


def map_count(pid):
    with open(f"/proc/{pid}/maps") as f:
        return sum(1 for _ in f)


def fresh_request_ms(a, n):
    """Times `n` requests, each on a new connection: (p50, max) in ms."""
    times = []
    for _ in range(n):
        t0 = time.monotonic()
        c = Conn(a.host, a.port, timeout=10)
        status, _ = c.request("GET", a.path)
        times.append(time.monotonic() - t0)
        c.close()
        if not ok(status):
            raise RuntimeError(f"fresh request answered {status}")
    times.sort()
    return percentile_ms(times, 0.5), times[-1] * 1000


def cmd_idle(a):
    import resource
    pids = [int(p) for p in a.pids.split(",")]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < a.count + 256:
        want = a.count + 256 if hard == resource.RLIM_INFINITY else min(a.count + 256, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    before = pids_rss_kib(pids)
    maps_before = map_count(pids[0])
    sources = [f"127.0.0.{k + 1}" for k in range(a.sources)] if a.sources > 1 else [None]
    conns, errors = [], 0
    t0 = time.monotonic()
    for n in range(a.count):
        try:
            c = Conn(a.host, a.port, timeout=10, source=sources[n % len(sources)])
            status, _ = c.request("GET", a.path)
            if not ok(status):
                errors += 1
            conns.append(c)
        except OSError:
            errors += 1
    open_secs = time.monotonic() - t0
    time.sleep(a.settle)
    probe = fresh_request_ms(a, a.probe) if a.probe > 0 else (0.0, 0.0)
    maps_during = map_count(pids[0])
    # Every connection must still be open: a server that dropped them would
    # look lean for the wrong reason.
    still_open = 0
    for c in conns:
        c.sock.setblocking(False)
        try:
            data = c.sock.recv(1)
            still_open += 0 if data == b"" else 1
        except BlockingIOError:
            still_open += 1
        except OSError:
            pass
    during = pids_rss_kib(pids)
    for c in conns:
        c.close()
    print(json.dumps({"rss_idle_kib": before, "rss_conns_kib": during,
                      "opened": len(conns), "still_open": still_open, "errors": errors,
                      "open_seconds": round(open_secs, 1), "maps_idle": maps_before,
                      "maps_conns": maps_during, "fresh_p50_ms": round(probe[0], 2),
                      "fresh_max_ms": round(probe[1], 2)}))


def cmd_big(a):
    block = os.urandom(1 << 20)
    total = a.size
    pids = [int(p) for p in a.pids.split(",")]
    # Reset the kernel's peak-RSS mark so VmHWM covers this upload only.
    hwm_reset = True
    for p in pids:
        try:
            with open(f"/proc/{p}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            hwm_reset = False
    before = pids_rss_kib(pids)
    peak = [before]
    done = threading.Event()

    def sample():
        while not done.wait(0.01):
            try:
                peak[0] = max(peak[0], pids_rss_kib(pids))
            except (OSError, KeyError):
                return

    sampler = threading.Thread(target=sample)
    sampler.start()
    start = time.monotonic()
    conn = Conn(a.host, a.port, timeout=120)
    status, reply = 0, b""
    try:
        conn.send_head(a.method, a.path, total)
        mv = memoryview(block)
        sent = 0
        while sent < total:
            n = min(len(block), total - sent)
            conn.sock.sendall(mv[:n])
            sent += n
        status, reply = conn.read_reply()
    finally:
        secs = time.monotonic() - start
        done.set()
        sampler.join()
        conn.close()
    hwm = pids_rss_kib(pids, "VmHWM") if hwm_reset else 0
    peak_kib = max(peak[0], hwm)
    print(json.dumps({"status": status, "reply": reply[:200].decode("utf-8", "replace"),
                      "rss_before_kib": before, "rss_peak_kib": peak_kib,
                      "growth_kib": peak_kib - before, "hwm_reset": hwm_reset,
                      "seconds": secs, "mb_per_s": total / secs / 1e6}))


def cmd_trickle(a):
    conn = Conn(a.host, a.port, timeout=a.seconds + 30)
    piece = os.urandom(a.piece)
    count = max(1, int(a.seconds / a.interval))
    start = time.monotonic()
    conn.send_head(a.method, a.path, count * len(piece))
    for i in range(count):
        conn.sock.sendall(piece)
        delay = start + (i + 1) * a.interval - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    status, reply = conn.read_reply()
    conn.close()
    print(json.dumps({"status": status, "bytes": count * len(piece),
                      "seconds": time.monotonic() - start,
                      "reply": reply[:200].decode("utf-8", "replace")}))


def cmd_delete(a):
    lock = threading.Lock()
    numbers = iter(range(1, a.count + 1))
    failed = [0]
    broken = []  # a connection error ends the command with it, as on one connection

    def worker():
        conn = None
        try:
            conn = Conn(a.host, a.port)
            while not broken:
                with lock:
                    n = next(numbers, None)
                if n is None:
                    return
                status, _ = conn.request("DELETE", a.path.replace("{n}", str(n)))
                if not (ok(status) or status == 404):
                    with lock:
                        failed[0] += 1
        except (OSError, ValueError) as e:
            broken.append(e)
        finally:
            if conn is not None:
                conn.close()

    threads = [threading.Thread(target=worker) for _ in range(max(1, a.conns))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if broken:
        raise broken[0]
    print(json.dumps({"deleted": a.count, "failed": failed[0]}))


def http_get(host, port, path, timeout):
    c = Conn(host, port, timeout=timeout)
    try:
        return c.request("GET", path)
    finally:
        c.close()


def cmd_startup(a):
    out = open(a.stdout, "ab")
    err = open(a.stderr, "ab")
    child = None

    def stop(*_):
        if child is not None and child.poll() is None:
            child.terminate()
        sys.exit(1)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    t0 = time.monotonic()
    child = subprocess.Popen(a.cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    elapsed = None
    deadline = t0 + a.timeout
    while time.monotonic() < deadline and child.poll() is None:
        try:
            status, _ = http_get(a.host, a.health_port, "/health", 1.0)
            if status == 200:
                elapsed = time.monotonic() - t0
                break
        except OSError:
            pass
        time.sleep(0.002)
    figure = None
    # The API listener may come up a moment after the health one.
    check_deadline = time.monotonic() + 10
    while elapsed is not None and a.check_path and time.monotonic() < check_deadline:
        try:
            status, body = http_get(a.host, a.check_port, a.check_path, 5.0)
            data = json.loads(body)
            for key in a.check_key.split("."):
                data = data[key]
            figure = data
            break
        except (OSError, ValueError, KeyError, TypeError):
            time.sleep(0.01)
    if child.poll() is None:
        child.terminate()
        try:
            child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    print(json.dumps({"seconds": elapsed, "figure": figure, "exit": child.returncode}))


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cafile", default="",
                   help="speak HTTPS, trusting only the certificate authority in this PEM file")
    sub = p.add_subparsers(dest="cmd_name", required=True)

    u = sub.add_parser("upload")
    u.add_argument("--method", default="POST")
    u.add_argument("--path", required=True, help="{n} becomes the request number")
    u.add_argument("--body-file", required=True)
    u.add_argument("--conns", type=int, default=2)
    u.add_argument("--duration", type=float, default=5.0)
    u.add_argument("--max-count", type=int, default=1 << 30)
    u.set_defaults(fn=cmd_upload)

    g = sub.add_parser("download")
    g.add_argument("--path", required=True)
    g.add_argument("--conns", type=int, default=4)
    g.add_argument("--duration", type=float, default=5.0)
    g.add_argument("--recv", type=int, default=1 << 20, help="bytes per read")
    g.set_defaults(fn=cmd_download)

    i = sub.add_parser("idle")
    i.add_argument("--pids", required=True, help="comma-separated pids whose RSS is summed")
    i.add_argument("--count", type=int, default=1000)
    i.add_argument("--path", default="/")
    i.add_argument("--settle", type=float, default=1.0)
    i.add_argument("--sources", type=int, default=1, help="loopback source addresses to spread over")
    i.add_argument("--probe", type=int, default=0, help="requests on new connections to time")
    i.set_defaults(fn=cmd_idle)

    b = sub.add_parser("big")
    b.add_argument("--pids", required=True)
    b.add_argument("--method", default="POST")
    b.add_argument("--path", required=True)
    b.add_argument("--size", type=int, default=1 << 30)
    b.set_defaults(fn=cmd_big)

    t = sub.add_parser("trickle")
    t.add_argument("--method", default="POST")
    t.add_argument("--path", required=True)
    t.add_argument("--piece", type=int, default=4096)
    t.add_argument("--interval", type=float, default=0.02)
    t.add_argument("--seconds", type=float, default=8.0)
    t.set_defaults(fn=cmd_trickle)

    d = sub.add_parser("delete")
    d.add_argument("--path", required=True, help="{n} becomes 1..count")
    d.add_argument("--count", type=int, required=True)
    d.add_argument("--conns", type=int, default=1)
    d.set_defaults(fn=cmd_delete)

    s = sub.add_parser("startup")
    s.add_argument("--health-port", type=int, required=True)
    s.add_argument("--check-port", type=int, default=0)
    s.add_argument("--check-path", default="")
    s.add_argument("--check-key", default="")
    s.add_argument("--timeout", type=float, default=60.0)
    s.add_argument("--stdout", default=os.devnull)
    s.add_argument("--stderr", default=os.devnull)
    s.add_argument("cmd", nargs=argparse.REMAINDER)
    s.set_defaults(fn=cmd_startup)

    a = p.parse_args()
    if a.cafile:
        global TLS
        TLS = ssl.create_default_context(cafile=a.cafile)
        TLS.minimum_version = ssl.TLSVersion.TLSv1_2
    if getattr(a, "cmd", None) and a.cmd[:1] == ["--"]:
        a.cmd = a.cmd[1:]
    a.fn(a)


if __name__ == "__main__":
    main()
