// STAGECOPY: the chunked copy with line-end conversion, followed by the
// breaking of over-long target lines, and the file errors it raises (see
// stagecopy.h).
#include "app/stagecopy.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "console/progress.h"
#include "rt/fileio.h"
#include "rt/strings.h"

namespace tallix::app {

namespace {

constexpr int64_t kChunk = 512;

}  // namespace

void LineEnds::convert(std::string_view bytes, bool last, std::string& out) {
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    size_t j = i;
    while (j < n && bytes[j] != '\r' && bytes[j] != '\n') ++j;
    if (j > i) {
      if (heldCR_) out += '\r';
      heldCR_ = false;
      out.append(bytes.data() + i, j - i);
    }
    if (j == n) break;
    if (bytes[j] == '\n') {
      // The LF's own CR pairs with a CR held back, or stands alone before
      // the LF: either way one CR LF.
      out += "\r\n";
      heldCR_ = false;
    } else if (heldCR_) {
      out += '\r';  // the second CR of a pair
      heldCR_ = false;
    } else {
      heldCR_ = true;
    }
    i = j + 1;
  }
  if (last && heldCR_) {
    out += '\r';
    heldCR_ = false;
  }
}

LineBreaker::LineBreaker() {
  line_.reserve(kStageLineMax);
}

// The bytes up to each CR go in as one run.
void LineBreaker::feed(std::string_view bytes, std::string& out) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (pendingCR_) {
      pendingCR_ = false;
      if (bytes[i] == '\n') {
        out += line_;
        out += "\r\n";
        line_.clear();
        ++i;
        continue;
      }
      content('\r', out);
    }
    const size_t cr = bytes.find('\r', i);
    const size_t end = cr == std::string_view::npos ? bytes.size() : cr;
    contentRun(bytes.substr(i, end - i), out);
    i = end;
    if (i < bytes.size()) {
      pendingCR_ = true;
      ++i;
    }
  }
}

void LineBreaker::finish(std::string& out) {
  if (pendingCR_) content('\r', out);
  pendingCR_ = false;
  out += line_;
  line_.clear();
}

// A full line that gets more content is broken first.
void LineBreaker::breakFull(std::string& out) {
  if (line_.size() < kStageLineMax) return;
  size_t blank = line_.find_last_of(" \t");
  size_t cut = blank == std::string::npos ? kStageLineMax : blank + 1;
  out.append(line_, 0, cut);
  out += "\r\n";
  line_.erase(0, cut);
}

void LineBreaker::content(char c, std::string& out) {
  breakFull(out);
  line_ += c;
}

// content() of each byte of `run`, a line's room at a time.
void LineBreaker::contentRun(std::string_view run, std::string& out) {
  while (!run.empty()) {
    breakFull(out);
    const size_t take = std::min(run.size(), kStageLineMax - line_.size());
    line_.append(run.data(), take);
    run.remove_prefix(take);
  }
}

void StageStream::feed(std::string_view bytes, std::string& out) {
  if (!breakLines_) {
    ends_.convert(bytes, false, out);
    return;
  }
  converted_.clear();
  ends_.convert(bytes, false, converted_);
  breaker_.feed(converted_, out);
}

void StageStream::finish(std::string& out) {
  if (!breakLines_) {
    ends_.convert({}, true, out);
    return;
  }
  converted_.clear();
  ends_.convert({}, true, converted_);
  breaker_.feed(converted_, out);
  breaker_.finish(out);
}

