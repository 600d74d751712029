/*
 * Turns the arguments of tallix-look into a checked command and runs it, giving back output,
 * messages and an exit status. Parsing splits early: a view option anywhere before "--" sends the
 * whole line to the views' parser, and otherwise the concordance's parser takes it. Both answer a
 * mistake with a command of kind Bad that carries its message, so parsing itself prints nothing.
 * Running refuses words that do not normalise before it opens a corpus, and turns a BadFile thrown
 * while reading into status 2. A caller's sink receives the text when there is one; otherwise the
 * text gathers in the result.
 */
#include "look/look_command.h"

#include <algorithm>
#include <charconv>

#include "look/bad_file.h"
#include "look/collocates.h"
#include "look/concordance.h"
#include "look/corpus.h"
#include "look/dispersion.h"
#include "look/html_page.h"
#include "look/list_stats.h"
#include "look/ngrams.h"
#include "look/page_file.h"
#include "look/word_form.h"

namespace tallix::look {

namespace {

// The numbers the command line takes, and their ranges.
constexpr size_t kMinWidth = 20, kMaxWidth = 1000;
// The lowest -n is 1 because a limit of 0 in LookCommand already means that no limit was given.
constexpr size_t kMinLimit = 1, kMaxLimit = 1'000'000'000;

// `s` as a decimal number in [low, high]; digits alone, no sign or space.
bool number(const std::string& s, size_t low, size_t high, size_t* out) {
  // from_chars into an unsigned type takes no sign and skips no space, and it reports a number too
  // big for size_t through ec instead of wrapping round.
  size_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first byte that is not a digit, so p short of the end refuses "12x",
  // which would otherwise pass as 12. *out is written after these tests, so a refused value leaves
  // the caller's number as it was.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < low || v > high)
    return false;
  *out = v;
  return true;
}

// What an option says of a value it cannot take (`given`, empty when none).
std::string outOfRange(const std::string& option, const std::string& what, size_t low, size_t high,
                       const std::string& given) {
  // For -w 10 the message reads: -w takes a number of columns from 20 to 1000, not "10".
  std::string s =
      option + " takes " + what + " from " + std::to_string(low) + " to " + std::to_string(high);
  // A longer value is cut to its first 40 bytes and "...", so that a huge argument cannot bury the
  // message.
  constexpr size_t kShown = 40;
  if (!given.empty())
    s += ", not \"" + (given.size() > kShown ? given.substr(0, kShown) + "..." : given) + "\"";
  return s;
}

}  // namespace

// The analysis views (--collocates and the rest): their command lines are
// parsed here, apart from the concordance's, and run by runView below.
namespace {

constexpr size_t kMaxSpan = 100;             // words on either side
constexpr size_t kMaxCount = 1'000'000'000;  // --min, --top

using View = ViewCommand::Kind;

// The views, and what each takes after its option.
struct ViewName {
  const char* option;
  View kind;
  // Completes the message for an option with nothing after it, as in "--ngrams needs a length".
  const char* takes;
};
// Both asksForView and parseViewCommand look options up here, so a row is enough to route a
// command line to the views' parser. A new view also needs its place in the lists of kModifiers
// and a case in viewInto.
constexpr ViewName kViews[] = {
    {"--collocates", View::Collocates, "a WORD"},
    {"--ngrams", View::Ngrams, "a length"},
    {"--clusters", View::Clusters, "a WORD"},
    {"--dispersion", View::Dispersion, "a WORD"},
    {"--keywords", View::Keywords, "the directory of a run"},
};

// The modifiers of the views, and the views each goes with (--ngrams N is
// the length of --clusters too).
struct Modifier {
  const char* option;
  // The array behind an initializer_list lives as long as the object it initialises, here a table
  // at namespace scope. A Modifier built inside a function and kept past its end would point at a
  // dead array.
  std::initializer_list<View> with;
};
const Modifier kModifiers[] = {
    {"--span", {View::Collocates}},
    {"--by", {View::Collocates}},
    {"--min", {View::Collocates, View::Ngrams, View::Clusters}},
    {"--top", {View::Collocates, View::Ngrams, View::Clusters, View::Keywords}},
    {"--min-g2", {View::Keywords}},
    {"--tsv", {View::Collocates, View::Ngrams, View::Clusters, View::Dispersion, View::Keywords}},
};

// The whole argument must match: "--ngrams=3" is no view and ends up as an unknown option.
const ViewName* viewOf(const std::string& a) {
  for (const ViewName& v : kViews)
    if (a == v.option) return &v;
  return nullptr;
}

const Modifier* modifierOf(const std::string& a) {
  for (const Modifier& m : kModifiers)
    if (a == m.option) return &m;
  return nullptr;
}

// "L,R": two numbers of words, 0 to kMaxSpan each, not both 0.
bool spanOf(const std::string& s, uint32_t* left, uint32_t* right) {
  // The text is split at the first comma, and number refuses a second one: in "3,3,3" the right
  // part is "3,3". "3,0" is good and looks to the left alone; "0,0" is refused because it leaves
  // no window to count in. Neither output is written unless both sides pass.
  const size_t comma = s.find(',');
  size_t l = 0, r = 0;
  if (comma == std::string::npos || !number(s.substr(0, comma), 0, kMaxSpan, &l) ||
      !number(s.substr(comma + 1), 0, kMaxSpan, &r) || l + r == 0)
    return false;
  *left = static_cast<uint32_t>(l);
  *right = static_cast<uint32_t>(r);
  return true;
}

// A G2 threshold: digits, optionally a point and digits, at most kMaxCount.
bool g2Of(const std::string& s, double* out) {
  // "6.63" splits into 6 and 63, and "10" gets the part "0". ".5" fails on its empty whole and
  // "5." on its empty part, so digits must stand on both sides of a point.
  const size_t point = s.find('.');
  const std::string whole = s.substr(0, point);
  const std::string part = point == std::string::npos ? "0" : s.substr(point + 1);
  size_t w = 0, f = 0;
  // Nine digits at most keep the part below kMaxCount, so its number call cannot fail on range. f
  // matters at the upper limit alone: 1000000000.0 passes and 1000000000.5 does not. What reaches
  // stod is digits with at most one point, so it cannot throw or read an exponent, "inf" or "nan".
  if (!number(whole, 0, kMaxCount, &w) || part.empty() || part.size() > 9 ||
      part.find_first_not_of("0123456789") != std::string::npos ||
      !number(part, 0, kMaxCount, &f) || (w == kMaxCount && f > 0))
    return false;
  *out = std::stod(s);
  return true;
}

// True when the command line asks for a view (before any "--").
bool asksForView(const std::vector<std::string>& args) {
  // The position of the view option does not matter: "-w 80 --ngrams 3" goes to the views' parser
  // too, which then says that -w does not go with the view. After "--" a view's name is an
  // ordinary word.
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (viewOf(a)) return true;
  }
  return false;
}

// Works in two passes. The loop gathers the options' values as raw text, because a modifier may
// come before the view it belongs to. Once the view is known, the combination is checked first and
// the values after it, so a modifier that does not fit is reported before a bad number.
LookCommand parseViewCommand(const std::vector<std::string>& args) {
  auto bad = [](std::string why) {
    // A new LookCommand has the kind Bad by default, so an error returns its message and nothing
    // half parsed.
    LookCommand b;
    b.error = std::move(why);
    return b;
  };
  LookCommand c;
  c.kind = LookCommand::Kind::View;
  ViewCommand& v = c.view;
  const ViewName* view = nullptr;  // the view asked for (--ngrams aside)
  std::vector<const Modifier*> given;
  std::vector<std::string> bare;     // words not the value of an option
  std::vector<std::string> inOrder;  // the words, those after a view's option too
  std::string span, by, min, top, length, minG2;
  bool ngrams = false, tsv = false;
  std::string foreign;  // the first option of the concordance or the list given
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument whatever it looks like, even one starting with a dash, and moves i
    // past it. The reference a stays on the option itself, so later messages still name it.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    if (const ViewName* asked = viewOf(a)) {
      std::string w;
      if (!value(&w)) return bad(a + " needs " + asked->takes);
      // --ngrams is kept out of `view` because it is either a view of its own or the length for
      // --clusters, and which one is known only after the loop.
      if (asked->kind == View::Ngrams) {
        if (ngrams) return bad("--ngrams goes once");
        ngrams = true;
        length = w;
        continue;
      }
      // The same view twice is refused as well, so a second --dispersion is an error; further
      // words follow the first one bare.
      if (view) return bad(std::string(view->option) + " and " + a + " go one at a time");
      view = asked;
      // The directory goes neither into v.words nor inOrder, so runView does not try to normalise
      // a path as a word.
      if (asked->kind == View::Keywords) {
        v.keywords.dir = w;
        continue;
      }
      v.words.push_back(w);
      inOrder.push_back(w);
    } else if (const Modifier* m = modifierOf(a)) {
      // The modifier is noted now and matched against the view after the loop. In the chain below
      // --top is the last arm, so a value option added to kModifiers without an arm of its own
      // would overwrite the value of --top.
      given.push_back(m);
      if (a == "--tsv") {
        tsv = true;
      } else if (!value(a == "--span"     ? &span
                        : a == "--by"     ? &by
                        : a == "--min"    ? &min
                        : a == "--min-g2" ? &minG2
                                          : &top)) {
        return bad(a + " needs a value");
      }
    } else if (a == "--") {
      // What follows "--" is taken as words, dashes or not, and the loop ends there.
      bare.insert(bare.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      inOrder.insert(inOrder.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (a == "--help" || a == "-h" || a == "--version") {
      return bad(a + " takes no other arguments");
    } else if (a == "-w" || a == "--width" || a == "-n" || a == "--lines" || a == "--stats" ||
               a == "--html") {
      // The value of such an option is not skipped: the 80 of "-w 80" lands in bare. That does no
      // harm because a foreign option is reported before the bare words are looked at.
      if (foreign.empty()) foreign = a;
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" is one byte long and so passes as a word.
      return bad("unknown option " + a);
    } else {
      bare.push_back(a);
      inOrder.push_back(a);
    }
  }
  // Without a named view the command is --ngrams. This also catches a view's name swallowed as a
  // modifier's value, as in "--top --ngrams": the length is then empty and is refused below.
  if (!view) {
    view = viewOf("--ngrams");
  } else if (ngrams && view->kind != View::Clusters) {
    return bad(std::string(view->option) + " and --ngrams go one at a time");
  }
  v.kind = view->kind;
  // This must come before the test of the bare words, or "--ngrams 3 -w 80" would complain of the
  // word 80 instead of -w.
  if (!foreign.empty()) return bad(foreign + " does not go with " + view->option);
  for (const Modifier* m : given)
    if (std::find(m->with.begin(), m->with.end(), v.kind) == m->with.end())
      return bad(std::string(m->option) + " does not go with " + view->option);
  // Dispersion takes several words and shows them as typed: "cat --dispersion dog" gives cat, dog,
  // while v.words held dog alone. For the other views a bare word is an error.
  if (v.kind == View::Dispersion)
    v.words = inOrder;
  else if (!bare.empty())
    return bad("no other WORD goes with " + std::string(view->option));

  size_t n = 0;
  CollocateOptions& co = v.collocates;
  NgramOptions& ng = v.ngrams;
  // For the view --ngrams an empty length goes to number too, which refuses it; for --clusters it
  // means the default.
  if (!length.empty() || v.kind == View::Ngrams) {
    if (!number(length, kMinNgram, kMaxNgram, &n))
      return bad(outOfRange("--ngrams", "a length", kMinNgram, kMaxNgram, length));
    ng.n = static_cast<uint32_t>(n);
  } else {
    ng.n = 3;  // clusters of three words unless asked otherwise
  }
  // Without --span the two sides keep the defaults of CollocateOptions.
  if (!span.empty() && !spanOf(span, &co.left, &co.right))
    return bad("--span takes L,R: the words left and right, 0 to " + std::to_string(kMaxSpan) +
               " each and not both 0, not \"" + span + "\"");
  if (!by.empty()) {
    if (by == "mi")
      co.by = CollocateScore::MI;
    else if (by == "t")
      co.by = CollocateScore::T;
    else if (by == "logdice")
      co.by = CollocateScore::LogDice;
    else if (by == "ll")
      co.by = CollocateScore::LogLikelihood;
    else
      return bad("--by takes mi, t, logdice or ll, not \"" + by + "\"");
  }
  if (!min.empty()) {
    if (!number(min, 1, kMaxCount, &n))
      return bad(outOfRange("--min", "a count", 1, kMaxCount, min));
    // One --min serves both option sets, as the view reads just the one it needs. Without it
    // neither is touched, since their defaults differ: 3 for collocates and 2 for sequences, as
    // the help says.
    co.min = ng.min = n;
  }
  if (!top.empty()) {
    if (!number(top, 1, kMaxCount, &n))
      return bad(outOfRange("--top", "a number of rows", 1, kMaxCount, top));
    co.top = ng.top = v.keywords.top = n;
  }
  if (!minG2.empty() && !g2Of(minG2, &v.keywords.minG2))
    return bad("--min-g2 takes a number from 0 to " + std::to_string(kMaxCount) +
               " (digits, a point and digits), not \"" + minG2 + "\"");
  // viewInto looks at the last byte of the directory's name, which an empty name does not have.
  if (v.kind == View::Keywords && v.keywords.dir.empty())
    return bad("--keywords needs the directory of a run");
  // Each report reads the flag from its own options, and dispersion from v.tsv, so it is copied to
  // all four.
  co.tsv = ng.tsv = v.tsv = v.keywords.tsv = tsv;
  return c;
}

// The views' part of --help.
std::string viewUsage() {
  // Ranges and defaults are typed into this text and not taken from the constants: a change to
  // kMinNgram, kMaxNgram or kDefaultMinG2 needs the matching change here.
  return "Views of the text's words: words.dbf in record order, across line ends (a\n"
         "stop-word run keeps every word there, its filter shortens only the list, so\n"
         "the views count stop words and numbers too). N is the text's words, f(w) a\n"
         "word's count; --tsv gives a view's rows as tab-separated values.\n"
         "  --collocates WORD [--span L,R] [--min M] [--by mi|t|logdice|ll] [--top K]\n"
         "                 the words within L before and R after each occurrence of\n"
         "                 WORD (default 5,5; cut at the text's ends; the occurrence\n"
         "                 not counted), O times there in all, at least M (default 3);\n"
         "                 ranked by the score (default logdice), at most K rows.\n"
         "                 With S = L + R and F = f(WORD): E = F f(w) S / N,\n"
         "                 MI = log2(O / E), t = (O - E) / sqrt(O),\n"
         "                 logDice = 14 + log2(2 O / (F + f(w))), and the log-likelihood\n"
         "                 G2 = 2 sum Oij ln(Oij / Eij) over the table O11 = O,\n"
         "                 O12 = F S - O, O21 = f(w) - O, O22 = N - F S - f(w) + O,\n"
         "                 Eij = (row i sum) (column j sum) / N; - when a cell is < 0\n"
         "                 e.g. tallix-look --collocates cat --span 3,3 --by ll --top 20\n"
         "  --ngrams N [--min M] [--top K]\n"
         "                 the K (default 100) most frequent sequences of N words (2\n"
         "                 to 5), seen at least M times (default 2); by count, then by\n"
         "                 their words\n"
         "                 e.g. tallix-look --ngrams 3 --top 20\n"
         "  --clusters WORD [--ngrams N] [--min M] [--top K]\n"
         "                 the same of the sequences holding WORD (N default 3), with\n"
         "                 the positions (1 to N) it stands at\n"
         "                 e.g. tallix-look --clusters cat --ngrams 2\n"
         "  --dispersion WORD ...\n"
         "                 each word's count in 10 equal parts of the text (by words),\n"
         "                 its range (the parts holding it) and Juilland's\n"
         "                 D = 1 - V / sqrt(10 - 1), V the part counts' standard\n"
         "                 deviation (of the 10) over their mean: 1 spread evenly,\n"
         "                 0 all in one part\n"
         "                 e.g. tallix-look --dispersion cat dog\n"
         "  --keywords DIR [--min-g2 X] [--top K]\n"
         "                 this text's words against the text of the run in DIR: a\n"
         "                 word's counts a here (of c words) and b there (of d), per\n"
         "                 million, the log-likelihood G2 = 2 (a ln(a/E1) + b ln(b/E2))\n"
         "                 with E1 = c (a+b) / (c+d), E2 = d (a+b) / (c+d), its p, and\n"
         "                 the log ratio log2((a/c) / (b/d)), a count 0 taken as 0.5;\n"
         "                 the positive keywords (a/c > b/d), then the negative, each\n"
         "                 ranked by G2, at most K, those with G2 >= X (default 6.63,\n"
         "                 p < 0.01; 3.84 p < 0.05, 10.83 p < 0.001, 0 every word)\n"
         "                 e.g. tallix-look --keywords ../reference --min-g2 10.83\n";
}

}  // namespace

// The views' part is set in before the exit statuses. The 20 to 1000 of -w and the 1000000000 of
// -n repeat kMinWidth, kMaxWidth and kMaxLimit by hand and must follow them.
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
         "Several words, patterns or phrases: each under a heading with its count.\n" +
         viewUsage() +
         "Exit status: 0 done, 1 something asked for is not in the corpus (the rest\n"
         "is shown), 2 bad use or bad files.\n";
}

