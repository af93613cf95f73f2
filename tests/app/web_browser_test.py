#!/usr/bin/python3
"""The printer application's web pages in a real browser: the printer's
page, its defaults, Commands and Label pages load; a darkness and command
blocks set through the forms reach the next job's bytes; a refused form
changes nothing and the app keeps serving; the blocks survive a restart, no
job attribute sets them, and a password guards them; Add Printer takes a
network printer as HOST:PORT and a folder.  With --names, only
that the pages show human names.  Screenshots of every page are kept in the
--screenshots directory.

Exits 77 (skipped) when there is no chromium."""

import argparse
import json
import re
import os
import shutil
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import web_app  # noqa: E402
import web_cdp  # noqa: E402
import web_job  # noqa: E402

SKIP = 77

# The blocks as typed into the boxes, and the bytes they stand for.  The
# second one is typed on two lines, as a person would, each line ending in
# its \r\n.
BLOCKS = {
    "StartJob": ("SET HEAD ON\\r\\n", b"SET HEAD ON\r\n"),
    "StartLabel": ("CODEPAGE 850\\r\\n\nSET KEY1 ON\\r\\n", b"CODEPAGE 850\r\nSET KEY1 ON\r\n"),
    "EndLabel": ("\\x1B!?", b"\x1b!?"),
    # Longer as typed than PAPPL's own form reader takes (2047 characters).
    "EndJob": ("EOJ \\\\ done\\r\\n" + "\\x1B" * 600, b"EOJ \\ done\r\n" + b"\x1b" * 600),
}


def js(value):
    return json.dumps(value)


FAILURES = []


def check(condition, message):
    """Stops the test: what follows depends on it."""
    if not condition:
        raise AssertionError(message)


def expect(condition, message):
    """Notes a failure and goes on, so one run shows every fault."""
    if not condition:
        FAILURES.append(message)
        print("FAILED: " + message)


def banner(browser):
    return browser.evaluate(
        "(document.querySelector('.banner') || {textContent: ''}).textContent.trim()")


def box_values(browser):
    return {name: browser.evaluate("document.getElementById(%s).value" % js(name))
            for name in BLOCKS}


def submit_blocks(browser, values):
    """Fills the Commands page's boxes and presses its button."""
    script = "".join("document.getElementById(%s).value = %s;" % (js(name), js(text))
                     for name, text in values.items())
    browser.submit(script + "document.querySelector('input[type=submit]').click();")


def printer_pages(browser, app, shots):
    """The printer's own page and its defaults page load and show human
    names; the darkness is set through the defaults form.  Returns the
    darkness level the job must carry."""
    browser.navigate(app.web_url())
    check(app.printer_name in browser.evaluate("document.body.innerText"),
          "the printer's page does not name the printer")
    check(browser.evaluate("!!document.querySelector('a[href$=\"/commands\"]')"),
          "the printer's page has no link to its Commands page")
    browser.screenshot(os.path.join(shots, "printer.png"))

    browser.navigate(app.web_url("printing"))
    options = browser.evaluate(
        "Array.from(document.querySelectorAll('select[name=\"print-darkness\"] option'))"
        ".map(o => o.value)")
    check(options and len(options) > 2, "the defaults page has no darkness choice")
    percent = options[len(options) - 3]  # neither the default nor an end
    browser.submit("document.querySelector('select[name=\"print-darkness\"]').value = %s;"
                   "document.querySelector('input[type=submit]').click();" % js(percent))
    browser.screenshot(os.path.join(shots, "defaults.png"))
    check(browser.evaluate("document.querySelector('select[name=\"print-darkness\"]').value")
          == percent, "the darkness set through the form was not kept")
    return (int(percent) * 15 + 50) // 100


def human_names(browser, app, shots):
    """The defaults and Commands pages name every setting and choice in
    words, never by its raw keyword."""
    for page in ("printing", "commands"):
        browser.navigate(app.web_url(page))
        browser.screenshot(os.path.join(shots, "names-%s.png" % page))
        # The form's names and choices, not the page's footer.
        text = browser.evaluate(
            "Array.from(document.querySelectorAll('form th, form label, form option'))"
            ".map(e => e.textContent).join('\\n')")
        raw = sorted(set(re.findall(r"\b(?:druv-[a-z0-9-]+|cmd\.[a-z_]+)", text)))
        expect(not raw, "the %s page shows raw keywords: %s" % (page, ", ".join(raw)))


