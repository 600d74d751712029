// The input text an answer names, and the checks of it before any file is
// touched: the text (and an existing stop-word file) must be a readable
// regular file, and neither may be a file the run writes or erases, by name
// or as the same file under another name or path (the run would replace the
// user's text with a work file: "wrdfrq" with the report, "stopw" with the
// staged stop list, "t" with the staging copy of the text itself); and the
// text may hold no more words than one run can index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tallix::app {

// The stop-word file: only read, by STOPWORD.
inline constexpr const char* kStopWordFile = "stopword.txt";

// The file the run writes that `input` names, compared without regard to
// ASCII letter case as the file layer matches names: "t.txt", "wrdfrq.txt",
// or "stopw.txt" while "stopword.txt" exists; empty when it names none.
std::string writtenFileNamed(const std::string& input);

// The text an answer stands for: `var1` + ".txt", except that an answer that
// already ends in ".txt" (in any letter case) stands for itself when nothing
// is found at `var1` + ".txt".
std::string inputTextName(const std::string& var1);

// Holds the current directory for the run until the process ends, however
// it ends: an exclusive lock (flock) on the directory itself, so that the
// hold touches no file and needs no write permission. Ends the run with
// status 2 and one line on the error stream when another run holds the
// directory. Where no lock can be taken (a directory this process may not
// open, a file system without such locks), the run goes on without one.
void holdDirectory();

// The words a run of the text `input` puts into "words.dbf" (one key each of
// "word.ntx"), found from the text's bytes by the run's own rules: the text
// staged as STAGECOPY stages it, then every staged line through wordsOfLine.
// Nothing is written. nullopt when the text cannot be read to its end.
std::optional<uint64_t> wordsOfText(const std::string& input);

// Checks the answer `var1` and returns the name of the text to read. Ends the
// run before any file is touched, with one line on the error stream:
// - exit status 1 when the text names a file the run writes, or is the same
//   file (device and inode) as one the run writes or erases, or when an
//   existing "stopword.txt" is such a file;
// - exit status 2 when the text, or an entry named "stopword.txt", is
//   missing, a directory, no regular file, or cannot be opened for reading;
//   and when the text has more words than the index on the words can order
//   (index::mostKeysFor). The words are counted only when a bound that costs
//   next to nothing does not rule that out: the text's size, then its
//   separator bytes.
std::string checkAnswer(const std::string& var1);

}  // namespace tallix::app
