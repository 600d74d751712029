#!/usr/bin/env bash
# The dialogue in a real terminal: tmux runs the built program, send-keys types,
# capture-pane reads the screen.
set -u
TALLIX=$(readlink -f "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)
command -v tmux >/dev/null || { echo "tmux is not installed"; exit 1; }

sock="tallix-e2e-$$"
work=$(mktemp -d)
trap 'tmux -L "$sock" kill-server 2>/dev/null; rm -rf "$work"' EXIT
passed=0
failed=0

ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }

# start NAME WIDTH HEIGHT [COMMAND]: runs COMMAND (tallix by default) in a
# directory and session of its own; its exit status goes to the file status.
# A COMMAND that is to see Ctrl+C end a program by SIGINT starts with
# "trap : INT", so that the shell around it lives on to write the status.
start() {
  local name=$1 w=$2 h=$3 cmd=${4:-"'$TALLIX'"}
  mkdir -p "$work/$name"
  printf 'the cat the\r\n' >"$work/$name/mytext.txt"
  tmux -L "$sock" new-session -d -s "$name" -x "$w" -y "$h" \
    "cd '$work/$name' && $cmd; echo \$? >status; sleep 600"
}
screen() { tmux -L "$sock" capture-pane -p -t "$1"; }
row() { screen "$1" | sed -n "$(($2 + 1))p"; }
keys() { tmux -L "$sock" send-keys -t "$@"; }
# waitfor NAME PATTERN [SECONDS]: waits (10 s by default) for PATTERN on the screen.
waitfor() {
  local tries=$((${3:-10} * 10))
  for _ in $(seq "$tries"); do
    screen "$1" | grep -qF -- "$2" && return 0
    sleep 0.1
  done
  bad "$1: '$2' never appeared"; screen "$1"; return 1
}
# waitstatus NAME [SECONDS]: the exit status, once there (20 s by default).
waitstatus() {
  local tries=$((${2:-20} * 20))
  for _ in $(seq "$tries"); do
    [ -s "$work/$1/status" ] && { cat "$work/$1/status"; return; }
    sleep 0.05
  done
  echo timeout
}
expect_eq() { if [ "$2" = "$3" ]; then ok; else bad "$1: expected [$3], got [$2]"; fi; }
# to_prompt NAME: from the start to the file-name prompt.
to_prompt() {
  waitfor "$1" "Press any key to continue..." || return 1
  keys "$1" x
  waitfor "$1" "Type filename without extension :"
}

# Two long runs of a multi-megabyte text go first and on at the same time as
# the short cases: one to its end, one until Ctrl+C.
python3 "$root/bench/gen_corpus.py" 8 >"$work/big.txt"
start progress 80 25
start interrupt 80 25 "trap : INT; '$TALLIX'"
for s in progress interrupt; do
  ln "$work/big.txt" "$work/$s/TEXT.txt"
done
# Every byte the run sends to the terminal, to find each frame of the line.
tmux -L "$sock" pipe-pane -t progress -o "cat >'$work/progress-sent'"
# The same text with stop words, named on the command line, its output to
# /dev/null: the line goes to standard error, the terminal.
mkdir -p "$work/errline"
ln "$work/big.txt" "$work/errline/TEXT.txt"
printf 'the\r\n' >"$work/errline/stopword.txt"
tmux -L "$sock" new-session -d -s errline -x 80 -y 25 \
  "cd '$work/errline' && read go && '$TALLIX' TEXT >/dev/null; echo \$? >status; echo END; sleep 600"
tmux -L "$sock" pipe-pane -t errline -o "cat >'$work/errline-sent'"
keys errline Enter
for s in progress interrupt; do
  to_prompt "$s" && keys "$s" Enter
done
# The progress line (the last row) as it changes, until the run ends.
(
  while [ ! -s "$work/progress/status" ]; do
    row progress 24 >>"$work/progress-rows"
    sleep 0.1
  done
) &
sampler=$!
# Ctrl+C once the words are being extracted; how long until the run stops
# (its listing shows; closing the tables follows).
(
  for _ in $(seq 3000); do
    row interrupt 24 | grep -q "extracting the words" && break
    sleep 0.1
  done
  t0=$(date +%s%N)
  keys interrupt C-c
  while ! screen interrupt | grep -q "Cancelled at: " && [ $(($(date +%s%N) - t0)) -lt 60000000000 ]; do
    sleep 0.02
  done
  echo $((($(date +%s%N) - t0) / 1000000)) >"$work/interrupt-ms"
) &
interrupter=$!

