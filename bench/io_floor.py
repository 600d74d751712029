#!/usr/bin/env python3
"""The floor of a whole run: the bytes its files require, and nothing else.

Usage: bench/io_floor.py [--quiet] [--writeback MIB] [--text NAME] DIR [ROUNDS]
       bench/io_floor.py --replay DIR [ROUNDS]

DIR holds what a finished run left (files of the same names and sizes will
do, sparse ones included) and the run's text (--text, default TEXT.txt); a
stopword.txt in DIR makes it a run with stop words. One round, on the file
system DIR is on:

- reads the text once, and stopword.txt once when there is one, in 1 MiB
  calls: the only reads a run cannot do without;
- writes every file the run leaves, once, at its final size, in 1 MiB calls,
  one file after the other in the order the run closes each for the last time
  (the staging copies along with the reading of their source);
- starts the write-back of each file after every MIB (default 8; 0: never)
  MiB written (sync_file_range SYNC_FILE_RANGE_WRITE) and commits it at its
  close (fdatasync), as the run commits its tables, indexes and the report.
  The staging copies t.txt and stopw.txt are closed without a commit by the
  run (the handle face's close does not commit), and so they are here, with no
  write-back started.

Left out, because no file the run leaves holds their bytes: the line table
records.dbf and tempstru.dbf and temp1.dbf, which the run erases; the
versions of a file that a later one replaces (the import's line table, the
first wrdfrq.dbf, with stop words the word index on words.dbf that STOPWORD
erases and builds anew on wrdfrq.dbf); the index builds' sort runs; the
commits of the empty tables at their creation; every read of a file the run
wrote. So the floor is a lower bound, not a way to run: an index built with
bounded memory needs its sort runs, and the passes read the line table.

Prints the bytes, the best time of each step over ROUNDS (default 3) rounds
and the best round's time; --quiet prints that time alone, in seconds.

--replay runs the older replay instead, the run's own traffic with no work
between (DIR of a run without stop words holding t.txt, words.dbf and
word.ntx): the line table as large as the run's written by the import,
rewritten by numbering, read by the line index and the delete pass,
compacted, read by the index rebuild, rewritten by normalising and
filtering, read by the extraction while the words table is written,
committed and erased; the words table read by the index build while the
index is written, both committed at the end; the index read by the counting
walk. It prints the best of ROUNDS per step and their sum.
"""
import ctypes
import os
import sys
import tempfile
import time

BLOCK = 1 << 20
RECORD = 1371
HEADER = 32 + 32 * 2 + 1
SYNC_FILE_RANGE_WRITE = 2

# The files a run leaves, in the order the run closes each for the last time,
# and whether that close commits; a staging copy names its source.
PLAN = [('t.txt', False, 'TEXT'), ('nr.ntx', True, None), ('words.dbf', True, None),
        ('word.ntx', True, None), ('wrdfrq.ntx', True, None), ('freq.ntx', True, None),
        ('temp.dbf', True, None), ('wrdfrq.txt', True, None), ('wrdfrq.dbf', True, None)]
# With stopword.txt: the word index left is the one STOPWORD builds on the
# packed frequency table, after staging the stop words.
PLAN_STOP = [('t.txt', False, 'TEXT'), ('nr.ntx', True, None), ('words.dbf', True, None),
             ('wrdfrq.ntx', True, None), ('stopw.txt', False, 'stopword.txt'),
             ('word.ntx', True, None), ('stopword.dbf', True, None), ('freq.ntx', True, None),
             ('temp.dbf', True, None), ('wrdfrq.txt', True, None), ('wrdfrq.dbf', True, None)]

_libc = ctypes.CDLL(None, use_errno=True)
_libc.sync_file_range.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint]


def start_writeback(fd, off, n):
    if _libc.sync_file_range(fd, off, n, SYNC_FILE_RANGE_WRITE) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))


