#!/usr/bin/env python3
"""Where the main thread of one whole run spends its time, by phase.

Reads the output of `perf script -F tid,time,ip,sym` over a recording made
with `perf record -F HZ --call-graph dwarf,16384` of one run, and prints, per
phase of the procedure, the wall-clock span from its first to its last sample
of the main thread and the main thread's CPU time in it (samples / HZ). The
gap between one phase's end and the next one's start is time the main thread
spent waiting (mostly the commits at the closes). Phases are told by the
procedure functions on the stack; the index builds and the counting walk are
told apart by the operation below `counting`.

Usage: bench/main_thread_phases.py PERF_SCRIPT_OUTPUT HZ
"""
import re
import sys


def phase_of(frames):
    for i, f in enumerate(frames):
        m = re.search(r'app::\(anonymous namespace\)::(\w+)', f)
        if m:
            name = m.group(1)
            if name == 'counting':
                below = ' '.join(frames[:i])
                if 'DBCREATEINDEX' in below:
                    return 'counting: index builds'
                if 'DBSKIP' in below:
                    return 'counting: walk'
                return 'counting: rest'
            if name in ('linesAndWords', 'report', 'stopWords', 'workTables', 'dialogue'):
                return name
            continue
        if 'STAGECOPY' in f:
            return 'staging copy'
    return None


def main():
    path, hz = sys.argv[1], float(sys.argv[2])
    main_tid, seq = None, []
    for block in open(path).read().split('\n\n'):
        lines = [l for l in block.strip().split('\n') if l.strip()]
        if not lines:
            continue
        head = lines[0].split()
        tid, t = head[0], float(head[1].rstrip(':'))
        if main_tid is None:
            main_tid = tid
        if tid != main_tid:
            continue
        frames = [(l.strip().split(None, 1) + ['?'])[1] for l in lines[1:]]
        seq.append((t, phase_of(frames)))
    t0 = seq[0][0]
    spans = {}
    for t, p in seq:
        if p is None:
            continue
        first, last, n = spans.get(p, (t, t, 0))
        spans[p] = (first, t, n + 1)
    print('%-26s %8s %8s %8s %8s' % ('phase', 'from_s', 'to_s', 'span_s', 'cpu_s'))
    for p, (a, b, n) in sorted(spans.items(), key=lambda x: x[1][0]):
        print('%-26s %8.3f %8.3f %8.3f %8.3f' % (p, a - t0, b - t0, b - a, n / hz))
    print('%-26s %8.3f' % ('run ends', seq[-1][0] - t0))


if __name__ == '__main__':
    main()
