// STAGECOPY: the chunked copy with line-end conversion, followed by the
// breaking of over-long target lines (see stagecopy.h).
#include "app/stagecopy.h"

#include <exception>
#include <string_view>

#include "prim/fileio.h"
#include "prim/strings.h"

namespace tallix::app {

namespace {

constexpr int64_t kChunk = 512;

// Breaks the lines of the converted text as it streams past: a line that would
// grow beyond kStageLineMax bytes gets a CR LF after the last space or tab of
// its first kStageLineMax bytes, or after exactly that many. Holds at most one
// line piece and one CR whose meaning (content, or the start of CR LF)
// depends on the next byte.
class LineBreaker {
 public:
  LineBreaker() { line_.reserve(kStageLineMax); }

  // Appends the broken form of `bytes` to `out`.
  void feed(std::string_view bytes, std::string& out) {
    for (char c : bytes) {
      if (pendingCR_) {
        pendingCR_ = false;
        if (c == '\n') {
          out += line_;
          out += "\r\n";
          line_.clear();
          continue;
        }
        content('\r', out);
      }
      if (c == '\r')
        pendingCR_ = true;
      else
        content(c, out);
    }
  }

  // Appends what is still held at the end of the text.
  void finish(std::string& out) {
    if (pendingCR_) content('\r', out);
    pendingCR_ = false;
    out += line_;
    line_.clear();
  }

 private:
  void content(char c, std::string& out) {
    if (line_.size() == kStageLineMax) {
      size_t blank = line_.find_last_of(" \t");
      size_t cut = blank == std::string::npos ? kStageLineMax : blank + 1;
      out.append(line_, 0, cut);
      out += "\r\n";
      line_.erase(0, cut);
    }
    line_ += c;
  }

  std::string line_;
  bool pendingCR_ = false;
};

// Closes both handles when a cancel unwinds the copy.
struct HandleGuard {
  Value& in;
  Value& out;
  ~HandleGuard() {
    if (std::uncaught_exceptions() > 0) {
      prim::FCLOSE(in);
      prim::FCLOSE(out);
    }
  }
};

}  // namespace

void STAGECOPY(const std::string& vinp, const std::string& vout, error::CallLevel& level,
               int firstLine) {
  const Value VINP = Value::string(vinp), VOUT = Value::string(vout);
  const Value LF = Value::string("\n"), CR = Value::string("\r");
  const Value CRLF = Value::string("\r\n"), CRCR = Value::string("\r\r");
  const Value CHUNK = Value::integer(kChunk);

  Value INFILE = Value::integer(-1), OUTFILE = Value::integer(-1);
  HandleGuard guard{INFILE, OUTFILE};
  level.line(firstLine);
  INFILE = Value::integer(prim::FOPEN(VINP));
  level.line(firstLine + 1);
  prim::FERASE(VOUT);
  level.line(firstLine + 2);
  OUTFILE = Value::integer(prim::FCREATE(VOUT));

  LineBreaker breaker;
  std::string out;
  out.reserve(2 * kChunk + kStageLineMax + 8);
  for (;;) {
    level.line(firstLine + 4);
    level.line(firstLine + 5);
    Value BUFFER = prim::SPACE(CHUNK);
    level.line(firstLine + 6);
    const Value V1FC = Value::integer(prim::FREAD(INFILE, BUFFER, true, CHUNK));
    level.line(firstLine + 7);
    BUFFER = prim::STRTRAN(BUFFER, LF, CRLF);
    level.line(firstLine + 8);
    BUFFER = prim::STRTRAN(BUFFER, CRCR, CR);
    level.line(firstLine + 9);
    out.clear();
    if (V1FC.asInt() < kChunk) {
      level.line(firstLine + 10);
      const Value V2FC = prim::LEN(prim::TRIM(BUFFER));
      level.line(firstLine + 11);
      breaker.feed(std::string_view(BUFFER.str()).substr(0, size_t(V2FC.asInt())), out);
      breaker.finish(out);
      // An empty write cuts the target at its end, which changes nothing.
      prim::FWRITE(OUTFILE, Value::string(out), prim::LEN(Value::string(out)));
      level.line(firstLine + 12);
      break;
    }
    level.line(firstLine + 14);
    breaker.feed(BUFFER.str(), out);
    if (!out.empty()) prim::FWRITE(OUTFILE, Value::string(out));
  }
  level.line(firstLine + 16);
  prim::FCLOSE(INFILE);
  level.line(firstLine + 17);
  prim::FCLOSE(OUTFILE);
}

}  // namespace tallix::app
