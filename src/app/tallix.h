// The app layer (src/app, on index and sdf): the procedures (this header), the
// staging copy (stagecopy.h), the answer's checks (workfiles.h), the command
// line (cmdline.h) and main.
//
// The procedures of the module "tallix": the main procedure TALLIX (dialogue,
// work tables, staging, line table, words, counting, ranking, report) and
// STOPWORD (the stop-word filter), with their named steps.
//
// The procedures hold no table objects: they select work area 1 or 2 and call
// the table operations on the current area. Phases pass data only through the
// work files; RESETALL between them closes every table and discards the
// variables. Each statement is marked with its line in the module, which the
// error and cancel listings show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rt/word_rules.h"

namespace tallix::app {

// The module name the listings show for the procedures.
inline constexpr std::string_view kModule = "tallix";

// The width of the words table's field WORD, the key width of "word.ntx".
inline constexpr uint32_t kWordWidth = 150;

// The main procedure; returns at the normal end of the run. An `answer`
// given (from the command line) answers the file-name prompt: the first two
// screens are not shown.
void TALLIX(const std::optional<std::string>& answer = std::nullopt);
// Removes the words of "stopword.txt" (normalised) and numeric words from the
// frequency table; called by TALLIX when that file exists.
void STOPWORD();
// DBCLOSEALL; the variables are discarded by the caller's scope.
void RESETALL();

// The words the run cuts one line of the staged text into, each one record
// of "words.dbf": the line as the filtering pass makes it (upper case, tabs
// as spaces, CHARFILTER, DEPLURAL), then its maximal runs of non-space bytes,
// as the extraction takes them. The normalisation before the filter and the
// dropping of blank lines change no word. `scratch` keeps its storage from
// call to call.
uint64_t wordsOfLine(std::string_view line, std::string& scratch);

// The named steps of the word normalisation, shared with tallix-look.
using rt::CHARFILTER;
using rt::DEPLURAL;

}  // namespace tallix::app
