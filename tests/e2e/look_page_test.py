"""The page of tallix-look --html in a real browser: headless Chromium from
the distribution, driven through its DevTools pipe with the standard library
alone, with real mouse clicks and key presses. The page loads with no console
error and no request beyond the file itself (a proxy on an unused port makes
any fetch fail; the list it downloads is a blob: of its own); it shows the
chart and the curve, filters the list by text, wildcards and regular
expressions, sorts it, downloads it as tallix-look --tsv writes it, shows a
word's contexts, barcode and collocates (as tallix-look --collocates counts
them) where the user looks, is usable from the keyboard, and fits a window
of 1280 and of 390 pixels with a 150-byte word; its screenshots at both
widths are kept in the build directory."""

import base64
import fcntl
import json
import math
import os
import random
import re
import select
import shutil
import string
import subprocess
import sys
import tempfile
import time
import unittest

TALLIX = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TALLIX_BIN", "tallix"))
LOOK = os.environ.get("TALLIX_LOOK_BIN") or os.path.join(os.path.dirname(TALLIX), "tallix-look")
ARTEFACTS = os.environ.get("TALLIX_BUILD_DIR") or os.path.dirname(TALLIX)
# The browser itself, not its launcher script, which uses file descriptors of its own.
BROWSER = next((p for p in ("/usr/lib/chromium/chromium", shutil.which("chromium") or "")
                if p and os.access(p, os.X_OK)), None)


class DevTools:
    """One browser, its page target, and the events seen so far."""

    def __init__(self, profile):
        # The browser's ends are moved above 10, clear of the 3 and 4 it takes them on.
        r, self.to_child = os.pipe()
        self.from_child, w = os.pipe()
        to_child_r, from_child_w = fcntl.fcntl(r, fcntl.F_DUPFD, 10), fcntl.fcntl(w, fcntl.F_DUPFD, 10)
        os.close(r)
        os.close(w)
        args = [BROWSER, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-extensions", "--disable-background-networking", "--disable-sync",
                "--disable-component-update", "--no-default-browser-check",
                "--proxy-server=127.0.0.1:9", "--user-data-dir=" + profile,
                "--remote-debugging-pipe", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # the sandbox refuses to run as root

        # The pipe is the browser's fds 3 (its input) and 4 (its output).
        shell = 'exec "$@" 3<&%d 4>&%d %d<&- %d>&-' % (to_child_r, from_child_w, to_child_r,
                                                      from_child_w)
        self.proc = subprocess.Popen(["/bin/bash", "-c", shell, "bash", *args],
                                     pass_fds=(to_child_r, from_child_w),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_child_r)
        os.close(from_child_w)
        self.buf = b""
        self.next_id = 0
        self.events = []
        self.session = None
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(domain + ".enable")

    def close(self):
        try:
            self.session = None
            self.send("Browser.close")
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def send(self, method, browser=False, **params):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params}
        if self.session and not browser:
            msg["sessionId"] = self.session
        os.write(self.to_child, json.dumps(msg).encode() + b"\0")
        return self.next_id

    def read(self, deadline):
        while b"\0" not in self.buf:
            left = deadline - time.time()
            if left <= 0 or not select.select([self.from_child], [], [], left)[0]:
                raise TimeoutError("no answer from the browser")
            chunk = os.read(self.from_child, 1 << 20)
            if not chunk:
                raise EOFError("the browser ended")
            self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, timeout=30, browser=False, **params):
        """`method` on the page, or on the browser itself when `browser`."""
        want = self.send(method, browser, **params)
        deadline = time.time() + timeout
        while True:
            msg = self.read(deadline)
            if msg.get("id") == want:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            if "method" in msg:
                self.events.append(msg)

    def wait_event(self, method, since=0, timeout=30):
        """The first event `method` from the event numbered `since` on."""
        deadline = time.time() + timeout
        for e in self.events[since:]:
            if e["method"] == method:
                return e
        while True:
            msg = self.read(deadline)
            if "method" in msg:
                self.events.append(msg)
                if msg["method"] == method:
                    return msg

    def js(self, expr):
        r = self.call("Runtime.evaluate", expression=expr, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError("%s: %s" % (expr, r["exceptionDetails"]))
        return r["result"].get("value")

    def click(self, selector):
        """A real left click at the middle of the element, scrolled into view first."""
        x, y = self.js("(() => {const e = document.querySelector(%s); e.scrollIntoView({block: "
                       "'center'}); const r = e.getBoundingClientRect(); return [r.x + r.width / 2, "
                       "r.y + r.height / 2];})()" % json.dumps(selector))
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)

    KEYS = {"Tab": 9, "Enter": 13, " ": 32, "End": 35, "Home": 36, "ArrowUp": 38,
            "ArrowDown": 40}

    def press(self, key, times=1):
        """A real key press, as a keyboard sends it."""
        code = {" ": "Space"}.get(key, key)
        text = {"Enter": "\r", " ": " "}.get(key)
        for _ in range(times):
            down = dict(type="keyDown" if text else "rawKeyDown", key=key, code=code,
                        windowsVirtualKeyCode=self.KEYS[key])
            if text:
                down["text"] = text
            self.call("Input.dispatchKeyEvent", **down)
            self.call("Input.dispatchKeyEvent", type="keyUp", key=key, code=code,
                      windowsVirtualKeyCode=self.KEYS[key])

    def load(self, url, width, height, mobile):
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height,
                  deviceScaleFactor=2 if mobile else 1, mobile=mobile)
        mark = len(self.events)
        self.call("Page.navigate", url=url)
        self.wait_event("Page.loadEventFired", since=mark)

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"]))


