#!/usr/bin/env python3
"""fleet-jobs.py BASE_URI PRINTERS FILE FORMAT JOBS WARMUP PERIOD SERVER_PID

One client per printer at once: client n sends JOBS Print-Jobs of FILE to
BASE_URI/bench<n> (n from 1 to PRINTERS), one at a time, each waited for
until it has ended, after WARMUP jobs of its own that are not counted.
A client starts a job every PERIOD seconds (the next at once when one took
longer), the clients' starts spread over the period, as a fleet whose
printers each print now and then; a PERIOD of 0 sends each job as soon as
the last one ended.  The clients start counting together and the server's CPU time (user and
system, from /proc) is read from the moment every client has warmed up to
the moment the last one is done.  Prints one line per counted job, the
seconds from the request to the job's end, and last "cpu SECONDS" and
"jobs N" for the whole run.
"""
import http.client
import importlib.util
import os
import sys
import threading
import time
import urllib.parse

_spec = importlib.util.spec_from_file_location(
    "ipp_jobs", os.path.join(os.path.dirname(os.path.abspath(__file__)), "ipp-jobs.py"))
ipp = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ipp)


def client(uri, document, fmt, jobs, warmup, period, offset, ready, go, times, errors):
    parts = urllib.parse.urlsplit(uri)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=120)
    try:
        due = 0.0
        for n in range(warmup + jobs):
            if n == warmup:
                ready.wait()
                go.wait()
                due = time.monotonic() + offset
            if n >= warmup and period:
                time.sleep(max(0.0, due - time.monotonic()))
                due = max(due + period, time.monotonic())
            start = time.monotonic()
            extra = ipp.attribute(ipp.TAG_MIME, "document-format", fmt)
            status, attrs = ipp.integers(ipp.post(connection, parts.path,
                                                  ipp.request(0x0002, 1, uri, [("copies", 1)],
                                                              extra) + document))
            if status >= 0x0100 or "job-id" not in attrs:
                raise RuntimeError(f"Print-Job refused (status 0x{status:04x})")
            job = ipp.attribute(ipp.TAG_INTEGER, "job-id", attrs["job-id"])
            state = attrs.get("job-state", 3)
            while state < 7:
                time.sleep(0.002)
                _, attrs = ipp.integers(ipp.post(connection, parts.path,
                                                 ipp.request(0x0009, 2, uri, (), job)))
                state = attrs.get("job-state", state)
            if state != 9:
                raise RuntimeError(f"job {attrs.get('job-id')} ended in state {state}")
            if n >= warmup:
                times.append(time.monotonic() - start)
    except Exception as error:  # reported by the main thread
        errors.append(f"{uri}: {error}")
        if not ready.broken:
            ready.abort()
        if not go.is_set():
            go.set()


def main():
    base, printers, path, fmt, jobs, warmup, period, pid = sys.argv[1:9]
    printers, jobs, warmup, period = int(printers), int(jobs), int(warmup), float(period)
    document = open(path, "rb").read()
    times, errors = [], []
    go = threading.Event()
    ready = threading.Barrier(printers + 1)
    threads = [threading.Thread(target=client,
                                args=(f"{base}/bench{n}", document, fmt, jobs, warmup, period,
                                      period * (n - 1) / printers, ready, go, times, errors))
               for n in range(1, printers + 1)]
    for thread in threads:
        thread.start()
    try:
        ready.wait()
    except threading.BrokenBarrierError:
        pass
    first_cpu = ipp.cpu_seconds(pid)
    go.set()
    for thread in threads:
        thread.join()
    cpu = ipp.cpu_seconds(pid) - first_cpu
    if errors:
        sys.exit("fleet-jobs: " + "; ".join(errors))
    for t in times:
        print(f"{t:.6f}")
    print(f"cpu {cpu:.2f}")
    print(f"jobs {len(times)}")


if __name__ == "__main__":
    main()
