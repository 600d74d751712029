"""Whole runs over multi-megabyte generated texts (the benchmark's mix of line
lengths, with and without a stop-word file, and a book-like text of lines
wrapped at 60 to 80 columns): every file a run leaves (report, tables, indexes, staging copies) must
hash to the digest recorded in whole_run_digests.txt, so that no change to how
fast the files are made can change a byte of them. The table headers' date
of last update (bytes 1 to 3) is the only part left out of the hash.

Run with --record to write the digest file anew from the binary given."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DIGESTS = os.path.join(HERE, "whole_run_digests.txt")
GEN = os.path.join(ROOT, "bench", "gen_corpus.py")
SIZE_MB = "3"
STOP_WORDS = b"the\r\nof\r\ncats\r\n  and\r\nnew\tyork\r\nis\r\nthe\r\n"

TALLIX = None
RECORD = False


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        first = f.read(1024 * 1024)
        if path.lower().endswith(".dbf") and len(first) >= 4:
            first = first[:1] + b"\0\0\0" + first[4:]
        h.update(first)
        while True:
            chunk = f.read(1024 * 1024)
            if not chunk:
                break
            h.update(chunk)
    return h.hexdigest()


def run_case(name, stop_words, gen_args=()):
    """Runs tallix in a fresh directory; returns {file: digest}."""
    d = tempfile.mkdtemp(prefix="tallix-digest-")
    try:
        with open(os.path.join(d, "TEXT.txt"), "wb") as f:
            subprocess.run([sys.executable, GEN, *gen_args, SIZE_MB], stdout=f, check=True)
        if stop_words is not None:
            with open(os.path.join(d, "stopword.txt"), "wb") as f:
                f.write(stop_words)
        proc = subprocess.run([TALLIX], input=b"x\n", cwd=d, capture_output=True, timeout=900)
        if proc.returncode != 0 or proc.stderr:
            raise AssertionError(f"{name}: exit {proc.returncode}, stderr {proc.stderr!r}")
        return {f"{name}/{entry}": file_digest(os.path.join(d, entry))
                for entry in sorted(os.listdir(d))}
    finally:
        shutil.rmtree(d, True)


CASES = [("plain", None, ()), ("stopwords", STOP_WORDS, ()), ("book", None, ("--book",))]


def load_digests():
    out = {}
    with open(DIGESTS) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                digest, name = line.split(None, 1)
                out[name] = digest
    return out


class WholeRunDigests(unittest.TestCase):
    def check(self, name, stop_words, gen_args=()):
        want = {k: v for k, v in load_digests().items() if k.startswith(name + "/")}
        got = run_case(name, stop_words, gen_args)
        self.assertEqual(sorted(got), sorted(want), "the files a run leaves")
        for entry in sorted(want):
            self.assertEqual(got[entry], want[entry], f"{entry} differs from the recorded run")

    def test_plain_run_leaves_the_recorded_files(self):
        self.check("plain", None)

    def test_stop_word_run_leaves_the_recorded_files(self):
        self.check("stopwords", STOP_WORDS)

    def test_book_like_run_leaves_the_recorded_files(self):
        self.check("book", None, ("--book",))


def record():
    lines = ["# sha256 of every file a whole run leaves over bench/gen_corpus.py [--book] " + SIZE_MB
             + " (MB), .dbf date bytes zeroed; written by digest_test.py --record"]
    for name, stop, gen_args in CASES:
        for entry, digest in sorted(run_case(name, stop, gen_args).items()):
            lines.append(f"{digest}  {entry}")
    with open(DIGESTS, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    args = sys.argv[1:]
    if "--record" in args:
        RECORD = True
        args.remove("--record")
    TALLIX = os.path.abspath(args[0] if args else os.environ.get("TALLIX_BIN", "tallix"))
    if RECORD:
        record()
    else:
        unittest.main(argv=[sys.argv[0]])
