"""Whole runs of tallix through pipes: the keys come from standard input, the
report and the work files are checked byte for byte in a fresh directory."""

import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

TALLIX = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TALLIX_BIN", "tallix"))

# Keys for the default name: any key for the first screen, Enter at the prompt.
DEFAULT_KEYS = b"x\n"


def report_line(word, count):
    return word.ljust(150, b" ")[:150] + b"   " + str(count).encode().rjust(10) + b"\r\n"


def report(rows):
    if not rows:
        return b""
    return b"".join(report_line(w, c) for w, c in rows) + b"\x1a"


class Run:
    def __init__(self, directory, proc):
        self.dir = directory
        self.code = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def files(self):
        return sorted(os.listdir(self.dir))


class TallixCase(unittest.TestCase):
    def setUp(self):
        self.fresh()

    def fresh(self):
        self.dir = tempfile.mkdtemp(prefix="tallix-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def put(self, name, data):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def run_tallix(self, keys=DEFAULT_KEYS, timeout=120, args=(), cwd=None):
        proc = subprocess.run([TALLIX, *args], input=keys, cwd=cwd or self.dir,
                              capture_output=True, timeout=timeout)
        return Run(self.dir, proc)

    def snapshot(self):
        """Every entry of the directory tree: its kind, and a file's bytes."""
        out = {}
        for base, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                path = os.path.join(base, name)
                st = os.lstat(path)
                if stat.S_ISLNK(st.st_mode):
                    what = ("link", os.readlink(path))
                elif stat.S_ISREG(st.st_mode):
                    with open(path, "rb") as f:
                        what = ("file", st.st_ino, f.read())
                else:
                    what = ("other", stat.S_IFMT(st.st_mode))
                out[os.path.relpath(path, self.dir)] = what
        return out

    def start_until_staged(self, text):
        """Starts a run on `text` with the default answer and returns once the
        staging copy "t.txt" exists (the work tables are made by then)."""
        self.put("TEXT.txt", text)
        proc = subprocess.Popen([TALLIX], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=self.dir)
        proc.stdin.write(DEFAULT_KEYS)
        proc.stdin.close()
        proc.stdin = None
        staged = os.path.join(self.dir, "t.txt")
        for _ in range(20000):
            if os.path.exists(staged) or proc.poll() is not None:
                break
            time.sleep(0.0005)
        return proc

    def assert_report(self, text, rows, stopwords=None):
        self.put("TEXT.txt", text)
        if stopwords is not None:
            self.put("stopword.txt", stopwords)
        run = self.run_tallix()
        self.assertEqual(run.code, 0, run.stderr)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.read("wrdfrq.txt"), report(rows))
        return run


