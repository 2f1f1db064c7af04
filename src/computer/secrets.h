// Secret detection for computer use: text the program is about to type or paste is refused when
// it holds a payment-card number (Luhn), an IBAN (mod 97) or a word of eight or more characters
// that the user typed by hand during the session. Typed words are kept only as SHA-256 digests
// keyed with the session's random key. Every test works on the NFKC form of the text, so
// full-width digits and similar compatibility forms count as their plain equivalents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "computer/computer.h"

namespace computer::secrets {

inline constexpr std::size_t kMaxDigests = 512;

// The text under test is own_text followed directly by `text`: a secret split across two type
// actions is still seen. Commits the word being typed. The caller holds the typed-text lock.
bool looks_secret(TypedText& typed, std::string_view text);

// 13 to 19 digits that pass the Luhn test, possibly written in runs separated by blanks, dashes,
// dots or other marks, but not across a letter.
bool has_card_number(std::string_view text);

// An IBAN (ISO 13616) of 15 to 34 characters, blanks and punctuation ignored, any letter case.
bool has_iban(std::string_view text);

// True when a piece of the text (split at white space) of at least 5 characters in normal form
// is a word the user committed. Commits the word being typed first.
bool has_typed_word(TypedText& typed, std::string_view text);

// Ends the word being typed: a word of more than 7 characters whose normal form has more than
// 4 is remembered as a digest, while fewer than 512 are kept. buf is empty afterwards.
void commit_typed_word(TypedText& typed);

// NFKC, then only the alphanumeric characters. Letter case is kept.
std::string normalize_word(std::string_view word);

// SHA-256 over the 16 key bytes followed by the UTF-8 bytes of a word's normal form.
Digest word_digest(const std::array<std::uint8_t, 16>& key, std::string_view normal_form);

}  // namespace computer::secrets