# A whole dialogue at 80 x 25 and at 100 x 30.
for size in "80 25" "100 30"; do
  set -- $size
  s="run$1"
  start "$s" "$1" "$2"
  waitfor "$s" "Press any key to continue..." || continue
  expect_eq "$s row 0 empty" "$(row "$s" 0)" ""
  expect_eq "$s row 2" "$(row "$s" 2)" "This programme supplies the user with a frequency list for Text Analysis"
  if [ "$1" = 80 ]; then
    # The 83-character line wraps its last 3 characters onto the next row.
    expect_eq "$s wrap" "$(row "$s" 10)" "If a file STOPWORD.TXT is provided as ASCII text, these words will not be includ"
    expect_eq "$s wrap rest" "$(row "$s" 11)" "ed."
  fi
  tmux -L "$sock" send-keys -t "$s" x
  waitfor "$s" "Type filename without extension :" || continue
  expect_eq "$s second screen" "$(row "$s" 1)" "N.B."
  tmux -L "$sock" send-keys -t "$s" m y t e x z BSpace t
  waitfor "$s" "Type filename without extension :  mytext" || continue
  tmux -L "$sock" send-keys -t "$s" Enter
  expect_eq "$s status" "$(waitstatus "$s")" 0
  expect_eq "$s third screen" "$(screen "$s" | grep -v '^$')" "The program generates WRDFRQ.TXT."
  expect_eq "$s third screen row" "$(row "$s" 3)" "The program generates WRDFRQ.TXT."
  if [ -s "$work/$s/wrdfrq.txt" ] && [ "$(head -c 3 "$work/$s/wrdfrq.txt")" = "THE" ]; then ok; else bad "$s report"; fi
done

# Alt+C at the prompt cancels with the listing and status 130.
start cancel 80 25
if waitfor cancel "Press any key to continue..."; then
  tmux -L "$sock" send-keys -t cancel x
  waitfor cancel "Type filename without extension :"
  tmux -L "$sock" send-keys -t cancel M-c
  expect_eq "cancel status" "$(waitstatus cancel)" 130
  screen cancel | grep -qF "Cancelled at: __ACCEPT (0)" && ok || { bad "cancel listing"; screen cancel; }
  screen cancel | grep -qF "TALLIX (52) in tallix" && ok || bad "cancel listing TALLIX"
  expect_eq "cancel leaves no work file" "$(ls "$work/cancel" | tr '\n' ' ')" "mytext.txt status "
fi

# Esc at the prompt leaves at once: status 0, no listing, no work file.
start esc 80 25
if waitfor esc "Press any key to continue..."; then
  tmux -L "$sock" send-keys -t esc x
  waitfor esc "Type filename without extension :"
  tmux -L "$sock" send-keys -t esc Escape
  expect_eq "esc status" "$(waitstatus esc)" 0
  screen esc | grep -qF "Cancelled" && bad "esc wrote a listing" || ok
  expect_eq "esc leaves no work file" "$(ls "$work/esc" | tr '\n' ' ')" "mytext.txt status "
fi

# Ctrl+C at the first screen cancels; it is no "any key". Read as a key, it
# ends the run with status 130: a script around it goes on.
start ctrlc 80 25 "bash -c '\"\$0\"; echo ran \$?' '$TALLIX'"
if waitfor ctrlc "Press any key to continue..."; then
  keys ctrlc C-c
  expect_eq "ctrlc status" "$(waitstatus ctrlc)" 0
  screen ctrlc | grep -qx "ran 130" && ok || { bad "ctrlc: no status 130"; screen ctrlc; }
  screen ctrlc | grep -qF "Cancelled at: __WAIT (0)" && ok || { bad "ctrlc listing"; screen ctrlc; }
  screen ctrlc | grep -qF "Type filename" && bad "ctrlc went on to the second screen" || ok
