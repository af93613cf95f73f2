#!/usr/bin/python3
"""The Preview page in a real browser: an uploaded PDF shows its labels,
the very pictures druv-inspect draws of what the same PDF prints, and
nothing reaches the printer; a broken file shows why; a held job's Cancel
button removes the job and its pictures; among many jobs the held one is
shown first in full and the others in one short list; the printer's page
has the app's icon.  Screenshots go to --screenshots.

Exits 77 (skipped) when there is no chromium."""

import argparse
import base64
import os
import shutil
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import web_app  # noqa: E402
import web_cdp  # noqa: E402
import web_job  # noqa: E402

SKIP = 77

# Two 2 x 1 inch pages, each framed and numbered.
TWO_LABELS_PS = b"""%!PS
<< /PageSize [144 72] >> setpagedevice
/Helvetica findfont 28 scalefont setfont
1 1 2 { 3 setlinewidth 6 6 132 60 rectstroke 20 24 moveto (LABEL ) show 3 string cvs show
        showpage } for
"""

HELD_JOB_TEST = web_job.print_job_test(
    "Print a held label", "held-label", "  ATTR keyword job-hold-until indefinite",
    "  STATUS successful-ok\n"
    "  EXPECT job-id OF-TYPE integer\n"
    "  DISPLAY job-id")

JOB_STATE_TEST = web_job.job_attributes_test("The job's state", "$job", "  DISPLAY job-state")


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def js(value):
    import json
    return json.dumps(value)


def make_pdf(work):
    ps = os.path.join(work, "two.ps")
    pdf = os.path.join(work, "two.pdf")
    with open(ps, "wb") as f:
        f.write(TWO_LABELS_PS)
    subprocess.run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                    "-sOutputFile=" + pdf, ps], check=True, timeout=60)
    return pdf


def upload(browser, path):
    """Chooses the file in the form and presses its button."""
    root = browser.call("DOM.getDocument")["root"]["nodeId"]
    node = browser.call("DOM.querySelector", nodeId=root, selector="#document")["nodeId"]
    check(node, "the Preview page has no file field")
    browser.call("DOM.setFileInputFiles", files=[path], nodeId=node)
    browser.submit("document.getElementById('preview-submit').click();")


def shown_pictures(browser, scope):
    """The PNG bytes of the pictures in scope, in order."""
    sources = browser.evaluate(
        "Array.from(document.querySelectorAll(%s)).map(i => i.src)" % js(scope + " img"))
    pictures = []
    for src in sources or []:
        check(src.startswith("data:image/png;base64,"), "a picture is no inline PNG: " + src[:60])
        pictures.append(base64.b64decode(src.split(",", 1)[1]))
    return pictures


def inspected(inspect, data, work):
    """druv-inspect's pictures of a job's bytes."""
    job = os.path.join(work, "printed.druv")
    out = os.path.join(work, "inspected")
    shutil.rmtree(out, ignore_errors=True)
    with open(job, "wb") as f:
        f.write(data)
    subprocess.run([inspect, "--dpi", "203", "--png", out, job], capture_output=True, timeout=60)
    pictures = []
    for name in sorted(os.listdir(out)):
        with open(os.path.join(out, name), "rb") as f:
            pictures.append(f.read())
    return pictures


def print_pdf(app, pdf, work):
    test = web_job.PRINT_JOB_TEST.replace("image/png", "application/pdf") % {
        "extra": "", "refusals": "  EXPECT job-id OF-TYPE integer"}
    web_job.ipptool(app.printer_uri(), test, work, {"document": pdf})


