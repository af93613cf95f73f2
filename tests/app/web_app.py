"""The built printer application as a server of its own for one test: its
own state, spool and output directories and port, and one printer whose
device is a directory the jobs are written into."""

import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

import web_job

PRINTER = "Labels"
DRIVER = "druv_2inch-203dpi"

CREATE_PRINTER_TEST = """
{
  NAME "Create the printer"
  OPERATION Create-Printer
  RESOURCE /ipp/system
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri system-uri $uri
  ATTR name requesting-user-name $user
  GROUP printer-attributes-tag
  ATTR keyword printer-service-type print
  ATTR name printer-name $printer
  ATTR keyword smi55357-driver $driver
  ATTR uri smi55357-device-uri $device
  STATUS successful-ok
}
"""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class AppServer:
    def __init__(self, binary, work, timeout=30):
        self.printer_name = PRINTER
        self.work = work
        self.state = os.path.join(work, "state")
        self.spool = os.path.join(work, "spool")
        self.out = os.path.join(work, "out")
        self.log = os.path.join(work, "app.log")
        for d in (self.state, self.spool, self.out):
            os.makedirs(d)
        self.port = free_port()
        args = [binary, "server",
                "-o", "server-port=%d" % self.port,
                "-o", "listen-hostname=localhost",
                "-o", "log-file=" + self.log,
                "-o", "log-level=debug",
                "-o", "spool-directory=" + self.spool,
                "-o", "state-directory=" + self.state]
        env = dict(os.environ, HOME=work, TMPDIR=work)
        self.stderr = open(os.path.join(work, "app.stderr"), "wb")
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.stderr,
                                        stderr=self.stderr, env=env)
        try:
            self._wait_serving(timeout)
            web_job.ipptool("ipp://localhost:%d/ipp/system" % self.port, CREATE_PRINTER_TEST, work,
                            {"printer": PRINTER, "driver": DRIVER,
                             "device": "file://" + self.out})
        except Exception:
            self.stop()
            raise

    def _wait_serving(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("the app exited with status %d" % self.process.returncode)
            try:
                with urllib.request.urlopen("http://localhost:%d/" % self.port, timeout=5):
                    return
            except (urllib.error.URLError, ConnectionError):
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("the app did not answer on port %d" % self.port)
            time.sleep(0.1)

    def web_url(self, page=None):
        url = "http://localhost:%d/%s" % (self.port, PRINTER)
        return url + "/" + page if page else url

    def printer_uri(self):
        return "ipp://localhost:%d/ipp/print/%s" % (self.port, PRINTER)

    def last_job_bytes(self):
        """The bytes of the newest job file in the device's directory."""
        files = [os.path.join(self.out, f) for f in os.listdir(self.out)]
        if not files:
            raise AssertionError("the printer's device got no job")
        with open(max(files, key=os.path.getmtime), "rb") as f:
            return f.read()

    def log_text(self):
        text = ""
        for name in ("app.log", "app.stderr"):
            path = os.path.join(self.work, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    text += f.read()
        return text

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()