def commands_page(browser, app, shots):
    """Sets the four blocks, then checks that bad input is refused with a
    reason and changes nothing."""
    browser.navigate(app.web_url("commands"))
    check(browser.evaluate("document.title").startswith("Commands"), "no Commands page")
    browser.screenshot(os.path.join(shots, "commands.png"))

    typed = {name: typed for name, (typed, _) in BLOCKS.items()}
    submit_blocks(browser, typed)
    # Two of the blocks have no line end: saved, with the page saying so.
    check(banner(browser).startswith(
        "Changes saved. Warning: End of each label, End of job do not end in a line end"),
          "the blocks were not saved with the line end warning: " + banner(browser))
    saved = box_values(browser)
    browser.screenshot(os.path.join(shots, "commands-saved.png"))

    refusals = [
        ({"EndJob": "A" * 1024}, "End of job: 1024 bytes, more than the 1023"),
        ({"StartJob": "SET HEAD OFF\\q"}, "Start of job: unknown escape \\q"),
        ({"StartLabel": "CLS\nSIZE 1,1"}, "Start of each label: line 1 ends without"),
    ]
    for values, reason in refusals:
        # Each time one bad box among good ones, as a user would mend it.
        submit_blocks(browser, dict(typed, **values))
        check(reason in banner(browser), "refusal without its reason: " + banner(browser))
        # The refused text stays in its box, for mending.
        for name, text in values.items():
            check(browser.evaluate("document.getElementById(%s).value" % js(name)) == text,
                  "the refused text of %s was not kept in its box" % name)
    browser.screenshot(os.path.join(shots, "commands-refused.png"))

    # Still serving, and still the blocks saved before.
    browser.navigate(app.web_url("commands"))
    check(box_values(browser) == saved, "a refused form changed the blocks")


def job_bytes_follow_the_pages(app, darkness, work):
    web_job.print_label(app.printer_uri(), work)
    check_job(app.last_job_bytes(), darkness)


def check_job(data, darkness):
    job = web_job.DruvJob(data)
    check(job.setup_line("DENSITY") == "DENSITY %d" % darkness,
          "expected DENSITY %d, the job has %s" % (darkness, job.setup_line("DENSITY")))
    check(job.before_size == BLOCKS["StartJob"][1],
          "before SIZE: %r" % job.before_size)
    check(job.after_cls and all(b == BLOCKS["StartLabel"][1] for b in job.after_cls),
          "after CLS: %r" % job.after_cls)
    check(job.after_print and
          all(b == BLOCKS["EndLabel"][1] for b in job.after_print[:-1]) and
          job.after_print[-1] == BLOCKS["EndLabel"][1] + BLOCKS["EndJob"][1],
          "after PRINT: %r" % job.after_print)


def clear_out(app):
    """The printer's folder emptied: a file per job is kept there."""
    for name in os.listdir(app.out):
        os.remove(os.path.join(app.out, name))


def kept_across_a_restart(browser, app, darkness, work, shots):
    """The blocks live in the printer's stored state: a restarted app shows
    them on its Commands page and sends them again."""
    saved = box_values(browser)
    app.stop()
    clear_out(app)
    app.start()
    browser.navigate(app.web_url("commands"))
    browser.screenshot(os.path.join(shots, "commands-restarted.png"))
    check(box_values(browser) == saved, "the blocks did not survive a restart")
    job_bytes_follow_the_pages(app, darkness, work)


