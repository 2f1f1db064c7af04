#include <gtest/gtest.h>

#include <string>

#include "computer/actions.h"
#include "computer/computer.h"
#include "computer/secrets.h"

namespace secrets = computer::secrets;
using computer::TypedText;

namespace {

void set_key(TypedText& typed, std::uint8_t seed) {
  for (std::size_t i = 0; i < typed.key.size(); ++i) typed.key[i] = static_cast<std::uint8_t>(seed + i);
}

// The user types a word by hand, then ends it.
void user_types(TypedText& typed, std::string_view word) {
  typed.buf = std::string(word);
  secrets::commit_typed_word(typed);
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(Secrets, CardNumbers) {
  struct Case {
    const char* text;
    bool card;
  };
  const Case cases[] = {
      {"4111 1111 1111 1111", true},
      {"4111-1111-1111-1111", true},
      {"card: 4111.1111.1111.1111, exp 12/29", true},
      {"4111111111111111", true},
      {"4111 1111 x 1111 1111", false},  // a letter ends the group
      {"4111 1111 1111 1112", false},    // Luhn fails
      {"41111111111111110000", false},   // 20 digits: the valid 16 inside are not a number alone
      {"0000 4111111111111111", true},   // runs join from any run of the group
      {"41111111111111110000 4111111111111111", true},
      {"\xEF\xBC\x94\xEF\xBC\x91\xEF\xBC\x91\xEF\xBC\x91 1111 1111 1111", true},  // full-width 4111
      {"4111 1111 1111 111\xCE\xB1"
       "1",
       false},                            // a Greek letter is a letter too
      {"378282246310005", true},          // 15 digits
      {"4222222222222", true},            // 13 digits
      {"422222222222", false},            // 12 digits
      {"6011 0000 0000 0004 123", true},  // the first four runs pass before the fifth is joined
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets::has_card_number(c.text), c.card) << c.text;
}

TEST(Secrets, LongRunsOfDigitGroups) {
  // Many one-digit runs in one group: only joins of at most 19 digits are tried, so this stays
  // linear (quadratic joining would not finish within the test's time limit).
  const std::string text = repeat("1 ", 200000);
  EXPECT_FALSE(secrets::has_card_number(text));
  EXPECT_TRUE(secrets::has_card_number(text + "4 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1"));
}

TEST(Secrets, Ibans) {
  struct Case {
    const char* text;
    bool iban;
  };
  const Case cases[] = {
      {"IBAN: de89 3704 0044 0532 0130 00", true},
      {"DE89370400440532013000", true},
      {"DE89 3704 0044 0532 0130 01", false},  // one digit changed
      {"GB82 WEST 1234 5698 7654 32", true},
      {"pay to GB82-WEST-1234-5698-7654-32 today", true},
      {"NO9386011117947", true},  // 15 characters, the shortest
      {"NO938601111794", false},
      {"MT84MALT011000012345MTLCAST001S", true},        // 31 characters
      {"xxDE89370400440532013000", true},               // a candidate starts inside a longer run
      {"DE89 3704 0044 \xC3\xA9 0532 0130 00", false},  // a non-ASCII letter breaks it
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets::has_iban(c.text), c.iban) << c.text;
  // Only the first 34 characters from a start are tried: whether a 35-character candidate is
  // found depends on its first 34 alone, whatever its check digits make of all 35.
  std::string long_one = "DE00" + repeat("1", 31);
  for (int check = 0; check < 100; ++check) {
    long_one[2] = static_cast<char>('0' + check / 10);
    long_one[3] = static_cast<char>('0' + check % 10);
    EXPECT_EQ(secrets::has_iban(long_one), secrets::has_iban(long_one.substr(0, 34))) << long_one;
  }
}

TEST(Secrets, TypedWords) {
  TypedText typed;
  set_key(typed, 7);
  EXPECT_FALSE(secrets::has_typed_word(typed, "password1"));  // nothing remembered yet

  user_types(typed, "hunter22");   // 8 characters
  user_types(typed, "seven77");    // 7 characters: never remembered
  user_types(typed, "--------x");  // normal form too short
  EXPECT_TRUE(typed.buf.empty());
  EXPECT_EQ(typed.seen.size(), 1u);
  EXPECT_TRUE(secrets::has_typed_word(typed, "my pass is hunter22 ok"));
  EXPECT_TRUE(secrets::has_typed_word(typed, "hun-ter22!"));  // punctuation does not hide it
  EXPECT_FALSE(secrets::has_typed_word(typed, "HUNTER22"));   // letter case is kept
  EXPECT_FALSE(secrets::has_typed_word(typed, "seven77"));
  EXPECT_FALSE(secrets::has_typed_word(typed, "hunter22x"));

  user_types(typed, "pass-word1");
  EXPECT_TRUE(secrets::has_typed_word(typed, "password1"));
  // The word still being typed is committed before the test.
  typed.buf = "correcthorse";
  EXPECT_TRUE(secrets::has_typed_word(typed, "a\u00A0correcthorse"));  // no-break space separates
  EXPECT_TRUE(typed.buf.empty());

  // The same word under another session's key is another digest.
  TypedText other;
  set_key(other, 99);
  user_types(other, "hunter22");
  EXPECT_NE(*other.seen.begin(), secrets::word_digest(typed.key, "hunter22"));
  EXPECT_EQ(*other.seen.begin(), secrets::word_digest(other.key, "hunter22"));
}

TEST(Secrets, DigestSetStopsAt512) {
  TypedText typed;
  set_key(typed, 1);
  for (int i = 0; i < 512; ++i) user_types(typed, "word" + std::to_string(100000 + i));
  EXPECT_EQ(typed.seen.size(), 512u);
  user_types(typed, "word" + std::to_string(100000 + 512));
  EXPECT_EQ(typed.seen.size(), 512u);
  EXPECT_FALSE(secrets::has_typed_word(typed, "word100512"));
  EXPECT_TRUE(secrets::has_typed_word(typed, "word100000"));
  EXPECT_TRUE(secrets::has_typed_word(typed, "word100511"));
  // A word already there is not added twice.
  TypedText small;
  user_types(small, "repeated1");
  user_types(small, "repeated1");
  EXPECT_EQ(small.seen.size(), 1u);
}

TEST(Secrets, LooksSecretAcrossTwoTypeActions) {
  TypedText typed;
  set_key(typed, 3);
  EXPECT_FALSE(secrets::looks_secret(typed, "4111 1111"));
  // The program typed the first half; the second half completes the number.
  for (const auto& step : computer::actions::describe_keys(computer::actions::Type{"note 4111 1111"}))
    computer::actions::record_typed(step, typed);
  EXPECT_TRUE(secrets::looks_secret(typed, " 1111 1111"));
  EXPECT_FALSE(secrets::looks_secret(typed, " apples"));
  // An IBAN split the same way.
  TypedText iban;
  computer::actions::record_typed(computer::actions::ActionStep::of_text("DE89 3704 0044"), iban);
  EXPECT_TRUE(secrets::looks_secret(iban, " 0532 0130 00"));
  // A typed word split across the two.
  TypedText word;
  set_key(word, 5);
  user_types(word, "tangerine9");
  computer::actions::record_typed(computer::actions::ActionStep::of_text("say tange"), word);
  EXPECT_TRUE(secrets::looks_secret(word, "rine9"));
  EXPECT_FALSE(secrets::looks_secret(word, " rine9"));
}

TEST(Secrets, NormalForms) {
  EXPECT_EQ(secrets::normalize_word("pass-word1!"), "password1");
  EXPECT_EQ(secrets::normalize_word("\xEF\xBC\xA1\xEF\xBD\x82\xC2\xB2"), "Ab2");   // full-width A b, superscript 2
  EXPECT_EQ(secrets::normalize_word("caf\xC3\xA9 \xE2\x85\xA0"), "caf\xC3\xA9I");  // Roman numeral one: NFKC I
}

TEST(Secrets, WipedTextLeavesNothingInItsBuffer) {
  std::string s(100, 'x');
  s.resize(10);  // bytes past the size are still the old text
  const char* buffer = s.data();
  const std::size_t capacity = s.capacity();
  computer::wipe_text(s);
  EXPECT_TRUE(s.empty());
  ASSERT_EQ(s.data(), buffer);  // wiped in place, not reallocated
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], '\0') << i;
}
