// Text helpers shared by every module: UTF-8 checks and decoding, counting by Unicode scalar
// values, lower-casing and trimming.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

}  // namespace text