fi

# Ctrl+C while the run works raises SIGINT: the run lists where it was,
# closes its tables and ends killed by SIGINT, so that a loop in a script
# stops after the first run. SIGTERM from outside ends it the same way, by
# SIGTERM: the shell waiting for it says 143.
start loop 80 25 "trap : INT; bash -c 'for i in 1 2; do \"\$0\" TEXT; echo ran \$i; done' '$TALLIX'"
ln "$work/big.txt" "$work/loop/TEXT.txt"
mkdir -p "$work/term"
ln "$work/big.txt" "$work/term/TEXT.txt"
printf 'echo $$ >pid\nexec "%s" TEXT\n' "$TALLIX" >"$work/term/run.sh"
start term 80 25 "sh -c 'sh run.sh; echo sh saw \$?'"
for s in loop term; do
  waitfor "$s" "Step " 30 || continue
  case $s in
    loop) keys loop C-c ;;
    term) kill -TERM "$(cat "$work/term/pid")" ;;
  esac
done
expect_eq "loop status" "$(waitstatus loop 60)" 130
screen loop | grep -q "^Cancelled at: " && ok || { bad "loop listing"; screen loop; }
screen loop | grep -q "^ran " && { bad "loop went on after Ctrl+C"; screen loop; } || ok
expect_eq "term status" "$(waitstatus term 60)" 0
screen term | grep -qx "sh saw 143" && ok || { bad "term: sh saw no 143"; screen term; }
screen term | grep -qE "(^|: )TALLIX \([0-9]+\) in tallix$" && ok || { bad "term listing"; screen term; }
[ -e "$work/term/wrdfrq.txt" ] && bad "term: the run went on to the report" || ok

# The shell's prompt after tallix starts on a row of its own: after Esc at the
# prompt, a normal end, and Quit in the message box (a read-only records.dbf
# cannot be created anew).
for way in esc end quit; do
  s="next$way"
  start "$s" 80 25 "sh -c \"'$TALLIX'; echo NEXT\""
  [ "$way" = quit ] && { echo old >"$work/$s/records.dbf"; chmod 444 "$work/$s/records.dbf"; }
  to_prompt "$s" || continue
  case $way in
    esc) keys "$s" Escape ;;
    end) keys "$s" m y t e x t Enter ;;
    quit)
      keys "$s" m y t e x t Enter
      waitfor "$s" "Create error" && keys "$s" q
      ;;
  esac
  waitfor "$s" NEXT 30 || continue
  screen "$s" | grep -qx NEXT && ok || { bad "$s: NEXT does not start a row"; screen "$s"; }
done
screen nextquit | grep -qF "Called from TALLIX(79)" && ok || bad "nextquit listing"

# A misspelled name ends the run with status 2 and the reason, before any file
# is touched: an earlier report stays as it was.
start missing 80 25
printf 'keep\r\n' >"$work/missing/wrdfrq.txt"
if to_prompt missing; then
  keys missing m y t e x Enter
  expect_eq "missing status" "$(waitstatus missing)" 2
  screen missing | grep -qxF "tallix: mytex.txt: no such file in this directory; nothing was changed" \
    && ok || { bad "missing message"; screen missing; }
  expect_eq "missing touches nothing" "$(ls "$work/missing" | tr '\n' ' ')" "mytext.txt status wrdfrq.txt "
  expect_eq "missing keeps the report" "$(cat "$work/missing/wrdfrq.txt")" "$(printf 'keep\r')"
fi

# tallix NAME starts at the third screen and gives the report of the dialogue.
start named 80 25 "'$TALLIX' mytext"
expect_eq "named status" "$(waitstatus named)" 0
expect_eq "named third screen" "$(screen named | grep -v '^$')" "The program generates WRDFRQ.TXT."
cmp -s "$work/named/wrdfrq.txt" "$work/run80/wrdfrq.txt" && ok || bad "named report differs"
# A file-size limit fails the write with the message box (Quit ends it,
# status 1), and a fatal signal kills the run: either way the terminal's
# modes are back as they were (stty shows them after the program).
mkdir -p "$work/xfsz"
head -c 400000 "$work/big.txt" >"$work/xfsz/TEXT.txt"
start xfsz 80 25 "ulimit -f 100; '$TALLIX'; s=\$?; stty -a >modes; (exit \$s)"
to_prompt xfsz && keys xfsz Enter
if waitfor xfsz "DOS Error 112" 60; then
  screen xfsz | grep -qF "Write error" && ok || { bad "xfsz: no write error"; screen xfsz; }
  keys xfsz q
  expect_eq "xfsz status" "$(waitstatus xfsz 60)" 1
