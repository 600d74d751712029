// Names to directory entries: case-insensitive lookup and wildcards.
#include "os/name_match.h"

#include <dirent.h>
#include <sys/stat.h>

#include "os/codepage.h"

namespace tallix::os {

namespace {

unsigned char foldCase(unsigned char c) {
  return c >= 'a' && c <= 'z' ? c - 32 : c;
}

// The walk stops at the end of the shorter string, so the last comparison is true only when both
// end together: "AB" against "abc" stops at NUL and 'c' and is no match.
bool asciiEqualNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (foldCase(static_cast<unsigned char>(*a)) != foldCase(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

// The name as the file system holds it: typed letters arrive as their screen
// (CP437) bytes, which a UTF-8 locale spells in UTF-8; other locales take the
// bytes as they are.
std::string systemName(const std::string& name) {
  bool high = false;
  // One byte above 127 is enough to send the whole name through the conversion; a name of plain
  // ASCII is the same in both encodings and goes back untouched.
  for (char c : name) high |= static_cast<unsigned char>(c) > 127;
  if (!high || !os::localeIsUtf8()) return name;
  return os::cp437HighToUtf8(name);
}

}  // namespace

bool plainFileMatches(const std::string& given) {
  const std::string pattern = systemName(given);
  size_t slash = pattern.rfind('/');
  // A slash at position 0 is kept as the directory: "/A*" gives "/" and "A*", where a cut before
  // the slash would leave an empty name for opendir.
  std::string dir = slash == std::string::npos ? "." : pattern.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  if (base.empty()) return false;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    // The dot test comes before the match, so "." and ".." are passed over too, even for "*.*".
    if (e->d_name[0] == '.' || !wildcardMatch(base, e->d_name)) continue;
    struct stat st;
    // Flags of 0 make fstatat follow symbolic links, so a link to a regular file counts and a
    // dangling one does not. The entry is looked up relative to the open directory, with no path
    // to put together.
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool wildcardMatch(const std::string& pattern, const std::string& name) {
  // Without this rule the pattern would ask for a dot in the name, and "README" would not match.
  if (pattern == "*.*") return true;
  return wildcardMatches(pattern, name, true);
}

bool wildcardMatches(std::string_view pattern, std::string_view name, bool foldLetters) {
  // Greedy with one point to go back to: the last "*" and where it stood.
  auto same = [foldLetters](char a, char b) {
    return foldLetters
               ? foldCase(static_cast<unsigned char>(a)) == foldCase(static_cast<unsigned char>(b))
               : a == b;
  };
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  // On a mismatch the last star takes one more byte and matching resumes after it. For "a*bc" and
  // "abbc", the star first takes nothing, 'c' fails against the second 'b', the star then takes
  // the first 'b', and "bc" fits the rest. Going back to the last star is enough, as an earlier
  // one could gain nothing by a longer run.
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Only stars may be left over once the name is used up: "AB*" matches "AB", "AB?" does not.
  return p == pattern.size();
}

std::string completeName(const std::string& name, const std::string& defext) {
  if (defext.empty()) return name;
  size_t slash = name.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  // The search begins after the last slash, so the dot in "v1.2/DATA" is no extension; "DATA." has
  // one, if empty, and stays as it is.
  if (name.find('.', base) != std::string::npos) return name;
  return name + defext;
}

std::string resolveName(const std::string& given) {
  const std::string name = systemName(given);
  if (name.empty()) return name;
  struct stat st;
  // lstat does not follow links, so a dangling link with this exact name is found here as well and
  // no other spelling is tried.
  if (::lstat(name.c_str(), &st) == 0) return name;
  size_t slash = name.rfind('/');
  std::string dir = slash == std::string::npos ? "." : name.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return name;
  std::string found = name;
  while (dirent* e = ::readdir(d)) {
    // When several entries differ only in letter case, the one readdir returns first wins, and
    // that order is the file system's. Only the last component is matched this way; the
    // directories before it must be spelled exactly.
    if (asciiEqualNoCase(e->d_name, base.c_str())) {
      found = slash == std::string::npos ? std::string(e->d_name)
                                         : name.substr(0, slash + 1) + e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace tallix::os
