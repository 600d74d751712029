// The input text an answer names and its checks (see workfiles.h).
#include "app/workfiles.h"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/cmdline.h"
#include "app/stagecopy.h"
#include "app/tallix.h"
#include "console/console.h"
#include "error/error.h"
#include "index/key_sorter.h"
#include "os/file.h"
#include "rt/fileio.h"
#include "rt/strings.h"

namespace tallix::app {

namespace {

// Every file a run creates, writes or erases; those of the stop-word filter
// only while "stopword.txt" exists.
constexpr const char* kWorkFiles[] = {
    "wrdfrq.txt", "t.txt",      "tempstru.dbf", "records.dbf", "words.dbf",
    "temp1.dbf",  "temp2.dbf",  "wrdfrq.dbf",   "temp.dbf",    "nr.ntx",
    "word.ntx",   "wrdfrq.ntx", "freq.ntx",     "wrdfrq.ndx",  "word.ndx",
};
constexpr const char* kStopWorkFiles[] = {"stopw.txt", "stopword.dbf"};

struct FileId {
  uint64_t device, inode, size;
};

bool endsWithTxt(const std::string& name) {
  return name.size() >= 4 && rt::upper(std::string_view(name).substr(name.size() - 4)) == ".TXT";
}

[[noreturn]] void endRun(int status, const std::string& line) {
  console::OUTERR("\r\n" + line);
  error::ERRORLEVEL(status);
  error::QUIT();
}

// Why `name`, which could not be opened for reading (systemCode from the
// open), cannot serve as a text.
std::string whyUnreadable(const std::string& name, int systemCode) {
  const os::NameFacts f = os::probeName(name, true);
  switch (f.kind) {
    case os::NameFacts::Kind::None:
      if (f.dangling) return "a symbolic link to no file";
      if (f.oscode == 3) return "no such directory on its path";
      return name.find('/') == std::string::npos ? "no such file in this directory"
                                                 : "no such file";
    case os::NameFacts::Kind::Directory:
      return "is a directory";
    case os::NameFacts::Kind::Other:
      return "is not a regular file";
    case os::NameFacts::Kind::Regular:
      break;
  }
  if (systemCode == 5) return "cannot be read (permission denied)";
  if (systemCode == 32) return "cannot be read (another program holds it)";
  return "cannot be read (DOS Error " + std::to_string(systemCode) + ")";
}

// The file a reader of `name` finds, opened and closed again; ends the run
// with status 2 when there is none or it cannot be read.
std::optional<FileId> readableFile(const std::string& name) {
  os::OpenResult r =
      os::fileEnv().extOpen(name, "", os::Access::Read, os::Share::DenyNone, os::CreateMode::Open);
  if (!r.file)
    endRun(2, "tallix: " + shownName(name) + ": " +
                  whyUnreadable(name, r.systemCode ? r.systemCode : r.oscode) +
                  "; nothing was changed");
  os::FileIdentity id;
  const bool known = r.file->identity(&id);
  r.file->close();
  if (!known) return std::nullopt;
  return FileId{id.device, id.inode, id.size};
}

// The work file that is the same file as `id`, as a create or an erase of
// the work file's name would reach it; nullptr when none is.
const char* sameWorkFile(const FileId& id, bool stopWords) {
  auto same = [&](const char* work) {
    const os::NameFacts f = os::probeName(work, false);
    return f.kind != os::NameFacts::Kind::None && f.device == id.device && f.inode == id.inode;
  };
  for (const char* work : kWorkFiles)
    if (same(work)) return work;
  if (stopWords)
    for (const char* work : kStopWorkFiles)
      if (same(work)) return work;
  return nullptr;
}

[[noreturn]] void refuse(const std::string& input, const std::string& work) {
  const std::string same = rt::upper(input) == rt::upper(work) ? "" : ", the same file as " + work;
  endRun(1, "The answer names " + shownName(input) + same +
                ", which the run writes; the text is left as it is.");
}

// Hands every block of the text `name`, front to back, to `fn`; false when
// the text cannot be read to its end. A cancel is met between blocks.
template <typename Fn>
bool forEachBlock(const std::string& name, Fn&& fn) {
  os::OpenResult r =
      os::fileEnv().extOpen(name, "", os::Access::Read, os::Share::DenyNone, os::CreateMode::Open);
  if (!r.file) return false;
  constexpr size_t kBlock = 256 * 1024;
  std::vector<char> block(kBlock);
  for (uint64_t at = 0;;) {
    error::checkCancel();
    const size_t got = r.file->readAt(block.data(), kBlock, at);
    if (got < kBlock && r.file->lastError() != 0) {
      r.file->close();
      return false;
    }
    fn(std::string_view(block.data(), got));
    at += got;
    if (got < kBlock) break;
  }
  r.file->close();
  return true;
}

// A bound on the words of a text of `size` bytes: a word takes a byte and
// ends at a byte that separates it from the next, at a break the staging
// copy makes (one a full line of 1360 bytes at most) or at the end.
uint64_t wordsAtMost(uint64_t size) {
  return (size + size / kStageLineMax + 1) / 2;
}

// A closer bound, from one read of the text: every word but the last ends
// at a space, a tab or an LF of its own, or at a break of the staging copy.
std::optional<uint64_t> wordsAtMostBySeparators(const std::string& name) {
  uint64_t separators = 0, size = 0;
  const bool read = forEachBlock(name, [&](std::string_view b) {
    uint64_t n = 0;
    for (const char c : b) n += (c == ' ') | (c == '\t') | (c == '\n');
    separators += n;
    size += b.size();
  });
  if (!read) return std::nullopt;
  return separators + size / kStageLineMax + 1;
}

// A number with its thousands apart: 16,777,199.
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Ends the run with status 2 when the text has more words than one run can
// index. A text that cannot be read here goes on: its copy meets the fault.
void checkWords(const std::string& input, uint64_t size) {
  const uint64_t most = index::mostKeysFor(kWordWidth);
  if (wordsAtMost(size) <= most) return;
  const std::optional<uint64_t> bound = wordsAtMostBySeparators(input);
  if (!bound || *bound <= most) return;
  const std::optional<uint64_t> words = wordsOfText(input);
  if (!words || *words <= most) return;
  endRun(2, "tallix: " + shownName(input) + ": " + grouped(*words) +
                " words; one run can index at most " + grouped(most) + "; nothing was changed");
}

}  // namespace

void holdDirectory() {
  // The lock stays held until the process ends, which drops it. A second run
  // in one process (a test's) takes the place of the first. A directory that
  // cannot be locked otherwise goes unheld.
  static std::unique_ptr<os::HeldLock> held;
  held.reset();
  os::LockResult r = os::fileEnv().lockDirectory("");
  held = std::move(r.lock);
  if (r.oscode == os::oscode::kSharing)
    endRun(2, "tallix: another tallix run is working in this directory; nothing was changed");
}

std::optional<uint64_t> wordsOfText(const std::string& input) {
  StageStream stage(LongLines::Break);
  std::string staged, line, scratch;
  uint64_t words = 0;
  // The lines of the staged text, each ended by CR LF, the last one perhaps
  // not; `line` holds the start of one that goes on in the next piece. (The
  // breaker hands out each line with its CR LF, so no piece ends between
  // the two.)
  auto takeLines = [&](std::string_view bytes) {
    for (;;) {
      const size_t end = bytes.find("\r\n");
      if (end == std::string_view::npos) break;
      if (line.empty()) {
        words += wordsOfLine(bytes.substr(0, end), scratch);
      } else {
        line.append(bytes.data(), end);
        words += wordsOfLine(line, scratch);
        line.clear();
      }
      bytes.remove_prefix(end + 2);
    }
    line.append(bytes);
  };
  const bool read = forEachBlock(input, [&](std::string_view block) {
    staged.clear();
    stage.feed(block, staged);
    takeLines(staged);
  });
  if (!read) return std::nullopt;
  staged.clear();
  stage.finish(staged);
  takeLines(staged);
  if (!line.empty()) words += wordsOfLine(line, scratch);
  return words;
}

std::string writtenFileNamed(const std::string& input) {
  const std::string name = rt::upper(input);
  for (const char* written : {"t.txt", "wrdfrq.txt"})
    if (name == rt::upper(written)) return written;
  if (name == "STOPW.TXT" && rt::FILE(kStopWordFile)) return "stopw.txt";
  return {};
}

std::string inputTextName(const std::string& var1) {
  const std::string appended = var1 + ".txt";
  if (!endsWithTxt(var1)) return appended;
  return os::probeName(appended, false).kind != os::NameFacts::Kind::None ? appended : var1;
}

std::string checkAnswer(const std::string& var1) {
  const std::string input = inputTextName(var1);
  if (const std::string work = writtenFileNamed(input); !work.empty()) refuse(input, work);

  const std::optional<FileId> text = readableFile(input);
  // An entry of that name in any form is meant as the stop-word file.
  const bool stopWords = os::probeName(kStopWordFile, false).kind != os::NameFacts::Kind::None;
  const std::optional<FileId> stop =
      stopWords ? readableFile(kStopWordFile) : std::optional<FileId>();

  if (text)
    if (const char* work = sameWorkFile(*text, stopWords)) refuse(input, work);
  if (stop)
    if (const char* work = sameWorkFile(*stop, true))
      endRun(1, std::string("The stop-word file ") + kStopWordFile + " is the same file as " +
                    work + ", which the run writes; it is left as it is.");
  if (text) checkWords(input, text->size);
  return input;
}

}  // namespace tallix::app
