#!/usr/bin/env python3
"""sibilo's resident memory while several large uploads arrive at once, on the loopback address.

Starts the built sibilo with the stand-in recognition model of the tests, sends UPLOADS uploads of
MIB MiB each (16 kHz mono PCM16, a tone) at the same moment, and reports the peak resident memory
of the process (VmHWM) beside the size of one upload. Recognition with the stand-in model takes
minutes per hour of audio, and one upload is recognised at a time: the peak is read once every
answer came, or --seconds after the last byte was sent (the largest buffers, the samples and
whisper.cpp's spectrogram of the first upload recognised, are made as its recognition starts).
Not part of CI (hundreds of MiB of disk and memory). Build first:
    scripts/build sibilo sibilo_test_data

    bench/sibilo_memory.py [--uploads N] [--mib M] [--seconds S] [--build DIR]

Exits 0 when every upload answered was answered 200.
"""

import argparse
import math
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

HOST = "127.0.0.1"


def wav_head(data_bytes, rate=16000):
    return (b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", data_bytes))


def upload(port, mib, results, index, sent_all):
    second = b"".join(struct.pack("<h", int(8000 * math.sin(i * 0.2))) for i in range(16000))
    data_bytes = (mib << 20) // len(second) * len(second)
    part_head = (b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                 b"Content-Type: audio/wav\r\n\r\n") + wav_head(data_bytes)
    tail = b"\r\n--b--\r\n"
    length = len(part_head) + data_bytes + len(tail)
    head = ("POST /inference HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: %d\r\n\r\n" % length).encode()
    started = time.monotonic()
    try:
        with socket.create_connection((HOST, port), timeout=3600) as s:
            s.sendall(head + part_head)
            block = second * 64
            sent = 0
            while sent < data_bytes:
                piece = block[:data_bytes - sent]
                s.sendall(piece)
                sent += len(piece)
            s.sendall(tail)
            sent_all[index] = time.monotonic()
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        status = answer[9:12].decode(errors="replace") if answer.startswith(b"HTTP/1.1 ") else "no answer"
    except OSError as error:
        status = "error: %s" % error
    results[index] = (status, time.monotonic() - started)


def peak_resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("--uploads", type=int, default=4)
    parser.add_argument("--mib", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--build", default=os.environ.get("SKYLUME_BUILD_DIR", os.path.join(root, "build")))
    args = parser.parse_args()
    binary = os.path.join(args.build, "sibilo", "sibilo")
    model = os.path.join(args.build, "tests", "sibilo", "data", "whisper.bin")
    for path in (binary, model):
        if not os.path.exists(path):
            sys.exit("missing %s (scripts/build sibilo sibilo_test_data)" % path)
    server = subprocess.Popen([binary, "--model", model, "--threads", "4", "--cpu", "--port", "0"],
                              stderr=subprocess.PIPE, text=True)
    try:
        port = None
        for line in server.stderr:
            found = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if found:
                port = int(found.group(1))
                break
        if port is None:
            sys.exit("sibilo did not start")
        threading.Thread(target=lambda: [None for _ in server.stderr], daemon=True).start()
        idle_kib = peak_resident_kib(server.pid)
        results = [None] * args.uploads
        sent_all = [None] * args.uploads
        senders = [threading.Thread(target=upload, args=(port, args.mib, results, i, sent_all), daemon=True)
                   for i in range(args.uploads)]
        for t in senders:
            t.start()
        while any(r is None for r in results):
            if all(sent_all) and time.monotonic() - max(sent_all) > args.seconds:
                break
            time.sleep(0.5)  # only how often the end is looked for
        peak_kib = peak_resident_kib(server.pid)
        answered = list(results)  # before the server stops: the others are still recognised
    finally:
        server.kill()
        server.wait()
    print("| uploads | MiB each | statuses | peak resident MiB | idle MiB | (peak - idle) / one upload |")
    print("|---|---|---|---|---|---|")
    statuses = ",".join(sorted(str(r[0]) if r else "pending" for r in answered))
    print("| %d | %d | %s | %.0f | %.0f | %.2f |" % (
        args.uploads, args.mib, statuses, peak_kib / 1024, idle_kib / 1024, (peak_kib - idle_kib) / 1024 / args.mib))
    return 0 if all(r is None or r[0] == "200" for r in answered) else 1


if __name__ == "__main__":
    sys.exit(main())
