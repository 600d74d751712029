#include "look/look_command.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "look/bad_file.h"
#include "look/concordance.h"
#include "look/corpus.h"
#include "look/html_page.h"
#include "look/list_stats.h"
#include "look/page_file.h"
#include "look/word_form.h"

namespace tallix::look {

namespace {

// The numbers the command line takes, and their ranges.
constexpr size_t kMinWidth = 20, kMaxWidth = 1000;
constexpr size_t kMinLimit = 1, kMaxLimit = 1'000'000'000;

// `s` as a decimal number in [low, high]; digits alone, no sign or space.
bool number(const std::string& s, size_t low, size_t high, size_t* out) {
  size_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < low || v > high)
    return false;
  *out = v;
  return true;
}

// What an option says of a value it cannot take (`given`, empty when none).
std::string outOfRange(const std::string& option, const std::string& what, size_t low, size_t high,
                       const std::string& given) {
  std::string s =
      option + " takes " + what + " from " + std::to_string(low) + " to " + std::to_string(high);
  constexpr size_t kShown = 40;
  if (!given.empty())
    s += ", not \"" + (given.size() > kShown ? given.substr(0, kShown) + "..." : given) + "\"";
  return s;
}

}  // namespace

std::string lookUsage() {
  return "usage: tallix-look [-w COLUMNS] [-n N] WORD [WORD ...]\n"
         "       tallix-look --lines WORD [WORD ...]\n"
         "       tallix-look --stats | --tsv | --html FILE\n"
         "       tallix-look --help | --version\n"
         "Looks into the files a finished tallix run left in the current directory\n"
         "(words.dbf, word.ntx, t.txt, wrdfrq.dbf); reads them and never writes them.\n"
         "  WORD ...       each occurrence in its line, in text order (a concordance);\n"
         "                 a word is normalised as the run does it: cats finds CAT\n"
         "  -w COLUMNS     width of a concordance line, 20 to 1000 (default: the\n"
         "                 terminal's, at most 1000, or 80)\n"
         "  -n N           show at most N (1 to 1000000000) occurrences of each word,\n"
         "                 and how many in all\n"
         "  --lines        the numbers of the lines holding the words, one a line\n"
         "  --stats        tokens, types, type-token ratio, hapax legomena, top 20\n"
         "  --tsv          the whole list: rank, word, count, per million, cumulative %\n"
         "  --html FILE    one self-contained page: statistics, charts, list, contexts;\n"
         "                 FILE ends in .html or .htm, and a file there is replaced only\n"
         "                 when it is a page tallix-look wrote\n"
         "Exit status: 0 done, 1 a word is not in the corpus, 2 bad use or bad files.\n";
}

LookCommand parseLookCommand(const std::vector<std::string>& args) {
  LookCommand c;
  auto bad = [&](std::string why) {
    LookCommand b;
    b.error = std::move(why);
    return b;
  };
  bool lines = false, stats = false, tsv = false, html = false, widthGiven = false,
       limitGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    if ((a == "--help" || a == "-h" || a == "--version") && args.size() == 1) {
      c.kind = a == "--version" ? LookCommand::Kind::Version : LookCommand::Kind::Help;
      return c;
    } else if (a == "--help" || a == "-h" || a == "--version") {
      return bad(a + " takes no other arguments");
    } else if (a == "-w" || a == "--width") {
      if (!value(&v) || !number(v, kMinWidth, kMaxWidth, &c.width))
        return bad(outOfRange(a, "a number of columns", kMinWidth, kMaxWidth, v));
      widthGiven = true;
    } else if (a == "-n") {
      if (!value(&v) || !number(v, kMinLimit, kMaxLimit, &c.limit))
        return bad(outOfRange(a, "a number of occurrences", kMinLimit, kMaxLimit, v));
      limitGiven = true;
    } else if (a == "--lines") {
      lines = true;
    } else if (a == "--stats") {
      stats = true;
    } else if (a == "--tsv") {
      tsv = true;
    } else if (a == "--html") {
      if (!value(&c.htmlFile) || c.htmlFile.empty()) return bad("--html needs a file name");
      html = true;
    } else if (a == "--") {
      c.words.insert(c.words.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      return bad("unknown option " + a);
    } else {
      c.words.push_back(a);
    }
  }
  const int modes = lines + stats + tsv + html;
  if (modes > 1) return bad("--lines, --stats, --tsv and --html go one at a time");
  if ((stats || tsv || html) && !c.words.empty()) return bad("no WORD goes with this option");
  if ((widthGiven || limitGiven) && modes > 0) return bad("-w and -n go with a concordance only");
  if ((modes == 0 || lines) && c.words.empty()) return bad("no WORD given");
  c.kind = lines   ? LookCommand::Kind::Lines
           : stats ? LookCommand::Kind::Stats
           : tsv   ? LookCommand::Kind::Tsv
           : html  ? LookCommand::Kind::Html
                   : LookCommand::Kind::Concordance;
  return c;
}