class ReportTest(TallixCase):
    def test_words_normalised_and_ordered(self):
        cases = [
            (b"Hello, World!\r\n", [(b"HELLO", 1), (b"WORLD", 1)]),
            (b"it's e-mail 3.14 #1 & @home\r\n",
             [(b"#1", 1), (b"&", 1), (b"314", 1), (b"@HOME", 1), (b"EMAIL", 1), (b"IT", 1)]),
            ("Cats and dogs\nglass is s caf\u00e9\n".encode("utf-8"),
             [(b"AND", 1), (b"CAF", 1), (b"CAT", 1), (b"DOG", 1), (b"GLA", 1), (b"I", 1)]),
            (b"A THE CAT\r\nTHE A\r\n\r\nA the\r\n", [(b"A", 3), (b"THE", 3), (b"CAT", 1)]),
            (b"one\ttwo  two\r\n", [(b"TWO", 2), (b"ONE", 1)]),
            (b"cat catch cat\r\n", [(b"CAT", 2), (b"CATCH", 1)]),
        ]
        for text, rows in cases:
            with self.subTest(text=text):
                self.fresh()
                self.assert_report(text, rows)

    def test_report_bytes(self):
        run = self.assert_report(b"A THE CAT THE A A THE\r\n", [(b"A", 3), (b"THE", 3), (b"CAT", 1)])
        data = run.read("wrdfrq.txt")
        self.assertEqual(len(data), 496)
        self.assertEqual(data[153:163], b"         3")

    def test_long_word_cut_to_150(self):
        word = b"X" * 200
        run = self.assert_report(word + b" y\r\n", [(b"X" * 150, 1), (b"Y", 1)])
        self.assertEqual(run.read("wrdfrq.txt")[150:153], b"   ")

    def test_words_apart_by_150_bytes_count_once(self):
        a = b"Q" * 150 + b"A"
        b = b"Q" * 150 + b"B"
        self.assert_report(a + b" " + b + b"\r\n", [(b"Q" * 150, 2)])

    def test_empty_input_gives_an_empty_report(self):
        self.assert_report(b"", [])

    def test_answer_names_the_input(self):
        self.put("mytext.txt", b"alpha beta alpha\r\n")
        self.put("TEXT.txt", b"wrong\r\n")
        # Backspace (0x7F from a terminal, 0x08 does not delete) in the name.
        run = self.run_tallix(keys=b"x" + b"mytexz\x7ft\n")
        self.assertEqual(run.code, 0, run.stderr)
        self.assertEqual(run.read("wrdfrq.txt"), report([(b"ALPHA", 2), (b"BETA", 1)]))
        # A space is an answer of its own, and ".txt" is appended to any answer.
        self.put(" .txt", b"space\r\n")
        self.put("a.txt.txt", b"twice\r\n")
        for answer, word in ((b" ", b"SPACE"), (b"a.txt", b"TWICE")):
            with self.subTest(answer=answer):
                run = self.run_tallix(keys=b"x" + answer + b"\n")
                self.assertEqual(run.code, 0, run.stderr)
                self.assertEqual(run.read("wrdfrq.txt"), report([(word, 1)]))

    def test_binary_input_finishes(self):
        data = bytes(range(256)) * 40 + b"\x00\x1a word \x1a\r\nend\x1a\x1a"
        self.put("TEXT.txt", data)
        run = self.run_tallix()
        self.assertEqual(run.code, 0, run.stderr)
        out = run.read("wrdfrq.txt")
        self.assertEqual(len(out) % 165, 1)
        self.assertIn(b"WORD" + b" " * 146 + b"   ", out)


class MendedFaultTest(TallixCase):
    def test_eleven_spaces_do_not_end_a_line(self):
        self.assert_report(b"alpha" + b" " * 11 + b"beta" + b" " * 30 + b"gamma\r\n",
                           [(b"ALPHA", 1), (b"BETA", 1), (b"GAMMA", 1)])

    def test_text_after_80_spaces_is_kept(self):
        self.assert_report(b" " * 90 + b"late\r\n", [(b"LATE", 1)])

    def test_long_lines_keep_every_word(self):
        line = b" ".join(b"w%05d" % i for i in range(4000))  # about 28,000 bytes
        rows = sorted((b"W%05d" % i, 1) for i in range(4000))
        self.assert_report(line + b"\r\n", rows)

    def test_long_line_without_spaces(self):
        self.assert_report(b"z" * 3000 + b"\r\n", [(b"Z" * 150, 3)])

    def test_escape_at_the_prompt_leaves(self):
        self.put("TEXT.txt", b"words\r\n")
        run = self.run_tallix(keys=b"x\x1b")
        self.assertEqual(run.code, 0)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.files(), ["TEXT.txt"])


