"""Whole runs of tallix, then the analysis views of tallix-look over the files
they leave: collocates, n-grams and clusters, dispersion and keywords, each
against an independent computation over the words of t.txt (below, from the
run's rules alone), in a plain run and a stop-word run; bad use; every file
of the run unchanged after every call."""

import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest
from collections import Counter

TALLIX = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TALLIX_BIN", "tallix"))
LOOK = os.environ.get("TALLIX_LOOK_BIN") or os.path.join(os.path.dirname(TALLIX), "tallix-look")

KEPT = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789#&@")


def words_of_line(line):
    """The words a run takes from one line of t.txt: its first 1360 bytes,
    tabs as spaces; each maximal run of other bytes with only A-Z a-z 0-9 #
    & @ kept, upper-cased, its final run of S removed, cut to 150 bytes; an
    empty one dropped."""
    out = []
    for run in line[:1360].replace(b"\t", b" ").split(b" "):
        w = bytes(c for c in run if c in KEPT).upper().rstrip(b"S")[:150]
        if w:
            out.append(w.decode())
    return out


def text_words(directory):
    """The words of the run's t.txt in text order, across line ends: lines
    end at CR LF, a last line without one counts, a final 0x1A is none."""
    with open(os.path.join(directory, "t.txt"), "rb") as f:
        data = f.read()
    if data.endswith(b"\x1a"):
        data = data[:-1]
    lines = data.split(b"\r\n")
    if data.endswith(b"\r\n"):
        lines.pop()
    return [w for line in lines for w in words_of_line(line)]


def f3(v):
    """A number as the views print it: 3 decimals, no sign on a zero, - for none."""
    if v is None:
        return "-"
    s = "%.3f" % v
    return s[1:] if s == "-0.000" else s


def corpus_text(seed, lines, vocab):
    rng = random.Random(seed)
    weights = [1.0 / (i + 1) for i in range(len(vocab))]
    out = []
    for _ in range(lines):
        words = rng.choices(vocab, weights, k=rng.randint(0, 12))
        if rng.random() < 0.3:
            words[rng.randint(0, len(words)):0] = ["the", "black", "cat", "sat"]
        out.append(" ".join(words).encode())
    return out


VOCAB = ("the of and a to in cat cats dog sat on mat was black U.S.A. cat's ran over it "
         "tree, under big small red house it's day night").split()
# The node CAT opens the text (a plural, with punctuation) and closes it:
# its spans are cut at both ends.
TEXT = b"\r\n".join([b"Cats, U.S.A. dogs' day and night"] + corpus_text(1, 300, VOCAB) +
                    [b"", b"\tthe\tU.S.A.'s big cat"])
OTHER = b"\n".join(corpus_text(2, 400, ("the a dog ran house of tree red day and to was "
                                        "small night over dogs mouse cheese").split()))