# A word of 150 bytes, the most a run stores: it must wrap or be cut, never widen the page.
LONG = "pneumono" + "x" * 142
# A line whose offsets count as the page's script counts them: a character of
# two UTF-16 units, letters of two bytes, a control byte inside a word.
UTF8_LINE = "\U0001F600 caf\u00e9 na\u00efve ab\x01cd"


@unittest.skipUnless(BROWSER, "chromium is not installed (scripts/deps.sh --tests installs it)")
class LookPageTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tallix-look-page-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        rng = random.Random(7)
        vocab = ["w%03d" % i for i in range(600)]
        weights = [1.0 / (i + 1) for i in range(len(vocab))]
        lines = [" ".join(rng.choices(vocab, weights, k=12)) for _ in range(1500)]
        lines[10] += " zebra"
        lines[11] = UTF8_LINE
        for i in rng.sample(range(20, 1500), 60):
            lines[i] += " " + LONG
        self.lines = lines
        with open(os.path.join(self.dir, "TEXT.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        p = subprocess.run([TALLIX], input=b"x\n", cwd=self.dir, capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.page = os.path.join(self.dir, "page.html")
        p = subprocess.run([LOOK, "--html", self.page], cwd=self.dir, capture_output=True,
                           timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        p = subprocess.run([LOOK, "--tsv"], cwd=self.dir, capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.tsv = p.stdout
        self.words = [l.split(b"\t")[1].decode() for l in p.stdout.splitlines()[1:]]
        self.counts = [int(l.split(b"\t")[2]) for l in p.stdout.splitlines()[1:]]

    def browser(self):
        profile = tempfile.mkdtemp(prefix="tallix-look-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        b = DevTools(profile)
        self.addCleanup(b.close)
        return b

    def typed(self, b, text):
        """The filter's text replaced by `text`, typed; the words of the rows."""
        b.js("document.getElementById('filter').focus(); document.getElementById('filter').select()")
        if text:
            b.call("Input.insertText", text=text)
        else:
            b.js("document.getElementById('filter').value = '';"
                 "document.getElementById('filter').dispatchEvent(new Event('input'))")
        return self.rows(b)

    @staticmethod
    def rows(b):
        return b.js("[...document.querySelectorAll('#rows tr[data-i] td:nth-child(2)')]"
                    ".map(td => td.textContent)")

    @staticmethod
    def kwic(b):
        """The lines of the contexts shown: [line number, left, word, right]."""
        return b.js("[...document.querySelectorAll('#kwic .kl')].map(d => [+d.children[0]"
                    ".textContent, d.children[1].textContent, d.children[2].textContent,"
                    " d.children[3].textContent])")

    def in_view(self, b, selector):
        r = b.js("(() => {const r = document.querySelector(%s).getBoundingClientRect();"
                 "return [r.top, r.bottom, innerHeight];})()" % json.dumps(selector))
        self.assertTrue(r[0] >= 0 and r[0] < r[2] - 40 and r[1] > r[0], (selector, r))

    def fits(self, b, width):
        self.assertEqual(b.js("innerWidth"), width)
        self.assertLessEqual(b.js("document.documentElement.scrollWidth"), width)

    def labels_readable(self, b):
        """The charts' labels at 11 screen pixels at least."""
        sizes = b.js("[...document.querySelectorAll('#bars .bar span, #curve text')].map(t => "
                     "parseFloat(getComputedStyle(t).fontSize) * (t.getScreenCTM ? "
                     "Math.hypot(t.getScreenCTM().a, t.getScreenCTM().b) : 1))")
        self.assertGreater(len(sizes), 150)
        self.assertGreaterEqual(min(sizes), 11)

    def tokens(self):
        """The words of the text in order, as a run cuts them."""
        out = []
        for line in self.lines:
            kept = "".join(c for c in line.upper() if c in string.ascii_uppercase + string.digits
                           + " #&@")
            out += [t.rstrip("S")[:150] for t in kept.split(" ") if t.rstrip("S")]
        return out

    def assertDispersion(self, b, word):
        """The word's barcode, parts and Juilland's D, as its places in the text give them."""
        tokens = self.tokens()
        n, at = len(tokens), [i for i, t in enumerate(tokens) if t == word]
        parts = [sum(1 for i in at if i * 10 // n == k) for k in range(10)]
        mean = len(at) / 10
        d = max(0, 1 - math.sqrt(sum((p - mean) ** 2 for p in parts) / 10) / mean / 3)
        rank = self.words.index(word)
        self.assertEqual(b.js("bins(DISP[%d][2])" % rank), sorted({i * 200 // n for i in at}))
        self.assertIn("In %d of the text's 10 equal parts; Juilland's D %.2f"
                      % (sum(1 for p in parts if p), d),
                      b.js("document.getElementById('disp').textContent"))

    def occurrence_lines(self, word, n):
        """The line numbers of the first n occurrences of a stored word."""
        out = []
        for no, line in enumerate(self.lines, 1):
            out += [no] * line.upper().split().count(word)
        return out[:n]

    def test_page_in_a_browser(self):
        b = self.browser()
        url = "file://" + self.page
        b.load(url, 1280, 900, False)

        # The mark before the doctype leaves the page in standards mode.
        self.assertEqual(b.js("document.compatMode"), "CSS1Compat")
        self.assertEqual(b.js("document.querySelectorAll('#bars .bar').length"), 50)
        self.assertGreater(b.js("document.querySelector('#curve polyline').points.length"), 50)
        self.assertEqual(self.rows(b), self.words[:500])
        self.assertEqual(b.js("document.getElementById('msg').textContent"),
                         "%d of %d words, the first 500 shown" % (len(self.words), len(self.words)))
        b.click("#more")
        self.assertEqual(self.rows(b), self.words)
        self.assertTrue(b.js("document.getElementById('more').hidden"))
        self.assertIn(LONG.upper(), self.words[:50])
        self.fits(b, 1280)
        self.labels_readable(b)

        # The filter: text anywhere in a word, wildcards over the whole word, /regular expressions/.
        self.assertEqual(b.js("document.querySelector('label[for=filter]').textContent"),
                         "Filter the words")
        self.assertEqual(sorted(self.typed(b, "w01")), ["W0%d" % i for i in range(10, 20)])
        b.call("Input.insertText", text="2")
        self.assertEqual(self.rows(b), ["W012"])
        for typed, pattern in (("w0?5", r"W0.5"), ("*99", r".*99"), ("W1*0", r"W1.*0"),
                               ("/^w0[0-4]5$/", r"W0[0-4]5"), ("/E.*X{100}/", r".*E.*X{100}.*"),
                               ("//", r".*")):
            want = [w for w in self.words if re.fullmatch(pattern, w)]
            self.assertTrue(want, typed)
            self.assertEqual(self.typed(b, typed)[:500], want[:500], typed)
        for bad in ("/(/", "/[/", "/a{2,1}/"):
            self.assertEqual(self.typed(b, bad), [], bad)
            self.assertRegex(b.js("document.getElementById('msg').textContent"),
                             "^Not a regular expression: ", bad)
            self.assertEqual(b.js("document.getElementById('filter').getAttribute('aria-invalid')"),
                             "true")
        self.assertEqual(self.typed(b, "W3*?"), [w for w in self.words if re.fullmatch("W3.+", w)])
        self.assertEqual(b.js("document.getElementById('msg').className"), "")

        # Sorting by a heading, clicked or from the keyboard, said in aria-sort.
        self.typed(b, "")
        sorts = "[...document.querySelectorAll('th')].map(t => t.getAttribute('aria-sort'))"
        self.assertEqual(b.js(sorts), ["ascending", "none", "none", "none"])
        b.click("th button[data-k=word]")
        self.assertEqual(b.js(sorts), ["none", "ascending", "none", "none"])
        self.assertEqual(self.rows(b), sorted(self.words)[:500])
        b.click("th button[data-k=word]")
        self.assertEqual(self.rows(b), sorted(self.words, reverse=True)[:500])
        b.js("document.querySelector('th button[data-k=count]').focus()")
        b.press("Enter")
        self.assertEqual(b.js(sorts), ["none", "none", "descending", "none"])
        counts = b.js("[...document.querySelectorAll('#rows tr[data-i] td:nth-child(3)')]"
                      ".map(td => +td.textContent)")
        self.assertEqual(counts, self.counts[:500])
        b.press("Enter")
        self.assertEqual(b.js(sorts), ["none", "none", "ascending", "none"])
        by_count = sorted(range(len(self.words)), key=lambda i: (self.counts[i], -i))
        self.assertEqual(self.rows(b), [self.words[i] for i in by_count][:500])
        b.click("th button[data-k=pm]")
        self.assertEqual(b.js(sorts), ["none", "none", "none", "descending"])
        b.click("th button[data-k=rank]")
        self.assertEqual(b.js(sorts), ["ascending", "none", "none", "none"])
        self.assertEqual(self.rows(b), self.words[:500])

        # A clicked row far down the list: its contexts beside it, in view.
        b.click("#rows tr:nth-child(300)")
        self.assertEqual(b.js("document.getElementById('kwhead').textContent"), self.words[299])
        self.assertTrue(b.js("document.querySelector('#rows tr:nth-child(300)').classList"
                             ".contains('sel')"))
        self.in_view(b, "#ctx")
        # A clicked bar: the first 10 occurrences of its word, as the text holds them.
        b.js("window.scrollTo(0, 0)")
        b.click("#bars .bar")
        top = self.words[0]
        self.assertEqual(b.js("document.getElementById('kwhead').textContent"), top)
        self.in_view(b, "#ctx")
        shown = self.kwic(b)
        self.assertEqual([l[0] for l in shown], self.occurrence_lines(top, 10))
        for no, left, word, right in shown:
            self.assertEqual(word, top.lower())
            self.assertIn(left + word + right, self.lines[no - 1])
        self.assertIn("The first 10 of %d occurrences" % self.counts[0],
                      b.js("document.getElementById('kwnote').textContent"))
        self.assertIn("tallix-look -n 100 %s" % top,
                      b.js("document.getElementById('kwnote').textContent"))
        # Its collocates, as tallix-look --collocates counts them; a click on one shows it.
        p = subprocess.run([LOOK, "--collocates", top, "--top", "10", "--tsv"], cwd=self.dir,
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        want = [l.split("\t") for l in p.stdout.decode().splitlines()[1:]]
        got = b.js("[...document.querySelectorAll('#coll li')].map(li => [li.firstChild"
                   ".textContent, ...li.lastChild.textContent.split(', ')])")
        self.assertEqual(len(want), 10)
        self.assertEqual([g[:2] for g in got], [[w[1], w[2]] for w in want])
        for g, w in zip(got, want):
            self.assertAlmostEqual(float(g[2]), float(w[6]), delta=0.0051)
        self.assertDispersion(b, top)
        b.js("window.scrollTo(0, 0)")
        b.screenshot(os.path.join(ARTEFACTS, "look-page.png"))
        b.click("#coll li:nth-child(2) button")
        self.assertEqual(b.js("document.getElementById('kwhead').textContent"), want[1][1])
        self.in_view(b, "#ctx")

        # Every word has its contexts, the rarest too; offsets count UTF-16 units.
        for typed, want in (("zebra", [(11, "w", "zebra", "")]),
                            ("cafe", None),
                            ("caf", [(12, "\U0001F600 ", "caf", "\u00e9 na\u00efve ab cd")]),
                            ("nave", [(12, "\U0001F600 caf\u00e9 ", "na\u00efve", " ab cd")]),
                            ("abcd", [(12, "\U0001F600 caf\u00e9 na\u00efve ", "ab cd", "")])):
            rows = self.typed(b, typed)
            if want is None:
                self.assertEqual(rows, [])
                continue
            self.assertEqual(rows, [typed.upper()])
            b.click("#rows tr")
            got = self.kwic(b)
            self.assertEqual(len(got), 1, typed)
            self.assertEqual(tuple(got[0][:1] + got[0][2:]), (want[0][0],) + want[0][2:])
            self.assertTrue(want[0][1] == "w" or got[0][1] == want[0][1], got)
            self.assertEqual(b.js("document.getElementById('kwnote').textContent"),
                             "Its one occurrence (line number, then the line).")
            self.assertDispersion(b, typed.upper())
        # Beyond the top 200 words the page says how to have the collocates.
        self.assertIn("This page holds the collocates of the top 200 words; for this word's, run "
                      "tallix-look --collocates ABCD.", b.js("document.getElementById('coll')"
                                                             ".textContent"))

        # The 150-byte word: cut in the list and the chart with its whole self as the title.
        self.assertEqual(self.typed(b, "pneu"), [LONG.upper()])
        self.assertEqual(b.js("document.querySelector('#rows td:nth-child(2)').title"), LONG.upper())
        self.assertEqual(b.js("document.querySelector('#bars .bar .w[title=%s]').textContent"
                              % LONG.upper()), LONG.upper())
        b.click("#rows tr")
        self.assertEqual(b.js("document.getElementById('kwhead').textContent"), LONG.upper())
        self.assertEqual(len(self.kwic(b)), 10)
        self.fits(b, 1280)

        # The keyboard: Tab reaches the first bar, arrows move, Space shows.
        b.click("h1")
        b.press("Tab")
        self.assertEqual(b.js("document.activeElement.dataset.i"), "0")
        b.press("ArrowDown", 2)
        b.press(" ")
        self.assertEqual(b.js("document.getElementById('kwhead').textContent"), self.words[2])
        self.in_view(b, "#ctx")
        # From the filter, Tab passes the download and the four headings to the rows, at the
        # row of the word shown.
        self.typed(b, "")
        b.press("Tab", 6)
        self.assertEqual(b.js("document.activeElement.dataset.i"), "2")
        b.press("ArrowDown", 3)
        b.press("Enter")
        self.assertEqual(b.js("document.getElementById('kwhead').textContent"), self.words[5])
        b.press("ArrowUp")
        b.press(" ")
        self.assertEqual(b.js("document.getElementById('kwhead').textContent"), self.words[4])
        self.in_view(b, "#ctx")
        b.press("End")
        self.assertEqual(b.js("document.activeElement.dataset.i"), "499")
        b.press("Tab")
        self.assertEqual(b.js("document.activeElement.id"), "more")

        # The download: the list as tallix-look --tsv writes it, made in the page.
        downloads = tempfile.mkdtemp(prefix="tallix-look-download-")
        self.addCleanup(shutil.rmtree, downloads, True)
        b.call("Browser.setDownloadBehavior", browser=True, behavior="allow",
               downloadPath=downloads, eventsEnabled=True)
        mark = len(b.events)
        b.click("#tsv")
        while True:
            b.wait_event("Browser.downloadProgress", since=mark)
            states = [e["params"]["state"] for e in b.events[mark:]
                      if e["method"] == "Browser.downloadProgress"]
            if states[-1] != "inProgress":
                break
            mark = len(b.events)
        self.assertEqual(states[-1], "completed")
        with open(os.path.join(downloads, "list.tsv"), "rb") as f:
            self.assertEqual(f.read(), self.tsv)
        # Its numbers round as printf does, a tie to the even digit.
        cases = [(0.125, 2), (0.375, 2), (0.625, 2), (2.875, 2), (0.03125, 4), (12.34375, 4),
                 (0.5, 0), (1.5, 0), (2.5, 0), (99.99999, 4), (0, 2), (1e6, 2)]
        rng = random.Random(3)
        cases += [(1e6 * rng.randint(1, 10**6) / rng.randint(10**6, 10**9), 2) for _ in range(300)]
        cases += [(100 * rng.randint(1, 1000) / rng.choice([8, 32, 64, 640, 3200]), 4)
                  for _ in range(300)]
        got = b.js("%s.map(([x, d]) => fixed(x, d))" % json.dumps(cases))
        self.assertEqual(got, ["%.*f" % (d, x) for x, d in cases])

        # A phone-width window: nothing wider than the window, count and per million in view.
        b.load(url, 390, 800, True)
        self.fits(b, 390)
        self.labels_readable(b)
        self.assertEqual(self.typed(b, "pneu"), [LONG.upper()])
        b.click("#rows tr")
        self.assertTrue(b.js("!!document.querySelector('tr.detail #ctx')"))
        self.in_view(b, "#ctx")
        self.fits(b, 390)
        cells = b.js("[...document.querySelectorAll('#rows tr[data-i] td')].map(td => {"
                     "const r = td.getBoundingClientRect(); return [r.left, r.right, "
                     "td.scrollWidth <= td.clientWidth, td.textContent];})")
        self.assertEqual(len(cells), 4)
        for left, right, whole, text in cells[2:]:
            self.assertTrue(left >= 0 and right <= 390 and whole, (left, right, text))
        self.typed(b, "")
        b.js("window.scrollTo(0, 0)")
        b.click("#bars .bar:nth-child(2)")
        self.assertTrue(b.js("!!document.querySelector('.bar + #ctx')"))
        self.assertEqual(b.js("document.getElementById('kwhead').textContent"), self.words[1])
        self.in_view(b, "#ctx")
        self.fits(b, 390)
        b.screenshot(os.path.join(ARTEFACTS, "look-page-phone.png"))

        errors = [e for e in b.events if e["method"] == "Runtime.exceptionThrown"
                  or (e["method"] == "Runtime.consoleAPICalled" and e["params"]["type"] == "error")
                  or (e["method"] == "Log.entryAdded" and e["params"]["entry"]["level"] == "error")]
        self.assertEqual(errors, [])
        fetched = [e["params"]["request"]["url"] for e in b.events
                   if e["method"] == "Network.requestWillBeSent"]
        self.assertTrue(fetched)
        # blob: is the list the page itself made for the download.
        self.assertEqual([u for u in fetched if not u.startswith(("file://", "blob:"))], [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
