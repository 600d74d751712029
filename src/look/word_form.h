// The word's normal form, exactly as a run makes it, and the occurrences of
// words in a line of the staged text "t.txt" with the bytes they stand on.
//
// A run reads a line of "t.txt" as at most its first 1360 bytes (the line
// table's LINE field), upper-cases it, turns tabs into spaces, keeps only
// A-Z 0-9 space # & @ (CHARFILTER), removes every run of S before a space
// (DEPLURAL) and stores each maximal run of non-space bytes, cut to 150
// bytes, as one word. The functions here apply rt's own steps, so both
// programs find the same words.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallix::look {

inline constexpr size_t kLineField = 1360;  // bytes of a line that can give words
inline constexpr size_t kWordField = 150;   // bytes of a word as stored

// The stored form of one word asked for (upper case, the kept bytes, no
// final S, cut to 150); nullopt when nothing is left or it is more than one
// word (a space remains inside).
std::optional<std::string> normalWord(std::string_view asked);

// One word occurrence of a line: the stored word, and the bytes of the line
// from its first to its last kept byte (a final S included), [begin, end).
struct Occurrence {
  std::string word;
  size_t begin = 0;
  size_t end = 0;
};

// The words a run takes from this line of "t.txt", left to right.
std::vector<Occurrence> occurrencesIn(std::string_view line);
// The same into *out, whose storage is used again.
void occurrencesIn(std::string_view line, std::vector<Occurrence>* out);

// What one argument asks for, as the run would take it from a line: its
// words split at spaces and tabs, each normalised as normalWord does, those
// that normalise to nothing dropped. An element holding "*" or "?" is a
// pattern: its other bytes are normalised in place (upper case, only the
// kept bytes), and a run of S at its very end (no wildcard after it) goes,
// as a final S goes from every word; so "lic*" is "LIC*" and "*s" is "*".
// Empty when no word is left.
std::vector<std::string> normalElements(std::string_view asked);

// True when `element` holds a wildcard ("*" or "?").
bool isPattern(std::string_view element);

// True when `form` matches the normalised `pattern`: "*" any run of bytes,
// "?" one byte, anything else itself.
bool patternMatches(std::string_view pattern, std::string_view form);

// The bytes [*begin, *end) of the nth (from 0) occurrence of `word` in the
// line; false when it has fewer.
bool nthOccurrence(std::string_view line, std::string_view word, size_t nth, size_t* begin,
                   size_t* end);

// How often `word` (stored form) occurs in the line.
size_t countIn(std::string_view line, std::string_view word);

}  // namespace tallix::look
