# shellcheck shell=bash
# Sourced by the scripts beside it (with $root set to the checkout): how many
# compiles or tests run side by side, the Release build of the two programs,
# and what a build says when the kernel killed its compiler for want of memory.

# free_mb: the memory there is for new work, in MB: the kernel's MemAvailable,
# or less when the control group this runs in has a lower limit.
free_mb() {
  local kb limit used room mb
  kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null)
  mb=$((${kb:-0} / 1024))
  if [ -r /sys/fs/cgroup/memory.max ]; then
    limit=$(cat /sys/fs/cgroup/memory.max) used=$(cat /sys/fs/cgroup/memory.current 2>/dev/null)
  elif [ -r /sys/fs/cgroup/memory/memory.limit_in_bytes ]; then
    limit=$(cat /sys/fs/cgroup/memory/memory.limit_in_bytes)
    used=$(cat /sys/fs/cgroup/memory/memory.usage_in_bytes 2>/dev/null)
  fi
  # "max", or a figure beyond any machine's memory, is no limit.
  if [[ ${limit:-} =~ ^[0-9]{1,15}$ && ${used:-} =~ ^[0-9]+$ ]]; then
    room=$(((limit - used) / 1048576))
    [ "$room" -ge "$mb" ] || mb=$((room > 0 ? room : 0))
  fi
  echo "$mb"
}

# pick_jobs MB_PER_JOB: sets jobs to the cores this process may use, or to as
# many jobs as the free memory holds at MB_PER_JOB each when that is fewer, at
# least 1; TALLIX_JOBS, when set, overrides both. jobs_note says why.
pick_jobs() {
  local per=$1 cores free fit
  if [ -n "${TALLIX_JOBS:-}" ]; then
    if ! [[ $TALLIX_JOBS =~ ^[1-9][0-9]*$ ]]; then
      echo "TALLIX_JOBS must be a number above 0, not \"$TALLIX_JOBS\"" >&2
      exit 2
    fi
    jobs=$TALLIX_JOBS jobs_note="TALLIX_JOBS=$TALLIX_JOBS"
    return
  fi
  cores=$(nproc) free=$(free_mb)
  fit=$((free / per))
  jobs=$((fit < cores ? fit : cores))
  [ "$jobs" -ge 1 ] || jobs=1
  jobs_note="$cores cores, $free MB free, about $per MB a job"
}

# memory_hint LOG PREFIX COMMAND: when the build log LOG shows a compiler or
# linker killed by signal 9, says that memory ran out with $jobs jobs and how
# to run COMMAND with fewer; each line begins with PREFIX.
memory_hint() {
  local log=$1 prefix=$2 command=$3
  grep -qE 'Killed signal terminated program|internal compiler error: Killed|terminated with signal 9|signal 9 \[Killed\]|^Killed$' \
    "$log" || return 0
  if [ "$jobs" -gt 1 ]; then
    echo "${prefix}the kernel killed the compiler (signal 9): memory ran out with $jobs jobs side by side ($jobs_note)."
    echo "${prefix}try fewer jobs: TALLIX_JOBS=$((jobs / 2 > 1 ? jobs / 2 : 1)) $command"
  else
    echo "${prefix}the kernel killed the compiler (signal 9): memory ran out even with one job at a time ($jobs_note; $(free_mb) MB free now)."
    echo "${prefix}close other programs and try again."
  fi
}

# build_programs DIR: configures a Release build without the tests in DIR and
# builds tallix and tallix-look, then touches DIR/programs.stamp (made as the
# build starts, so that a source changed meanwhile builds again). On failure it
# prints the build's output and any memory hint on standard error and returns 1.
build_programs() {
  local dir=$1
  mkdir -p "$dir"
  pick_jobs 300
  touch "$dir/programs.stamp.new"
  if ! { cmake -S "${root:?}" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLIX_TESTS=OFF &&
    cmake --build "$dir" -j "$jobs" --target tallix tallix-look; } >"$dir/build.log" 2>&1; then
    cat "$dir/build.log" >&2
    memory_hint "$dir/build.log" "tallix: " "bash $0" >&2
    rm -f "$dir/programs.stamp.new"
    return 1
  fi
  mv -f "$dir/programs.stamp.new" "$dir/programs.stamp"
}

# programs_stale DIR: whether either program in DIR is missing or a source is
# newer than their last build by build_programs.
programs_stale() {
  local dir=$1
  [ ! -x "$dir/tallix" ] || [ ! -x "$dir/tallix-look" ] || [ ! -f "$dir/programs.stamp" ] ||
    [ -n "$(find "$root/src" "$root/CMakeLists.txt" -newer "$dir/programs.stamp" -print -quit)" ]
}
