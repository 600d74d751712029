#include "look/look_command.h"

#include <algorithm>
#include <charconv>

#include "look/bad_file.h"
#include "look/concordance.h"
#include "look/corpus.h"
#include "look/html_page.h"
#include "look/list_stats.h"
#include "look/page_file.h"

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
  return "usage: tallix-look [-w COLUMNS] [-n N] [--sort KEYS] [--regex RE] WORD ...\n"
         "       tallix-look --lines [--regex RE] WORD ...\n"
         "       tallix-look --stats | --tsv | --html FILE\n"
         "       tallix-look --help | --version\n"
         "Looks into the files a finished tallix run left in the current directory\n"
         "(words.dbf, word.ntx, t.txt, wrdfrq.dbf); reads them and never writes them.\n"
         "  WORD ...       each occurrence in text order, one a line (a concordance),\n"
         "                 its contexts going on into the lines around it, a line\n"
         "                 break shown as one space; a word is normalised as the run\n"
         "                 does it: cats finds CAT\n"
         "  lic*           a pattern over the words: * any bytes, ? one byte; one\n"
         "                 concordance of every word it matches (LICENCE, LICENSE)\n"
         "  \"new york\"     a phrase: these words one after another, also across a\n"
         "                 line break\n"
         "  --regex RE     the words whose whole form matches RE (POSIX extended, any\n"
         "                 letter case), as one concordance: --regex 'lic(en[cs]e)?'\n"
         "  --sort KEYS    sorted by the words left (L1 to L5) or right (R1 to R5) of\n"
         "                 each occurrence or by itself (C), then in text order:\n"
         "                 --sort R1,R2 the\n"
         "  -w COLUMNS     width of a concordance line, 20 to 1000 (default: the\n"
         "                 terminal's, at most 1000, or 80)\n"
         "  -n N           show at most N (1 to 1000000000) occurrences of each,\n"
         "                 and how many in all\n"
         "  --lines        the numbers of the lines holding them, one a line\n"
         "  --stats        tokens, types, type-token ratio, hapax legomena, top 20\n"
         "  --tsv          the whole list: rank, word, count, per million, cumulative %\n"
         "  --html FILE    one self-contained page: statistics, charts, list, contexts;\n"
         "                 FILE ends in .html or .htm, and a file there is replaced only\n"
         "                 when it is a page tallix-look wrote\n"
         "Several words, patterns or phrases: each under a heading with its count.\n"
         "Exit status: 0 done, 1 something asked for is not in the corpus (the rest\n"
         "is shown), 2 bad use or bad files.\n";
}

namespace {

// The options of the concordance and --lines, at args[*i]: true when it is
// one (its value taken, *i moved past it); *why when it is one that is
// given wrong.
bool concordanceOption(const std::vector<std::string>& args, size_t* i, LookCommand* c,
                       std::string* why) {
  const std::string& a = args[*i];
  if (a != "--sort" && a != "--regex") return false;
  if (*i + 1 >= args.size()) {
    *why = a == "--sort" ? "--sort needs its keys, such as R1,R2" : "--regex needs an expression";
    return true;
  }
  const std::string& v = args[++*i];
  if (a == "--regex") {
    if (regexCompiles(v, why)) c->regexes.push_back(v);
    return true;
  }
  if (!c->sort.empty()) {
    *why = "--sort goes once (its keys joined by commas)";
    return true;
  }
  if (std::optional<std::vector<SortKey>> keys = parseSortKeys(v, why)) c->sort = std::move(*keys);
  return true;
}

}  // namespace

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
    } else if (std::string why; concordanceOption(args, &i, &c, &why)) {
      if (!why.empty()) return bad(why);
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
  if ((stats || tsv || html) && (!c.words.empty() || !c.regexes.empty()))
    return bad("no WORD goes with this option");
  if ((widthGiven || limitGiven) && modes > 0) return bad("-w and -n go with a concordance only");
  if (!c.sort.empty() && modes > 0) return bad("--sort goes with a concordance only");
  if ((modes == 0 || lines) && c.words.empty() && c.regexes.empty()) return bad("no WORD given");
  c.kind = lines   ? LookCommand::Kind::Lines
           : stats ? LookCommand::Kind::Stats
           : tsv   ? LookCommand::Kind::Tsv
           : html  ? LookCommand::Kind::Html
                   : LookCommand::Kind::Concordance;
  return c;
}

namespace {

// The command `c` over the opened corpus; throws BadFile.
void lookInto(Corpus& corpus, const LookCommand& c, bool terminal, size_t terminalWidth,
              const std::function<void(std::string_view)>& write, LookOutput& o) {
  if (c.kind == LookCommand::Kind::Stats) {
    corpus.checkList();
    write(statsReport(corpus));
    return;
  }
  if (c.kind == LookCommand::Kind::Tsv) {
    corpus.checkList();
    write(listTsv(corpus));
    return;
  }
  ConcordanceRequest rq;
  rq.words = c.words;
  rq.regexes = c.regexes;
  rq.sort = c.sort;
  rq.columns = c.width                     ? c.width
               : terminalWidth < kMinWidth ? 80
                                           : std::min(terminalWidth, kMaxWidth);
  rq.limit = c.limit;
  rq.bold = terminal;
  rq.linesOnly = c.kind == LookCommand::Kind::Lines;
  std::string missing;
  o.status = showConcordance(corpus, rq, write, &missing);
  o.err += missing;
}

}  // namespace

LookOutput runLook(const LookCommand& c, bool terminal, size_t terminalWidth,
                   const std::function<void(std::string_view)>& sink) {
  LookOutput o;
  const auto write = [&](std::string_view s) {
    if (sink)
      sink(s);
    else
      o.out += s;
  };
  switch (c.kind) {
    case LookCommand::Kind::Help:
      write(lookUsage());
      return o;
    case LookCommand::Kind::Version:
      write("tallix-look 1.0\n");
      return o;
    case LookCommand::Kind::Bad:
      o.err = "tallix-look: " + c.error + "\nTry tallix-look --help\n";
      o.status = 2;
      return o;
    default:
      break;
  }
  std::string why;
  if (!normalTargets(c.words, &why)) {
    o.err = "tallix-look: " + why + "\n";
    o.status = 2;
    return o;
  }
  try {
    installErrorHandler();
    if (c.kind == LookCommand::Kind::Html) {
      std::string notes;
      writePage(c.htmlFile, [&] {
        Corpus corpus;
        corpus.checkList();
        std::string page = htmlPage(corpus);
        notes = corpus.notes();
        return page;
      });
      o.err = notes;
      return o;
    }
    Corpus corpus;
    lookInto(corpus, c, terminal, terminalWidth, write, o);
    o.err = corpus.notes() + o.err;
  } catch (const BadFile& b) {
    // Lines already written stay: each was checked before it went.
    o.err = "tallix-look: " + b.message() + "\n";
    o.status = 2;
  }
  return o;
}

}  // namespace tallix::look
