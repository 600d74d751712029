"""Whole runs for the tallix-look tests: a directory holding TEXT.txt (and a
stopword.txt when given) after a finished run of the tallix under test."""
import os
import subprocess
import tempfile


def make_run(tallix, text, stopwords=None, prefix="tallix-look-e2e-"):
    d = tempfile.mkdtemp(prefix=prefix)
    with open(os.path.join(d, "TEXT.txt"), "wb") as f:
        f.write(text)
    if stopwords is not None:
        with open(os.path.join(d, "stopword.txt"), "wb") as f:
            f.write(stopwords)
    p = subprocess.run([tallix], input=b"x\n", cwd=d, capture_output=True, timeout=120)
    assert p.returncode == 0, p.stderr
    return d
