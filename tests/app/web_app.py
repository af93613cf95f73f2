"""The built printer application as a server of its own for one test: its
own state, spool and output directories and port, and one printer whose
device is a directory the jobs are written into."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import traceback
import urllib.error
import urllib.request

import web_cdp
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
  ATTR keyword printer-service-type print
  ATTR keyword smi55357-driver $driver
  ATTR uri smi55357-device-uri $device
  GROUP printer-attributes-tag
  ATTR name printer-name $printer
  STATUS successful-ok
}
"""


LISTENING = re.compile(r"Listening for connections on '[^']*:(\d+)'")


def listening_port(log, start):
    """The port the server says it listens on in its log after `start`, or
    None before it says.  Started on port 0, PAPPL takes the first port from
    8000 up that it can bind, so no other process can take the port between
    its choice and its use."""
    try:
        with open(log, errors="replace") as f:
            f.seek(start)
            found = LISTENING.search(f.read())
    except FileNotFoundError:
        return None
    return int(found.group(1)) if found else None


class AppServer:
    def __init__(self, binary, work, timeout=30):
        self.binary = binary
        self.printer_name = PRINTER
        self.work = work
        self.state = os.path.join(work, "state")
        self.spool = os.path.join(work, "spool")
        self.out = os.path.join(work, "out")
        self.log = os.path.join(work, "app.log")
        for d in (self.state, self.spool, self.out, os.path.join(work, "tmp")):
            os.makedirs(d)
        # Everything the app might fall back on stays in the test's directory.
        # Its command line is not used: run as root, every server of the app
        # listens on the one socket /run/druv-printer-app.sock, so a command
        # could reach another test's server.  IPP goes to this server's port.
        self.env = dict(os.environ, HOME=work, TMPDIR=os.path.join(work, "tmp"))
        self.env.pop("XDG_CONFIG_HOME", None)
        self.stderr = open(os.path.join(work, "app.stderr"), "ab")
        self.process = None
        try:
            self.start(timeout)
            web_job.ipptool("ipp://localhost:%d/ipp/system" % self.port, CREATE_PRINTER_TEST,
                            work, {"printer": PRINTER, "driver": DRIVER,
                                   "device": "file://%s?ext=druv" % self.out})
        except Exception:
            self.close()
            raise

    def start(self, timeout=30):
        """Starts the server (again, on the same state) and waits until it
        answers."""
        self.port = None
        self.log_start = os.path.getsize(self.log) if os.path.exists(self.log) else 0
        args = [self.binary, "server",
                "-o", "server-port=0",
                "-o", "listen-hostname=localhost",
                "-o", "log-file=" + self.log,
                "-o", "log-level=debug",
                "-o", "spool-directory=" + self.spool,
                "-o", "state-directory=" + self.state]
        # The server's socket is named after its argv[0]: a name of this
        # test's own keeps other servers' command lines away from it.
        args[0] = "druv-web-test-%d" % os.getpid()
        self.process = subprocess.Popen(args, executable=self.binary, stdin=subprocess.DEVNULL,
                                        stdout=self.stderr, stderr=self.stderr, env=self.env)
        self._wait_serving(timeout)

    def _wait_serving(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("the app exited with status %d" % self.process.returncode)
            if self.port is None:
                self.port = listening_port(self.log, self.log_start)
            if self.port is not None:
                try:
                    with urllib.request.urlopen("http://localhost:%d/" % self.port, timeout=5):
                        return
                except (urllib.error.URLError, ConnectionError):
                    pass
            if time.monotonic() > deadline:
                raise RuntimeError("the app did not answer on port %s" % self.port)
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
        """Stops the server as a service manager would, killing it only when
        it does not go."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def close(self):
        self.stop()
        self.stderr.close()


def run_in_browser(binary, chromium, work_prefix, body):
    """Runs body(browser, app, work) with a server of its own and a browser,
    in a fresh work directory that goes with them; body's exit status, or 1
    (with the server's log) when it raised."""
    work = tempfile.mkdtemp(prefix=work_prefix)
    app = browser = None
    try:
        app = AppServer(binary, work)
        browser = web_cdp.Browser(chromium)
        return body(browser, app, work)
    except Exception:
        traceback.print_exc()
        if app:
            print("--- app log ---\n" + app.log_text()[-20000:])
        return 1
    finally:
        if browser:
            browser.close()
        if app:
            app.close()
        shutil.rmtree(work, ignore_errors=True)
