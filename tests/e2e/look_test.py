"""Whole runs of tallix, then tallix-look over the files they leave: the
concordance and --lines against an independent count over t.txt, --stats and
--tsv against the tables read with dbfread, the files missing, stale or
damaged, and every file of the run unchanged after every call."""

import fcntl
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import runs

from dbfread import DBF

TALLIX = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TALLIX_BIN", "tallix"))
LOOK = os.environ.get("TALLIX_LOOK_BIN") or os.path.join(os.path.dirname(TALLIX), "tallix-look")

LONG_WORD = b"Lo" + b"n" * 160 + b"gword"  # 167 bytes: stored as its first 150
# A line the staging copy breaks (it is longer than 1360 bytes): WHALE stands
# near its end.
LONG_LINE = b" ".join([b"filler%d" % i for i in range(300)]) + b" whale at the end"

TEXT = b"\n".join([
    b"Zebra opens the text; cats and a cat.",
    b"The U.S.A. is a country; usa, U-S-A and USA again.",
    b"dog dog dogs DOG. Dog's day",
    b"",
    b"   ",
    b"\ttab\tseparated\twords the cat",
    LONG_WORD + b" and " + LONG_WORD + b"s",
    LONG_LINE,
    b"caf\xc3\xa9 cr\rjoined the end",
    b"the last line holds the zebra",
] + [b"the cat sat on the mat with %d dogs" % i for i in range(400)] + [b"and a last zebra"])


def generated_text(seed, words=24000):
    """Lines of 12 words drawn from 2,000 with falling weights: enough words
    for an index of more than 4,096 pages."""
    rng = random.Random(seed)
    vocab = ["%s%d" % (rng.choice(["apple", "pear", "plum", "fig"]), i) for i in range(2000)]
    weights = [1.0 / (i + 1) for i in range(len(vocab))]
    picks = rng.choices(vocab, weights, k=words)
    return b"\n".join(" ".join(picks[i:i + 12]).encode() for i in range(0, words, 12))


def stored_words(line):
    """The words a run takes from a line of t.txt, written from the rules
    alone: the first 1360 bytes, upper case, tabs as spaces, only A-Z 0-9
    space # & @ kept, every final run of S removed, each cut to 150."""
    line = line[:1360].upper().replace(b"\t", b" ")
    kept = bytes(c for c in line if chr(c) in "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 #&@")
    out = []
    for tok in kept.split(b" "):
        tok = tok.rstrip(b"S")
        if tok:
            out.append(tok[:150])
    return out


def text_lines(data):
    if data.endswith(b"\x1a"):
        data = data[:-1]
    if not data:
        return []
    lines = data.split(b"\r\n")
    if data.endswith(b"\r\n"):
        lines.pop()
    return lines


def expected_lines(directory, word):
    """Line numbers of t.txt, one per occurrence of the stored `word`."""
    with open(os.path.join(directory, "t.txt"), "rb") as f:
        lines = text_lines(f.read())
    return [n for n, l in enumerate(lines, 1) for w in stored_words(l) if w == word]