namespace {

// The command `c` over the opened corpus; throws BadFile.
void lookInto(Corpus& corpus, const LookCommand& c, const std::vector<std::string>& forms,
              bool terminal, size_t terminalWidth, LookOutput& o) {
  if (c.kind == LookCommand::Kind::Stats) {
    corpus.checkList();
    o.out = statsReport(corpus);
    return;
  }
  if (c.kind == LookCommand::Kind::Tsv) {
    corpus.checkList();
    o.out = listTsv(corpus);
    return;
  }
  std::vector<std::vector<Hit>> hits;
  std::vector<size_t> totals(forms.size());
  const size_t limit = c.kind == LookCommand::Kind::Concordance && c.limit ? c.limit : SIZE_MAX;
  for (size_t i = 0; i < forms.size(); ++i)
    hits.push_back(corpus.find(forms[i], limit, &totals[i]));
  for (size_t i = 0; i < forms.size(); ++i) {
    if (hits[i].empty()) {
      o.err += "tallix-look: " + forms[i] + " is not in the corpus\n";
      o.status = 1;
    }
  }
  if (o.status != 0) return;
  if (c.kind == LookCommand::Kind::Lines) {
    std::set<uint64_t> lines;
    for (size_t i = 0; i < forms.size(); ++i) {
      corpus.resolve(hits[i], 0, hits[i].size(), forms[i]);
      corpus.checkLines(hits[i], 0, hits[i].size(), forms[i], true);
      for (const Hit& h : hits[i]) lines.insert(h.line);
    }
    for (uint64_t n : lines) o.out += std::to_string(n) + "\n";
    return;
  }
  const size_t columns = c.width                     ? c.width
                         : terminalWidth < kMinWidth ? 80
                                                     : std::min(terminalWidth, kMaxWidth);
  for (size_t i = 0; i < forms.size(); ++i) {
    const size_t total = totals[i];
    const size_t shown = std::min(hits[i].size(), c.limit ? c.limit : total);
    if (forms.size() > 1) {
      if (i > 0) o.out += "\n";
      o.out += forms[i] + ": " + std::to_string(total) +
               (total == 1 ? " occurrence\n" : " occurrences\n");
    }
    std::vector<Hit>& h = hits[i];
    corpus.resolve(h, 0, shown, forms[i]);
    const size_t numWidth = std::to_string(h[shown - 1].line).size();
    const size_t window = columns > numWidth + 2 + 8 ? columns - numWidth - 2 : 8;
    for (const ConcordanceLine& l :
         concordance(corpus, h, shown, forms[i], window, terminal, shown == total)) {
      std::string n = std::to_string(l.line);
      o.out += std::string(numWidth - n.size(), ' ') + n + "  " + l.window + "\n";
    }
    if (shown < total)
      o.out += std::to_string(shown) + " of " + std::to_string(total) + " occurrences shown\n";
  }
}

}  // namespace

LookOutput runLook(const LookCommand& c, bool terminal, size_t terminalWidth) {
  LookOutput o;
  switch (c.kind) {
    case LookCommand::Kind::Help:
      o.out = lookUsage();
      return o;
    case LookCommand::Kind::Version:
      o.out = "tallix-look 1.0\n";
      return o;
    case LookCommand::Kind::Bad:
      o.err = "tallix-look: " + c.error + "\nTry tallix-look --help\n";
      o.status = 2;
      return o;
    default:
      break;
  }
  // The words asked for, in their stored form.
  std::vector<std::string> forms;
  for (const std::string& w : c.words) {
    std::optional<std::string> f = normalWord(w);
    if (!f) {
      o.err = "tallix-look: \"" + w + "\" is no single word once normalised\n";
      o.status = 2;
      return o;
    }
    forms.push_back(*f);
  }
  try {
    installErrorHandler();
    if (c.kind == LookCommand::Kind::Html) {
      std::string notes;
      writePage(c.htmlFile, [&](PageOut& out) {
        Corpus corpus;
        corpus.checkList();
        writeHtmlPage(corpus, out);
        notes = corpus.notes();
      });
      o.err = notes;
      return o;
    }
    Corpus corpus;
    lookInto(corpus, c, forms, terminal, terminalWidth, o);
    o.err = corpus.notes() + o.err;
  } catch (const BadFile& b) {
    o.out.clear();
    o.err = "tallix-look: " + b.message() + "\n";
    o.status = 2;
  }
  return o;
}

}  // namespace tallix::look