class StopWordTest(TallixCase):
    TEXT = (b"the cats of the city them they new york newyork\r\n"
            b"1990 2ND 3rd 007 0 A1\r\n")

    def test_stop_words_and_numbers_removed(self):
        stop = b"the\r\ncats\r\n  the\r\nof the\r\nnew\tyork\r\nthe\r\n"
        rows = [(w, 1) for w in (b"0", b"A1", b"CITY", b"NEW", b"OF", b"THEM", b"THEY", b"YORK")]
        run = self.assert_report(self.TEXT, rows, stopwords=stop)
        self.assertIn("stopword.dbf", run.files())
        self.assertIn("stopw.txt", run.files())

    def test_empty_stop_word_file_still_removes_numbers(self):
        rows = [(w, 1) for w in (b"0", b"A1", b"CAT", b"CITY", b"NEW", b"NEWYORK", b"OF",
                                 b"THEM", b"THEY", b"YORK")]
        self.assert_report(self.TEXT, [(b"THE", 2)] + rows, stopwords=b"")

    def test_numbers_stay_without_stop_word_file(self):
        run = self.assert_report(b"1990 2ND 007 0 A1\r\n",
                                 [(b"0", 1), (b"007", 1), (b"1990", 1), (b"2ND", 1), (b"A1", 1)])
        self.assertNotIn("stopword.dbf", run.files())
        self.assertNotIn("stopw.txt", run.files())

    def test_long_stop_word_line_is_one_entry(self):
        # Broken at 1360 bytes, the line's tail would be the stop word DOG.
        stop = b"the\r\n" + b"a" * 1360 + b"dog\r\n"
        run = self.assert_report(b"the dog and the cat\r\n", [(b"AND", 1), (b"CAT", 1), (b"DOG", 1)],
                                 stopwords=stop)
        self.assertEqual(run.read("stopw.txt"), stop)

    def test_stop_word_file_appearing_late_is_an_open_error(self):
        # The stop-word file appears once the staging copy "t.txt" exists, that
        # is after the work tables were made without a stop-word table; the
        # text is long enough that the run is still busy with it then.
        proc = self.start_until_staged(b"the cat sat on the mat\r\n" * 60000)
        self.put("stopword.txt", b"the\r\n")
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 1, err)
        self.assertEqual(err, b"\r\nError DBFNTX/1001  Open error: stopword.dbf (DOS Error 2)"
                              b"\r\nCalled from DBUSEAREA(0)  \r\nCalled from STOPWORD(294)  "
                              b"\r\nCalled from TALLIX(266)  ")
        self.assertIn(b"Error DBFNTX/1001  Open error: stopword.dbf", out)


class StagingFaultTest(TallixCase):
    TEXT = b"my own words\r\nmore words\n"

    def test_answer_naming_a_written_file_leaves_the_text(self):
        # The report, the staged stop list and the staging copy would each
        # replace the text; "t" only seemed safe.
        cases = [
            (b"wrdfrq", {"wrdfrq.txt": self.TEXT}),
            (b"stopw", {"stopw.txt": self.TEXT, "stopword.txt": b"the\r\n"}),
            (b"T", {"t.txt": self.TEXT}),
        ]
        for answer, files in cases:
            with self.subTest(answer=answer):
                self.fresh()
                for name, data in files.items():
                    self.put(name, data)
                run = self.run_tallix(keys=b"x" + answer + b"\n")
                self.assertEqual(run.code, 1, run.stderr)
                self.assertEqual(run.stderr, b"\r\nThe answer names " + answer +
                                 b".txt, which the run writes; the text is left as it is.")
                self.assertEqual(run.files(), sorted(files))
                for name, data in files.items():
                    self.assertEqual(run.read(name), data)

    def test_stop_word_file_as_the_text_is_only_read(self):
        stop = b"the cat\r\nsat\r\n"
        self.put("stopword.txt", stop)
        run = self.run_tallix(keys=b"xstopword\n")
        self.assertEqual(run.code, 0, run.stderr)
        self.assertEqual(run.read("wrdfrq.txt"), report([(b"CAT", 1), (b"THE", 1)]))
        self.assertEqual(run.read("stopword.txt"), stop)

    def test_read_only_stale_staging_copy_is_a_create_error(self):
        cases = [
            ("t.txt", None, b"Called from TALLIX(141)  "),
            ("stopw.txt", b"the\r\n", b"Called from STOPWORD(305)  \r\nCalled from TALLIX(266)  "),
        ]
        for stale, stopwords, callers in cases:
            with self.subTest(stale=stale):
                self.fresh()
                self.put("TEXT.txt", b"new words\r\n")
                if stopwords is not None:
                    self.put("stopword.txt", stopwords)
                self.put(stale, b"stale words\r\n")
                os.chmod(os.path.join(self.dir, stale), 0o444)
                run = self.run_tallix()
                message = b"Error BASE/1004  Create error: " + stale.encode()
                self.assertEqual(run.code, 1, run.stderr)
                self.assertEqual(run.stderr, b"\r\n" + message + b" (DOS Error 5)\r\n" + callers)
                # The box, with Quit chosen when the input ends.
                self.assertIn(message + b"\r\n(DOS Error 5)", run.stdout)
                self.assertRegex(run.stdout, rb"Quit +Retry +Default")
                self.assertEqual(run.read(stale), b"stale words\r\n")
                self.assertNotIn("wrdfrq.txt", run.files())


