#!/usr/bin/env bash
# The dialogue in a real terminal: tmux runs the built program, send-keys types,
# capture-pane reads the screen.
set -u
TALLIX=$(readlink -f "$1")
command -v tmux >/dev/null || { echo "tmux is not installed"; exit 1; }

sock="tallix-e2e-$$"
work=$(mktemp -d)
trap 'tmux -L "$sock" kill-server 2>/dev/null; rm -rf "$work"' EXIT
passed=0
failed=0

ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }

# start NAME WIDTH HEIGHT: runs tallix in its own directory and session.
start() {
  local name=$1 w=$2 h=$3
  mkdir -p "$work/$name"
  printf 'the cat the\r\n' >"$work/$name/mytext.txt"
  tmux -L "$sock" new-session -d -s "$name" -x "$w" -y "$h" \
    "cd '$work/$name' && '$TALLIX'; echo \$? >status; sleep 600"
}
screen() { tmux -L "$sock" capture-pane -p -t "$1"; }
row() { screen "$1" | sed -n "$(($2 + 1))p"; }
# waitfor NAME PATTERN: waits up to 10 s for PATTERN on the screen.
waitfor() {
  for _ in $(seq 100); do
    screen "$1" | grep -qF -- "$2" && return 0
    sleep 0.1
  done
  bad "$1: '$2' never appeared"; screen "$1"; return 1
}
waitstatus() {
  for _ in $(seq 200); do
    [ -s "$work/$1/status" ] && { cat "$work/$1/status"; return; }
    sleep 0.1
  done
  echo timeout
}
expect_eq() { if [ "$2" = "$3" ]; then ok; else bad "$1: expected [$3], got [$2]"; fi; }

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

# Alt+C at the prompt cancels with the listing and status 0.
start cancel 80 25
if waitfor cancel "Press any key to continue..."; then
  tmux -L "$sock" send-keys -t cancel x
  waitfor cancel "Type filename without extension :"
  tmux -L "$sock" send-keys -t cancel M-c
  expect_eq "cancel status" "$(waitstatus cancel)" 0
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

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