def no_job_attribute_sets_a_block(app, darkness, work):
    """A job that names the blocks gets the stored ones all the same (or is
    refused): no job can put commands of its own before the printer.  The
    filter's option names and the store's names go in one job, names in the
    app's vendor style in another (the app may refuse those outright)."""
    groups = [["StartJob", "StartLabel", "EndLabel", "EndJob", "LenStartJob", "cmd.start_job"],
              ["druv-start-job", "druv-start-label", "druv-end-label", "druv-end-job"]]
    for names in groups:
        attributes = ['ATTR text %s "INJECTED\\r\\n"' % name for name in names]
        clear_out(app)
        web_job.print_label(app.printer_uri(), work, attributes, may_refuse=True)
        if os.listdir(app.out):
            data = app.last_job_bytes()
            check(b"INJECTED" not in data, "a job attribute reached the printer: %r" % data[:300])
            check_job(data, darkness)
            print("a job naming %s printed with the stored blocks" % names[0])
        else:
            print("a job naming %s was refused" % names[0])


def login_guards_the_commands_page(browser, app, shots):
    """Once an access password is set on the app's Security page, the
    Commands page asks for it and shows nothing of the blocks before."""
    saved = box_values(browser)
    password = "Label-Secret-42"
    browser.navigate("http://localhost:%d/security" % app.port)
    browser.submit("document.querySelector('input[name=new_password]').value = %s;"
                   "document.querySelector('input[name=new_password2]').value = %s;"
                   "document.querySelector('form input[type=submit]').click();"
                   % (js(password), js(password)))
    check(banner(browser) == "Password changed.", "no password set: " + banner(browser))
    browser.navigate(app.web_url("commands"))
    browser.screenshot(os.path.join(shots, "commands-login.png"))
    check(browser.evaluate("document.querySelectorAll('textarea').length") == 0 and
          browser.evaluate("!!document.querySelector('input[type=password]')"),
          "the Commands page did not ask for the password")
    browser.submit("document.querySelector('input[name=password]').value = %s;"
                   "document.querySelector('form input[type=submit]').click();" % js(password))
    check(box_values(browser) == saved, "after the login the page does not show the blocks")


def label_page(browser, app, work, shots):
    """The Label page sets the label mode and the tear offset, both reach the
    next job's bytes; a tear offset out of range is refused on the page and
    changes nothing."""
    browser.navigate(app.web_url())
    check(browser.evaluate("!!document.querySelector('a[href$=\"/label\"]')"),
          "the printer's page has no link to its Label page")
    browser.navigate(app.web_url("label"))
    browser.submit("document.getElementById('label-mode').value = 'peel-off';"
                   "document.getElementById('label-tear-offset').value = '2.5';"
                   "document.querySelector('input[type=submit]').click();")
    browser.screenshot(os.path.join(shots, "label.png"))
    check(banner(browser) == "Changes saved.", "the Label page says %r" % banner(browser))
    check(browser.evaluate("document.getElementById('label-mode').value") == "peel-off",
          "the label mode set through the page was not kept")
    web_job.print_label(app.printer_uri(), work)
    job = web_job.DruvJob(app.last_job_bytes())
    check(job.setup_line("SET PEEL") == "SET PEEL ON",
          "expected SET PEEL ON, the job has %s" % job.setup_line("SET PEEL"))
    check(job.setup_line("OFFSET") == "OFFSET 0.098",
          "expected OFFSET 0.098, the job has %s" % job.setup_line("OFFSET"))

    # Past the field's own limits (form.submit() skips the browser's check).
    browser.submit("document.getElementById('label-tear-offset').value = '99';"
                   "document.querySelector('form').submit();")
    browser.screenshot(os.path.join(shots, "label-refused.png"))
    check(banner(browser).startswith("Not saved."),
          "a tear offset of 99 mm was not refused on the page: %r" % banner(browser))
    browser.navigate(app.web_url("label"))
    check(browser.evaluate("document.getElementById('label-tear-offset').value") == "2.50",
          "a refused tear offset changed the stored one")
    # The same refusal over IPP, shown with the attribute named.
    result = web_job.print_label(app.printer_uri(), work,
                                 ["ATTR keyword druv-units furlongs"], may_refuse=True)
    check('Unsupported druv-units value "furlongs"' in result,
          "a refused job value is not named: %s" % result[-400:])