class LookCase(unittest.TestCase):
    @classmethod
    def make_run(cls, text, stopwords=None):
        return runs.make_run(TALLIX, text, stopwords, "tallix-look-e2e-")

    @classmethod
    def setUpClass(cls):
        cls.plain = cls.make_run(TEXT)
        cls.stop = cls.make_run(TEXT, b"the\r\nand\r\n")
        cls.large = cls.make_run(generated_text(1))
        cls.other = cls.make_run(generated_text(2))

    @classmethod
    def tearDownClass(cls):
        for d in (cls.plain, cls.stop, cls.large, cls.other):
            shutil.rmtree(d, True)

    def snapshot(self, d):
        out = {}
        for name in sorted(os.listdir(d)):
            p = os.path.join(d, name)
            st = os.stat(p)
            with open(p, "rb") as f:
                out[name] = (f.read(), st.st_mtime_ns, st.st_size)
        return out

    def look(self, d, *args, status=0):
        before = self.snapshot(d)
        p = subprocess.run([LOOK, *args], cwd=d, capture_output=True, timeout=60)
        self.assertEqual(self.snapshot(d), before, "tallix-look changed a file of the run")
        self.assertEqual(p.returncode, status, (args, p.stdout[:500], p.stderr))
        return p

    def test_concordance_and_lines_equal_an_independent_count(self):
        cases = [
            (b"cats", b"CAT"),                       # a plural
            (b"u.s.a", b"USA"),                      # punctuation inside a word
            (LONG_WORD + b"xyz", LONG_WORD.upper()[:150]),  # cut at 150
            (b"whale", b"WHALE"),                    # in a line the staging copy broke
            (b"zebra", b"ZEBRA"),                    # on the first and the last line
            (b"dogs", b"DOG"),                       # several in one line
            (b"crjoined", b"CRJOINED"),              # a CR inside a line joins
            (b"caf", b"CAF"),
        ]
        for d in (self.plain, self.stop):
            for asked, word in cases:
                with self.subTest(run=d, word=asked):
                    want = expected_lines(d, word)
                    self.assertTrue(want)
                    p = self.look(d, "--lines", asked)
                    self.assertEqual(p.stdout, b"".join(b"%d\n" % n for n in sorted(set(want))))
                    p = self.look(d, "-w", "200", asked)
                    rows = p.stdout.splitlines()
                    self.assertEqual([int(r.split()[0]) for r in rows], want)
                    for r in rows:
                        m = re.search(rb"\[([^\]]*)\]", r)
                        self.assertIsNotNone(m, r)
                        # Control bytes show as spaces (a CR inside a word joins it).
                        self.assertEqual(stored_words(m.group(1).replace(b" ", b"")), [word], r)
                        self.assertLessEqual(len(r.decode("utf-8", "replace")), 200)
        with open(os.path.join(self.plain, "t.txt"), "rb") as f:
            lines = text_lines(f.read())
        self.assertEqual(stored_words(lines[0])[0], b"ZEBRA")
        self.assertEqual(stored_words(lines[-1])[-1], b"ZEBRA")
        self.assertTrue(any(b"WHALE" in stored_words(l) for l in lines if len(l) < len(LONG_LINE)))

    def test_limit_several_words_and_a_word_not_there(self):
        d = self.plain
        p = self.look(d, "-n", "3", "-w", "60", "cat", "zebra")
        out = p.stdout.decode()
        total = len(expected_lines(d, b"CAT"))
        self.assertIn("CAT: %d occurrences\n" % total, out)
        self.assertIn("3 of %d occurrences shown\n" % total, out)
        self.assertIn("ZEBRA: 3 occurrences\n", out)
        self.assertEqual(out.count("[cat]") + out.count("[cats]"), 3)
        p = self.look(d, "cat", "unicorn", status=1)
        self.assertTrue(p.stdout.startswith(b"CAT: %d occurrences\n" % total))
        self.assertEqual(p.stderr, b"tallix-look: UNICORN is not in the corpus\n")
        p = self.look(d, "--lines", "s", status=2)
        self.assertEqual(p.stdout, b"")

    def test_stats_and_tsv_agree_with_the_tables(self):
        for d in (self.plain, self.stop):
            with self.subTest(run=d):
                words = list(DBF(os.path.join(d, "words.dbf"), raw=True))
                freq = [(r["WORD"].rstrip(b" ").decode(), int(r["NR"]))
                        for r in DBF(os.path.join(d, "wrdfrq.dbf"), raw=True)]
                total = sum(c for _, c in freq)
                tsv = self.look(d, "--tsv").stdout.decode().splitlines()
                self.assertEqual(tsv[0], "rank\tword\tcount\tper_million\tcumulative_percent")
                self.assertEqual(len(tsv), len(freq) + 1)
                cum = 0
                for i, (row, (w, c)) in enumerate(zip(tsv[1:], freq), 1):
                    cum += c
                    rank, word, count, pm, cp = row.split("\t")
                    self.assertEqual((int(rank), word, int(count)), (i, w, c))
                    self.assertAlmostEqual(float(pm), c * 1e6 / total, delta=0.006)
                    self.assertAlmostEqual(float(cp), 100.0 * cum / total, delta=0.00006)
                stats = self.look(d, "--stats").stdout.decode()
                field = lambda name: re.search(r"^%s +(.*)$" % re.escape(name), stats, re.M).group(1)
                self.assertEqual(int(field("tokens (word occurrences)")), len(words))
                self.assertEqual(int(field("types (distinct words)")), len(freq))
                hapax = sum(1 for _, c in freq if c == 1)
                self.assertTrue(field("hapax legomena (counted once)").startswith("%d (" % hapax))
                self.assertAlmostEqual(float(field("type-token ratio")), len(freq) / total, delta=6e-5)
                longest = max(freq, key=lambda x: len(x[0]))[0]
                self.assertEqual(field("longest word"), "%s (%d bytes)" % (longest, len(longest)))
                with open(os.path.join(d, "t.txt"), "rb") as f:
                    self.assertEqual(int(field("lines")), len(text_lines(f.read())))
                rows = [l.split() for l in stats.splitlines() if re.match(r"^ +\d+  ", l)]
                self.assertEqual([(int(r[0]), r[1], int(r[2])) for r in rows],
                                 [(i, w, c) for i, (w, c) in enumerate(freq[:20], 1)])
        stop_tokens = len(list(DBF(os.path.join(self.stop, "words.dbf"), raw=True)))
        self.assertIn("tokens after stop words", self.look(self.stop, "--stats").stdout.decode())
        self.assertEqual(self.look(self.stop, "--lines", "the").returncode, 0)  # still in the corpus
        # A number the filter took out, looked up in the words.
        self.assertEqual(self.look(self.stop, "--lines", "7").stdout,
                         b"%d\n" % expected_lines(self.stop, b"7")[0])
        self.assertGreater(stop_tokens, 0)

    def damaged_copy(self, change, source=None):
        d = tempfile.mkdtemp(prefix="tallix-look-bad-")
        self.addCleanup(shutil.rmtree, d, True)
        source = source or self.plain
        for name in os.listdir(source):
            shutil.copy2(os.path.join(source, name), d)
        change(d)
        return d

    def test_missing_stale_and_damaged_files_are_status_two(self):
        def remove(name):
            return lambda d: os.remove(os.path.join(d, name))

        def newer(name, than):
            def change(d):
                t = os.stat(os.path.join(d, than)).st_mtime_ns + 5_000_000_000
                os.utime(os.path.join(d, name), ns=(t, t))
            return change

        def older(name, than):
            def change(d):
                t = os.stat(os.path.join(d, than)).st_mtime_ns - 5_000_000_000
                os.utime(os.path.join(d, name), ns=(t, t))
            return change

        def patch(name, offset, data, keep_time=True):
            def change(d):
                p = os.path.join(d, name)
                st = os.stat(p)
                with open(p, "r+b") as f:
                    f.seek(offset)
                    f.write(data)
                if keep_time:
                    os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))
            return change

        def cut(name, by):
            def change(d):
                p = os.path.join(d, name)
                st = os.stat(p)
                os.truncate(p, st.st_size - by)
                os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))
            return change

        def other_text(d):
            # The same number of lines, other words: no line may be shown.
            p = os.path.join(d, "t.txt")
            st = os.stat(p)
            with open(p, "rb") as f:
                lines = text_lines(f.read())
            with open(p, "wb") as f:
                f.write(b"".join(b"other words here\r\n" for _ in lines))
            os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))

        cases = [
            ("missing words.dbf", remove("words.dbf"), "words.dbf"),
            ("missing t.txt", remove("t.txt"), "t.txt"),
            ("missing wrdfrq.dbf", remove("wrdfrq.dbf"), "wrdfrq.dbf"),
            ("words.dbf newer than word.ntx", newer("words.dbf", "word.ntx"), "word.ntx"),
            ("t.txt newer than words.dbf", newer("t.txt", "words.dbf"), "t.txt"),
            ("wrdfrq.dbf older than words.dbf", older("wrdfrq.dbf", "words.dbf"), "wrdfrq.dbf"),
            ("words.dbf cut by a record", cut("words.dbf", 164), "words.dbf"),
            ("words.dbf record count", patch("words.dbf", 4, b"\x01"), "words.dbf"),
            ("wrdfrq.dbf count changed", patch("wrdfrq.dbf", 0, b"\x03"), None),
            ("word.ntx key text", patch("word.ntx", 22, b"nr\x00\x00"), "word.ntx"),
            ("word.ntx not whole pages", cut("word.ntx", 1), "word.ntx"),
            ("t.txt of another text", other_text, "t.txt"),
        ]
        with open(os.path.join(self.plain, "wrdfrq.dbf"), "rb") as f:
            head = f.read(32)
        hdr = int.from_bytes(head[8:10], "little")
        # The count of the first record becomes one more than it is.
        first = list(DBF(os.path.join(self.plain, "wrdfrq.dbf"), raw=True))[0]
        new_count = str(int(first["NR"]) + 1).rjust(10).encode()
        cases[8] = ("wrdfrq.dbf count changed", patch("wrdfrq.dbf", hdr + 1, new_count),
                    "wrdfrq.dbf")
        for title, change, name in cases:
            with self.subTest(title):
                d = self.damaged_copy(change)
                for args in (["cat"], ["--lines", "zebra"], ["--stats"]):
                    if title == "t.txt of another text" and args == ["--stats"]:
                        continue  # the counts alone cannot tell; every line shown is checked
                    p = self.look(d, *args, status=2)
                    self.assertEqual(p.stdout, b"")
                    err = p.stderr.decode()
                    self.assertEqual(err.count("\n"), 1, err)
                    self.assertTrue(err.startswith("tallix-look: " + name), err)

    @staticmethod
    def rewrite(d, name, change):
        """change(bytearray) on the bytes of d/name; the file's times kept."""
        p = os.path.join(d, name)
        st = os.stat(p)
        with open(p, "rb") as f:
            data = bytearray(f.read())
        change(data)
        with open(p, "wb") as f:
            f.write(data)
        os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))

    def test_a_damaged_index_is_passed_by_through_the_words(self):
        """word.ntx disagreeing with the list: words.dbf decides, its true
        lines are shown, and standard error says the index was passed by."""
        def flip_key(word):
            def change(data):
                at = data.find(word.ljust(150))
                self.assertGreater(at, 0)
                data[at + 1] ^= 0x01
            return lambda d: self.rewrite(d, "word.ntx", change)

        def move_root(data):
            root = int.from_bytes(data[4:8], "little")
            data[4:8] = (root - 1024).to_bytes(4, "little")

        def foreign_index(d):
            # An index of another text, as large, under the run's own times.
            st = os.stat(os.path.join(d, "word.ntx"))
            shutil.copy(os.path.join(self.other, "word.ntx"), os.path.join(d, "word.ntx"))
            os.utime(os.path.join(d, "word.ntx"), ns=(st.st_atime_ns, st.st_mtime_ns))

        large_words = [r.split("\t") for r in
                       self.look(self.large, "--tsv").stdout.decode().splitlines()[1:]]
        rare = next(w for w, c in ((r[1], int(r[2])) for r in large_words) if c == 4).encode()
        cases = [
            ("a key byte", flip_key(b"CAT"), self.plain, [b"CAT"]),
            ("a key byte, large index", flip_key(rare), self.large, [rare]),
            ("a moved root", lambda d: self.rewrite(d, "word.ntx", move_root), self.large,
             [large_words[0][1].encode(), rare]),
            ("a foreign index", foreign_index, self.large, [large_words[0][1].encode(), rare]),
        ]
        note = re.compile(rb"^tallix-look: word.ntx: damaged \(.*\); words.dbf was walked instead\n$")
        for title, change, source, words in cases:
            with self.subTest(title):
                d = self.damaged_copy(change, source)
                for word in words:
                    want = expected_lines(d, word)
                    p = self.look(d, "--lines", word)
                    self.assertEqual(p.stdout, b"".join(b"%d\n" % n for n in sorted(set(want))))
                    self.assertRegex(p.stderr, note)
                    p = self.look(d, "-n", "1", "-w", "60", word)
                    rows = p.stdout.splitlines()
                    self.assertEqual(int(rows[0].split()[0]), want[0])
                    self.assertEqual(rows[1], b"1 of %d occurrences shown" % len(want))
                    self.assertRegex(p.stderr, note)
                p = self.look(d, "--stats")
                self.assertIn(b"types (distinct words)", p.stdout)
                self.assertRegex(p.stderr, note)

    def test_a_damaged_list_is_status_two(self):
        """wrdfrq.dbf with words swapped, a word twice, letters changed or
        counts moved between words (order and total kept): every command
        that meets it ends with status 2 naming it."""
        def records(d):
            with open(os.path.join(d, "wrdfrq.dbf"), "rb") as f:
                head = f.read(32)
            hdr, size = int.from_bytes(head[8:10], "little"), int.from_bytes(head[10:12], "little")
            rows = [(r["WORD"].rstrip(b" "), int(r["NR"]))
                    for r in DBF(os.path.join(d, "wrdfrq.dbf"), raw=True)]
            return hdr, size, rows

        def set_word(data, hdr, size, i, word):
            data[hdr + i * size + 14:hdr + i * size + 164] = word.ljust(150)

        def set_count(data, hdr, size, i, count):
            data[hdr + i * size + 1:hdr + i * size + 11] = str(count).rjust(10).encode()

        def damage(kind):
            def change(d):
                hdr, size, rows = records(d)
                counts = [c for _, c in rows]

                def edit(data):
                    if kind == "swap":  # the top word and one of another count
                        j = next(j for j, c in enumerate(counts) if c < counts[0] and
                                 counts.count(c) == 1)
                        set_word(data, hdr, size, 0, rows[j][0])
                        set_word(data, hdr, size, j, rows[0][0])
                    elif kind == "twice":  # a word in the place of one of another count
                        j = next(j for j, c in enumerate(counts) if c < counts[1])
                        set_word(data, hdr, size, j, rows[1][0])
                    elif kind == "letters":  # a word made another, in order still
                        j = next(j for j, (w, c) in enumerate(rows)
                                 if counts.count(c) == 1 and len(w) > 1)
                        set_word(data, hdr, size, j, rows[j][0] + b"Q")
                    elif kind == "counts":  # one more for the top word, one less further down
                        j = next(j for j in range(1, len(counts) - 1)
                                 if counts[j] > counts[j + 1] + 1)
                        set_count(data, hdr, size, 0, counts[0] + 1)
                        set_count(data, hdr, size, j, counts[j] - 1)
                self.rewrite(d, "wrdfrq.dbf", edit)
            return change

        for run, source in (("plain", self.plain), ("stop words", self.stop), ("large", self.large)):
            hdr, size, rows = records(source)
            for kind in ("swap", "twice", "letters", "counts"):
                with self.subTest(run=run, damage=kind):
                    d = self.damaged_copy(damage(kind), source)
                    _, _, bad = records(d)
                    changed = [w for (w, c), (v, e) in zip(rows, bad) if (w, c) != (v, e)]
                    self.assertTrue(changed)
                    for args in (["--stats"], ["--tsv"], ["--html", os.path.join(d, "p.html")],
                                 ["--lines", changed[-1]], ["-n", "1", changed[0]]):
                        p = self.look(d, *args, status=2)
                        self.assertEqual(p.stdout, b"")
                        self.assertEqual(p.stderr.count(b"\n"), 1, p.stderr)
                        self.assertTrue(p.stderr.startswith(b"tallix-look: wrdfrq.dbf: damaged ("),
                                        p.stderr)
                        self.assertFalse(os.path.exists(os.path.join(d, "p.html")))

    def test_a_file_a_run_holds_is_in_use(self):
        """A run holds what it writes under an exclusive lock: tallix-look
        refuses the file, and takes no lock that such an open would meet."""
        for name in ("words.dbf", "t.txt", "wrdfrq.dbf", "word.ntx"):
            with self.subTest(name), open(os.path.join(self.plain, name), "rb") as f:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                p = self.look(self.plain, "--stats", status=2)
                self.assertEqual(p.stderr, b"tallix-look: %s: in use by another program "
                                 b"(a run still working?)\n" % name.encode())
        # While tallix-look reads, the system's table of locks has none of it.
        page = os.path.join(tempfile.mkdtemp(prefix="tallix-look-page-"), "page.html")
        self.addCleanup(shutil.rmtree, os.path.dirname(page), True)
        look = subprocess.Popen([LOOK, "--html", page], cwd=self.large,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        held, polls = set(), 0
        while look.poll() is None:
            with open("/proc/locks") as f:
                held |= {l for l in f if l.split()[1:2] == ["FLOCK"] and
                         l.split()[4:5] == [str(look.pid)]}
            polls += 1
        self.assertEqual(look.wait(), 0, look.stderr.read())
        self.assertGreater(polls, 1)
        self.assertEqual(held, set())

    def test_html_page_is_self_contained(self):
        out = tempfile.mkdtemp(prefix="tallix-look-page-")
        self.addCleanup(shutil.rmtree, out, True)
        page = os.path.join(out, "page.html")
        self.look(self.plain, "--html", page)
        with open(page, "rb") as f:
            html = f.read()
        self.assertNotRegex(html, rb"(?i)https?:|<link|src=|@import|\burl\(")
        self.assertIn(b'<div id="bars"', html)
        self.assertIn(b'<svg id="curve"', html)
        self.assertIn(b'[1,"Zebra opens the text; cats and a cat.",', html)
        # The page never goes into a file of the run.
        p = self.look(self.plain, "--html", "wrdfrq.txt", status=2)
        self.assertIn(b"wrdfrq.txt", p.stderr)

    def test_html_replaces_only_a_page_of_its_own(self):
        out = tempfile.mkdtemp(prefix="tallix-look-out-")
        self.addCleanup(shutil.rmtree, out, True)
        path = lambda name: os.path.join(out, name)

        def put(name, data):
            with open(path(name), "wb") as f:
                f.write(data)

        def state():
            """What out/ holds: links as links, directories as None."""
            def entry(p):
                if os.path.islink(p):
                    return os.readlink(p)
                if os.path.isdir(p):
                    return None
                with open(p, "rb") as f:
                    return f.read()
            return {n: entry(path(n)) for n in os.listdir(out)}

        def html(name, status=0, cwd=None):
            """--html into out/NAME: on a refusal, one line naming it and out/
            as it was."""
            before = state()
            p = self.look(cwd or self.plain, "--html", path(name) if cwd is None else name,
                          status=status)
            after = state()
            if status:
                self.assertEqual(p.stderr.count(b"\n"), 1, p.stderr)
                self.assertIn(name.encode() + b": ", p.stderr)
                self.assertEqual(after, before)
            self.assertEqual([n for n in os.listdir(out) if n.startswith(".tallix-look")], [])
            return p

        source = TEXT * 3
        put("english.txt", source)
        put("foreign.html", b"<!DOCTYPE html><p>mine</p>")
        html("english.txt", status=2)
        html("foreign.html", status=2)
        html("FOREIGN.HTML", status=2)  # the same entry, found without regard to case

        # A page of its own is replaced, whatever the case of its extension.
        html("page.HTML")
        with open(path("page.HTML"), "rb") as f:
            first = f.read()
        self.assertTrue(first.startswith(b"<!-- written by tallix-look"))
        with open(path("page.HTML"), "r+b") as f:
            f.seek(len(first) - 20)
            f.write(b"<!-- edited -->")
        ino = os.stat(path("page.HTML")).st_ino
        html("page.HTML")
        with open(path("page.HTML"), "rb") as f:
            self.assertEqual(f.read(), first)
        self.assertNotEqual(os.stat(path("page.HTML")).st_ino, ino)  # renamed over, not rewritten
        html("new.htm")

        # A symbolic link, to a page or to a foreign file, keeps its target's bytes.
        os.symlink("page.HTML", path("to-page.html"))
        os.symlink("english.txt", path("to-text.html"))
        os.symlink("gone.html", path("dangling.html"))
        for link in ("to-page.html", "to-text.html", "dangling.html"):
            with self.subTest(link=link):
                html(link, status=2)
        os.mkdir(path("dir.html"))
        html("dir.html", status=2)
        html("nodir/x.html", status=2)
        # A name of the run's directory, given as it stands there.
        html("t.txt", status=2, cwd=self.plain)

        # A directory where no file can be made: a page there is left as it was.
        ro = path("ro")
        os.mkdir(ro)
        shutil.copy(path("page.HTML"), os.path.join(ro, "page.html"))
        if os.geteuid() == 0:
            # Root writes past permissions; an immutable directory stops it too.
            if subprocess.run(["chattr", "+i", ro], capture_output=True).returncode != 0:
                self.skipTest("no way to make a directory read-only for root here")
            self.addCleanup(subprocess.run, ["chattr", "-i", ro])
        else:
            os.chmod(ro, 0o555)
            self.addCleanup(os.chmod, ro, 0o755)
        for name in ("ro/page.html", "ro/new.html"):
            with self.subTest(name=name):
                p = html(name, status=2)
                self.assertIn(b"no new file can be made", p.stderr)
        with open(os.path.join(ro, "page.html"), "rb") as f:
            self.assertEqual(f.read(), first)
        self.assertEqual(os.listdir(ro), ["page.html"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
