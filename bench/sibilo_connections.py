#!/usr/bin/env python3
"""sibilo under many idle, slow or oversized clients, or stalled bodies, on the loopback address only.

Starts the built sibilo with the stand-in recognition model of the tests, then for each scenario
opens the hostile connections, measures how long GET / and one upload take while they stay open,
and closes them. Not part of CI (thousands of sockets, tens of seconds). Build first:
    scripts/build sibilo sibilo_test_data

    bench/sibilo_connections.py [--connections N] [--build DIR]

  --connections  idle and slowloris connections per scenario (default 2000)
  --build        the build folder (default ./build, or SKYLUME_BUILD_DIR)

Exits 0 when in every scenario GET / answered 200 within 2 s and every legitimate upload got 200;
1 otherwise. Every loop is bounded in count and time, and the server is stopped at the end.
"""

import argparse
import io
import math
import os
import re
import resource
import select
import socket
import struct
import subprocess
import sys
import threading
import time
import wave

HOST = "127.0.0.1"
GET_LIMIT_S = 2.0
REQUEST_TIMEOUT_S = 120.0


def tone_wav(seconds=1.0, rate=16000):
    samples = b"".join(struct.pack("<h", int(8000 * math.sin(i * 0.2))) for i in range(int(seconds * rate)))
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples)
    return out.getvalue()


def upload_request(wav):
    body = (b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
            b"Content-Type: audio/wav\r\n\r\n" + wav + b"\r\n--b--\r\n")
    head = ("POST /inference HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: %d\r\n\r\n" % len(body))
    return head.encode() + body


def exchange(port, request):
    """Sends one request on a new connection; (status, seconds) once the server closed it."""
    started = time.monotonic()
    try:
        with socket.create_connection((HOST, port), timeout=REQUEST_TIMEOUT_S) as s:
            s.sendall(request)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
    except OSError as error:
        return "error: %s" % error, time.monotonic() - started
    status = answer[9:12].decode(errors="replace") if answer.startswith(b"HTTP/1.1 ") else "no answer"
    return status, time.monotonic() - started


