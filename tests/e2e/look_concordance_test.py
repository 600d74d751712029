"""tallix-look's concordances over whole runs of tallix, each compared byte
for byte with a concordance computed here from t.txt alone: contexts across
line breaks, sorted views, patterns, regular expressions, phrases, several
targets and the missing ones, in a run with and one without stop words; and
bad use."""

import fnmatch
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import runs

TALLIX = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TALLIX_BIN", "tallix"))
LOOK = os.environ.get("TALLIX_LOOK_BIN") or os.path.join(os.path.dirname(TALLIX), "tallix-look")

TEXT = b"\n".join([
    b"Zebra opens the text; cats and a cat.",
    b"The licence, the LICENSE and li-censed goods; Licences too.",
    b"A new",
    b"York here, and new york there; New-York is one word, new - york two.",
    b"",
    b"short",
    b"",
    b"the U.S.A. and caf\xc3\xa9 said the cat",
] + [b"the %s sat on the mat %d with %s" % (w, i, v)
     for i, (w, v) in enumerate(zip([b"cat", b"dog", b"rat", b"bat"] * 30,
                                    [b"hats", b"new", b"the", b"york", b"licence"] * 24))]
) + b"\nthe last zebra"

KEPT = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 #&@")


def words_of(line):
    """(word, first byte, end byte) of each word a run takes from a line of
    t.txt, from the rules alone: its first 1360 bytes upper-cased, tabs as
    spaces, only A-Z 0-9 space # & @ kept (the rest joins what is around
    it), each run of kept non-space bytes one word without its final S run,
    cut to 150; the bytes from its first to its last kept byte."""
    out, tok, first, last = [], bytearray(), 0, 0
    for i, c in enumerate(line[:1360] + b" "):
        c = c - 32 if 97 <= c <= 122 else c
        c = 32 if c == 9 else c
        if c == 32:
            word = bytes(tok).rstrip(b"S")[:150]
            if word:
                out.append((word, first, last + 1))
            tok = bytearray()
        elif c in KEPT:
            if not tok:
                first = i
            last = i
            tok.append(c)
    return out


class Text:
    """t.txt as lines, its words in order, and the text shown as one stream:
    control bytes as spaces, each line break one space."""

    def __init__(self, directory):
        with open(os.path.join(directory, "t.txt"), "rb") as f:
            data = f.read()
        if data.endswith(b"\x1a"):
            data = data[:-1]
        self.lines = data.split(b"\r\n") if data else []
        if data.endswith(b"\r\n"):
            self.lines.pop()
        self.tokens, self.stream, starts = [], b"", []
        for n, line in enumerate(self.lines, 1):
            starts.append(len(self.stream))
            shown = bytes(32 if c < 32 or c == 127 else c for c in line)
            self.stream += shown + (b" " if n < len(self.lines) else b"")
            for w, b, e in words_of(line):
                self.tokens.append((w, n, starts[-1] + b, starts[-1] + e))

    def hits(self, elements):
        """Token numbers where the elements (tests on a word) match in order."""
        m = len(elements)
        return [i for i in range(len(self.tokens) - m + 1)
                if all(test(self.tokens[i + k][0]) for k, test in enumerate(elements))]

    def word(self, i):
        return self.tokens[i][0] if 0 <= i < len(self.tokens) else b""


def columns(b):
    return sum(1 for c in b if c & 0xC0 != 0x80)


def last_columns(b, n):
    while columns(b) > n:
        b = b[1:]
        while b and b[0] & 0xC0 == 0x80:
            b = b[1:]
    return b


def first_columns(b, n):
    out = b""
    for ch in re.findall(rb"[\x00-\x7f\xc0-\xff][\x80-\xbf]*|[\x80-\xbf]", b):
        if columns(out + ch) > n:
            break
        out += ch
    return out