fi
# The same fault with standard output in a file: the box shows on standard
# error's terminal and waits for its key there; the file gets none of it.
mkdir -p "$work/xfszout"
head -c 400000 "$work/big.txt" >"$work/xfszout/TEXT.txt"
start xfszout 80 25 "ulimit -f 100; '$TALLIX' TEXT >out.txt"
if waitfor xfszout "DOS Error 112" 60; then
  screen xfszout | grep -qE "^ Quit +Retry" && ok || { bad "xfszout: no buttons"; screen xfszout; }
  keys xfszout q
  expect_eq "xfszout status" "$(waitstatus xfszout 60)" 1
  screen xfszout | grep -qF "Called from " && ok || { bad "xfszout: no listing"; screen xfszout; }
  grep -qaE "Write error|Quit" "$work/xfszout/out.txt" && bad "xfszout: the box went into the file" || ok
fi

# Every signal whose default action ends the process: the terminal's modes
# come back before that action (the shell's stty shows them), and the status
# tells the signal. All are started first, then killed at their first screen.
signals="SEGV ABRT QUIT USR1 USR2 ALRM XCPU TRAP SYS VTALRM PROF"
for sig in $signals; do
  s="fatal$sig"
  mkdir -p "$work/$s"
  # The thread sanitizer's own SEGV handler would report and exit 66; with it
  # off the signal ends the run as it does without a sanitizer.
  pre=""
  [ "$sig" = SEGV ] && grep -q __tsan_init "$TALLIX" && pre='TSAN_OPTIONS="$TSAN_OPTIONS handle_segv=0" '
  printf 'echo $$ >pid\n%sexec "%s"\n' "$pre" "$TALLIX" >"$work/$s/run.sh"
  start "$s" 80 25 "ulimit -c 0; sh run.sh; s=\$?; stty -a >modes; (exit \$s)"
done
for sig in $signals; do
  s="fatal$sig"
  waitfor "$s" "Press any key to continue..." || continue
  kill -"$sig" "$(cat "$work/$s/pid")"
  # A sanitizer's handler, called after the restore, reports and exits 1.
  want=$((128 + $(kill -l "$sig")))
  [ "$sig" = SEGV ] && grep -q __asan_init "$TALLIX" && want=1
  expect_eq "$s status" "$(waitstatus "$s")" "$want"
done
# The same for a CPU-time limit that the run reaches while it works (the
# shell sets the soft and the hard limit; SIGXCPU comes a second before).
mkdir -p "$work/cpu"
cat "$work/big.txt" "$work/big.txt" "$work/big.txt" >"$work/cpu/TEXT.txt"
start cpu 80 25 "ulimit -c 0; ulimit -t 2; '$TALLIX' TEXT; s=\$?; stty -a >modes; (exit \$s)"
expect_eq "cpu status" "$(waitstatus cpu 60)" $((128 + $(kill -l XCPU)))
for s in xfsz cpu $(printf 'fatal%s ' $signals); do
  [ -s "$work/$s/modes" ] || { bad "$s: no modes"; continue; }
  for m in icanon isig icrnl ixon echo; do
    grep -qwE -- "-$m" "$work/$s/modes" && bad "$s: -$m left" || ok
  done
done

