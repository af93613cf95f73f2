#!/usr/bin/env python3
"""ipp-jobs.py URI FILE FORMAT JOBS WARMUP SERVER_PID [name=value...]

URI is an ipp:// address, or unix:SOCKET:RESOURCE for a server's local
socket (the one its command line uses).

Sends JOBS print jobs of FILE to the IPP printer URI, one at a time, each
waited for until it has ended, after WARMUP jobs that are not counted.
Prints one line per counted job, the seconds from the request to the job's
end, and last "cpu SECONDS": the server's CPU time (user and system, from
/proc, in clock ticks, with its renderers') over all the counted jobs.
Extra name=value pairs go in as integer job attributes (copies=1).
"""
import http.client
import os
import socket
import struct
import sys
import time
import urllib.parse

TAG_INTEGER, TAG_KEYWORD, TAG_URI, TAG_CHARSET, TAG_LANGUAGE, TAG_NAME, TAG_MIME = (
    0x21, 0x44, 0x45, 0x47, 0x48, 0x42, 0x49)
CLOCK = os.sysconf("SC_CLK_TCK")


def attribute(tag, name, value):
    data = value if isinstance(value, bytes) else str(value).encode()
    if tag == TAG_INTEGER:
        data = struct.pack(">i", int(value))
    return struct.pack(">BH", tag, len(name)) + name.encode() + struct.pack(">H", len(data)) + data


def request(operation, request_id, uri, job_attrs=(), extra=b""):
    body = struct.pack(">BBHI", 2, 0, operation, request_id) + b"\x01"
    body += attribute(TAG_CHARSET, "attributes-charset", "utf-8")
    body += attribute(TAG_LANGUAGE, "attributes-natural-language", "en")
    body += attribute(TAG_URI, "printer-uri", uri)
    body += attribute(TAG_NAME, "requesting-user-name", "bench")
    body += extra
    if job_attrs:
        body += b"\x02" + b"".join(attribute(TAG_INTEGER, n, v) for n, v in job_attrs)
    return body + b"\x03"


def integers(response):
    """The integer and enum attributes of an IPP response, by name."""
    found, pos, name = {}, 8, ""
    while pos < len(response):
        tag = response[pos]
        pos += 1
        if tag < 0x10:
            if tag == 0x03:
                break
            continue
        (length,) = struct.unpack_from(">H", response, pos)
        pos += 2
        if length:
            name = response[pos:pos + length].decode(errors="replace")
        pos += length
        (length,) = struct.unpack_from(">H", response, pos)
        pos += 2
        if tag in (0x21, 0x23) and length == 4:
            found.setdefault(name, struct.unpack_from(">i", response, pos)[0])
        pos += length
    status = struct.unpack_from(">H", response, 2)[0]
    return status, found


class UnixConnection(http.client.HTTPConnection):
    """HTTP over a local socket."""

    def __init__(self, path):
        super().__init__("localhost", timeout=120)
        self.socket_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.socket_path)


def post(connection, path, body):
    connection.request("POST", path, body, {"Content-Type": "application/ipp"})
    return connection.getresponse().read()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # Its own and its waited-for children's (a PDF job's renderer).
    return sum(int(value) for value in fields[11:15]) / CLOCK


def main():
    uri, path, fmt, jobs, warmup, pid = sys.argv[1:7]
    job_attrs = [arg.split("=", 1) for arg in sys.argv[7:]]
    if uri.startswith("unix:"):
        _, socket_path, resource = uri.split(":", 2)
        connection = UnixConnection(socket_path)
        uri = "ipp://localhost" + resource
    else:
        connection = None
    parts = urllib.parse.urlsplit(uri)
    connection = connection or http.client.HTTPConnection(parts.hostname, parts.port, timeout=120)
    document = open(path, "rb").read()
    for n in range(int(warmup) + int(jobs)):
        if n == int(warmup):
            first_cpu = cpu_seconds(pid)
        start = time.monotonic()
        extra = attribute(TAG_MIME, "document-format", fmt)
        status, attrs = integers(post(connection, parts.path,
                                      request(0x0002, 1, uri, job_attrs, extra) + document))
        if status >= 0x0100 or "job-id" not in attrs:
            sys.exit(f"ipp-jobs: Print-Job refused (status 0x{status:04x})")
        job = attribute(TAG_INTEGER, "job-id", attrs["job-id"])
        state = attrs.get("job-state", 3)
        while state < 7:
            time.sleep(0.002)
            _, attrs = integers(post(connection, parts.path, request(0x0009, 2, uri, (), job)))
            state = attrs.get("job-state", state)
        end = time.monotonic()
        if state != 9:
            sys.exit(f"ipp-jobs: job {attrs.get('job-id')} ended in state {state}")
        if n >= int(warmup):
            print(f"{end - start:.6f}")
    print(f"cpu {cpu_seconds(pid) - first_cpu:.2f}")


if __name__ == "__main__":
    main()