def defaults_form_refuses(browser, app, shots):
    """PAPPL's own defaults form refuses a value past its field's limits
    (posted as a client may, past the browser's check): the page names the
    field, the value and what fits, and the stored default stays."""
    browser.navigate(app.web_url("printing"))
    browser.submit("document.querySelector('input[name=\"druv-cut-interval\"]').value = '500';"
                   "document.querySelector('form').submit();")
    browser.screenshot(os.path.join(shots, "defaults-refused.png"))
    expected = ('Not saved: Cut Interval (labels) "500" is not supported: it must be 1 '
                'to 100.')
    check(banner(browser) == expected,
          "a cut interval of 500 was not refused on the page as it should be: %r"
          % banner(browser))
    browser.navigate(app.web_url("printing"))
    check(browser.evaluate("document.querySelector('input[name=\"druv-cut-interval\"]').value")
          == "1", "a refused default was stored")


def header(browser, app):
    """The header bar shows the app's own icon and name."""
    browser.navigate(app.web_url())
    check("druv-printer-app" in browser.evaluate(
        "document.querySelector('.header').innerText"), "the header does not name the app")
    check(browser.evaluate("document.querySelector('.header img').naturalWidth") == 48,
          "the header's icon is not the app's own")


def test_page(browser, app, shots):
    """Print Test Page on the printer's page prints at once a page drawn for
    the printer's label (2 x 1 inch at 203 dpi)."""
    before = set(os.listdir(app.out))
    browser.navigate(app.web_url())
    browser.submit("Array.from(document.querySelectorAll('input[type=submit],button'))"
                   ".find(e => (e.value || e.textContent).indexOf('Test Page') >= 0).click();")
    browser.screenshot(os.path.join(shots, "test-page.png"))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not (set(os.listdir(app.out)) - before):
        time.sleep(0.1)
    added = set(os.listdir(app.out)) - before
    check(added, "Print Test Page made no job")
    if not added:
        return
    time.sleep(1)
    with open(os.path.join(app.out, added.pop()), "rb") as f:
        data = f.read()
    job = web_job.DruvJob(data)
    check(job.setup_line("SIZE") == "SIZE 2.000,1.000",
          "the test page is for %s" % job.setup_line("SIZE"))
    check(re.search(rb"BITMAP 0,0,51,203,1,", data) is not None,
          "the test page is not one 406 x 203 dot picture: %r" % data[:300])


def fill_add_printer(browser, app, fields):
    browser.navigate("http://localhost:%d/addprinter" % app.port)
    browser.evaluate("(() => { const f = %s; for (const k in f) "
                     "document.getElementById(k).value = f[k]; })()" % js(fields))
    browser.submit("document.getElementById('add-printer').click();")


def print_to(app, printer, work):
    document = os.path.join(work, "added.png")
    with open(document, "wb") as f:
        f.write(web_job.label_png())
    plain = web_job.PRINT_JOB_TEST % {"extra": "", "refusals": "  EXPECT job-id OF-TYPE integer"}
    web_job.ipptool("ipp://localhost:%d/ipp/print/%s" % (app.port, printer), plain, work,
                    {"document": document})