def get_status(port):
    return exchange(port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")


def status_and_upload(port, wav):
    """GET / and then one upload, each on a new connection: [(request, status, seconds)]."""
    return [("GET /", *get_status(port)), ("upload", *exchange(port, upload_request(wav)))]


def open_connections(port, count):
    sockets = []
    for _ in range(count):
        try:
            sockets.append(socket.create_connection((HOST, port), timeout=10))
        except OSError as error:
            print("  could not open connection %d: %s" % (len(sockets) + 1, error))
            break
    return sockets


def still_open(sockets):
    """How many of `sockets` the server has neither answered nor closed."""
    poller = select.poll()
    for s in sockets:
        poller.register(s, select.POLLIN | select.POLLRDHUP)
    return len(sockets) - len(poller.poll(0))


def close_all(sockets):
    for s in sockets:
        s.close()


class Sender(threading.Thread):
    """Sends `piece()` to every socket every `interval` seconds until stopped (or `limit_s`)."""

    def __init__(self, sockets, piece, interval, limit_s):
        super().__init__(daemon=True)
        self.sockets, self.piece, self.interval, self.limit_s = sockets, piece, interval, limit_s
        self.stopped = threading.Event()

    def run(self):
        ends = time.monotonic() + self.limit_s
        n = 0
        while not self.stopped.is_set() and time.monotonic() < ends:
            for s in self.sockets:
                try:
                    s.send(self.piece(n), socket.MSG_DONTWAIT)
                except OSError:
                    pass
            n += 1
            self.stopped.wait(self.interval)


def scenario_idle(port, count, wav):
    held = open_connections(port, count)
    try:
        results = status_and_upload(port, wav)
        return results, len(held), still_open(held)
    finally:
        close_all(held)


def scenario_slowloris(port, count, wav):
    held = open_connections(port, count)
    for s in held:
        s.send(b"POST /inference HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    sender = Sender(held, lambda n: b"X-Slow-%d: 1\r\n" % n, 3.0, 120)
    sender.start()
    try:
        results = status_and_upload(port, wav)
        return results, len(held), still_open(held)
    finally:
        sender.stopped.set()
        sender.join()
        close_all(held)


class Reopener(threading.Thread):
    """Keeps `count` connections that each send `head` and then nothing; each one the server
    closes is opened again at once, until stopped (or `limit_s`)."""

    def __init__(self, port, count, head, limit_s):
        super().__init__(daemon=True)
        self.port, self.head, self.limit_s = port, head, limit_s
        self.sockets = [self.open_one() for _ in range(count)]
        self.stopped = threading.Event()
        self.reopened = 0

    def open_one(self):
        s = socket.create_connection((HOST, self.port), timeout=10)
        s.sendall(self.head)
        s.setblocking(False)
        return s

    def run(self):
        ends = time.monotonic() + self.limit_s
        while not self.stopped.is_set() and time.monotonic() < ends:
            readable, _, _ = select.select(self.sockets, [], [], 0.05)
            for s in readable:
                try:
                    if s.recv(4096):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                s.close()
                self.sockets[self.sockets.index(s)] = self.open_one()
                self.reopened += 1


# Heads of requests to another route that declare a body and send none: a plain length, and the
# forms cpp-httplib reads otherwise than as written (an empty value is no header; values are
# percent-decoded).
STALLED_HEADS = [
    ("Content-Length: 1000000", b"Content-Length: 1000000\r\n"),
    ("an empty Content-Length", b"Content-Length:\r\n"),
    ("an empty Content-Length, then 1000000", b"Content-Length:\r\nContent-Length: 1000000\r\n"),
    ("Content-Length: %31000000", b"Content-Length: %31000000\r\n"),
    ("Transfer-Encoding: %63hunked", b"Transfer-Encoding: %63hunked\r\nContent-Length: 0\r\n"),
]


def scenario_stalled_bodies(headers):
    def run(port, _count, wav):
        return stalled_bodies(port, wav, headers)
    return run


def stalled_bodies(port, wav, headers):
    """300 requests to another route whose `headers` declare a body, sending none, re-opened as
    the server closes them."""
    reopener = Reopener(port, 300, b"POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + b"\r\n", 120)
    reopener.start()
    try:
        results = status_and_upload(port, wav)
        time.sleep(3)  # a few rounds of closing and re-opening
        results += status_and_upload(port, wav)
        return results, len(reopener.sockets) + reopener.reopened, 0
    finally:
        reopener.stopped.set()
        reopener.join()
        close_all(reopener.sockets)


def scenario_oversized(port, _count, wav):
    """Four uploads declaring 10 GB, trickled at about 1.2 MB/s each, then four legitimate ones."""
    held = open_connections(port, 4)
    for s in held:
        s.send(b"POST /inference HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
               b"Content-Length: 10737418240\r\n\r\n")
    sender = Sender(held, lambda n: b"x" * 120_000, 0.1, 60)
    sender.start()
    results = []
    try:
        for s in held:
            s.settimeout(REQUEST_TIMEOUT_S)
            started = time.monotonic()
            try:
                answer = s.recv(4096)
            except OSError as error:
                answer = str(error).encode()
            results.append(("oversized", answer[9:12].decode(errors="replace"), time.monotonic() - started))
        threads, uploads = [], []
        for _ in range(4):
            t = threading.Thread(target=lambda: uploads.append(exchange(port, upload_request(wav))))
            t.start()
            threads.append(t)
        for t in threads:
            t.join()
        results += [("upload", *u) for u in uploads]
        return results, len(held), still_open(held)
    finally:
        sender.stopped.set()
        sender.join()
        close_all(held)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=2000)
    parser.add_argument("--build", default=os.environ.get("SKYLUME_BUILD_DIR", os.path.join(root, "build")))
    args = parser.parse_args()
    binary = os.path.join(args.build, "sibilo", "sibilo")
    model = os.path.join(args.build, "tests", "sibilo", "data", "whisper.bin")
    for path in (binary, model):
        if not os.path.exists(path):
            sys.exit("missing %s (scripts/build sibilo sibilo_test_data)" % path)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.connections + 256
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))

    server = subprocess.Popen([binary, "--model", model, "--threads", "1", "--cpu", "--port", "0"],
                              stderr=subprocess.PIPE, text=True)
    ok = True
    try:
        port = None
        started = time.monotonic()
        for line in server.stderr:
            found = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if found:
                port = int(found.group(1))
                break
            if time.monotonic() - started > 60:
                break
        if port is None:
            sys.exit("sibilo did not start")
        threading.Thread(target=lambda: [None for _ in server.stderr], daemon=True).start()
        wav = tone_wav()
        scenarios = [
            ("%d connections that never send" % args.connections, scenario_idle),
            ("%d slowloris connections (a header line every 3 s)" % args.connections, scenario_slowloris),
            ("4 uploads declaring 10 GB, trickled", scenario_oversized),
        ] + [("300 stalled bodies to another route (%s), re-opened" % name, scenario_stalled_bodies(headers))
             for name, headers in STALLED_HEADS]
        # "still open": the held connections the server had neither answered nor closed at the
        # end (past its per-client bound, the oldest waiting ones give way to new ones).
        print("| scenario | opened | still open | request | status | seconds |")
        print("|---|---|---|---|---|---|")
        for name, run in scenarios:
            results, held, kept = run(port, args.connections, wav)
            for request, status, seconds in results:
                print("| %s | %d | %d | %s | %s | %.2f |" % (name, held, kept, request, status, seconds))
                if request == "GET /" and (status != "200" or seconds > GET_LIMIT_S):
                    ok = False
                if request == "upload" and status != "200":
                    ok = False
                if request == "oversized" and status != "413":
                    ok = False
    finally:
        server.kill()
        server.wait()
    print("all within bounds" if ok else "SOME REQUESTS WERE LATE OR REFUSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