class InputCheckTest(TallixCase):
    """The text and the stop-word file are checked before any file is touched."""

    OLD_REPORT = report([(b"GOOD", 1)])

    def setUp(self):
        super().setUp()
        self.put("mybook.txt", b"my own words\r\n")
        self.put("wrdfrq.txt", self.OLD_REPORT)
        self.put("words.dbf", b"an old table")

    def assert_ends(self, keys, code, message, args=()):
        before = self.snapshot()
        run = self.run_tallix(keys=keys, args=args)
        self.assertEqual(run.code, code, run.stderr)
        self.assertEqual(run.stderr, b"\r\n" + message)
        self.assertEqual(self.snapshot(), before)
        self.assertEqual(run.read("wrdfrq.txt"), self.OLD_REPORT)
        return run

    def test_missing_or_unreadable_text_is_status_two(self):
        os.mkdir(os.path.join(self.dir, "folder.txt"))
        os.mkfifo(os.path.join(self.dir, "pipe.txt"))
        os.symlink("gone.txt", os.path.join(self.dir, "dangling.txt"))
        cases = [
            (b"mybok", b"mybok.txt: no such file in this directory"),
            (b"mybok.txt", b"mybok.txt: no such file in this directory"),
            (b"", b"TEXT.txt: no such file in this directory"),
            (b"folder.txt/mybook", b"folder.txt/mybook.txt: no such file"),
            (b"nowhere/mybook", b"nowhere/mybook.txt: no such directory on its path"),
            (b"mybook.txt/x", b"mybook.txt/x.txt: no such directory on its path"),
            (b"folder", b"folder.txt: is a directory"),
            (b"pipe", b"pipe.txt: is not a regular file"),
            (b"dangling", b"dangling.txt: a symbolic link to no file"),
        ]
        for answer, why in cases:
            with self.subTest(answer=answer):
                self.assert_ends(b"x" + answer + b"\n", 2,
                                 b"tallix: " + why + b"; nothing was changed")

    def test_unreadable_text_is_status_two(self):
        # Root reads a file without read permission; the message for a denied
        # open is shown by the check's unit test through the file double.
        if os.geteuid() == 0:
            self.skipTest("permission bits do not stop root")
        os.chmod(os.path.join(self.dir, "mybook.txt"), 0)
        self.assert_ends(b"xmybook\n", 2,
                         b"tallix: mybook.txt: cannot be read (permission denied); nothing was changed")

    def test_unreadable_stop_word_file_is_status_two(self):
        for make, why in ((os.mkdir, b"is a directory"), (os.mkfifo, b"is not a regular file")):
            with self.subTest(why=why):
                path = os.path.join(self.dir, "STOPWORD.TXT")
                make(path)
                self.assert_ends(b"xmybook\n", 2,
                                 b"tallix: stopword.txt: " + why + b"; nothing was changed")
                os.rmdir(path) if os.path.isdir(path) else os.remove(path)

    def test_answer_with_txt_reads_that_file(self):
        for answer in (b"mybook.txt", b"MYBOOK.TXT"):
            with self.subTest(answer=answer):
                run = self.run_tallix(keys=b"x" + answer + b"\n")
                self.assertEqual(run.code, 0, run.stderr)
                self.assertEqual(run.read("wrdfrq.txt"),
                                 report([(b"MY", 1), (b"OWN", 1), (b"WORD", 1)]))

    def test_the_same_file_as_a_written_one_is_refused(self):
        # Each spelling or link of a file the run writes would have it replace
        # the user's text (or stop list) with a work file.
        same = b", the same file as "
        tail = b", which the run writes; the text is left as it is."
        cases = [
            (b"./wrdfrq", {}, b"./wrdfrq.txt" + same + b"wrdfrq.txt"),
            (b".//wrdfrq", {}, b".//wrdfrq.txt" + same + b"wrdfrq.txt"),
            (b"../DIR/wrdfrq", {}, b"../DIR/wrdfrq.txt" + same + b"wrdfrq.txt"),
            (b"ABS/wrdfrq", {}, b"ABS/wrdfrq.txt" + same + b"wrdfrq.txt"),
            (b"linked", {"symlink": "wrdfrq.txt"}, b"linked.txt" + same + b"wrdfrq.txt"),
            (b"linked", {"hardlink": "wrdfrq.txt"}, b"linked.txt" + same + b"wrdfrq.txt"),
            (b"./stopw", {"stop": True}, b"./stopw.txt" + same + b"stopw.txt"),
            (b"linked", {"stop": True, "symlink": "stopw.txt"}, b"linked.txt" + same + b"stopw.txt"),
            (b"./t", {}, b"./t.txt" + same + b"t.txt"),
            (b"linked", {"hardlink": "t.txt"}, b"linked.txt" + same + b"t.txt"),
            (b"linked", {"symlink": "words.dbf"}, b"linked.txt" + same + b"words.dbf"),
        ]
        for answer, setup, message in cases:
            with self.subTest(answer=answer, setup=setup):
                self.fresh()
                # ABS: the directory's absolute path; DIR: its name.
                for old, new in ((b"ABS", self.dir), (b"DIR", os.path.basename(self.dir))):
                    answer = answer.replace(old, new.encode())
                    message = message.replace(old, new.encode())
                self.put("wrdfrq.txt", b"the user's text\r\n")
                self.put("words.dbf", b"the user's words\r\n")
                self.put("t.txt", b"the user's text\r\n")
                if setup.get("stop"):
                    self.put("stopword.txt", b"the\r\n")
                    self.put("stopw.txt", b"the user's stop list\r\n")
                if "symlink" in setup:
                    os.symlink(setup["symlink"], os.path.join(self.dir, "linked.txt"))
                if "hardlink" in setup:
                    os.link(os.path.join(self.dir, setup["hardlink"]),
                            os.path.join(self.dir, "linked.txt"))
                before = self.snapshot()
                run = self.run_tallix(keys=b"x" + answer + b"\n")
                self.assertEqual(run.code, 1, run.stderr)
                self.assertEqual(run.stderr, b"\r\nThe answer names " + message + tail)
                self.assertEqual(self.snapshot(), before)

    def test_more_words_than_one_run_can_index_is_status_two(self):
        # The index on the words takes 16,777,199 keys; one more is counted
        # before any file is touched.
        most = 16777199
        self.put("big.txt", b"a " * (most + 1))
        self.assert_ends(b"xbig\n", 2, b"tallix: big.txt: 16,777,200 words; one run can index "
                                        b"at most 16,777,199; nothing was changed")

    def test_a_stop_word_file_that_is_a_written_file_is_refused(self):
        os.symlink("stopw.txt", os.path.join(self.dir, "stopword.txt"))
        self.put("stopw.txt", b"the user's stop list\r\n")
        self.assert_ends(b"xmybook\n", 1, b"The stop-word file stopword.txt is the same file as "
                         b"stopw.txt, which the run writes; it is left as it is.")


