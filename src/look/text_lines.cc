/*
 * Indexes a text's line starts in one pass, then reads single lines back on demand. The
 * constructor keeps the start of every 32nd line; line() sets out from such a start, or from where
 * the last call ended, and steps with lineEnd() to the number asked for. Both read through one
 * window that fill() moves, so the view line() returns points into win_ and a later call may
 * overwrite it.
 */
#include "look/text_lines.h"

#include <algorithm>
#include <cstring>

#include "look/bad_file.h"

namespace tallix::look {

namespace {
constexpr size_t kScanChunk = 1 << 20;
constexpr size_t kWindow = 4096;
constexpr size_t kBlockWindow = 64 << 10;
}  // namespace

TextLines::TextLines(const std::string& name) : name_(name) {
  os::OpenResult r =
      os::fileEnv().extOpen(name, "", os::Access::Read, os::Share::Unlocked, os::CreateMode::Open);
  if (!r.file) throw BadFile{name, r.oscode == 2 ? "missing" : "cannot be read"};
  file_ = std::move(r.file);
  if (!file_->identity(&id_)) throw BadFile{name, "cannot be read"};
  const uint64_t size = file_->size();
  end_ = size;
  if (size > 0) {
    char last = 0;
    if (file_->readAt(&last, 1, size - 1) != 1) readFailed();
    // A file holding only this byte gets end_ 0 and so no lines.
    if (last == 0x1A) end_ = size - 1;
  }
  // One pass: a line starts at the text's first byte and after every CR LF
  // that some byte follows.
  auto startAt = [&](uint64_t s) {
    if (lines_ % kBlockLines == 0) starts_.push_back(s);
    ++lines_;
  };
  if (end_ > 0) startAt(0);
  std::string buf(kScanChunk, '\0');
  bool crBefore = false;  // the chunk before ended in CR
  for (uint64_t pos = 0; pos < end_;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kScanChunk, end_ - pos));
    if (file_->readAt(buf.data(), want, pos) != want) readFailed();
    const char* p = buf.data();
    for (size_t i = 0;;) {
      const void* lf = std::memchr(p + i, '\n', want - i);
      if (!lf) break;
      const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - p);
      i = at + 1;
      // An LF that opens a chunk has its CR in the chunk before, which buf no longer holds.
      const bool crlf = at > 0 ? p[at - 1] == '\r' : crBefore;
      if (crlf && pos + at + 1 < end_) startAt(pos + at + 1);
    }
    crBefore = p[want - 1] == '\r';
    pos += want;
  }
}

void TextLines::readFailed() {
  throw BadFile{name_, "read error (OS code " + std::to_string(file_->lastError()) + ")"};
}

void TextLines::fill(uint64_t pos, size_t need) {
  if (pos >= winBase_ && pos + need <= winBase_ + win_.size()) return;
  // Reads at least kWindow bytes where the text has them, so short lines that follow need no read.
  // pos must not pass end_, or the subtraction wraps.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(need, kWindow), end_ - pos));
  win_.resize(want);
  if (file_->readAt(win_.data(), want, pos) != want) readFailed();
  winBase_ = pos;
}

uint64_t TextLines::lineEnd(uint64_t pos) {
  if (pos >= end_) return end_;
  if (pos < winBase_ || pos >= winBase_ + win_.size())
    fill(pos, static_cast<size_t>(std::min<uint64_t>(kWindow, end_ - pos)));
  for (;;) {
    const char* base = win_.data() + (pos - winBase_);
    const size_t avail = static_cast<size_t>(winBase_ + win_.size() - pos);
    // The window's last byte is not tried as a CR, because the byte after it is not in the window.
    for (size_t i = 0; i + 1 < avail; ++i) {
      const void* cr = std::memchr(base + i, '\r', avail - 1 - i);
      if (!cr) break;
      i = static_cast<size_t>(static_cast<const char*>(cr) - base);
      if (base[i + 1] == '\n') return pos + i;
    }
    if (winBase_ + win_.size() >= end_) return end_;
    // The line goes on past the window: a wider one from the line's start.
    fill(pos, static_cast<size_t>(std::min<uint64_t>(std::max(avail * 2, kWindow), end_ - pos)));
  }
}

std::string_view TextLines::line(uint64_t n) {
  if (n == 0 || n > lines_) return {};
  uint64_t at, pos;
  if (cursorLine_ < n && n - cursorLine_ <= kBlockLines && cursorLine_ > 0) {
    at = cursorLine_ + 1;
    pos = cursorPos_;
  } else {
    const uint64_t block = (n - 1) / kBlockLines;
    at = block * kBlockLines + 1;
    pos = starts_[block];
    // The whole block in one read, when it is not too long: the lines near
    // this one are then found in the window too.
    const uint64_t blockEnd = block + 1 < starts_.size() ? starts_[block + 1] : end_;
    if (blockEnd - pos <= kBlockWindow) fill(pos, static_cast<size_t>(blockEnd - pos));
  }
  for (;; ++at) {
    const uint64_t e = lineEnd(pos);
    if (at == n) {
      cursorLine_ = n;
      // A last line without CR LF ends at end_, where e + 2 would point past the text.
      cursorPos_ = std::min(e + 2, end_);
      fill(pos, static_cast<size_t>(e - pos));
      return std::string_view(win_.data() + (pos - winBase_), static_cast<size_t>(e - pos));
    }
    pos = std::min(e + 2, end_);
  }
}

}  // namespace tallix::look
