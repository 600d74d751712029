// Code page 437, the screen's code page, against Unicode and UTF-8: the one
// glyph table of the system. The terminal backend shows cells through it, the
// key decoder turns typed characters back into screen bytes, and the file
// layer turns typed names into the names the file system holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tallix::os {

// The Unicode code point of a CP437 byte (0 shows as a space).
char32_t cp437ToUnicode(uint8_t b);
// The CP437 byte 0x80..0xFF of a code point, or -1 when it has none there.
int unicodeToCp437High(char32_t cp);
// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string& out, char32_t cp);
// The bytes with every byte above 127 replaced by the UTF-8 encoding of its
// CP437 glyph; bytes below 128 stay as they are.
std::string cp437HighToUtf8(std::string_view bytes);

// The character set of the process's locale (LC_ALL, LC_CTYPE, LANG) is UTF-8.
bool localeIsUtf8();

}  // namespace tallix::os
