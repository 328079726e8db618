// Text helpers shared by the features that read tool output, marker files and page arguments.
#pragma once

#include <string_view>

namespace sys {

// `text` without its leading and trailing white space (every character of the Unicode
// White_Space property). Invalid UTF-8 at either end stops the trimming there.
std::string_view trim_white_space(std::string_view text);

}  // namespace sys
