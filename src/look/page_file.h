// The one way tallix-look writes a file: a page of its own, under a name
// ending in ".html" or ".htm" (any case), that begins with kPageMark.
//
// - What stands at the name (looked up as the file layer looks names up,
//   without following a symbolic link) is replaced only when it is a regular
//   file beginning with kPageMark; a missing name is created. Anything else
//   (another name, a file without the mark, a symbolic link, a directory, a
//   device) is refused before the page is made or anything is written.
// - The page goes to a new file of a unique name beside the target, created
//   exclusively in the same directory, written, committed, and then renamed
//   over the target (or, when the target was missing, to its name unless one
//   has come meanwhile). On every failure the new file is removed and the
//   target is as it was. The signals that end a program wait until then.
// - A refusal or failure is a BadFile naming the target.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tallix::look {

// The first line of every page tallix-look writes, and what tells a page of
// its own from any other file.
inline constexpr std::string_view kPageMark =
    "<!-- written by tallix-look: tallix-look --html replaces this file only while it begins with "
    "this line -->\n";

// Writes kPageMark and then the bytes `page()` makes to `file` by the rules
// above; `page` is called only once the target is found acceptable. Throws
// BadFile.
void writePage(const std::string& file, const std::function<std::string()>& page);

}  // namespace tallix::look