def add_printer(browser, app, work, shots):
    """Add Printer takes HOST:PORT, a folder and a file not there yet, and
    says what is wrong with an address or path it cannot take; the printers
    print."""
    got = []
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]
        fill_add_printer(browser, app, {"printer_name": "net", "device_uri": "socket",
                                        "hostname": "127.0.0.1:%d" % port,
                                        "driver_name": "druv_2inch-203dpi"})
        check(browser.evaluate("location.pathname") == "/net",
              "Add Printer with 127.0.0.1:%d ended on %s: %s" % (
                  port, browser.evaluate("location.pathname"), banner(browser)))
        print_to(app, "net", work)
        listener.settimeout(30)
        connection, _ = listener.accept()
        with connection:
            while data := connection.recv(65536):
                got.append(data)
    check(b"".join(got).startswith(b"SIZE 2.000,1.000"),
          "the printer at 127.0.0.1:%d got %r" % (port, b"".join(got)[:40]))

    folder = os.path.join(work, "added")
    os.makedirs(folder)
    os.chmod(folder, 0o777)
    fill_add_printer(browser, app, {"printer_name": "folder", "device_uri": "file",
                                    "file_path": folder, "driver_name": "druv_2inch-203dpi"})
    browser.screenshot(os.path.join(shots, "add-printer-folder.png"))
    check(browser.evaluate("location.pathname") == "/folder",
          "Add Printer with the folder %s: %s" % (folder, banner(browser)))
    print_to(app, "folder", work)
    print_to(app, "folder", work)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and len(os.listdir(folder)) < 2:
        time.sleep(0.1)
    check(len(os.listdir(folder)) == 2, "two jobs of one name made %s" % os.listdir(folder))

    # A file not there yet in a folder the server can write, as "add -v"
    # takes it: the first job makes it.  One in a missing folder is refused.
    made = os.path.join(work, "added-file")
    os.makedirs(made)
    os.chmod(made, 0o777)
    new_file = os.path.join(made, "labels.prn")
    fill_add_printer(browser, app, {"printer_name": "file", "device_uri": "file",
                                    "file_path": new_file, "driver_name": "druv_2inch-203dpi"})
    check(browser.evaluate("location.pathname") == "/file",
          "Add Printer with the new file %s: %s" % (new_file, banner(browser)))
    check(not os.path.exists(new_file), "the file was made before any job")
    print_to(app, "file", work)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not (os.path.exists(new_file) and
                                               os.path.getsize(new_file) > 0):
        time.sleep(0.1)
    head = b""
    if os.path.exists(new_file):
        with open(new_file, "rb") as f:
            head = f.read(5)
    check(head == b"SIZE ", "the first job did not reach %s" % new_file)
    missing = os.path.join(work, "missing", "labels.prn")
    fill_add_printer(browser, app, {"printer_name": "lost", "device_uri": "file",
                                    "file_path": missing, "driver_name": "druv_2inch-203dpi"})
    message = banner(browser) or ""
    check("There is no folder " + os.path.dirname(missing) in message,
          "a path in a missing folder says %r" % message)

    fill_add_printer(browser, app, {"printer_name": "bad", "device_uri": "socket",
                                    "hostname": "printer.example:99999",
                                    "driver_name": "druv_2inch-203dpi"})
    browser.screenshot(os.path.join(shots, "add-printer-refused.png"))
    message = banner(browser) or ""
    check("is no printer address" in message and "HOST:PORT" in message,
          "a bad address says %r" % message)
    check(browser.evaluate("document.getElementById('hostname').value") == "printer.example:99999",
          "the refused form lost what was typed")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True, help="the druv-printer-app binary")
    parser.add_argument("--screenshots", required=True, help="where the screenshots go")
    parser.add_argument("--names", action="store_true",
                        help="only check that the pages show human names")
    args = parser.parse_args()

    chromium = web_cdp.find_chromium()
    if not chromium:
        print("no chromium (set DRUV_CHROMIUM or put chromium on PATH): skipped")
        return SKIP
    if not shutil.which("ipptool"):
        print("no ipptool (cups-ipp-utils)")
        return 1
    os.makedirs(args.screenshots, exist_ok=True)

    def checks(browser, app, work):
        if args.names:
            human_names(browser, app, args.screenshots)
            return 1 if FAILURES else 0
        darkness = printer_pages(browser, app, args.screenshots)
        commands_page(browser, app, args.screenshots)
        job_bytes_follow_the_pages(app, darkness, work)
        kept_across_a_restart(browser, app, darkness, work, args.screenshots)
        no_job_attribute_sets_a_block(app, darkness, work)
        label_page(browser, app, work, args.screenshots)
        test_page(browser, app, args.screenshots)
        add_printer(browser, app, work, args.screenshots)
        header(browser, app)
        defaults_form_refuses(browser, app, args.screenshots)
        browser.navigate(app.web_url("commands"))
        login_guards_the_commands_page(browser, app, args.screenshots)
        if FAILURES:
            print("%d check(s) failed" % len(FAILURES))
            return 1
        return 0

    return web_app.run_in_browser(args.app, chromium, "druv-web-", checks)


if __name__ == "__main__":
    sys.exit(main())