class CommandLineTest(TallixCase):
    TEXT = b"to be or not to be\r\n"

    def test_name_gives_the_run_of_the_typed_name(self):
        self.put("mybook.txt", self.TEXT)
        typed = self.run_tallix(keys=b"xmybook\n")
        self.assertEqual(typed.code, 0, typed.stderr)
        files = {name: typed.read(name) for name in typed.files()}
        third = b"\r\n\r\n\r\nThe program generates WRDFRQ.TXT.\r\n"
        self.assertTrue(typed.stdout.endswith(third), typed.stdout)
        for name in ("mybook", "mybook.txt", "MYBOOK"):
            with self.subTest(name=name):
                self.fresh()
                self.put("mybook.txt", self.TEXT)
                run = self.run_tallix(keys=b"", args=[name])
                self.assertEqual(run.code, 0, run.stderr)
                self.assertEqual(run.stderr, b"")
                # The first two screens are not shown; the third is.
                self.assertEqual(run.stdout, third)
                self.assertEqual({n: run.read(n) for n in run.files()}, files)

    def test_name_is_checked_as_an_answer(self):
        self.put("wrdfrq.txt", b"keep")
        for args, code, message in (
                (["mybok"], 2, b"tallix: mybok.txt: no such file in this directory; nothing was changed"),
                (["./wrdfrq"], 1, b"The answer names ./wrdfrq.txt, the same file as wrdfrq.txt, "
                                  b"which the run writes; the text is left as it is.")):
            with self.subTest(args=args):
                run = self.run_tallix(keys=b"", args=args)
                self.assertEqual((run.code, run.stderr), (code, b"\r\n" + message))
                self.assertEqual(run.stdout, b"")
                self.assertEqual(run.files(), ["wrdfrq.txt"])

    def test_a_name_beginning_with_a_control_byte_is_a_name(self):
        # Only an empty answer means TEXT; the names on standard error show
        # their control bytes as \xHH, so none of them reaches the terminal.
        self.put("TEXT.txt", self.TEXT)
        cases = [
            (b"\tmybook", b"\\x09mybook.txt"),
            (b"\x01nosuch", b"\\x01nosuch.txt"),
            (b"\x1b[2Jmybook", b"\\x1b[2Jmybook.txt"),
            (b"x\x1b]2;T\x07", b"x\\x1b]2;T\\x07.txt"),
        ]
        for name, shown in cases:
            with self.subTest(name=name):
                run = self.run_tallix(keys=b"", args=[name])
                self.assertEqual(run.code, 2, run.stderr)
                self.assertEqual(run.stderr, b"\r\ntallix: " + shown +
                                 b": no such file in this directory; nothing was changed")
                self.assertEqual(run.files(), ["TEXT.txt"])
        self.put("\tmybook.txt", b"tabbed name\r\n")
        run = self.run_tallix(keys=b"", args=[b"\tmybook"])
        self.assertEqual((run.code, run.stderr), (0, b""))
        self.assertEqual(run.read("wrdfrq.txt"), report([(b"NAME", 1), (b"TABBED", 1)]))
        # At the prompt a control key is no key: the answer is what was typed.
        self.put("mybook.txt", b"typed\r\n")
        run = self.run_tallix(keys=b"x" + b"my\x01book\n")
        self.assertEqual((run.code, run.stderr), (0, b""))
        self.assertEqual(run.read("wrdfrq.txt"), report([(b"TYPED", 1)]))

    def test_help_version_and_bad_arguments(self):
        self.put("TEXT.txt", self.TEXT)
        help_run = self.run_tallix(keys=b"", args=["--help"])
        self.assertEqual((help_run.code, help_run.stderr), (0, b""))
        self.assertTrue(help_run.stdout.startswith(b"Usage: tallix [NAME]\n"), help_run.stdout)
        for part in (b"wrdfrq.txt", b"Ctrl+C", b"Exit status: 0 done"):
            self.assertIn(part, help_run.stdout)
        self.assertEqual(self.run_tallix(keys=b"", args=["-h"]).stdout, help_run.stdout)
        version = self.run_tallix(keys=b"", args=["--version"])
        self.assertEqual((version.code, version.stderr), (0, b""))
        self.assertRegex(version.stdout, rb"^tallix [0-9][0-9.]*\n$")
        hint = b"Usage: tallix [NAME]; tallix --help tells more.\n"
        for args, line in ((["--frob"], b"tallix: unknown option --frob"),
                           (["a", "b"], b"tallix: one NAME at most, 2 given"),
                           (["--help", "TEXT"], b"tallix: --help takes no other argument")):
            with self.subTest(args=args):
                run = self.run_tallix(keys=b"x\n", args=args)
                self.assertEqual((run.code, run.stdout), (2, b""))
                self.assertEqual(run.stderr, line + b"\n" + hint)
                self.assertEqual(run.files(), ["TEXT.txt"])


