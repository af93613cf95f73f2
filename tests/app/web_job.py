"""What the web tests need around the browser: a label image, IPP requests
through ipptool, and the DRUV bytes of a finished job taken apart."""

import os
import re
import struct
import subprocess
import zlib


def label_png(width=406, height=203):
    """An 8-bit grey PNG: white with a black bar across the middle."""
    rows = []
    for y in range(height):
        ink = height // 3 <= y < 2 * height // 3
        rows.append(b"\x00" + (b"\x00" if ink else b"\xff") * width)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0,
                                                               0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))


def ipptool(uri, test_text, directory, variables=None, timeout=60):
    """Runs one ipptool test file (written into directory) against uri;
    returns ipptool's output, or raises with it when a test failed."""
    path = os.path.join(directory, "request.test")
    with open(path, "w") as f:
        f.write(test_text)
    args = ["ipptool", "-t", "-v", "-T", "30"]
    for name, value in (variables or {}).items():
        args += ["-d", "%s=%s" % (name, value)]
    args += [uri, path]
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    # ipptool exits 0 on a test file it cannot read, so look for the results.
    if result.returncode != 0 or "[PASS]" not in result.stdout or "[FAIL]" in result.stdout:
        raise RuntimeError("ipptool %s failed:\n%s%s" % (uri, result.stdout, result.stderr))
    return result.stdout


def job_attributes_test(name, job, lines, skip_without=None):
    """One ipptool test: Get-Job-Attributes of the job `job` (a variable,
    such as $job-id) on $uri as $user answers successful-ok, and `lines`
    (EXPECT, DISPLAY ...) hold; skipped when skip_without is not defined."""
    skip = "  SKIP-IF-NOT-DEFINED %s\n" % skip_without if skip_without else ""
    return """{
  NAME "%s"
%s  OPERATION Get-Job-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR integer job-id %s
  ATTR name requesting-user-name $user
  STATUS successful-ok
%s
}
""" % (name, skip, job, lines)


def print_job_test(name, job_name, job_lines, answer_lines):
    """One ipptool test: Print-Job of the PNG $document on $uri as $user,
    named job_name, with the job attributes `job_lines` (ATTR lines);
    `answer_lines` (STATUS, EXPECT ...) say how it is answered."""
    return """
{
  NAME "%s"
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name $user
  ATTR name job-name "%s"
  ATTR mimeMediaType document-format image/png
  GROUP job-attributes-tag
%s
  FILE $document
%s
}
""" % (name, job_name, job_lines, answer_lines)


# A label printed, then waited for until its job has completed; %(extra)s
# are its job attributes, %(refusals)s the other answers it may have.
PRINT_JOB_TEST = (
    print_job_test("Print a label", "web-test", "%(extra)s",
                   "  STATUS successful-ok\n"
                   "  STATUS successful-ok-ignored-or-substituted-attributes\n"
                   "%(refusals)s") +
    job_attributes_test("Wait for the job to end", "$job-id",
                        "  EXPECT job-state WITH-VALUE >6 REPEAT-NO-MATCH\n"
                        "  REPEAT-LIMIT 240\n"
                        "  DELAY 0.25", skip_without="job-id") +
    job_attributes_test("The job completed", "$job-id", "  EXPECT job-state WITH-VALUE 9",
                        skip_without="job-id"))


def print_label(printer_uri, directory, job_attributes=(), may_refuse=False):
    """Prints one label and waits until its job has completed.  The job
    attributes are ipptool ATTR lines; with may_refuse, the printer may also
    refuse the job for them (then there is no job)."""
    document = os.path.join(directory, "label.png")
    with open(document, "wb") as f:
        f.write(label_png())
    refusals = "  EXPECT job-id OF-TYPE integer"
    if may_refuse:
        refusals = ("  STATUS client-error-attributes-or-values-not-supported\n"
                    "  STATUS client-error-bad-request")
    test = PRINT_JOB_TEST % {"extra": "\n".join("  " + a for a in job_attributes),
                             "refusals": refusals}
    return ipptool(printer_uri, test, directory, {"document": document})


class DruvJob:
    """A DRUV job's bytes split at its framing: the text before the SIZE
    line, the setup lines, and for each label what follows its CLS and its
    PRINT line."""

    def __init__(self, data):
        self.data = data
        size = data.find(b"SIZE ")
        if size < 0:
            raise AssertionError("no SIZE line in the job: %r" % data[:200])
        self.before_size = data[:size]
        cls = data.find(b"CLS\r\n", size)
        self.setup = data[size:cls if cls >= 0 else len(data)]
        # What follows each CLS line up to its BITMAP, and each PRINT line up
        # to the next CLS or the job's end.
        self.after_cls = [m.group(1) for m in re.finditer(rb"CLS\r\n(.*?)BITMAP ", data, re.S)]
        self.after_print = []
        for m in re.finditer(rb"PRINT \d+,\d+\r\n", data):
            end = data.find(b"CLS\r\n", m.end())
            self.after_print.append(data[m.end():end if end >= 0 else len(data)])

    def setup_line(self, command):
        """The first setup line that starts with command, without CR LF."""
        for line in self.setup.split(b"\r\n"):
            if line.startswith(command.encode() + b" "):
                return line.decode()
        return None
