#include "console/progress.h"

#include <algorithm>
#include <deque>

#include "console/phase_log.h"

namespace tallix::console::progress {

namespace detail {
Counters g_counters;
}  // namespace detail

namespace {

// Frames of ended steps kept for the console; more are dropped oldest first.
constexpr size_t kEndedKept = 8;

struct Model {
  std::string words;
  int steps = 0;   // in the plan; 0: no numbers
  int number = 0;  // of the current (or last) step in the plan
  uint64_t serial = 0;
  int parts = 1;
  int part = 0;           // passes of the step done
  bool measured = false;  // some pass of the step had a total
  std::deque<std::string> ended;
};

Model& m() {
  static Model model;
  return model;
}

// The line for the words and a share in whole percent (-1: none).
std::string line(const Model& s, int pct) {
  std::string out;
  if (s.steps > 0) {
    out = "Step " + std::to_string(s.number) + " of " +
          std::to_string(std::max(s.steps, s.number)) + ": ";
    out += s.words;
    if (!s.words.empty() && s.words[0] >= 'A' && s.words[0] <= 'Z')
      out[out.size() - s.words.size()] = static_cast<char>(s.words[0] - 'A' + 'a');
  } else {
    out = s.words;
  }
  if (pct < 0) return out;
  const std::string share = std::to_string(pct) + "%";
  return out + "  " + std::string(4 - share.size(), ' ') + share;
}

// The current pass had a total: the step is one with a share.
void notePass(Model& s) {
  if (detail::g_counters.total != 0) s.measured = true;
}

// The step that runs has ended: its frame at 100 % is kept when it had a share.
void endStep(Model& s) {
  if (s.words.empty()) return;
  notePass(s);
  if (!s.measured) return;
  if (s.ended.size() == kEndedKept) s.ended.pop_front();
  s.ended.push_back(line(s, 100));
}

}  // namespace

void plan(int steps) {
  m().steps = std::max(steps, 0);
  m().number = 0;
}

void replan(int steps) {
  m().steps = std::max(steps, 0);
}

void step(std::string_view words, uint64_t total, int parts) {
  Model& s = m();
  endStep(s);
  phase_log::begin(words);
  s.words = words;
  ++s.number;
  ++s.serial;
  s.parts = std::max(parts, 1);
  s.part = 0;
  s.measured = false;
  detail::g_counters = {0, total};
}

void nextPart() {
  Model& s = m();
  notePass(s);
  if (s.part + 1 < s.parts) ++s.part;
  detail::g_counters = {};
}

void finish() {
  Model& s = m();
  endStep(s);
  phase_log::end();
  s.words.clear();
  s.parts = 1;
  s.part = 0;
  detail::g_counters = {};
}

std::string_view words() {
  return m().words;
}

uint64_t serial() {
  return m().serial;
}

std::string text() {
  const Model& s = m();
  if (s.words.empty()) return {};
  const detail::Counters c = detail::g_counters;
  if (c.total == 0 && !s.measured && s.part == 0) return line(s, -1);
  // Whole percent of (part + done / total) / parts, in integers.
  using Wide = unsigned __int128;
  const Wide total = c.total == 0 ? 1 : c.total;
  const Wide done = c.total == 0 ? 0 : std::min(c.done, c.total);
  const Wide pct = (Wide{static_cast<uint64_t>(s.part)} * total + done) * 100 /
                   (Wide{static_cast<uint64_t>(s.parts)} * total);
  return line(s, static_cast<int>(pct));
}

bool takeEnded(std::string* frame) {
  Model& s = m();
  if (s.ended.empty()) return false;
  *frame = std::move(s.ended.front());
  s.ended.pop_front();
  return true;
}

void dropEnded() {
  m().ended.clear();
}

}  // namespace tallix::console::progress