namespace {

// The options of the concordance and --lines, at args[*i]: true when it is
// one (its value taken, *i moved past it); *why when it is one that is
// given wrong.
bool concordanceOption(const std::vector<std::string>& args, size_t* i, LookCommand* c,
                       std::string* why) {
  // The result says whose option it is, not whether it was good: a bad --sort returns true as
  // well. The caller learns of a failure from a non-empty *why alone, so each refusal has to fill
  // it.
  const std::string& a = args[*i];
  if (a != "--sort" && a != "--regex") return false;
  if (*i + 1 >= args.size()) {
    *why = a == "--sort" ? "--sort needs its keys, such as R1,R2" : "--regex needs an expression";
    return true;
  }
  const std::string& v = args[++*i];
  if (a == "--regex") {
    // --regex may be given several times, and each expression that compiles is added to the list.
    if (regexCompiles(v, why)) c->regexes.push_back(v);
    return true;
  }
  // Keys already stored are the sign that --sort was given before.
  if (!c->sort.empty()) {
    *why = "--sort goes once (its keys joined by commas)";
    return true;
  }
  if (std::optional<std::vector<SortKey>> keys = parseSortKeys(v, why)) c->sort = std::move(*keys);
  return true;
}

}  // namespace

// The loop takes the options in any order, checking numbers, expressions and sort keys as they
// come. Which options go together is tested after it, when they are all known, and the kind is set
// last.
LookCommand parseLookCommand(const std::vector<std::string>& args) {
  if (asksForView(args)) return parseViewCommand(args);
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
    // Help and version are granted only when they stand alone; beside anything else they are an
    // error, not a silent change of command.
    if ((a == "--help" || a == "-h" || a == "--version") && args.size() == 1) {
      c.kind = a == "--version" ? LookCommand::Kind::Version : LookCommand::Kind::Help;
      return c;
    } else if (a == "--help" || a == "-h" || a == "--version") {
      return bad(a + " takes no other arguments");
    } else if (a == "-w" || a == "--width") {
      // When the value is missing v stays empty, and outOfRange then leaves out the "not ..." part
      // of its message.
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
      // concordanceOption has already moved i past the value, so nothing is left to do for a good
      // one.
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
  // The flags add up as 0 or 1, so an option repeated counts once: "--lines --lines" is one mode,
  // "--lines --stats" is two.
  const int modes = lines + stats + tsv + html;
  if (modes > 1) return bad("--lines, --stats, --tsv and --html go one at a time");
  // --lines is absent here because it searches for words as the concordance does; the other three
  // cover the whole text.
  if ((stats || tsv || html) && (!c.words.empty() || !c.regexes.empty()))
    return bad("no WORD goes with this option");
  if ((widthGiven || limitGiven) && modes > 0) return bad("-w and -n go with a concordance only");
  if (!c.sort.empty() && modes > 0) return bad("--sort goes with a concordance only");
  // A regular expression is enough on its own: --regex RE with no word is a full request.
  if ((modes == 0 || lines) && c.words.empty() && c.regexes.empty()) return bad("no WORD given");
  // At most one flag is true by now, so the order of this chain decides nothing.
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
  // The two list reports call checkList before they build any text, so a BadFile from the check
  // comes before the first write.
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
  // A width given by -w wins. Otherwise the terminal's counts: 0 (unknown) or 15 gives 80, 120
  // gives 120, and 1500 is cut to 1000.
  rq.columns = c.width                     ? c.width
               : terminalWidth < kMinWidth ? 80
                                           : std::min(terminalWidth, kMaxWidth);
  rq.limit = c.limit;
  // Bold marks are asked for on a terminal alone, so output sent to a file or a pipe is requested
  // without them.
  rq.bold = terminal;
  rq.linesOnly = c.kind == LookCommand::Kind::Lines;
  std::string missing;
  o.status = showConcordance(corpus, rq, write, &missing);
  o.err += missing;
}

}  // namespace

