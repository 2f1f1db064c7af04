// The ids shared by the bridge, and the text rule of the names and labels it cleans.
#pragma once

#include <string_view>

namespace confine {

// True when every character is A-Z, a-z, 0-9, "-" or "_" (and for the empty text).
bool is_id_text(std::string_view text);

// A task id: 1 to 80 characters that pass is_id_text.
inline bool is_task_id(std::string_view text) { return !text.empty() && text.size() <= 80 && is_id_text(text); }

// Exactly 32 characters of 0-9 a-f.
bool is_grant_id(std::string_view text);

// Unicode format characters (General Category Cf).
bool is_format_char(char32_t c);

}  // namespace confine