def pdf_upload(browser, app, inspect, work, shots):
    pdf = make_pdf(work)
    browser.navigate(app.web_url("preview"))
    browser.screenshot(os.path.join(shots, "preview-form.png"))
    upload(browser, pdf)
    browser.screenshot(os.path.join(shots, "preview-pdf.png"))
    error = browser.evaluate("(document.querySelector('#upload .preview-error') || {}).textContent")
    check(not error, "the PDF was refused: %s" % error)
    counts = browser.evaluate("document.querySelector('#upload .preview-counts').textContent")
    check(counts.startswith("2 labels"), "the PDF shows %r, not its 2 labels" % counts)
    shown = shown_pictures(browser, "#upload .preview-labels")
    check(len(shown) == 2, "%d pictures for 2 labels" % len(shown))
    check(os.listdir(app.out) == [], "a preview reached the printer: %s" % os.listdir(app.out))
    # The same PDF printed: its bytes drawn by druv-inspect are the pictures.
    print_pdf(app, pdf, work)
    check(shown == inspected(inspect, app.last_job_bytes(), work),
          "the uploaded PDF's pictures are not those of the bytes it prints")
    for name in os.listdir(app.out):
        os.remove(os.path.join(app.out, name))


def bad_upload(browser, app, work, shots):
    broken = os.path.join(work, "broken.png")
    with open(broken, "wb") as f:
        f.write(web_job.label_png()[:60])
    browser.navigate(app.web_url("preview"))
    upload(browser, broken)
    browser.screenshot(os.path.join(shots, "preview-broken.png"))
    error = browser.evaluate("(document.querySelector('#upload .preview-error') || {}).textContent")
    check(error and "PNG" in error and "cannot be read" in error,
          "a broken PNG shows no reason: %r" % error)
    check(os.listdir(app.out) == [], "a refused preview reached the printer")


def job_state(app, job, work):
    out = web_job.ipptool(app.printer_uri(), JOB_STATE_TEST, work, {"job": job})
    for word in ("completed", "canceled", "aborted", "pending-held", "pending", "processing"):
        if "job-state (enum) = " + word in out or "\n        " + word in out:
            return word
    return out


def held_job_cancel(browser, app, work, shots):
    document = os.path.join(work, "held.png")
    with open(document, "wb") as f:
        f.write(web_job.label_png())
    out = web_job.ipptool(app.printer_uri(), HELD_JOB_TEST, work, {"document": document})
    job = int(out.split("job-id (integer) = ")[1].split()[0])
    browser.navigate(app.web_url("preview/%d" % job))
    check(browser.evaluate("document.querySelectorAll('.preview-labels img').length") == 1,
          "the held job shows no picture")
    picture = app.web_url("preview/%d/1.png" % job)
    with urllib.request.urlopen(picture, timeout=10) as r:
        check(r.read(8) == b"\x89PNG\r\n\x1a\n", "the picture is no PNG")
    browser.screenshot(os.path.join(shots, "preview-held.png"))
    cache = os.path.join(app.spool, "druv-preview", "1-%d" % job)
    check(os.path.isdir(cache), "no files for the held job's pictures")

    browser.submit("document.querySelector('#job-%d input[name=cancel-job]').click();" % job)
    browser.screenshot(os.path.join(shots, "preview-cancelled.png"))
    banner = browser.evaluate("(document.querySelector('.banner') || {}).textContent")
    check(banner == "Job canceled.", "Cancel says %r" % banner)
    check("canceled" in job_state(app, job, work), "the job was not cancelled")
    check(not os.path.exists(cache), "the pictures' files outlived the job")
    try:
        urllib.request.urlopen(picture, timeout=10)
        check(False, "the cancelled job's picture is still served")
    except urllib.error.HTTPError as e:
        check(e.code == 404, "the cancelled job's picture gives %d" % e.code)
    time.sleep(0.5)
    check(os.listdir(app.out) == [], "the cancelled job reached the printer")


def print_held(app, work, name):
    document = os.path.join(work, name + ".png")
    with open(document, "wb") as f:
        f.write(web_job.label_png())
    out = web_job.ipptool(app.printer_uri(), HELD_JOB_TEST.replace("held-label", name), work,
                          {"document": document})
    return int(out.split("job-id (integer) = ")[1].split()[0])