def expected(text, targets, width, sort=None, limit=None, lines=False):
    """The output for targets [(heading, [element tests])]."""
    out, found = [], []
    for name, elements in targets:
        m = len(elements)
        hits = text.hits(elements)
        if sort:
            def key(i):
                ks = []
                for k in sort:
                    if k == "C":
                        ks += [text.word(i + j) for j in range(m)]
                    elif k[0] == "L":
                        ks.append(text.word(i - int(k[1])))
                    else:
                        ks.append(text.word(i + m - 1 + int(k[1])))
                return ks + [i]
            hits.sort(key=key)
        found.append((name, m, hits))
    if lines:
        shown = sorted({text.tokens[i][1] for _, _, hits in found for i in hits})
        return b"".join(b"%d\n" % n for n in shown)
    first = True
    for name, m, hits in found:
        if not hits:
            continue
        if len(targets) > 1:
            out.append((b"" if first else b"\n") + b"%s: %d occurrence%s\n" % (
                name, len(hits), b"" if len(hits) == 1 else b"s"))
        first = False
        shown = hits[:limit] if limit else hits
        num = len(str(max(text.tokens[i][1] for i in shown)))
        window = width - num - 2 if width > num + 10 else 8
        for i in shown:
            start, end = text.tokens[i][2], text.tokens[i + m - 1][3]
            node = text.stream[start:end]
            left_cols = (window - columns(node) - 2) // 2
            right_cols = window - columns(node) - 2 - left_cols
            # (a column takes 1 to 4 bytes)
            left = last_columns(text.stream[max(0, start - 4 * left_cols):start], left_cols)
            right = first_columns(text.stream[end:end + 4 * right_cols], right_cols).rstrip(b" ")
            out.append(b"%*d  %s%s[%s]%s\n" % (num, text.tokens[i][1],
                                                b" " * (left_cols - columns(left)), left, node,
                                                right))
        if len(shown) < len(hits):
            out.append(b"%d of %d occurrences shown\n" % (len(shown), len(hits)))
    return b"".join(out)


def word(form):
    return lambda w: w == form


def pattern(p):
    return lambda w: fnmatch.fnmatchcase(w.decode("latin-1"), p)


def regex(r):
    return lambda w: re.fullmatch(r, w.decode("latin-1"), re.I) is not None