// The analysis views, run over the corpus: a word asked for must be in it
// (status 1 naming it otherwise), its occurrences counted against the list.
namespace {

void viewInto(Corpus& corpus, const ViewCommand& v, const std::vector<std::string>& forms,
              LookOutput& o) {
  // The loop goes on past an absent word so that one run names them all. For --ngrams and
  // --keywords there are no forms, and it does nothing.
  for (const std::string& f : forms) {
    size_t total = 0;
    corpus.find(f, 1, &total);
    if (total == 0) {
      o.err += "tallix-look: " + f + " is not in the corpus\n";
      o.status = 1;
    }
  }
  // One absent word stops the view: "--dispersion cat" with a second word that is not there shows
  // no row for cat either.
  if (o.status != 0) return;
  switch (v.kind) {
    case ViewCommand::Kind::Collocates:
      // forms[0] exists here and for Clusters: the parser stores the word after the view's option,
      // and runView returns early unless each word gave a form.
      o.out = collocatesReport(corpus, forms[0], v.collocates);
      break;
    case ViewCommand::Kind::Ngrams:
      o.out = ngramsReport(corpus, v.ngrams);
      break;
    case ViewCommand::Kind::Clusters:
      o.out = clustersReport(corpus, forms[0], v.ngrams);
      break;
    case ViewCommand::Kind::Dispersion:
      o.out = dispersionReport(corpus, forms, v.tsv);
      break;
    case ViewCommand::Kind::Keywords: {
      const std::string& dir = v.keywords.dir;
      // The directory is passed with a slash at its end, added when missing: "../reference"
      // becomes "../reference/". back() needs a name that is not empty, which parseViewCommand
      // ensures.
      Corpus reference(dir.back() == '/' ? dir : dir + "/");
      o.out = keywordsReport(corpus, reference, v.keywords);
      // runView later puts this run's notes in front, so the reference's notes come after them.
      o.err += reference.notes();
      break;
    }
  }
}

LookOutput runView(const ViewCommand& v) {
  LookOutput o;
  std::vector<std::string> forms;
  for (const std::string& w : v.words) {
    // The words are normalised before the corpus is opened, so one that cannot be a word is bad
    // use (status 2), unlike a good word the text does not hold (status 1).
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
    Corpus corpus;
    viewInto(corpus, v, forms, o);
    o.err = corpus.notes() + o.err;
  } catch (const BadFile& b) {
    // A view is built whole before it is shown, so after a BadFile its output is dropped. The
    // message also replaces anything viewInto had put in err.
    o.out.clear();
    o.err = "tallix-look: " + b.message() + "\n";
    o.status = 2;
  }
  return o;
}

}  // namespace

