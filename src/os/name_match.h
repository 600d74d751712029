// How a file name finds its directory entry: the name as the file system
// spells it (the screen's CP437 letters in UTF-8 under a UTF-8 locale), the
// entry equal to it without regard to ASCII letter case when none is spelled
// exactly so, and the wildcard patterns FILE() takes. Only ASCII letters
// fold; every other byte matches itself alone.
#pragma once

#include <string>
#include <string_view>

namespace tallix::os {

// The name with `defext` appended when its last component has no extension.
std::string completeName(const std::string& name, const std::string& defext);
// The directory entry `name` stands for: `name` itself when it exists, else the
// first entry equal to it without regard to ASCII letter case, else `name`.
std::string resolveName(const std::string& name);
// Wildcard match of a name against a pattern ("*" any run, "?" any one byte),
// without regard to ASCII letter case; "*.*" matches every name.
bool wildcardMatch(const std::string& pattern, const std::string& name);
// The same match of the whole of `name`, without the "*.*" rule, folding the
// ASCII letters or not (tallix-look's word patterns match word forms exactly).
bool wildcardMatches(std::string_view pattern, std::string_view name, bool foldLetters);
// True when a plain file (no directory, no hidden file, whose name begins
// with ".") matches `pattern`, whose last component may hold wildcards.
bool plainFileMatches(const std::string& pattern);

}  // namespace tallix::os
