#!/usr/bin/env python3
"""Opens and closes loopback TCP connections as fast as it can, to take the ephemeral ports that
tests pick for their servers: the stress beside which a port test must still pass.

    tests/scripts/loopback_churn.py [--seconds S] [--max N] [--workers W] [--hold H] [--ready FILE]

It listens on 127.0.0.1 (a free port), and W worker processes (default: half the processors, at
least 1) connect to it and close again, each connection on an ephemeral port taken the two ways
programs take one: by connect() alone, and by bind() to port 0 and then connect() (the way a
test's "free port" is usually found). Each worker keeps its last H connections open (default 2048,
bounded by the open-file limit), so a good share of the ephemeral ports is taken at any moment; a
closing connection sends a reset, so no port waits in TIME_WAIT and the kernel hands the ports out
again at once.

It stops by itself after S seconds (default 60) or N connections in all (default 50 000 000),
whichever comes first, or when it is sent SIGTERM or SIGINT, and then prints how many connections
it made. With --ready FILE it writes FILE once the workers run. Only 127.0.0.1 is ever contacted.
"""

import argparse
import multiprocessing
import os
import resource
import signal
import socket
import struct
import sys
import time

LINGER_RESET = struct.pack("ii", 1, 0)  # SO_LINGER on, 0 s: close() sends RST, no TIME_WAIT


def accept_loop(server, stop_at, hold, stopping):
    # The server side stays open as long as its client holds the connection: a reset from this side
    # would free the client's port at once.
    server.settimeout(0.2)
    held = []
    while time.monotonic() < stop_at and not stopping.is_set():
        try:
            conn, _ = server.accept()
        except (socket.timeout, OSError):
            continue
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
        held.append(conn)
        if len(held) > hold:
            held.pop(0).close()
    for conn in held:
        conn.close()


def connect_loop(port, stop_at, budget, hold, counter, stopping):
    held = []
    made = 0
    while made < budget and time.monotonic() < stop_at:
        if made % 256 == 0 and stopping.is_set():
            break
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
        try:
            if made % 2:
                sock.bind(("127.0.0.1", 0))
            sock.connect(("127.0.0.1", port))
        except OSError:
            sock.close()
            continue
        made += 1
        held.append(sock)
        if len(held) > hold:
            held.pop(0).close()
    for sock in held:
        sock.close()
    with counter.get_lock():
        counter.value += made


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--max", type=int, default=50_000_000)
    parser.add_argument("--workers", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    parser.add_argument("--hold", type=int, default=2048)
    parser.add_argument("--ready")
    args = parser.parse_args()
    if args.seconds <= 0 or args.seconds > 3600 or args.max < 1 or args.workers < 1 or args.hold < 1:
        parser.error("--seconds must be in (0, 3600], --max, --workers and --hold at least 1")
    # Each of the two acceptors holds the server side of half the workers' connections.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.hold * max(1, args.workers // 2) + 64
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    files = resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 64
    args.hold = max(1, min(args.hold, files // max(1, args.workers // 2)))
    accept_hold = args.hold * max(1, args.workers // 2)

    stop_at = time.monotonic() + args.seconds
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1024)
    port = server.getsockname()[1]

    counter = multiprocessing.Value("q", 0)
    stopping = multiprocessing.Event()
    acceptors = [multiprocessing.Process(target=accept_loop, args=(server, stop_at, accept_hold, stopping))
                 for _ in range(2)]
    budget = max(1, args.max // args.workers)
    workers = [multiprocessing.Process(target=connect_loop, args=(port, stop_at, budget, args.hold, counter, stopping))
               for _ in range(args.workers)]
    everyone = acceptors + workers

    def stop(_signum, _frame):
        stopping.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    started = time.monotonic()
    for process in everyone:
        process.start()
    if args.ready:
        with open(args.ready, "w") as ready:
            ready.write(f"{port}\n")
    for process in workers:
        process.join()
    stopping.set()
    for process in acceptors:
        process.join()
    elapsed = max(time.monotonic() - started, 1e-3)
    print(f"loopback_churn: {counter.value} connections in {elapsed:.1f} s "
          f"({counter.value / elapsed:.0f}/s, {args.workers} workers holding up to {args.hold} each)", file=sys.stderr)


if __name__ == "__main__":
    main()