# SIGTSTP in a shell with job control: the run stops with the terminal given
# back; fg continues it with the screen painted anew, and the run completes.
mkdir -p "$work/tstp"
printf 'echo $$ >pid\nexec "%s"\n' "$TALLIX" >"$work/tstp/run.sh"
start tstp 80 25 "HISTFILE=/dev/null PS1='READY> ' bash --norc --noprofile -i"
if waitfor tstp "READY>"; then
  keys tstp "sh run.sh" Enter
  if to_prompt tstp; then
    keys tstp m y
    waitfor tstp "Type filename without extension :  my"
    before=$(screen tstp)
    kill -TSTP "$(cat "$work/tstp/pid")"
    waitfor tstp "Stopped"
    keys tstp fg Enter
    for _ in $(seq 100); do [ "$(screen tstp)" = "$before" ] && break; sleep 0.1; done
    expect_eq "tstp: the screen after fg" "$(screen tstp)" "$before"
    keys tstp t e x t Enter
    waitfor tstp "READY>" 60
    keys tstp 'echo $? >status' Enter
    expect_eq "tstp status" "$(waitstatus tstp)" 0
    [ "$(head -c 3 "$work/tstp/wrdfrq.txt")" = THE ] && ok || bad "tstp report"
  fi
fi

# A name typed with a letter beyond ASCII in a UTF-8 terminal names its file.
start cafe 80 25 "LANG=C.UTF-8 '$TALLIX'"
printf 'un caf\xc3\xa9 noir\r\n' >"$work/cafe/café.txt"
if to_prompt cafe; then
  keys cafe -l café
  waitfor cafe "Type filename without extension :  café"
  keys cafe Enter
  expect_eq "cafe status" "$(waitstatus cafe)" 0
  expect_eq "cafe report" "$(tr -s ' ' <"$work/cafe/wrdfrq.txt" | tr -d '\r\032')" \
    "$(printf 'CAF 1\nNOIR 1\nUN 1')"
fi

# Shrinking the terminal while the prompt waits shows the rows up to the
# cursor's; growing it back shows the whole screen again; typing goes on.
start resize 80 25
if to_prompt resize; then
  keys resize a b
  waitfor resize "Type filename without extension :  ab"
  full=$(screen resize)
  cursor=$(tmux -L "$sock" display -p -t resize '#{cursor_y}')
  tmux -L "$sock" resize-window -t resize -x 50 -y 12
  want=$(printf '%s\n' "$full" | sed -n "$((cursor - 10)),$((cursor + 1))p" | cut -c1-50 | sed 's/ *$//')
  for _ in $(seq 100); do [ "$(screen resize)" = "$want" ] && break; sleep 0.1; done
  expect_eq "resize smaller" "$(screen resize)" "$want"
  tmux -L "$sock" resize-window -t resize -x 80 -y 25
  for _ in $(seq 100); do [ "$(screen resize)" = "$full" ] && break; sleep 0.1; done
  expect_eq "resize back" "$(screen resize)" "$full"
  keys resize BSpace BSpace m y t e x t Enter
  expect_eq "resize status" "$(waitstatus resize)" 0
  [ "$(head -c 3 "$work/resize/wrdfrq.txt")" = THE ] && ok || bad "resize report"
fi

# TERM=dumb: the plain backend, not one escape sequence; the run still works.
start dumb 80 25 "read go && TERM=dumb '$TALLIX'"
tmux -L "$sock" pipe-pane -t dumb -o "cat >'$work/dumb/sent'"
keys dumb Enter
if to_prompt dumb; then
  keys dumb m y t e x t Enter
  expect_eq "dumb status" "$(waitstatus dumb)" 0
  [ "$(head -c 3 "$work/dumb/wrdfrq.txt")" = THE ] && ok || bad "dumb report"
  grep -q "The program generates WRDFRQ.TXT." "$work/dumb/sent" && ok || bad "dumb: no third screen"
  grep -q $'\x1b' "$work/dumb/sent" && bad "dumb: escape sequences sent" || ok
fi