namespace {

// The copy's two handles, -1 when not open; closed on every way out, a Quit
// or cancel unwinding the copy included.
struct Handles {
  int in = -1;
  int out = -1;
  ~Handles() { close(); }
  void close() {
    if (in >= 0) rt::FCLOSE(in);
    if (out >= 0) rt::FCLOSE(out);
    in = out = -1;
  }
};

// The file errors of the copy carry the general codes and subcodes the table
// store and the SDF driver raise for theirs.
error::Error fileError(error::Gen gencode, error::BaseSubcode subcode, const std::string& file,
                       unsigned flags = error::kCanRetry | error::kCanDefault) {
  return error::makeError("BASE", gencode, subcode, flags, file);
}

// Raises `e` with the OS code of the file layer's last call; true when the
// handler asks for the failed step again. One step raises the same object on
// every retry, so that its TRIES counts them.
bool retryAfter(error::Error& e) {
  e.oscode = rt::FERROR();
  return error::raise(e) == error::Answer::Retry;
}

// FCREATE of the target, again on Retry; false when the copy is given up.
bool createTarget(Handles& h, const std::string& vout) {
  std::optional<error::Error> e;
  while ((h.out = rt::FCREATE(vout)) < 0) {
    if (!e) e = fileError(error::kGenCreate, error::kBaseCreate, vout);
    if (!retryAfter(*e)) return false;
  }
  return true;
}

// FREAD of one chunk into the first bytes of `buffer`: the count read, or -1
// when the copy is given up. A read that fails before the end of the source
// is raised; Retry reads the rest of the chunk from where the failed read
// left the handle, so the chunk comes out whole. The -1 handle of a missing
// source reads nothing and raises nothing.
int64_t readChunk(int in, std::string& buffer, const std::string& vinp) {
  int64_t got = rt::FREAD(in, &buffer, kChunk);
  std::optional<error::Error> e;
  while (in >= 0 && got < kChunk && rt::FERROR() != 0) {
    if (!e) e = fileError(error::kGenRead, error::kBaseRead, vinp);
    if (!retryAfter(*e)) return -1;
    std::string rest(size_t(kChunk - got), ' ');
    const int64_t n = rt::FREAD(in, &rest, kChunk - got);
    buffer.replace(size_t(got), size_t(n), rest, 0, size_t(n));
    got += n;
  }
  return got;
}

// FWRITE of `data` to the target; an empty `data` cuts the target at its
// position instead, which first hands the bytes the file layer still holds
// to the system. A short or failed write is raised; Retry writes the rest of
// `data` where the handle stands. False when the copy is given up.
bool writeAll(int out, std::string_view data, const std::string& vout) {
  std::optional<error::Error> e;
  for (;;) {
    const int64_t written = rt::FWRITE(out, data);
    if (size_t(written) == data.size() && rt::FERROR() == 0) return true;
    data.remove_prefix(size_t(written));
    if (!e) e = fileError(error::kGenWrite, error::kBaseWrite, vout);
    if (!retryAfter(*e)) return false;
  }
}

// Makes every byte of the target go out (an empty write at its end, which
// changes nothing, so that a failure can still be retried), then FCLOSE. A
// failed FCLOSE has lost what it could not write and allows only Default.
// False when the copy is given up.
bool closeTarget(Handles& h, const std::string& vout) {
  if (!writeAll(h.out, {}, vout)) return false;
  const bool closed = rt::FCLOSE(h.out);
  h.out = -1;
  if (closed) return true;
  error::Error e = fileError(error::kGenWrite, error::kBaseWrite, vout, error::kCanDefault);
  e.oscode = rt::FERROR();
  error::raise(e);
  return false;
}

// Default after a failed read, write or close: both handles are closed and
// the target is created again empty, so that the next phase reads no text, as
// for a missing source, rather than a part of one. (When even that create
// fails, the partial target stays; a run that is ending leaves it as it is.)
void giveUp(Handles& h, const std::string& vout) {
  h.close();
  if (!error::terminating()) rt::FCLOSE(rt::FCREATE(vout));
}

}  // namespace

void STAGECOPY(const std::string& vinp, const std::string& vout, error::CallLevel& level,
               int firstLine, LongLines longLines) {
  const Value CHUNK = Value::integer(kChunk);
  const bool breakLines = longLines == LongLines::Break;

  Handles h;
  level.line(firstLine);
  h.in = rt::FOPEN(vinp);
  // The progress line follows the bytes read.
  uint64_t copied = 0;
  console::progress::advance(0, rt::handleSize(h.in));
  level.line(firstLine + 1);
  rt::FERASE(vout);
  level.line(firstLine + 2);
  // Default here leaves whatever file of that name is there (a read-only one,
  // one another program holds), and the next phase reads it.
  if (!createTarget(h, vout)) return;

  LineEnds ends;
  LineBreaker breaker;
  std::string converted, out;
  converted.reserve(2 * kChunk + 2);
  out.reserve(2 * kChunk + kStageLineMax + 8);
  for (;;) {
    level.line(firstLine + 4);
    level.line(firstLine + 5);
    Value BUFFER = rt::SPACE(CHUNK);
    level.line(firstLine + 6);
    const int64_t V1FC = readChunk(h.in, BUFFER.str(), vinp);
    if (V1FC < 0) {
      giveUp(h, vout);
      return;
    }
    copied += static_cast<uint64_t>(V1FC);
    console::progress::advance(copied);
    // Every LF to CR LF, then each pair of CRs to one CR, over the text as
    // one piece: a CR this chunk leaves unpaired may pair with the next.
    level.line(firstLine + 7);
    level.line(firstLine + 8);
    converted.clear();
    ends.convert(BUFFER.str(), V1FC < kChunk, converted);
    level.line(firstLine + 9);
    std::string_view chunk = converted;
    out.clear();
    if (V1FC < kChunk) {
      level.line(firstLine + 10);
      const size_t V2FC = rt::trim(chunk).size();
      level.line(firstLine + 11);
      chunk = chunk.substr(0, V2FC);
      if (breakLines) {
        breaker.feed(chunk, out);
        breaker.finish(out);
        chunk = out;
      }
      // An empty write cuts the target at its end, which changes nothing.
      if (!writeAll(h.out, chunk, vout)) {
        giveUp(h, vout);
        return;
      }
      level.line(firstLine + 12);
      break;
    }
    level.line(firstLine + 14);
    if (breakLines) {
      breaker.feed(chunk, out);
      chunk = out;
    }
    if (!chunk.empty() && !writeAll(h.out, chunk, vout)) {
      giveUp(h, vout);
      return;
    }
  }
  level.line(firstLine + 16);
  rt::FCLOSE(h.in);
  h.in = -1;
  level.line(firstLine + 17);
  if (!closeTarget(h, vout)) giveUp(h, vout);
}

}  // namespace tallix::app
