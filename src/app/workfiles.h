// The text files a run writes, and the refusal of an answer that names one of
// them as the input text: the run would replace the user's text with a work
// file ("wrdfrq" with the report, "stopw" with the staged stop list, "t" with
// the staging copy of the text itself).
#pragma once

#include <string>

namespace tallix::app {

// The file the run writes that `input` names, compared without regard to
// ASCII letter case as the file layer matches names: "t.txt", "wrdfrq.txt",
// or "stopw.txt" while "stopword.txt" exists; empty when it names none.
std::string writtenFileNamed(const std::string& input);

// When the input text `var1` + ".txt" is a file the run writes, ends the run
// before any file is touched: a one-line message naming it on the error
// stream, exit status 1. Returns otherwise.
void refuseWrittenInput(const std::string& var1);

}  // namespace tallix::app