class ConcordanceCase(unittest.TestCase):
    @classmethod
    def make_run(cls, stopwords=None):
        return runs.make_run(TALLIX, TEXT, stopwords, "tallix-conc-e2e-")

    @classmethod
    def setUpClass(cls):
        cls.plain = cls.make_run()
        cls.stop = cls.make_run(b"the\r\nand\r\nnew\r\n")

    @classmethod
    def tearDownClass(cls):
        for d in (cls.plain, cls.stop):
            shutil.rmtree(d, True)

    def look(self, d, *args, status=0):
        p = subprocess.run([LOOK, *args], cwd=d, capture_output=True, timeout=60)
        self.assertEqual(p.returncode, status, (args, p.stdout[:300], p.stderr))
        return p

    def test_every_view_equals_a_concordance_computed_from_the_text(self):
        the, cat = ("THE", [word(b"THE")]), ("CAT", [word(b"CAT")])
        cases = [
            # args, targets, width, sort, limit
            (["cats"], [cat], 80, None, None),                  # a plural
            (["u.s.a"], [("USA", [word(b"USA")])], 80, None, None),  # punctuation inside
            (["-w", "50", "zebra"], [("ZEBRA", [word(b"ZEBRA")])], 50, None, None),  # first, last
            (["-w", "200", "short"], [("SHORT", [word(b"SHORT")])], 200, None, None),  # blank lines
            (["new york"], [("NEW YORK", [word(b"NEW"), word(b"YORK")])], 80, None, None),
            (["lic*"], [("LIC*", [pattern("LIC*")])], 80, None, None),
            (["--regex", "lic(en[cs]e)?d?"], [("x", [regex("lic(en[cs]e)?d?")])], 80, None, None),
            (["--sort", "R1,R2", "the"], [the], 80, ["R1", "R2"], None),
            (["--sort", "L1", "-n", "7", "cat"], [cat], 80, ["L1"], 7),
            (["--sort", "C,L2", "?at"], [("?AT", [pattern("?AT")])], 80, ["C", "L2"], None),
            (["--sort", "R1", "new *"], [("NEW *", [word(b"NEW"), pattern("*")])], 80, ["R1"],
             None),
            (["-w", "70", "-n", "4", "cat", "lic*", "york", "new york"],
             [cat, (b"LIC*", [pattern("LIC*")]), ("YORK", [word(b"YORK")]),
              ("NEW YORK", [word(b"NEW"), word(b"YORK")])], 70, None, 4),
        ]
        for d in (self.plain, self.stop):
            text = Text(d)
            for args, targets, width, sort, limit in cases:
                with self.subTest(stop_words=d == self.stop, args=args):
                    if "-w" not in args:
                        args = ["-w", str(width)] + args
                    targets = [(n.encode() if isinstance(n, str) else n, e) for n, e in targets]
                    want = expected(text, targets, width, sort, limit)
                    self.assertTrue(want)
                    self.assertEqual(self.look(d, *args).stdout.splitlines(), want.splitlines())
        # The cases meet what they are there for.
        text = Text(self.plain)
        first, last = text.tokens[0], text.tokens[-1]
        self.assertEqual((first[0], first[1], last[0], last[1]),
                         (b"ZEBRA", 1, b"ZEBRA", len(text.lines)))
        nyc = text.hits([word(b"NEW"), word(b"YORK")])
        self.assertNotEqual(text.tokens[nyc[0]][1], text.tokens[nyc[0] + 1][1])  # across a break
        self.assertEqual({text.word(i) for i in text.hits([pattern("LIC*")])},
                         {b"LICENCE", b"LICENSE", b"LICENSED"})

    def test_lines_of_several_targets(self):
        for d in (self.plain, self.stop):
            text = Text(d)
            with self.subTest(stop_words=d == self.stop):
                want = expected(text, [("", [word(b"NEW"), word(b"YORK")]), ("", [pattern("LIC*")]),
                                       ("", [regex("z.*")])], 80, lines=True)
                p = self.look(d, "--lines", "new york", "lic*", "--regex", "z.*")
                self.assertEqual(p.stdout, want)

    def test_what_is_missing_is_named_and_the_rest_shown(self):
        d = self.plain
        text = Text(d)
        p = self.look(d, "-w", "60", "cat", "xyzzyq", "lic*z", "new zebra", "--regex", "q+",
                      status=1)
        self.assertEqual(p.stdout, expected(text, [(b"CAT", [word(b"CAT")]), (b"", [word(b"Q")]),
                                                   (b"", [word(b"Q")]), (b"", [word(b"Q")]),
                                                   (b"", [word(b"Q")])], 60))
        self.assertEqual(p.stderr, b"tallix-look: XYZZYQ is not in the corpus\n"
                                   b"tallix-look: LIC*Z matches no word of the corpus\n"
                                   b"tallix-look: NEW ZEBRA is not in the corpus\n"
                                   b"tallix-look: regex q+ matches no word of the corpus\n")
        p = self.look(d, "--lines", "xyzzyq", "zebra", status=1)
        self.assertEqual(p.stdout, b"1\n%d\n" % len(text.lines))

    def test_bad_use_is_status_two_and_nothing_shown(self):
        cases = [
            (["--sort", "X1", "the"], "--sort takes keys L1 to L5, R1 to R5 and C"),
            (["--sort", "R1,R1", "the"], "--sort names R1 twice"),
            (["--sort", "L1,L2,L3,L4,L5,R1", "the"], "--sort takes at most 5 keys"),
            (["--sort", "R1", "--lines", "the"], "--sort goes with a concordance only"),
            (["--sort", "R1"], "no WORD given"),
            (["--regex", "(x", "the"], "--regex \"(x\": "),
            (["--regex", "x", "--stats"], "no WORD goes with this option"),
            (["the", "--sort"], "--sort needs its keys"),
            (["...", "the"], "\"...\" holds no word once normalised"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                p = self.look(self.plain, *args, status=2)
                self.assertEqual(p.stdout, b"")
                self.assertTrue(p.stderr.startswith(b"tallix-look: " + why.encode()), p.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
