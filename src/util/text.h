// Text helpers shared by every module: UTF-8 checks and decoding, counting by Unicode scalar
// values, lower-casing and trimming.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

// Decodes one scalar value at `i` and moves `i` past it. An invalid sequence gives U+FFFD and
// moves past its maximal subpart only (the Unicode recommendation), so "E0 80" gives two
// replacements and "F0 90 80" one.
char32_t next_char(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of a scalar value (a surrogate or a value above U+10FFFF becomes U+FFFD).
void append_utf8(std::string& out, char32_t c);

// The text with every invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view s);

// The number of scalar values, counted as decode_lossy would decode the bytes.
std::size_t count_chars(std::string_view s);
// The same for text known to be valid UTF-8, sixteen bytes at a time.
std::size_t count_chars_valid(std::string_view s);

// The byte offset of the scalar value with index `n` (the size when the text has fewer).
// Valid UTF-8 expected.
std::size_t byte_offset(std::string_view s, std::size_t n);

// Scalar values [start, end) of valid UTF-8 text, clamped to the text.
std::string_view slice_chars(std::string_view s, std::size_t start, std::size_t end);

// The first `n` scalar values (all of it when shorter). Valid UTF-8 expected.
std::string_view prefix_chars(std::string_view s, std::size_t n);

// At most `max_bytes` bytes of the text, cut where a character starts and marked with "…" when
// cut: for names quoted in a message, which a long one would otherwise fill. Text that is not
// UTF-8 is cut where its bytes allow.
std::string cut_for_message(std::string_view s, std::size_t max_bytes);

// Full Unicode lower-casing (language-neutral, Final_Sigma applied). Invalid UTF-8 is decoded
// lossily first. ASCII text takes a fast path with the same result.
std::string to_lower(std::string_view s);
// Full Unicode upper-casing (language-neutral).
std::string to_upper(std::string_view s);
// Full Unicode case folding (default folding, not the Turkic one).
std::string fold_case(std::string_view s);
// Equal when only the case of ASCII letters differs (header names, schemes, extensions).
bool ascii_iequals(std::string_view a, std::string_view b);

// Unicode White_Space: U+0009-000D, 0020, 0085, 00A0, 1680, 2000-200A, 2028, 2029, 202F, 205F,
// 3000.
bool is_white_space(char32_t c);

// The text without White_Space at both ends (valid UTF-8 expected; invalid bytes count as text).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// True when the text is empty or White_Space only.
bool is_blank(std::string_view s);

// Unicode normalisation form NFKC. Invalid UTF-8 is decoded lossily first.
std::string nfkc(std::string_view s);

// ASCII letters lower-cased, every other byte kept: for protocol words (schemes, hosts, header
// names), which Unicode case rules must not touch.
std::string ascii_lower(std::string_view s);

// The value of one hexadecimal digit (either case), or -1.
int hex_value(char c);

// "%XX" escapes decoded; a "%" not followed by two hex digits is kept as it stands.
std::string percent_decode(std::string_view s);

// "%XX" escapes decoded; none when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode_strict(std::string_view s);

}  // namespace text
