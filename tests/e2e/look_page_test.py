"""The page of tallix-look --html in a real browser: headless Chromium from
the distribution, driven through its DevTools pipe with the standard library
alone. The page loads with no console error and no request beyond the file
itself (a proxy on an unused port makes any fetch fail), shows the chart and
the curve, filters the list as text is typed, shows a clicked word's lines,
fits a phone-width window; its screenshot is kept in the build directory."""

import base64
import fcntl
import json
import os
import random
import select
import shutil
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
        args = [BROWSER, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-extensions", "--disable-background-networking", "--disable-sync",
                "--no-default-browser-check", "--proxy-server=127.0.0.1:9",
                "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"]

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

    def send(self, method, **params):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params}
        if self.session:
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

    def call(self, method, timeout=30, **params):
        want = self.send(method, **params)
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
        with open(os.path.join(self.dir, "TEXT.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        p = subprocess.run([TALLIX], input=b"x\n", cwd=self.dir, capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.page = os.path.join(self.dir, "page.html")
        p = subprocess.run([LOOK, "--html", self.page], cwd=self.dir, capture_output=True,
                           timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_page_in_a_browser(self):
        profile = tempfile.mkdtemp(prefix="tallix-look-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        b = DevTools(profile)
        self.addCleanup(b.close)
        b.call("Emulation.setDeviceMetricsOverride", width=1280, height=900, deviceScaleFactor=1,
               mobile=False)
        b.call("Page.navigate", url="file://" + self.page)
        b.wait_event("Page.loadEventFired")

        # The mark before the doctype leaves the page in standards mode.
        self.assertEqual(b.js("document.compatMode"), "CSS1Compat")
        self.assertEqual(b.js("document.querySelectorAll('#bars rect').length"), 50)
        self.assertGreater(b.js("document.querySelector('#curve polyline').points.length"), 50)
        self.assertEqual(b.js("document.querySelectorAll('#rows tr').length"), 500)

        # Typing filters the list.
        b.js("document.getElementById('filter').focus()")
        b.call("Input.insertText", text="w01")
        words = b.js("[...document.querySelectorAll('#rows tr td:nth-child(2)')]"
                     ".map(td => td.textContent)")
        self.assertEqual(sorted(words), ["W0%d" % i for i in range(10, 20)])
        b.call("Input.insertText", text="2")
        self.assertEqual(b.js("[...document.querySelectorAll('#rows tr')].map(r => r.dataset.word)"),
                         ["W012"])

        # A clicked word shows its lines; a word beyond the top 200 says so.
        b.js("document.querySelector('#rows tr').click()")
        self.assertGreater(b.js("document.querySelectorAll('#kwic div').length"), 0)
        self.assertEqual(b.js("document.querySelector('#kwic b').textContent"), "w012")
        b.js("document.getElementById('filter').value='ZEBRA';"
             "document.getElementById('filter').dispatchEvent(new Event('input'));"
             "document.querySelector('#rows tr').click()")
        self.assertIn("not among the top 200", b.js("document.getElementById('kwnote').textContent"))
        b.js("document.getElementById('filter').value='';"
             "document.getElementById('filter').dispatchEvent(new Event('input'));"
             "document.querySelector('#bars .bar').dispatchEvent(new MouseEvent('click', {bubbles: true}))")

        b.js("window.scrollTo(0, 0)")
        shot = b.call("Page.captureScreenshot", format="png")["data"]
        with open(os.path.join(ARTEFACTS, "look-page.png"), "wb") as f:
            f.write(base64.b64decode(shot))

        # A phone-width window: nothing wider than the window.
        b.call("Emulation.setDeviceMetricsOverride", width=390, height=800, deviceScaleFactor=2,
               mobile=True)
        mark = len(b.events)
        b.call("Page.reload")
        b.wait_event("Page.loadEventFired", since=mark)
        self.assertLessEqual(b.js("document.documentElement.scrollWidth"), 390)
        shot = b.call("Page.captureScreenshot", format="png")["data"]
        with open(os.path.join(ARTEFACTS, "look-page-phone.png"), "wb") as f:
            f.write(base64.b64decode(shot))

        errors = [e for e in b.events if e["method"] == "Runtime.exceptionThrown"
                  or (e["method"] == "Runtime.consoleAPICalled" and e["params"]["type"] == "error")
                  or (e["method"] == "Log.entryAdded" and e["params"]["entry"]["level"] == "error")]
        self.assertEqual(errors, [])
        fetched = [e["params"]["request"]["url"] for e in b.events
                   if e["method"] == "Network.requestWillBeSent"]
        self.assertTrue(fetched)
        self.assertEqual([u for u in fetched if not u.startswith("file://")], [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
