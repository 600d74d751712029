#!/usr/bin/env python3
"""The file traffic of one whole run, replayed with no work between.

Usage: bench/io_floor.py DIR [ROUNDS]

DIR holds the files a run without a stopword.txt left (t.txt, words.dbf,
word.ntx); the line table is made as large as the run's was (one 1,371-byte
record per line of t.txt, blank lines packed away after the first passes).
The replay reads and writes those sizes in the order a run does, in 1 MiB
calls through the kernel, and commits each file at the point the run closes
it (fdatasync): the line table written by the import, rewritten by numbering,
read by the line index, read by the delete pass, compacted, read by the index
rebuild, rewritten by normalising and filtering, read by the extraction while
the words table is written, committed and erased; the words table read by the
index build while the index is written, both committed; the index read by the
counting walk. Nothing else runs, so its time is a floor for a run on the file
system DIR is on: what the kernel's copies and the disk take alone. Prints the
best of ROUNDS (default 3) per step and in all.
"""
import os
import sys
import time

BLOCK = 1 << 20
RECORD = 1371
HEADER = 32 + 32 * 2 + 1


def lines_of(path):
    n = blank = 0
    with open(path, 'rb') as f:
        for line in f:
            n += 1
            if not line.strip():
                blank += 1
    return n, n - blank


def write_new(path, size, buf):
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    for off in range(0, size, BLOCK):
        os.pwrite(fd, buf[:min(BLOCK, size - off)], off)
    return fd


def read_all(fd, size):
    for off in range(0, size, BLOCK):
        os.pread(fd, BLOCK, off)


def fill(fd, off, n, buf):
    # Writes n blank bytes at off in calls of at most BLOCK; returns the end.
    end = off + n
    while off < end:
        k = min(BLOCK, end - off)
        os.pwrite(fd, buf[:k], off)
        off += k
    return end


def rewrite(fd, size):
    # Reads each block and writes it back in place.
    for off in range(0, size, BLOCK):
        os.pwrite(fd, os.pread(fd, BLOCK, off), off)


def one_round(d, records, packed, words, index):
    buf = b' ' * BLOCK
    times = []
    clock = time.monotonic()

    def mark(name):
        nonlocal clock
        now = time.monotonic()
        times.append((name, now - clock))
        clock = now

    rec = os.path.join(d, 'floor_records.dbf')
    wrd = os.path.join(d, 'floor_words.dbf')
    ntx = os.path.join(d, 'floor_word.ntx')
    r = write_new(rec, records, buf)
    mark('import (line table written)')
    rewrite(r, records)
    mark('numbering (read + rewrite)')
    read_all(r, records)
    mark('line index (read)')
    read_all(r, records)
    rewrite(r, packed)
    read_all(r, packed)
    os.ftruncate(r, packed)
    mark('blank lines (read, compact, read)')
    rewrite(r, packed)
    mark('normalising (read + rewrite)')
    rewrite(r, packed)
    mark('filtering (read + rewrite)')
    w = os.open(wrd, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    step = max(1, words // max(1, packed // BLOCK))
    woff = 0
    for off in range(0, packed, BLOCK):
        os.pread(r, BLOCK, off)
        woff = fill(w, woff, min(step, words - woff), buf)
    fill(w, woff, words - woff, buf)
    mark('extraction (read lines, write words)')
    os.fdatasync(r)
    os.close(r)
    os.unlink(rec)
    mark('line table committed and erased')
    x = os.open(ntx, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    read_all(w, words)
    fill(x, 0, index, buf)
    mark('index build (read words, write index)')
    os.fdatasync(w)
    os.fdatasync(x)
    mark('words and index committed')
    read_all(x, index)
    mark('counting walk (read index)')
    for fd, p in ((w, wrd), (x, ntx)):
        os.close(fd)
        os.unlink(p)
    os.sync()
    return times


def main():
    d = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    n, kept = lines_of(os.path.join(d, 't.txt'))
    records = HEADER + n * RECORD
    packed = HEADER + kept * RECORD
    words = os.path.getsize(os.path.join(d, 'words.dbf'))
    index = os.path.getsize(os.path.join(d, 'word.ntx'))
    print(f'line table {records / 1e6:.0f} MB ({packed / 1e6:.0f} MB packed), '
          f'words {words / 1e6:.0f} MB, index {index / 1e6:.0f} MB')
    os.sync()
    best = None
    for _ in range(rounds):
        t = one_round(d, records, packed, words, index)
        if best is None:
            best = t
        else:
            best = [(a, min(x, y)) for (a, x), (_, y) in zip(best, t)]
    for name, s in best:
        print(f'{name:42s} {s:7.3f} s')
    print(f'{"in all (sum of the best steps)":42s} {sum(s for _, s in best):7.3f} s')


if __name__ == '__main__':
    main()
