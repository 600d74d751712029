"""Whole runs that meet hostile conditions: a kill in the middle of an index
build, cancels by key and by signal, closed standard streams, and symbolic or
hard links at the names of the work files."""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(os.path.dirname(HERE), "..", "bench", "gen_corpus.py")
TALLIX = None


def dbf_is_sound(path):
    """The header's record count, header and record lengths account for the
    file's size (a table closed properly; the end mark 0x1A may follow)."""
    with open(path, "rb") as f:
        data = f.read()
    count, header, record = struct.unpack("<IHH", data[4:12])
    return len(data) - (header + count * record) in (0, 1)


def files_of(directory):
    """Every file's bytes, the .dbf date of last update (bytes 1 to 3) left out."""
    out = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            data = f.read()
        if name.endswith(".dbf"):
            data = data[:1] + b"\0\0\0" + data[4:]
        out[name] = data
    return out


class FaultCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tallix-faults-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def test_kill_during_index_build_leaves_no_sort_run_file(self):
        tmp = self.path("tmp")
        os.mkdir(tmp)
        with open(self.path("TEXT.txt"), "wb") as f:
            subprocess.run([sys.executable, GEN, "3"], stdout=f, check=True)
        env = dict(os.environ, TMPDIR=tmp)
        proc = subprocess.Popen([TALLIX], cwd=self.dir, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        proc.stdin.write(b"x\n")
        proc.stdin.close()
        seen = False
        deadline = time.time() + 120
        while not seen and proc.poll() is None and time.time() < deadline:
            try:
                for fd in os.listdir(f"/proc/{proc.pid}/fd"):
                    if "tallix-sort" in os.readlink(f"/proc/{proc.pid}/fd/{fd}"):
                        seen = True
            except OSError:
                pass
            if not seen:
                time.sleep(0.002)
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
        proc.wait()
        self.assertTrue(seen, "the run ended before its sort-run file was seen")
        self.assertEqual(os.listdir(tmp), [])

    def test_a_file_size_limit_is_a_write_error_not_a_signal(self):
        with open(self.path("TEXT.txt"), "wb") as f:
            gen = subprocess.run([sys.executable, GEN, "1"], capture_output=True, check=True)
            f.write(gen.stdout[:400000])
        # 100 blocks of 1024 bytes: the text fits, the files made of it do not.
        proc = subprocess.run(["bash", "-c", 'ulimit -f 100; exec "$0"', TALLIX], cwd=self.dir,
                              input=b"x\n", capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertRegex(proc.stderr, rb"^\r\nError [A-Z]+/\d+  Write error: \S+ \(DOS Error 112\)")
        # The box, with Quit chosen when the input ends.
        self.assertRegex(proc.stdout, rb"Write error: \S+\r\n\(DOS Error 112\)")

    def test_a_cancel_by_key_is_status_130_and_esc_at_the_prompt_is_0(self):
        with open(self.path("TEXT.txt"), "wb") as f:
            f.write(b"the cat\r\n")
        accept = b"\r\nCancelled at: __ACCEPT (0)\r\nTALLIX (52) in tallix\r\n"
        wait = b"\r\nCancelled at: __WAIT (0)\r\nTALLIX (28) in tallix\r\n"
        cases = [
            (b"x\x03", 130, accept),       # Ctrl+C
            (b"x\x1c", 130, accept),       # Ctrl+\\
            (b"x\x1bc", 130, accept),      # Alt+C
            (b"\x03x", 130, wait),         # Ctrl+C is no "any key"
            (b"", 130, wait),              # the keys end where one is needed
            (b"x\x1b", 0, b""),            # Esc leaves: no cancel
        ]
        for keys, code, err in cases:
            with self.subTest(keys=keys):
                proc = subprocess.run([TALLIX], cwd=self.dir, input=keys, capture_output=True,
                                      timeout=60)
                self.assertEqual((proc.returncode, proc.stderr), (code, err))
                self.assertEqual(sorted(os.listdir(self.dir)), ["TEXT.txt"])

    def test_sigterm_lists_closes_the_tables_and_ends_by_the_signal(self):
        with open(self.path("TEXT.txt"), "wb") as f:
            subprocess.run([sys.executable, GEN, "8"], stdout=f, check=True)
        proc = subprocess.Popen([TALLIX, "TEXT"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 60
        while not os.path.exists(self.path("words.dbf")) and time.time() < deadline:
            time.sleep(0.002)
        time.sleep(0.3)
        proc.send_signal(signal.SIGTERM)
        err = proc.communicate(timeout=120)[1]
        self.assertEqual(proc.returncode, -signal.SIGTERM, err)
        self.assertRegex(err, rb"^\r\nCancelled at: (.+\r\n)*TALLIX \(\d+\) in tallix\r\n$")
        self.assertNotIn("wrdfrq.txt", os.listdir(self.dir))
        for name in ("records.dbf", "words.dbf"):
            if os.path.exists(self.path(name)):
                self.assertTrue(dbf_is_sound(self.path(name)), name)
        # The shell that waits for it is told so.
        script = '"$0" TEXT >/dev/null & echo $!; wait $!; echo $?'
        sh = subprocess.Popen(["sh", "-c", script, TALLIX], cwd=self.dir,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        pid = int(sh.stdout.readline())
        time.sleep(0.3)
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(sh.communicate(timeout=120)[0], b"143\n")

    def test_a_box_no_terminal_shows_quits_at_once(self):
        # Keys from a terminal, standard output and error in files: no one
        # would see the box, so the error quits as through a pipe.
        with open(self.path("TEXT.txt"), "wb") as f:
            gen = subprocess.run([sys.executable, GEN, "1"], capture_output=True, check=True)
            f.write(gen.stdout[:400000])
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        with open(self.path("out"), "wb") as out, open(self.path("err"), "wb") as err:
            proc = subprocess.run(["bash", "-c", 'ulimit -f 100; exec "$0" TEXT', TALLIX],
                                  cwd=self.dir, stdin=slave, stdout=out, stderr=err, timeout=60)
        os.close(slave)
        self.assertEqual(proc.returncode, 1)
        with open(self.path("err"), "rb") as f:
            self.assertRegex(f.read(), rb"^\r\nError [A-Z]+/\d+  Write error: \S+ \(DOS Error 112\)")
        with open(self.path("out"), "rb") as f:
            self.assertRegex(f.read(), rb"Write error: \S+\r\n\(DOS Error 112\)")

    def test_closed_standard_streams(self):
        text = b"the cat and the dog\r\nthe end\r\n"
        ref = self.path("ref")
        os.mkdir(ref)
        with open(os.path.join(ref, "TEXT.txt"), "wb") as f:
            f.write(text)
        proc = subprocess.run([TALLIX, "TEXT"], cwd=ref, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        want = files_of(ref)
        third = b"\r\n\r\n\r\nThe program generates WRDFRQ.TXT.\r\n"
        refused = (b"tallix: standard input is closed, and the dialogue needs keys; "
                   b"give the text's NAME to run without them\n")
        # A closed stream is the null device to the run: with NAME, or with
        # keys piped in, the run leaves the files of any other run and nothing
        # of the screen or the error stream in them. Without NAME and with
        # standard input closed, no key can come: status 2, nothing touched.
        cases = [
            ("<&-", ["TEXT"], b"", 0, third, b""),
            ("<&-", [], b"", 2, b"", refused),
            (">&-", ["TEXT"], b"", 0, None, b""),
            (">&-", [], b"x\n", 0, None, b""),
            ("2>&-", ["TEXT"], b"", 0, third, None),
            ("2>&-", [], b"x\n", 0, None, None),
        ]
        for n, (close, args, keys, code, out, err) in enumerate(cases):
            with self.subTest(close=close, args=args):
                work = self.path("run%d" % n)
                os.mkdir(work)
                with open(os.path.join(work, "TEXT.txt"), "wb") as f:
                    f.write(text)
                proc = subprocess.run(["sh", "-c", 'exec "$0" "$@" ' + close, TALLIX, *args],
                                      cwd=work, input=keys, capture_output=True, timeout=60)
                self.assertEqual(proc.returncode, code, proc.stderr)
                if out is not None:
                    self.assertEqual(proc.stdout, out)
                if err is not None:
                    self.assertEqual(proc.stderr, err)
                self.assertEqual(files_of(work), {"TEXT.txt": text} if code else want)

    def test_an_error_with_standard_error_closed_goes_into_no_file(self):
        with open(self.path("TEXT.txt"), "wb") as f:
            f.write(b"the cat\r\n")
        with open(self.path("t.txt"), "wb") as f:
            f.write(b"stale\r\n")
        os.chmod(self.path("t.txt"), 0o444)
        proc = subprocess.run(["sh", "-c", 'exec "$0" TEXT 2>&-', TALLIX], cwd=self.dir,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"Create error: t.txt", proc.stdout)  # the box, Quit chosen
        for name, data in files_of(self.dir).items():
            self.assertNotIn(b"Called from", data, name)
        self.assertNotIn("qv_out.log", os.listdir(self.dir))

    def test_links_at_work_file_names_are_replaced_not_followed(self):
        outside = self.path("outside")
        os.mkdir(outside)
        with open(os.path.join(outside, "keep"), "wb") as f:
            f.write(b"keep me")
        work = self.path("work")
        os.mkdir(work)
        with open(os.path.join(work, "TEXT.txt"), "wb") as f:
            f.write(b"the cat and the dog\r\n")
        links = {"wrdfrq.txt": "keep", "wrdfrq.ntx": "new-ntx", "freq.ntx": "new-freq",
                 "temp.dbf": "new-temp"}
        for name, target in links.items():
            os.symlink(os.path.join(outside, target), os.path.join(work, name))
        proc = subprocess.run([TALLIX], cwd=work, input=b"x\n", capture_output=True,
                              timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(sorted(os.listdir(outside)), ["keep"])
        with open(os.path.join(outside, "keep"), "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        for name in links:
            self.assertFalse(os.path.islink(os.path.join(work, name)), name)
        with open(os.path.join(work, "wrdfrq.txt"), "rb") as f:
            report = f.read()
        self.assertEqual(len(report), 4 * 165 + 1)
        self.assertTrue(report.startswith(b"THE".ljust(150) + b"   " + b"2".rjust(10)))

    def test_hard_links_at_work_file_names_keep_the_users_bytes(self):
        # Each opened-in-place work name a second name of a user's file.
        mine = {}
        for name in ("freq.ntx", "wrdfrq.ntx", "wrdfrq.txt"):
            own = self.path("mine-" + name)
            mine[own] = ("user's " + name).encode() * 100
            with open(own, "wb") as f:
                f.write(mine[own])
            os.link(own, self.path(name))
        with open(self.path("TEXT.txt"), "wb") as f:
            f.write(b"the cat and the dog\r\n")
        proc = subprocess.run([TALLIX], cwd=self.dir, input=b"x\n", capture_output=True,
                              timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        for own, data in mine.items():
            with open(own, "rb") as f:
                self.assertEqual(f.read(), data, own)
            self.assertEqual(os.stat(own).st_nlink, 1, own)
        with open(self.path("wrdfrq.txt"), "rb") as f:
            self.assertEqual(len(f.read()), 4 * 165 + 1)

    def test_a_long_answer_typed_ahead_arrives_whole(self):
        name = ("abcdefghij" * 20).encode()
        with open(self.path(name.decode() + ".txt"), "wb") as f:
            f.write(b"the cat\r\n")
        proc = subprocess.run([TALLIX], cwd=self.dir, input=b"x" + name + b"\n",
                              capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stderr, b"")
        with open(self.path("wrdfrq.txt"), "rb") as f:
            self.assertEqual(len(f.read()), 2 * 165 + 1)


if __name__ == "__main__":
    TALLIX = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ["TALLIX_BIN"])
    unittest.main(argv=[sys.argv[0]])
