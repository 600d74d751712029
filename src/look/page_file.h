// The one way tallix-look writes a file: a page of its own, under a name
// ending in ".html" or ".htm" (any case), that begins with kPageMark.
//
// - What stands at the name (looked up as the file layer looks names up,
//   without following a symbolic link) is replaced only when it is a regular
//   file beginning with kPageMark; a missing name is created. Anything else
//   (another name, a file without the mark, a symbolic link, a directory, a
//   device) is refused before the page is made or anything is written.
// - The page is written as it is made (PageOut): its bytes go to a new file
//   of a unique name beside the target, created exclusively in the same
//   directory when the first of them come, committed at the end, and then
//   renamed over the target (or, when the target was missing, to its name
//   unless one has come meanwhile). On every failure the new file is removed
//   and the target is as it was; a page whose making fails before its first
//   bytes are written never makes a file.
// - While the new file exists the signals that end a program are held; one
//   that comes meanwhile is met at the next write of the page (so within
//   milliseconds): the new file is removed, and the signal then takes effect.
// - A refusal or failure is a BadFile naming the target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tallix::look {

// The first line of every page tallix-look writes, and what tells a page of
// its own from any other file.
inline constexpr std::string_view kPageMark =
    "<!-- written by tallix-look: tallix-look --html replaces this file only while it begins with "
    "this line -->\n";

// The bytes of a page as they are made: gathered in a buffer and handed to
// the sink each time it holds kFlushBytes, and at flush().
class PageOut {
 public:
  static constexpr size_t kFlushBytes = 64 * 1024;
  using Sink = std::function<void(std::string_view)>;

  explicit PageOut(Sink sink) : sink_(std::move(sink)) { buf_.reserve(kFlushBytes + 256); }
  PageOut(const PageOut&) = delete;
  PageOut& operator=(const PageOut&) = delete;

  PageOut& operator<<(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kFlushBytes) flush();
    return *this;
  }
  PageOut& operator<<(char c) {
    buf_.push_back(c);
    if (buf_.size() >= kFlushBytes) flush();
    return *this;
  }
  // A number in decimal.
  PageOut& num(uint64_t v);
  // Hands what the buffer holds to the sink.
  void flush();

 private:
  Sink sink_;
  std::string buf_;
};

// Writes kPageMark and then the bytes `page` makes to `file` by the rules
// above; `page` is called only once the target is found acceptable. Throws
// BadFile, and passes on what `page` throws (the new file removed).
void writePage(const std::string& file, const std::function<void(PageOut&)>& page);

}  // namespace tallix::look