def find(d, name):
    """The entry of d named name, or else the first equal to it without
    regard to ASCII case (as the run looks names up); None when there is none."""
    if os.path.isfile(os.path.join(d, name)):
        return os.path.join(d, name)
    for e in sorted(os.listdir(d)):
        if e.lower() == name.lower() and os.path.isfile(os.path.join(d, e)):
            return os.path.join(d, e)
    return None


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def put_file(path, size, commit, source, writeback, buf):
    """Writes size bytes to a new file at path in calls of BLOCK, reading the
    file source (if any) alongside in calls of BLOCK; starts the write-back
    after every writeback bytes and commits before the close when commit."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    src = os.open(source, os.O_RDONLY) if source else -1
    try:
        off = started = 0
        while True:
            got = os.read(src, BLOCK) if src >= 0 else b''
            if off >= size and not got:
                break
            if off < size:
                k = min(BLOCK, size - off)
                write_all(fd, buf[:k])
                off += k
                if commit and writeback and off - started >= writeback:
                    start_writeback(fd, started, off - started)
                    started = off
        if commit:
            os.fdatasync(fd)
    finally:
        os.close(fd)
        if src >= 0:
            os.close(src)


def plan_of(d, text_name):
    """The steps of the floor for the finished run in d: (file name, size,
    commit, source path)."""
    text = find(d, text_name)
    if text is None:
        sys.exit(f'io_floor.py: no text {text_name} in {d} (see --text)')
    stop = find(d, 'stopword.txt')
    steps = []
    for name, commit, source in (PLAN_STOP if stop else PLAN):
        path = find(d, name)
        if path is None:
            sys.exit(f'io_floor.py: {d} holds no {name}: not the directory of a finished run')
        src = text if source == 'TEXT' else stop if source else None
        steps.append((name, os.path.getsize(path), commit, src))
    return steps


def floor_round(d, steps, writeback):
    buf = b' ' * BLOCK
    work = tempfile.mkdtemp(prefix='.floor-', dir=d)
    try:
        os.sync()
        times = []
        start = clock = time.monotonic()
        for name, size, commit, source in steps:
            put_file(os.path.join(work, name), size, commit, source, writeback, buf)
            now = time.monotonic()
            times.append(now - clock)
            clock = now
        total = clock - start
    finally:
        for e in os.listdir(work):
            os.unlink(os.path.join(work, e))
        os.rmdir(work)
        # The freed blocks reach the disk before the next timed command.
        os.sync()
    return times, total


def floor_main(d, rounds, text_name, writeback, quiet):
    steps = plan_of(d, text_name)
    results = [floor_round(d, steps, writeback) for _ in range(rounds)]
    best = min(total for _, total in results)
    if quiet:
        print(f'{best:.3f}')
        return
    mb = 1e6
    written = sum(s for _, s, _, _ in steps)
    committed = sum(s for _, s, c, _ in steps if c)
    read = sum(os.path.getsize(src) for _, _, _, src in steps if src)
    wb = f'every {writeback // BLOCK} MiB' if writeback else 'never'
    print(f'floor of the run in {d}: {read / mb:.1f} MB read, {written / mb:.1f} MB written once, '
          f'{committed / mb:.1f} MB of it committed; write-back started {wb}')
    print(f'{"file (written in this order)":34s} {"MB":>9s} {"commit":>6s} {"best s":>8s}')
    for i, (name, size, commit, source) in enumerate(steps):
        label = name + (f' (reading {os.path.basename(source)})' if source else '')
        step_best = min(t[i] for t, _ in results)
        print(f'{label:34s} {size / mb:9.1f} {"yes" if commit else "no":>6s} {step_best:8.3f}')
    rounds_s = ' '.join(f'{total:.3f}' for _, total in results)
    print(f'{"whole floor (the best round)":34s} {"":9s} {"":6s} {best:8.3f}   rounds: {rounds_s}')


# The older replay of the run's own traffic (--replay).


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


def replay_round(d, records, packed, words, index):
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


def replay_main(d, rounds):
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
        t = replay_round(d, records, packed, words, index)
        if best is None:
            best = t
        else:
            best = [(a, min(x, y)) for (a, x), (_, y) in zip(best, t)]
    for name, s in best:
        print(f'{name:42s} {s:7.3f} s')
    print(f'{"in all (sum of the best steps)":42s} {sum(s for _, s in best):7.3f} s')


def usage():
    sys.exit(__doc__.split('\n\n')[1])


def main():
    args = sys.argv[1:]
    replay = quiet = False
    text_name = 'TEXT.txt'
    writeback = 8 * BLOCK
    pos = []
    while args:
        a = args.pop(0)
        if a == '--replay':
            replay = True
        elif a == '--quiet':
            quiet = True
        elif a in ('--text', '--writeback') and args:
            v = args.pop(0)
            if a == '--text':
                text_name = v
            else:
                writeback = int(v) * BLOCK
        elif a.startswith('-'):
            usage()
        else:
            pos.append(a)
    if not 1 <= len(pos) <= 2:
        usage()
    d = pos[0]
    rounds = int(pos[1]) if len(pos) > 1 else 3
    if replay:
        replay_main(d, rounds)
    else:
        floor_main(d, rounds, text_name, writeback, quiet)


if __name__ == '__main__':
    main()
