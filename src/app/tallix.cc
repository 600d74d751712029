#include "app/tallix.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/stagecopy.h"
#include "app/workfiles.h"
#include "console/console.h"
#include "console/progress.h"
#include "error/error.h"
#include "index/index_ops.h"
#include "rt/fileio.h"
#include "rt/strings.h"
#include "sdf/sdf.h"
#include "table/transfer.h"
#include "table/workarea.h"

namespace tallix::app {

namespace {

using table::Block;
namespace progress = console::progress;

Value S(std::string_view s) {
  return Value::string(s);
}
Value N(int64_t n) {
  return Value::integer(n);
}

// Field read and assignment by name in the current area.
std::string field(std::string_view name) {
  return table::FIELDGET(name).str();
}
void assign(std::string_view name, const Value& v) {
  table::FIELDPUT(name, v);
}
// The bytes of a C field read by a kept reference: what field() gives, without
// building a string ("" when the area has no such field).
std::string_view bytesOf(table::FieldRef& f) {
  return table::FIELDBYTES(f).value_or(std::string_view());
}
// TRIM of the field: bytesOf without the trailing spaces.
std::string_view usedOf(table::FieldRef& f) {
  return table::FIELDUSED(f).value_or(std::string_view());
}

void select(const char* area) {
  table::DBSELECTAREA(S(area));
}
void use(const char* file) {
  table::DBUSEAREA(false, Value(), S(file), Value(), Value(), false);
}
void erase(const char* file) {
  rt::FERASE(file);
}
bool exists(const char* file) {
  return rt::FILE(file);
}

// A callable written by procedure `proc`: it runs in a level of its own,
// named "(b)" + the procedure. `fn` may keep state between calls (field
// references).
template <typename Fn>
Block block(const char* proc, Fn fn) {
  return [name = std::string("(b)") + proc, fn = std::move(fn)]() mutable {
    error::CallLevel level(name, kModule);
    return fn();
  };
}

// The steps of a run on the progress line: 15, and one more with stop words.
constexpr int kRunSteps = 15;

// Records of the table in the current area (0 when it is empty), the total of
// the progress line for walks over it.
uint64_t records() {
  const auto& t = table::currentArea().table;
  return t ? t->recordCount() : 0;
}

Value deleteRecord() {
  table::DBDELETE();
  return Value();
}

// DBEVAL({|| DBDELETE()}, forCond) over all records.
void deleteWhere(const char* proc, const Block* forCond) {
  Block action = block(proc, deleteRecord);
  table::DBEVAL(action, {.forCond = forCond});
}

void clearScreen() {
  console::SCROLL();
  console::SETPOS(N(0), N(0));
}

// One structure row appended to the structure table of the current area.
void structRow(error::CallLevel& lv, int line, const char* name, const char* type, int64_t len,
               std::optional<int64_t> dec) {
  lv.line(line);
  table::DBAPPEND();
  lv.line(line + 1);
  assign("FIELD_NAME", S(name));
  lv.line(line + 2);
  assign("FIELD_TYPE", S(type));
  lv.line(line + 3);
  assign("FIELD_LEN", N(len));
  if (dec) {
    lv.line(line + 4);
    assign("FIELD_DEC", N(*dec));
  }
}

// The keys of the procedures' indexes.
index::KeyBlock fieldKey(const char* proc, const char* name) {
  return index::FieldKey(std::string("(b)") + proc, std::string(kModule), name);
}

// LINE := LTRIM(TRIM(UPPER(LINE))) done over the used part of the field in
// place: the trailing spaces found many bytes at a time, only the bytes
// before them upper-cased, the text moved to the front over its leading
// blanks and the bytes it leaves behind made spaces.
void normaliseLine(table::FieldRef& line) {
  std::optional<std::string_view> read = table::FIELDUSED(line);
  if (!read) {
    // No C field of that name: the assignment of the empty string raises.
    table::FIELDPUT(line, std::string_view());
    return;
  }
  const size_t used = read->size();
  char* p = reinterpret_cast<char*>(table::FIELDEDIT(line, used));
  if (!p) return;
  rt::upperInPlace(p, used);
  const size_t lead = used - rt::ltrim(std::string_view(p, used)).size();
  if (lead > 0) {
    std::memmove(p, p + lead, used - lead);
    std::memset(p + used - lead, ' ', lead);
  }
}

// Every maximal run of non-space bytes of `line`, in order.
template <typename Fn>
void forEachWord(std::string_view line, Fn&& fn) {
  size_t i = 0, n = line.size();
  while (i < n) {
    while (i < n && line[i] == ' ') ++i;
    size_t start = i;
    while (i < n && line[i] != ' ') ++i;
    if (i > start) fn(line.substr(start, i - start));
  }
}

// The first two screens and the prompt (lines 9 to 52).
void prompt(error::CallLevel& lv, std::string& var1) {
  static const char* const kFirst[] = {
      "",
      "This programme supplies the user with a frequency list for Text Analysis",
      "in the file WRDFRQ.TXT .",
      "",
      "Input is an ASCII text-file with lines of less than 20,000 characters! ",
      "The user is prompted for the filename. Default is TEXT.TXT. ",
      "The file-extension .TXT is obligatory. ",
      "",
      "The words are all upper-cased and the plural \"s\" is systematically removed.",
      "If a file STOPWORD.TXT is provided as ASCII text, these words will not be included.",
      "The lines have to be ended with CR/LF; for example, by saving the file using ",
      "WordPad as \"Text file - MSDOS format\". ",
      "",
  };
  static const char* const kSecond[] = {
      "N.B.",
      "",
      "The programme deletes files-- which may have been created during earlier",
      "runs of it!-- with the names:",
      "TEXT.TXT",
      "WORDS.DBF",
      "WRDFRQ.DBF",
      "RECORDS.DBF",
      "WORD.NDX or WORDS.NTX",
      "TEMP?.DBF",
      "and files with the name which you answer on the next prompting with file-",
      "extension .DBF",
      "",
      "Make sure that you have renamed or backed up files with these names. ",
      "Else, leave the programme with twice ESC",
  };

  lv.line(9);
  clearScreen();
  int line = 14;
  for (const char* text : kFirst) {
    lv.line(line++);
    console::QOUT(text);
  }
  lv.line(27);
  console::QQOUT();
  lv.line(28);
  {
    error::CallLevel wait("__WAIT");
    console::stmt::WAIT();
    error::checkCancel();
  }

  lv.line(29);
  clearScreen();
  line = 31;
  for (const char* text : kSecond) {
    lv.line(line++);
    console::QOUT(text);
  }
  lv.line(46);
  console::QQOUT();
  lv.line(47);
  console::QOUT();
  lv.line(48);
  console::QOUT("Type filename without extension ");
  lv.line(49);
  console::QOUT("or press ENTER for TEXT.TXT (default) ");
  lv.line(50);
  console::QOUT();
  lv.line(51);
  console::QOUT();
  lv.line(52);
  std::optional<std::string> answer;
  {
    error::CallLevel accept("__ACCEPT");
    answer = console::stmt::ACCEPT("Type filename without extension :  ",
                                   console::stmt::AcceptOptions{.escapeLeaves = true});
    error::checkCancel();
  }
  // Esc at the file-name prompt leaves the program before any work file is
  // touched, as the second screen promises.
  if (!answer) error::QUIT();
  var1 = *answer;
}

// The dialogue; `given`, an answer from the command line, takes the place of
// the first two screens and the prompt. Returns the name of the input text,
// checked (see checkAnswer).
std::string dialogue(error::CallLevel& lv, std::string& var1,
                     const std::optional<std::string>& given) {
  if (given) {
    var1 = *given;
  } else {
    prompt(lv, var1);
  }

  // Only an empty answer means TEXT. A typed answer never begins with a byte
  // below a space (the prompt takes no control key), so for it this is the
  // test VAR1 < " "; a NAME from the command line that begins with a control
  // byte names a file like any other.
  lv.line(53);
  if (var1.empty()) {
    lv.line(54);
    var1 = "TEXT";
  }
  std::string input = checkAnswer(var1);

  lv.line(56);
  clearScreen();
  lv.line(57);
  console::QOUT();
  lv.line(58);
  console::QOUT();
  lv.line(59);
  console::QOUT("The program generates WRDFRQ.TXT.");
  lv.line(60);
  console::QOUT();
  console::breakKeyRaisesSignal();
  return input;
}

// Work tables: "tempstru", "records", "words" and, with a stop-word file,
// "stopword"; "tempstru.dbf" erased; "words" open in area 2, "records" in 1.
void workTables(error::CallLevel& lv) {
  lv.line(62);
  select("1");
  lv.line(65);
  erase("tempstru.dbf");
  lv.line(66);
  table::stmt::DBCREATE(S("tempstru"), Value(), Value(), Value::logical(false), Value());
  lv.line(67);
  use("tempstru");
  structRow(lv, 68, "line", "C", 80, 5);
  structRow(lv, 73, "nr", "C", 10, 0);
  lv.line(78);
  erase("records.dbf");
  lv.line(79);
  table::stmt::DBCREATE(S("records"), S("tempstru"), Value(), Value::logical(false), Value());
  lv.line(80);
  use("records");

  lv.line(94);
  select("2");
  lv.line(97);
  use("tempstru");
  lv.line(98);
  deleteWhere("TALLIX", nullptr);
  lv.line(99);
  table::stmt::DBPACK();
  structRow(lv, 100, "NR", "C", 10, std::nullopt);
  structRow(lv, 104, "blank", "C", 3, std::nullopt);
  structRow(lv, 108, "WORD", "C", kWordWidth, std::nullopt);
  lv.line(112);
  erase("words.dbf");
  lv.line(113);
  table::stmt::DBCREATE(S("words"), S("tempstru"), Value(), Value::logical(false), Value());

  lv.line(115);
  if (exists("stopword.txt")) {
    lv.line(116);
    use("tempstru");
    lv.line(117);
    deleteWhere("TALLIX", nullptr);
    lv.line(118);
    table::stmt::DBPACK();
    structRow(lv, 119, "Stopword", "C", 40, std::nullopt);
    lv.line(123);
    erase("stopword.dbf");
    lv.line(124);
    table::stmt::DBCREATE(S("stopword"), S("tempstru"), Value(), Value::logical(false), Value());
  }
  lv.line(126);
  erase("tempstru.dbf");
  lv.line(127);
  use("words");
}

// Gives every line its number in NR, counting from 1 in record order.
void numberLines(error::CallLevel& lv) {
  lv.line(161);
  progress::step("Numbering the lines", records());
  table::DBGOTOP();
  lv.line(162);
  int64_t teller = 0;
  table::FieldRef lineNr("NR");
  for (;;) {
    lv.line(163);
    if (table::DBEOF()) break;
    lv.line(164);
    progress::tick();
    ++teller;
    lv.line(165);
    table::FIELDPUT(lineNr, rt::str(teller, 8));
    lv.line(166);
    table::DBSKIP(1);
  }
}

// The line table indexed on NR.
void indexTheLines(error::CallLevel& lv) {
  lv.line(168);
  erase("nr.ntx");
  lv.line(169);
  progress::step("Indexing the lines");
  index::DBCREATEINDEX(S("nr"), S("nr"), fieldKey("TALLIX", "NR"));
  lv.line(170);
  table::DBGOTOP();
}

// A line goes only when its whole LINE field is spaces: text that starts
// after position 80 is kept.
void removeBlankLines(error::CallLevel& lv) {
  lv.line(172);
  // Two passes: the blank lines deleted; the table packed, which builds the
  // index on NR again.
  progress::step("Removing blank lines", 0, 2);
  Block blankLine = block("TALLIX", [f = table::FieldRef("LINE")]() mutable {
    return Value::logical(usedOf(f).empty());
  });
  deleteWhere("TALLIX", &blankLine);
  lv.line(173);
  progress::nextPart();
  table::stmt::DBPACK();
}

// Every line through normaliseLine.
void normaliseLines(error::CallLevel& lv) {
  lv.line(175);
  progress::step("Normalising the lines");
  table::DBEVAL(block("TALLIX", [f = table::FieldRef("LINE")]() mutable {
    normaliseLine(f);
    return Value();
  }));
}

// VWORD, holding a line's text, made ready to be cut into words (lines 179
// to 194): in upper case with one space at its end, tabs as spaces, through
// CHARFILTER and DEPLURAL. `lv` is marked when given.
void filterLine(std::string& vword, error::CallLevel* lv) {
  rt::upperInPlace(vword.data(), vword.size());
  vword += ' ';
  if (lv) lv->line(180);
  std::replace(vword.begin(), vword.end(), '\t', ' ');
  if (lv) lv->line(181);
  vword.resize(CHARFILTER(vword.data(), vword.size()));
  if (lv) lv->line(194);
  vword.resize(DEPLURAL(vword.data(), vword.size()));
}

// Each line in upper case, tabs as spaces, through CHARFILTER and DEPLURAL,
// with one space at its end.
void filterLines(error::CallLevel& lv) {
  lv.line(177);
  progress::step("Filtering the lines", records());
  table::DBGOTOP();
  // VWORD keeps its storage from line to line.
  std::string vword;
  table::FieldRef line("LINE");
  for (;;) {
    lv.line(178);
    if (table::DBEOF()) break;
    lv.line(179);
    progress::tick();
    vword.assign(usedOf(line));
    filterLine(vword, &lv);
    lv.line(197);
    vword += ' ';
    table::FIELDPUT(line, std::string_view(vword));
    lv.line(198);
    table::DBSKIP(1);
  }
}

// The words of a line are its maximal runs of non-space bytes, left to
// right, each stored cut to 150 bytes: each one a record (WORD, NR) of area
// 2, appended in that order.
void extractWords(error::CallLevel& lv) {
  lv.line(201);
  progress::step("Extracting the words", records());
  table::DBGOTOP();
  table::FieldRef line("LINE"), lineNr2("NR"), word("WORD"), wordNr("NR");
  std::string text;  // the line's text, its storage kept from line to line
  for (;;) {
    lv.line(202);
    if (table::DBEOF()) break;
    lv.line(203);
    progress::tick();
    text.assign(usedOf(line));
    Value vnr = table::FIELDGET(lineNr2);
    forEachWord(text, [&](std::string_view w) {
      lv.line(204);
      lv.line(208);
      table::DBSELECTAREA(2);
      lv.line(209);
      table::DBAPPEND();
      lv.line(210);
      table::FIELDPUT(word, w);
      lv.line(211);
      table::FIELDPUT(wordNr, vnr);
      lv.line(212);
      table::DBSELECTAREA(1);
    });
    lv.line(215);
    table::DBSKIP(1);
  }
}

// Line table and word extraction; area 1 is current at the end.
void linesAndWords(error::CallLevel& lv) {
  lv.line(159);
  progress::step("Reading the text");
  sdf::stmt::DBSDF(false, S("t.txt"), {});
  numberLines(lv);
  indexTheLines(lv);
  removeBlankLines(lv);
  normaliseLines(lv);
  filterLines(lv);
  extractWords(lv);
}

// Frequency counting: "words" indexed on WORD, each run of equal words one
// record (word, count) of the new "wrdfrq".
void counting(error::CallLevel& lv) {
  lv.line(217);
  table::DBCLOSEAREA();
  lv.line(218);
  erase("RECORDS.DBF");
  lv.line(219);
  erase("temp1.dbf");
  lv.line(220);
  erase("temp2.dbf");
  lv.line(221);
  select("2");
  lv.line(222);
  erase("word.ntx");
  lv.line(223);
  progress::step("Indexing the words");
  index::DBCREATEINDEX(S("word"), S("word"), fieldKey("TALLIX", "WORD"));
  lv.line(226);
  RESETALL();

  lv.line(230);
  select("1");
  lv.line(231);
  use("words");
  lv.line(232);
  erase("wrdfrq.dbf");
  lv.line(233);
  erase("temp1.dbf");
  lv.line(234);
  table::stmt::DBCOPYXSTRUCT(S("temp1"));
  lv.line(235);
  select("2");
  lv.line(236);
  use("temp1");
  lv.line(237);
  assign("FIELD_NAME", S("NR"));
  lv.line(238);
  assign("FIELD_TYPE", S("N"));
  lv.line(239);
  table::stmt::DBCREATE(S("wrdfrq"), S("temp1"), Value(), Value::logical(false), Value());
  lv.line(240);
  use("wrdfrq");
  lv.line(241);
  erase("wrdfrq.ndx");
  lv.line(242);
  index::DBCREATEINDEX(S("wrdfrq"), S("nr"), fieldKey("TALLIX", "NR"));
  lv.line(243);
  erase("temp1.dbf");
  lv.line(244);
  select("1");
  lv.line(245);
  erase("word.ndx");
  lv.line(247);
  progress::step("Indexing the words");
  index::DBCREATEINDEX(S("word"), S("word"), fieldKey("TALLIX", "WORD"));

  lv.line(249);
  progress::step("Counting the words", records());
  table::DBGOTOP();
  table::FieldRef word("WORD"), freqWord("WORD"), freqNr("NR");
  std::string vword;  // keeps its storage from run to run
  for (;;) {
    lv.line(250);
    if (table::DBEOF()) break;
    lv.line(251);
    int64_t t = 0;
    lv.line(252);
    vword.assign(bytesOf(word));
    for (;;) {
      lv.line(253);
      if (rt::compareInexact(bytesOf(word), vword) != 0 || table::DBEOF()) break;
      lv.line(254);
      progress::tick();
      ++t;
      lv.line(255);
      table::DBSKIP(1);
    }
    lv.line(257);
    table::DBSELECTAREA(2);
    lv.line(258);
    table::DBAPPEND();
    lv.line(259);
    table::FIELDPUT(freqWord, std::string_view(vword));
    table::FIELDPUT(freqNr, N(t));
    lv.line(260);
    table::DBSELECTAREA(1);
  }
  lv.line(264);
  RESETALL();
}

// Ranking and report: empty words packed away, "freq.ntx" on -NR, the copies
// to "temp" and back to "wrdfrq", the export to "wrdfrq.txt".
void report(error::CallLevel& lv) {
  lv.line(269);
  // Two passes: the empty words deleted, the index built.
  progress::step("Ranking the words", 0, 2);
  use("wrdfrq");
  lv.line(270);
  Block emptyWord = block("TALLIX", [] {
    return Value::logical(rt::compareInexact(rt::trim(field("WORD")), " ") < 0);
  });
  deleteWhere("TALLIX", &emptyWord);
  lv.line(271);
  table::stmt::DBPACK();
  lv.line(272);
  progress::nextPart();
  index::DBCREATEINDEX(S("freq"), S("-nr"), block("TALLIX", [f = table::FieldRef("NR")]() mutable {
                         return negate(table::FIELDGET(f));
                       }));
  lv.line(273);
  erase("temp.dbf");
  lv.line(274);
  progress::step("Copying the ranked words", records());
  table::stmt::DBCOPY(S("temp"), {});
  lv.line(275);
  use("temp");
  lv.line(276);
  erase("wrdfrq.dbf");
  lv.line(277);
  progress::step("Copying the ranked words", records());
  table::stmt::DBCOPY(S("wrdfrq"), {});
  lv.line(278);
  use("wrdfrq");
  lv.line(279);
  table::DBGOTOP();
  lv.line(280);
  progress::step("Writing the report", records());
  sdf::stmt::DBSDF(true, S("wrdfrq.txt"), {"word", "blank", "nr"});
}

}  // namespace

void RESETALL() {
  table::DBCLOSEALL();
}

uint64_t wordsOfLine(std::string_view line, std::string& scratch) {
  scratch.assign(line);
  filterLine(scratch, nullptr);
  uint64_t words = 0;
  forEachWord(scratch, [&words](std::string_view) { ++words; });
  return words;
}

void TALLIX(const std::optional<std::string>& answer) {
  error::CallLevel lv("TALLIX", kModule);
  lv.line(7);
  RESETALL();
  // One run at a time in a directory, from before the first screen on.
  holdDirectory();

  std::string var1;
  const std::string input = dialogue(lv, var1, answer);
  workTables(lv);

  lv.line(129);
  select("1");
  lv.line(130);
  use("records");
  lv.line(132);
  std::string vt1 = input;
  lv.line(134);
  std::string vinp = vt1;
  lv.line(136);
  std::string vout = "t.txt";
  progress::plan(kRunSteps + (rt::FILE("stopword.txt") ? 1 : 0));
  progress::step("Copying the text");
  STAGECOPY(vinp, vout, lv, 139);

  linesAndWords(lv);
  counting(lv);

  lv.line(265);
  if (rt::FILE("stopword.txt")) {
    lv.line(266);
    progress::replan(kRunSteps + 1);
    STOPWORD();
  } else {
    progress::replan(kRunSteps);
  }

  report(lv);
  lv.line(282);
  RESETALL();
  lv.line(283);
  progress::finish();
  console::flushProgress();
}

void STOPWORD() {
  error::CallLevel lv("STOPWORD", kModule);
  lv.line(289);
  // Eight passes, each measured on its own: the index of the counted words,
  // the copy and the reading of the list, its words in capitals, the look-ups,
  // the deletes of empty words and of numbers, the pack (which builds the
  // index again).
  progress::step("Removing stop words", 0, 8);
  select("1");
  lv.line(290);
  use("wrdfrq");
  lv.line(291);
  erase("word.ntx");
  lv.line(292);
  index::DBCREATEINDEX(S("word"), S("word"), fieldKey("STOPWORD", "WORD"));
  lv.line(293);
  select("2");
  lv.line(294);
  use("stopword");

  progress::nextPart();
  lv.line(295);
  if (exists("stopword.txt")) {
    lv.line(299);
    std::string vinp = "stopword.txt";
    lv.line(300);
    std::string vout = "stopw.txt";
    STAGECOPY(vinp, vout, lv, 303, LongLines::Keep);
    progress::nextPart();
    lv.line(324);
    deleteWhere("STOPWORD", nullptr);
    lv.line(325);
    table::stmt::DBPACK();
    lv.line(326);
    sdf::stmt::DBSDF(false, S("stopw.txt"), {});
  }

  lv.line(328);
  progress::nextPart();
  table::DBEVAL(block("STOPWORD", [] {
    assign("STOPWORD", S(rt::upper(field("STOPWORD"))));
    return Value();
  }));

  lv.line(330);
  table::DBGOTOP();
  for (;;) {
    lv.line(331);
    if (table::DBEOF()) break;
    lv.line(332);
    std::string vword(rt::trim(field("STOPWORD")));
    vword += ' ';
    lv.line(333);
    vword = CHARFILTER(vword);
    lv.line(346);
    vword = DEPLURAL(vword);
    lv.line(349);
    vword += ' ';
    assign("STOPWORD", S(vword));
    lv.line(350);
    table::DBSKIP(1);
  }

  lv.line(353);
  progress::nextPart();
  progress::advance(0, records());
  table::DBGOTOP();
  for (;;) {
    lv.line(354);
    if (table::DBEOF()) break;
    progress::tick();
    lv.line(356);
    std::string vstop(rt::trim(rt::upper(field("STOPWORD"))));
    lv.line(358);
    select("1");
    lv.line(362);
    index::DBSEEK(S(vstop));
    lv.line(363);
    if (table::FOUND() && vstop == rt::trim(field("WORD"))) {
      lv.line(364);
      table::DBDELETE();
    }
    lv.line(366);
    select("2");
    lv.line(367);
    table::DBSKIP(1);
  }

  lv.line(369);
  select("1");
  lv.line(370);
  Block emptyWord =
      block("STOPWORD", [] { return Value::logical(rt::trim(field("WORD")).empty()); });
  progress::nextPart();
  deleteWhere("STOPWORD", &emptyWord);
  lv.line(371);
  progress::nextPart();
  Block numericWord = block("STOPWORD", [] {
    Value v = rt::val(rt::trim(field("WORD")));
    return Value::logical(v.asDouble() > 0);
  });
  deleteWhere("STOPWORD", &numericWord);
  lv.line(372);
  progress::nextPart();
  table::stmt::DBPACK();
  lv.line(373);
  RESETALL();
  lv.line(374);
}

}  // namespace tallix::app
