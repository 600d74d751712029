// The command line of tallix-look, and the run of one command over the
// corpus in the current directory: what it writes to standard output and
// standard error, and its exit status (0 done, 1 a word not in the corpus,
// 2 bad use or bad files).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "look/collocates.h"
#include "look/keywords.h"
#include "look/ngrams.h"

namespace tallix::look {

// An analysis view of the run's words (Kind::View): which one, and its options.
struct ViewCommand {
  enum class Kind { Collocates, Ngrams, Clusters, Dispersion, Keywords };
  Kind kind = Kind::Collocates;
  std::vector<std::string> words;  // the node (Collocates, Clusters), the words (Dispersion)
  CollocateOptions collocates;
  NgramOptions ngrams;  // Ngrams, Clusters
  bool tsv = false;     // Dispersion
  KeywordOptions keywords;
};

struct LookCommand {
  enum class Kind { Help, Version, Bad, Concordance, Lines, Stats, Tsv, Html, View };
  Kind kind = Kind::Bad;
  std::string error;               // Bad: what is wrong
  std::vector<std::string> words;  // Concordance, Lines
  size_t width = 0;                // -w; 0: the terminal's or 80
  size_t limit = 0;                // -n; 0: all
  std::string htmlFile;
  ViewCommand view;  // Kind::View
};

LookCommand parseLookCommand(const std::vector<std::string>& args);
std::string lookUsage();

struct LookOutput {
  std::string out;
  std::string err;
  int status = 0;
};

// Runs the command; `terminal` says standard output is one (bold marks),
// `terminalWidth` its columns (0 when unknown).
LookOutput runLook(const LookCommand& c, bool terminal, size_t terminalWidth);

}  // namespace tallix::look