# The long runs. The progress line changed at least three times and always
# read as a step in words with its share; the end left the third screen alone.
expect_eq "progress status" "$(waitstatus progress 600)" 0
wait "$sampler"
distinct=$(grep -v '^$' "$work/progress-rows" | sort -u)
[ "$(printf '%s\n' "$distinct" | grep -c .)" -ge 4 ] && ok || bad "progress changed too little: $distinct"
printf '%s\n' "$distinct" | grep -qE '^Step [0-9]+ of 15: [a-z ]+ +[0-9]+%$' && ok || bad "progress shows no share: $distinct"
odd=$(printf '%s\n' "$distinct" | grep -vE '^Step [0-9]+ of 15: [a-z ]+( +[0-9]{1,3}%)?$')
expect_eq "progress lines are steps" "$odd" ""
expect_eq "progress third screen alone" "$(screen progress | grep -v '^$')" "The program generates WRDFRQ.TXT."
[ -s "$work/progress/wrdfrq.txt" ] && ok || bad "progress report"

# frames FILE: the texts of the progress line in the bytes sent, one a line,
# in the order sent.
frames() { grep -aoE 'Step [0-9]+ of [0-9]+: [a-z ]+( +[0-9]{1,3}%)?' "$1"; }
# check_frames NAME FILE STEPS MEASURED: every frame counts STEPS steps; the
# step numbers rise to STEPS (a step without a share may pass unseen); the
# share of a step never goes back and reaches 100 % before the next step
# begins; at least MEASURED steps have a share.
check_frames() {
  local report measured
  report=$(frames "$2" | awk -v steps="$3" '
    { n = $2 + 0; of = $4 + 0; pct = -1
      if (match($0, /[0-9]+%$/)) pct = substr($0, RSTART, RLENGTH - 1) + 0
      if (of != steps) { print "a frame of " of " steps: " $0 }
      if (n != cur) {
        if (n < cur) print "step " n " after step " cur
        if (cur && shared[cur] && last != 100) print "step " cur " ended at " last "%"
        cur = n; last = -1
      }
      if (pct >= 0) {
        if (pct < last) print "step " n " went back from " last "% to " pct "%"
        last = pct; shared[n] = 1
      }
    }
    END {
      if (cur != steps) print "the last step was " cur
      if (shared[cur] && last != 100) print "step " cur " ended at " last "%"
      measured = 0; for (s in shared) measured++
      print "steps with a share: " measured
    }')
  measured=$(printf '%s\n' "$report" | sed -n 's/^steps with a share: //p')
  report=$(printf '%s\n' "$report" | grep -v '^steps with a share')
  if [ -z "$report" ]; then ok; else bad "$1 progress frames:"; printf '%s\n' "$report"; fi
  [ "${measured:-0}" -ge "$4" ] && ok || bad "$1: only $measured steps had a share"
}
check_frames progress "$work/progress-sent" 15 13
frames "$work/progress-sent" | grep -qE "^Step 1 of 15: copying the text +[0-9]+%" && ok || bad "the staging copy has no share"

# The run on standard error: its frames, the line gone at the end, the report.
expect_eq "errline status" "$(waitstatus errline 600)" 0
check_frames errline "$work/errline-sent" 16 14
grep -qa $'\r\x1b\[K' "$work/errline-sent" && ok || bad "errline: the line was not cleared"
expect_eq "errline screen at the end" "$(screen errline | grep -v '^$')" "END"
grep -q "^THE " "$work/progress/wrdfrq.txt" && ok || bad "progress: no THE in the report"
[ -s "$work/errline/wrdfrq.txt" ] && ! grep -q "^THE " "$work/errline/wrdfrq.txt" && ok || bad "errline report"

# Ctrl+C during the run stops it within a second with the listing; it ends
# killed by SIGINT (the status the shell says is 130).
wait "$interrupter"
expect_eq "interrupt status" "$(waitstatus interrupt 60)" 130
ms=$(cat "$work/interrupt-ms")
echo "Ctrl+C stopped the run in $ms ms"
[ "$ms" -lt 1000 ] && ok || bad "interrupt took $ms ms"
screen interrupt | grep -q "^Cancelled at: " && ok || { bad "interrupt listing"; screen interrupt; }
screen interrupt | grep -qE "(^|: )TALLIX \(2[0-9][0-9]\) in tallix$" && ok || { bad "interrupt listing TALLIX"; screen interrupt; }
[ -e "$work/interrupt/wrdfrq.txt" ] && bad "interrupt: the run went on to the report" || ok
expect_eq "interrupt: progress line erased" "$(row interrupt 24)" ""

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