class SecondRunTest(TallixCase):
    BUSY = b"\r\ntallix: another tallix run is working in this directory; nothing was changed"

    def start_at_first_screen(self):
        """Starts a run that holds the directory and waits at its first screen."""
        proc = subprocess.Popen([TALLIX], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=self.dir)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        seen = b""
        deadline = time.monotonic() + 60
        while b"This programme supplies" not in seen:
            self.assertLess(time.monotonic(), deadline, seen)
            chunk = os.read(proc.stdout.fileno(), 4096)
            self.assertTrue(chunk, "the first run ended: " + repr(seen))
            seen += chunk
        return proc

    def test_a_second_run_is_refused_while_the_first_works(self):
        self.put("TEXT.txt", b"some words some\r\n")
        self.put("wrdfrq.txt", b"the last report")
        first = self.start_at_first_screen()
        before = self.snapshot()
        for keys, args in ((DEFAULT_KEYS, ()), (b"", ["TEXT"]), (b"", ["nosuch"])):
            with self.subTest(args=args):
                run = self.run_tallix(keys=keys, args=args)
                self.assertEqual((run.code, run.stderr), (2, self.BUSY))
                self.assertNotIn(b"This programme", run.stdout)
                self.assertEqual(self.snapshot(), before)
        # The first goes on as if alone; once it has ended, a run goes on again.
        out, err = first.communicate(DEFAULT_KEYS, timeout=120)
        self.assertEqual((first.returncode, err), (0, b""))
        self.assertEqual(self.read("wrdfrq.txt"), report([(b"SOME", 2), (b"WORD", 1)]))
        again = self.run_tallix()
        self.assertEqual((again.code, again.stderr), (0, b""))

    def test_an_unwritable_directory_still_gives_its_error(self):
        # The hold on the directory needs no write permission: the run meets
        # the directory as before, at its first create. Root runs it as nobody.
        command = [TALLIX, "TEXT"]
        if os.geteuid() == 0:
            command = ["runuser", "-u", "nobody", "--"] + command
            try:
                subprocess.run(command[:-1] + ["--version"], capture_output=True, check=True)
            except (OSError, subprocess.CalledProcessError):
                self.skipTest("no way to run tallix as another user than root")
        self.put("TEXT.txt", b"words\r\n")
        os.chmod(self.dir, 0o555)
        self.addCleanup(os.chmod, self.dir, 0o755)
        proc = subprocess.run(command, stdin=subprocess.DEVNULL, cwd=self.dir,
                              capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn(b"Error DBFNTX/1004  Create error: tempstru.dbf (DOS Error 5)", proc.stderr)
        self.assertEqual(os.listdir(self.dir), ["TEXT.txt"])


class CancelTest(TallixCase):
    def test_signal_while_working_cancels_cleanly(self):
        # SIGINT during the run sets the break flag; the run stops at the next
        # statement, writes the listing, closes its tables and ends killed by
        # SIGINT.
        proc = self.start_until_staged(b"alpha beta gamma delta epsilon\r\n" * 200000)
        time.sleep(0.2)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, -signal.SIGINT, err)
        self.assertTrue(err.startswith(b"\r\nCancelled at: "), err)
        self.assertIn(b"TALLIX (", err)
        self.assertTrue(err.endswith(b" in tallix\r\n"), err)
        self.assertNotIn("wrdfrq.txt", os.listdir(self.dir))
        try:
            import dbfread
        except ImportError:
            return
        for name in ("records.dbf", "words.dbf"):
            path = os.path.join(self.dir, name)
            if os.path.exists(path):
                table = dbfread.DBF(path)
                self.assertEqual(len(list(table)), table.header.numrecords)