class ViewsCase(unittest.TestCase):
    @classmethod
    def make_run(cls, text, stopwords=None):
        d = tempfile.mkdtemp(prefix="tallix-views-e2e-")
        with open(os.path.join(d, "TEXT.txt"), "wb") as f:
            f.write(text)
        if stopwords is not None:
            with open(os.path.join(d, "stopword.txt"), "wb") as f:
                f.write(stopwords)
        p = subprocess.run([TALLIX], input=b"x\n", cwd=d, capture_output=True, timeout=120)
        assert p.returncode == 0, p.stderr
        return d

    @classmethod
    def setUpClass(cls):
        cls.plain = cls.make_run(TEXT)
        cls.stop = cls.make_run(TEXT, b"the\r\nand\r\ncat\r\n")
        cls.other = cls.make_run(OTHER)
        cls.runs = (("plain", cls.plain), ("stop words", cls.stop))

    @classmethod
    def tearDownClass(cls):
        for d in (cls.plain, cls.stop, cls.other):
            shutil.rmtree(d, True)

    def snapshot(self, d):
        out = {}
        for name in sorted(os.listdir(d)):
            st = os.stat(os.path.join(d, name))
            with open(os.path.join(d, name), "rb") as f:
                out[name] = (f.read(), st.st_mtime_ns)
        return out

    def look(self, d, *args, status=0):
        before = self.snapshot(d)
        p = subprocess.run([LOOK, *args], cwd=d, capture_output=True, timeout=60)
        self.assertEqual(self.snapshot(d), before, "tallix-look changed a file of the run")
        self.assertEqual(p.returncode, status, (args, p.stdout[:500], p.stderr))
        return p

    def tsv(self, d, *args):
        rows = [l.split("\t") for l in self.look(d, *args, "--tsv").stdout.decode().splitlines()]
        return rows[0], rows[1:]

    def test_the_fixture_holds_the_edge_cases(self):
        words = text_words(self.plain)
        self.assertEqual((words[0], words[-1]), ("CAT", "CAT"))
        self.assertIn("USA", words)
        with open(os.path.join(self.stop, "wrdfrq.txt"), "rb") as f:
            self.assertNotIn(b"THE ", f.read())  # the list lost it; words.dbf has it
        self.assertEqual(text_words(self.stop), words)

    def expected_collocates(self, words, node, left, right, least, by):
        n, f = len(words), Counter(words)
        together = Counter()
        for i, w in enumerate(words):
            if w == node:
                for p in range(max(0, i - left), min(n, i + right + 1)):
                    if p != i:
                        together[words[p]] += 1
        span, fn = left + right, f[node]
        rows = []
        for c, o in together.items():
            if o < least:
                continue
            fc = f[c]
            e = fn * fc * span / n
            cells = [(o, fn * span, fc), (fn * span - o, fn * span, n - fc),
                     (fc - o, n - fn * span, fc), (n - fn * span - fc + o, n - fn * span, n - fc)]
            if min(cell for cell, _, _ in cells) < 0:
                ll = None
            else:
                ll = 2 * sum(cell * math.log(cell / (r * col / n)) for cell, r, col in cells if cell > 0)
            s = {"mi": math.log2(o / e), "t": (o - e) / math.sqrt(o),
                 "logdice": 14 + math.log2(2 * o / (fn + fc)), "ll": ll}
            rows.append((s[by], c, [c, str(o), f3(e), f3(s["mi"]), f3(s["t"]), f3(s["logdice"]),
                                    f3(ll), str(fc)]))
        rows.sort(key=lambda r: (r[0] is None, -(r[0] or 0), r[1].encode()))
        return [[str(i)] + r[2] for i, r in enumerate(rows, 1)]

    def test_collocates_equal_an_independent_count(self):
        cases = [("cats", [], "CAT", 5, 5, 3, "logdice"),
                 ("cat", ["--span", "2,0", "--min", "1", "--by", "mi"], "CAT", 2, 0, 1, "mi"),
                 ("u.s.a", ["--span", "0,3", "--by", "t"], "USA", 0, 3, 3, "t"),
                 ("the", ["--span", "4,4", "--by", "ll"], "THE", 4, 4, 3, "ll")]
        for run, d in self.runs:
            words = text_words(d)
            for asked, options, node, left, right, least, by in cases:
                with self.subTest(run=run, node=asked, options=options):
                    head, rows = self.tsv(d, "--collocates", asked, *options)
                    self.assertEqual(head, ["rank", "word", "observed", "expected", "mi", "t_score",
                                            "log_dice", "log_likelihood", "frequency"])
                    want = self.expected_collocates(words, node, left, right, least, by)
                    self.assertTrue(want)
                    self.assertEqual(rows, want)
        # The aligned columns: a line saying what was counted, then the same rows.
        out = self.look(self.plain, "--collocates", "cat", "--top", "3").stdout.decode().splitlines()
        f = Counter(text_words(self.plain))
        self.assertEqual(out[0], "CAT: %d occurrences in %d words; span 5 left, 5 right; "
                         "observed at least 3; by log-Dice" % (f["CAT"], sum(f.values())))
        want = self.expected_collocates(text_words(self.plain), "CAT", 5, 5, 3, "logdice")[:3]
        self.assertEqual(out[1].split(), ["rank", "word", "observed", "expected", "mi", "t_score",
                                          "log_dice", "log_likelihood", "frequency"])
        self.assertEqual([l.split() for l in out[2:]], want)
        self.assertEqual(len(out), 5)
        # A node the text lacks.
        p = self.look(self.plain, "--collocates", "unicorn", status=1)
        self.assertEqual((p.stdout, p.stderr), (b"", b"tallix-look: UNICORN is not in the corpus\n"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
