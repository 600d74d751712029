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

import runs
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
        return runs.make_run(TALLIX, text, stopwords, "tallix-views-e2e-")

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
        runs = (self.plain, self.stop, self.other)
        before = [self.snapshot(r) for r in runs]
        p = subprocess.run([LOOK, *args], cwd=d, capture_output=True, timeout=60)
        self.assertEqual([self.snapshot(r) for r in runs], before,
                         "tallix-look changed a file of a run")
        self.assertEqual(p.returncode, status, (args, p.stdout[:500], p.stderr))
        return p

    def tsv(self, d, *args):
        rows = [l.split("\t") for l in self.look(d, "--tsv", *args).stdout.decode().splitlines()]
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


    @staticmethod
    def expected_ngrams(words, n, least, top, holding=None):
        grams = Counter(tuple(words[i:i + n]) for i in range(len(words) - n + 1))
        rows = sorted(((c, " ".join(g).encode(), g) for g, c in grams.items()
                       if c >= least and (holding is None or holding in g)),
                      key=lambda r: (-r[0], r[1]))[:top]
        out = []
        for i, (c, _, g) in enumerate(rows, 1):
            at = [",".join(str(k + 1) for k, w in enumerate(g) if w == holding)] if holding else []
            out.append([str(i), " ".join(g)] + at + [str(c)])
        return out

    def test_ngrams_and_clusters_equal_an_independent_count(self):
        cases = [(["--ngrams", "2"], 2, 2, 100, None),
                 (["--ngrams", "3", "--min", "3", "--top", "100000"], 3, 3, 100000, None),
                 (["--ngrams", "5", "--top", "7"], 5, 2, 7, None),
                 (["--clusters", "cats"], 3, 2, 100, "CAT"),
                 (["--clusters", "u.s.a", "--ngrams", "2", "--min", "1"], 2, 1, 100, "USA"),
                 (["--clusters", "the", "--ngrams", "4", "--top", "100000"], 4, 2, 100000, "THE")]
        for run, d in self.runs:
            words = text_words(d)
            for options, n, least, top, holding in cases:
                with self.subTest(run=run, options=options):
                    head, rows = self.tsv(d, *options)
                    self.assertEqual(head, ["rank", "cluster", "position", "count"] if holding
                                     else ["rank", "ngram", "count"])
                    want = self.expected_ngrams(words, n, least, top, holding)
                    self.assertGreater(len(want), 3)
                    self.assertEqual(rows, want)
        # The cluster that ends the text, seen once.
        words = text_words(self.plain)
        rows = self.tsv(self.plain, "--clusters", "cat", "--min", "1", "--top", "100000")[1]
        self.assertIn([" ".join(words[-3:]), "3", "1"], [r[1:] for r in rows])
        out = self.look(self.plain, "--ngrams", "2", "--top", "2").stdout.decode().splitlines()
        self.assertEqual(out[0], "2-grams seen at least 2 times in %d words, at most 2 shown"
                         % len(words))
        self.assertEqual([l.split() for l in out[1:]],
                         [["rank", "ngram", "count"]] +
                         [[r[0]] + r[1].split() + [r[2]] for r in self.expected_ngrams(words, 2, 2, 2)])


    def test_dispersion_equals_an_independent_count(self):
        for run, d in self.runs:
            words = text_words(d)
            n = len(words)
            want = []
            for w in ("CAT", "USA", "THE", "NIGHT"):
                parts = [0] * 10
                for i, x in enumerate(words):
                    if x == w:
                        parts[i * 10 // n] += 1
                mean = sum(parts) / 10
                v = math.sqrt(sum((p - mean) ** 2 for p in parts) / 10) / mean
                dee = "%.4f" % (1 - v / math.sqrt(9))
                want.append([w, str(sum(parts))] + [str(p) for p in parts] +
                            [str(sum(1 for p in parts if p)), "0.0000" if dee == "-0.0000" else dee])
            self.assertTrue(want[0][2] != "0" and want[0][11] != "0")  # the first and last word
            with self.subTest(run=run):
                head, rows = self.tsv(d, "--dispersion", "cats", "u.s.a.", "--", "the", "night")
                self.assertEqual(head, ["word", "count"] + ["p%d" % k for k in range(1, 11)] +
                                 ["range", "juilland_d"])
                self.assertEqual(rows, want)
                out = self.look(d, "--dispersion", "cat", "the").stdout.decode().splitlines()
                self.assertEqual(out[0], "in 10 parts of %d words, %d%s each" %
                                 (n, n // 10, " or %d" % (n // 10 + 1) if n % 10 else ""))
                self.assertEqual([l.split() for l in out[2:]], [want[0], want[2]])
        p = self.look(self.plain, "--dispersion", "cat", "unicorn", "dodo", status=1)
        self.assertEqual(p.stdout, b"")
        self.assertEqual(p.stderr, b"tallix-look: UNICORN is not in the corpus\n"
                         b"tallix-look: DODO is not in the corpus\n")


    @staticmethod
    def expected_keywords(here, there, least):
        a_, b_ = Counter(here), Counter(there)
        c, d = len(here), len(there)
        signs = {"+": [], "-": []}
        for w in set(a_) | set(b_):
            a, b = a_[w], b_[w]
            if a * d == b * c:
                continue
            e1, e2 = c * (a + b) / (c + d), d * (a + b) / (c + d)
            g2 = 2 * ((a * math.log(a / e1) if a else 0.0) + (b * math.log(b / e2) if b else 0.0))
            if g2 < least:
                continue
            ratio = math.log2(((a or 0.5) / c) / ((b or 0.5) / d))
            p = ("<0.0001" if g2 >= 15.13 else "<0.001" if g2 >= 10.83 else "<0.01" if g2 >= 6.63
                 else "<0.05" if g2 >= 3.84 else "ns")
            signs["+" if a * d > b * c else "-"].append(
                (g2, w, [w, str(a), "%.2f" % (1e6 * a / c), str(b), "%.2f" % (1e6 * b / d), f3(g2),
                         p, f3(ratio)]))
        out = []
        for key in "+-":
            rows = sorted(signs[key], key=lambda r: (-r[0], r[1].encode()))
            out += [[key, str(i)] + r[2] for i, r in enumerate(rows, 1)]
        return out

    def test_keywords_equal_an_independent_count(self):
        other = text_words(self.other)
        for run, d in self.runs:
            here = text_words(d)
            for options, least in (([], 6.63), (["--min-g2", "0"], 0.0), (["--min-g2", "3.84"], 3.84)):
                with self.subTest(run=run, options=options):
                    head, rows = self.tsv(d, "--keywords", self.other, *options)
                    self.assertEqual(head, ["key", "rank", "word", "count", "per_million",
                                            "ref_count", "ref_per_million", "log_likelihood", "p",
                                            "log_ratio"])
                    want = self.expected_keywords(here, other, least)
                    self.assertEqual(rows, want)
                    signs = Counter(r[0] for r in want)
                    self.assertGreater(min(signs["+"], signs["-"]), 2)
                    if least == 0.0:  # every word of either text whose frequencies differ
                        self.assertEqual(len(rows), sum(
                            1 for w in set(here) | set(other)
                            if Counter(here)[w] * len(other) != Counter(other)[w] * len(here)))
        # From the reference's side, relative and with a slash; aligned, at most 2 of each.
        here = text_words(self.plain)
        rel = os.path.relpath(self.plain, self.other) + "/"
        want = self.expected_keywords(other, here, 6.63)
        out = self.look(self.other, "--keywords", rel, "--top", "2").stdout.decode().splitlines()
        plus, minus = [r for r in want if r[0] == "+"], [r for r in want if r[0] == "-"]
        self.assertEqual(out[0], "this run's %d words against the %d words of %s, log-likelihood "
                         "G2 at least 6.63 (p < 0.01)" % (len(other), len(here), rel))
        self.assertEqual(out[1], "positive keywords (more frequent here): %d, the first 2 shown"
                         % len(plus))
        self.assertEqual([l.split() for l in out[3:5]], [r[1:] for r in plus[:2]])
        self.assertEqual(out[5], "negative keywords (less frequent here): %d, the first 2 shown"
                         % len(minus))
        self.assertEqual([l.split() for l in out[7:]], [r[1:] for r in minus[:2]])
        # A reference that is no run, or a damaged one, is named.
        empty = tempfile.mkdtemp(prefix="tallix-views-none-")
        self.addCleanup(shutil.rmtree, empty, True)
        p = self.look(self.plain, "--keywords", empty, status=2)
        self.assertEqual(p.stderr.decode(), "tallix-look: %s/words.dbf: missing (is this the "
                         "directory of a finished run?)\n" % empty)
        for name in os.listdir(self.other):
            shutil.copy2(os.path.join(self.other, name), empty)
        with open(os.path.join(empty, "words.dbf"), "r+b") as f:
            f.truncate(os.path.getsize(os.path.join(empty, "words.dbf")) - 161)
        p = self.look(self.plain, "--keywords", empty, status=2)
        self.assertEqual(p.stdout, b"")
        self.assertTrue(p.stderr.startswith(b"tallix-look: %s/words.dbf: " % empty.encode()), p.stderr)
        self.assertEqual(p.stderr.count(b"\n"), 1)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
