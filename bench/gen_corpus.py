#!/usr/bin/env python3
"""Writes a deterministic English-like text of about SIZE bytes to stdout:
Zipf-distributed words over a fixed vocabulary (plurals, capitals, numbers,
accented words, punctuation), mixed line lengths from short lines to long
paragraph lines, CR LF and LF line ends, blank lines.

With --book the same words come as a book saved as text: paragraphs of 2 to
30 sentences wrapped at a width of 60 to 80 columns (one width a paragraph),
a blank line between paragraphs, LF line ends.

Usage: gen_corpus.py [--book] [SIZE_MB]"""

import random
import sys

args = sys.argv[1:]
book = "--book" in args
args = [a for a in args if a != "--book"]
size = int(float(args[0]) * 1024 * 1024) if args else 1024 * 1024
rng = random.Random(20261220)

syll = ["th", "e", "an", "in", "er", "on", "re", "at", "en", "nd", "st", "es", "or", "te", "of",
        "ed", "is", "it", "al", "ar", "ng", "to", "nt", "ha", "ou", "se", "ea", "ti", "ve", "co"]
common = ["the", "of", "and", "to", "a", "in", "is", "that", "it", "was", "for", "on", "are",
          "with", "as", "his", "they", "be", "at", "one", "have", "this", "from", "or", "had"]
vocab = list(common)
while len(vocab) < 50000:
    w = "".join(rng.choice(syll) for _ in range(rng.choice([1, 2, 2, 3, 3, 4, 5])))
    if rng.random() < 0.15:
        w += "s"
    vocab.append(w)
weights = [1.0 / (i + 1) for i in range(len(vocab))]
cum = []
t = 0.0
for x in weights:
    t += x
    cum.append(t)

punct = [",", ".", ";", ":", "!", "?", "'s", ")", ""]


def word():
    r = rng.random() * t
    lo, hi = 0, len(cum) - 1
    while lo < hi:
        mid = (lo + hi) // 2
        if cum[mid] < r:
            lo = mid + 1
        else:
            hi = mid
    w = vocab[lo]
    p = rng.random()
    if p < 0.05:
        w = w.capitalize()
    elif p < 0.06:
        w = str(rng.randint(0, 3000))
    elif p < 0.065:
        w = w + "\u00e9"
    if rng.random() < 0.12:
        w += rng.choice(punct)
    return w


def book_text(out):
    written = 0
    while written < size:
        width = rng.randint(60, 80)
        words = []
        for _ in range(rng.randint(2, 30)):
            sentence = [word() for _ in range(rng.randint(4, 25))]
            sentence[0] = sentence[0].capitalize()
            sentence[-1] = sentence[-1].rstrip(",.;:!?)") + rng.choice([".", ".", ".", "?", "!"])
            words.extend(sentence)
        lines, line = [], ""
        for w in words:
            if line and len(line) + 1 + len(w) > width:
                lines.append(line)
                line = w
            else:
                line = line + " " + w if line else w
        lines.append(line)
        data = ("\n".join(lines) + "\n\n").encode("utf-8")
        out.write(data)
        written += len(data)


out = sys.stdout.buffer
if book:
    book_text(out)
    sys.exit(0)
written = 0
while written < size:
    kind = rng.random()
    if kind < 0.05:
        line = ""
    elif kind < 0.85:
        line = " ".join(word() for _ in range(rng.randint(3, 14)))
    else:
        line = " ".join(word() for _ in range(rng.randint(100, 500)))
    data = line.encode("utf-8") + (b"\r\n" if rng.random() < 0.5 else b"\n")
    out.write(data)
    written += len(data)