// Help, version, parse errors and views return from the switch; the other kinds go on to the code
// after it. With a sink the text leaves as it is made and o.out stays empty, while messages and
// status come back in the result either way.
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
    case LookCommand::Kind::View: {
      LookOutput v = runView(c.view);
      // A view's report comes back in one piece and is handed on here. It is cleared afterwards so
      // that a caller printing both the sink's text and out does not show it twice.
      if (sink && !v.out.empty()) {
        sink(v.out);
        v.out.clear();
      }
      return v;
    }
    default:
      break;
  }
  std::string why;
  // The words are checked before any file is opened, so a bad one gives status 2 whatever the
  // directory holds.
  if (!normalTargets(c.words, &why)) {
    o.err = "tallix-look: " + why + "\n";
    o.status = 2;
    return o;
  }
  try {
    installErrorHandler();
    if (c.kind == LookCommand::Kind::Html) {
      std::string notes;
      // The corpus is opened inside the callback and is gone when it returns, so its notes are
      // copied out to be reported once writePage is done.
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
    lookInto(corpus, c, terminal, terminalWidth, write, o);
    // The notes are read after the command has run and stand before its own messages, such as the
    // words not found.
    o.err = corpus.notes() + o.err;
  } catch (const BadFile& b) {
    // Lines already written stay: each was checked before it went.
    o.err = "tallix-look: " + b.message() + "\n";
    o.status = 2;
  }
  return o;
}

}  // namespace tallix::look
