// The word normalisation's named steps, CHARFILTER and DEPLURAL: the rules
// that turn the bytes of a line into words. The run applies them to every
// line of the text and every stop word; tallix-look applies them to the words
// it is asked for, so that both find the same form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallix::rt {

// The bytes of `vword` that are letters A-Z, digits, space, "#", "&" or "@",
// in their order.
std::string CHARFILTER(std::string_view vword);
// `vword` without every run of "S" that stands right before a space.
std::string DEPLURAL(std::string_view vword);
// Both in place over the first n bytes of `vword`; they return the length
// of the result, which starts at `vword`.
size_t CHARFILTER(char* vword, size_t n);
size_t DEPLURAL(char* vword, size_t n);

}  // namespace tallix::rt