def job_list_layout(browser, app, work, shots):
    """Many jobs: the file form first, the held job in full at the top with
    its buttons above its picture, every other job one line of one table."""
    document = os.path.join(work, "plain.png")
    with open(document, "wb") as f:
        f.write(web_job.label_png())
    plain = web_job.PRINT_JOB_TEST % {"extra": "", "refusals": "  EXPECT job-id OF-TYPE integer"}
    for _ in range(8):
        web_job.ipptool(app.printer_uri(), plain, work, {"document": document})
    held = print_held(app, work, "held-on-top")
    browser.navigate(app.web_url("preview"))
    browser.screenshot(os.path.join(shots, "preview-list.png"))
    layout = browser.evaluate("""(() => {
        const top = e => e ? e.getBoundingClientRect().top + window.scrollY : null;
        const job = document.querySelector('.preview-held #job-%d');
        const others = document.querySelectorAll('table.preview-others');
        return {
          form: top(document.getElementById('document')),
          held: top(job),
          heldJobs: document.querySelectorAll('.preview-held .preview-job').length,
          print: top(job && job.querySelector('input[name=release-job]')),
          picture: top(job && job.querySelector('.preview-labels img')),
          tables: others.length,
          table: top(others[0]),
          rows: others.length ? others[0].querySelectorAll('tbody tr').length : 0,
          rowPictures: others.length ? others[0].querySelectorAll('img').length : 0,
          notes: document.body.innerText.toLowerCase().split('only held jobs are previewed')
                 .length - 1,
        };
      })()""" % held)
    check(layout["form"] is not None and layout["held"] is not None,
          "the form or the held job is missing: %s" % layout)
    check(layout["form"] < layout["held"] < layout["table"],
          "not form, held job, other jobs from the top: %s" % layout)
    check(layout["heldJobs"] == 1, "%d held jobs shown, not 1" % layout["heldJobs"])
    check(layout["print"] is not None and layout["picture"] is not None
          and layout["print"] < layout["picture"],
          "Print is not above the held job's picture: %s" % layout)
    check(layout["tables"] == 1 and layout["rows"] >= 8 and layout["rowPictures"] == 0,
          "the other jobs are not one list of lines: %s" % layout)
    check(layout["notes"] <= 1, "the page says %d times that only held jobs are previewed"
          % layout["notes"])
    browser.submit("document.querySelector('#job-%d input[name=cancel-job]').click();" % held)


def printer_page(browser, app, shots):
    """The printer's page shows the app's own icon, not PAPPL's."""
    browser.navigate(app.web_url())
    browser.screenshot(os.path.join(shots, "printer.png"))
    source = browser.evaluate("document.querySelector('img[src$=\"icon-md.png\"]').src")
    with urllib.request.urlopen(source, timeout=10) as r:
        icon = r.read()
    with urllib.request.urlopen("http://localhost:%d/favicon.png" % app.port, timeout=10) as r:
        own = r.read()
    check(icon == own, "the printer's icon is not the app's (%d bytes against %d)"
          % (len(icon), len(own)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--inspect", required=True, help="the druv-inspect binary")
    parser.add_argument("--screenshots", required=True)
    args = parser.parse_args()
    chromium = web_cdp.find_chromium()
    if not chromium:
        print("no chromium (set DRUV_CHROMIUM or put chromium on PATH): skipped")
        return SKIP
    for tool in ("ipptool", "gs"):
        if not shutil.which(tool):
            print("no %s" % tool)
            return 1
    os.makedirs(args.screenshots, exist_ok=True)

    def checks(browser, app, work):
        pdf_upload(browser, app, args.inspect, work, args.screenshots)
        bad_upload(browser, app, work, args.screenshots)
        held_job_cancel(browser, app, work, args.screenshots)
        job_list_layout(browser, app, work, args.screenshots)
        printer_page(browser, app, args.screenshots)
        return 0

    return web_app.run_in_browser(args.app, chromium, "druv-preview-", checks)


if __name__ == "__main__":
    sys.exit(main())
