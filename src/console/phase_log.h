// The phase log: with TALLIX_PHASE_LOG naming a file, every progress step
// that ends appends one line to it (tab-separated): the step's words, the
// seconds since the first step began, the step's wall seconds, the CPU
// seconds of the thread that runs the steps (the main thread) and of the
// whole process, and the bytes the process read and wrote through the kernel
// during the step (rchar and wchar of /proc/self/io, every thread), and the
// step's start on CLOCK_MONOTONIC (to line it up with a profiler's samples,
// as `perf record -k CLOCK_MONOTONIC` takes them). Without
// the variable nothing is measured. A file that cannot be opened is skipped:
// the log serves measurement only and never changes a run.
#pragma once

#include <string_view>

namespace tallix::console::phase_log {

// A step with these words begins; the one before (if any) ends.
void begin(std::string_view words);
// The step that runs (if any) ends.
void end();

}  // namespace tallix::console::phase_log