class WorkFileTest(TallixCase):
    LEFT = ["freq.ntx", "nr.ntx", "t.txt", "temp.dbf", "word.ntx", "words.dbf", "wrdfrq.dbf",
            "wrdfrq.ntx", "wrdfrq.txt"]

    def test_files_left_and_removed(self):
        for old in ("temp2.dbf", "wrdfrq.ndx", "word.ndx", "records.dbf", "temp1.dbf"):
            self.put(old, b"old")
        self.put("stopword.dbf", b"old stop table")
        run = self.assert_report(b"a b a\r\n", [(b"A", 2), (b"B", 1)])
        self.assertEqual(run.files(), sorted(self.LEFT + ["TEXT.txt", "stopword.dbf"]))
        self.assertEqual(run.read("stopword.dbf"), b"old stop table")

    def test_files_with_stop_words(self):
        run = self.assert_report(b"a b a\r\n", [(b"A", 2), (b"B", 1)], stopwords=b"zz\r\n")
        self.assertEqual(run.files(), sorted(self.LEFT + ["TEXT.txt", "stopword.txt",
                                                          "stopword.dbf", "stopw.txt"]))

    def test_second_run_same_report(self):
        text = b"to be or not to be\r\nthat is the question\r\n"
        first = self.assert_report(text, [(b"BE", 2), (b"TO", 2), (b"I", 1), (b"NOT", 1),
                                          (b"OR", 1), (b"QUESTION", 1), (b"THAT", 1), (b"THE", 1)])
        again = self.run_tallix()
        self.assertEqual(again.code, 0, again.stderr)
        self.assertEqual(again.read("wrdfrq.txt"), first.read("wrdfrq.txt"))

    def test_tables_read_back(self):
        try:
            import dbfread  # noqa: F401
        except ImportError:
            self.skipTest("python3-dbfread is not installed")
        import dbfread
        self.assert_report(b"b a b c b a\r\n", [(b"B", 3), (b"A", 2), (b"C", 1)])
        freq = [(r["WORD"], r["NR"]) for r in dbfread.DBF(os.path.join(self.dir, "wrdfrq.dbf"))]
        self.assertEqual(freq, [("B", 3), ("A", 2), ("C", 1)])
        temp = [(r["WORD"], r["NR"]) for r in dbfread.DBF(os.path.join(self.dir, "temp.dbf"))]
        self.assertEqual(temp, freq)
        words = [(r["NR"], r["WORD"]) for r in dbfread.DBF(os.path.join(self.dir, "words.dbf"))]
        self.assertEqual(words, [("       1", w) for w in ["B", "A", "B", "C", "B", "A"]])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
