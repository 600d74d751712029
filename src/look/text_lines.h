// TextLines: the lines of the staged text "t.txt" by number, as the run's
// line table numbered them: only CR LF ends a line, a last line without CR LF
// counts, and one 0x1A as the file's very last byte is no part of it.
//
// One pass at open counts the lines and keeps the offset of every
// kBlockLines-th line start (a block of offsets, not the file); a line is then
// found from its block's start, reading forward through a small window that
// a walk in ascending line order reuses. The file is opened read-only
// without a lock (os::Share::Unlocked) and never written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/file.h"

namespace tallix::look {

class TextLines {
 public:
  static constexpr uint32_t kBlockLines = 32;

  // Opens and indexes the file; throws BadFile (look/bad_file.h) when it is
  // missing or cannot be read.
  explicit TextLines(const std::string& name);
  TextLines(const TextLines&) = delete;
  TextLines& operator=(const TextLines&) = delete;

  uint64_t lineCount() const { return lines_; }
  const std::string& fileName() const { return name_; }
  const os::FileIdentity& identity() const { return id_; }
  // The bytes of line n (1-based, without its CR LF); valid until the next call.
  std::string_view line(uint64_t n);
  // Bytes of offset table held (for the memory bound).
  size_t offsetBytes() const { return starts_.capacity() * sizeof(uint64_t); }

 private:
  // Makes the window hold [pos, pos + need) as far as the text reaches.
  void fill(uint64_t pos, size_t need);
  // The offset of the CR of the first CR LF at or after pos, or end_.
  uint64_t lineEnd(uint64_t pos);
  [[noreturn]] void readFailed();

  std::string name_;
  std::unique_ptr<os::PosFile> file_;
  os::FileIdentity id_;
  uint64_t end_ = 0;  // the text's bytes (a final 0x1A not counted)
  uint64_t lines_ = 0;
  std::vector<uint64_t> starts_;  // start of lines 1, 1 + kBlockLines, ...
  // The window: the file's bytes [winBase_, winBase_ + win_.size()).
  std::string win_;
  uint64_t winBase_ = 0;
  // Where the last line found ended: line cursorLine_ + 1 starts at cursorPos_.
  uint64_t cursorLine_ = 0;
  uint64_t cursorPos_ = 0;
};

}  // namespace tallix::look
