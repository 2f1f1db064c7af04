#include "computer/secrets.h"

#include <sodium.h>

#include <algorithm>

#include "computer/ops/ops.h"
#include "util/hash.h"
#include "util/text.h"

namespace computer::secrets {
namespace {

constexpr std::size_t kMinCardDigits = 13;
constexpr std::size_t kMaxCardDigits = 19;
constexpr std::size_t kMinIban = 15;
constexpr std::size_t kMaxIban = 34;
constexpr std::size_t kMinWordChars = 5;     // normal form of a piece under test
constexpr std::size_t kMinCommitChars = 8;   // a typed word, as typed
constexpr std::size_t kMinCommitNormal = 5;  // its normal form

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_upper_ascii(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit_byte(char c) { return c >= '0' && c <= '9'; }

bool luhn_valid(std::string_view digits) {
  unsigned sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    unsigned d = static_cast<unsigned>(*it - '0');
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

// Appends the characters of a piece to a mod-97 remainder, letters counting 10..35.
unsigned mod97(unsigned rem, std::string_view s) {
  for (char c : s) {
    if (is_digit_byte(c)) {
      rem = (rem * 10 + static_cast<unsigned>(c - '0')) % 97;
    } else {
      rem = (rem * 100 + static_cast<unsigned>(c - 'A') + 10) % 97;
    }
  }
  return rem;
}

std::size_t normal_chars(std::string_view normal) { return text::count_chars(normal); }

}  // namespace

bool has_card_number(std::string_view raw) {
  const std::string s = text::nfkc(raw);
  // Every digit of the text in order; the runs index into it, and the runs of one group are
  // next to each other there, so runs i..j of a group are one slice.
  std::string digits;
  struct Run {
    std::size_t start;
    std::size_t len;
  };
  std::vector<std::vector<Run>> groups;
  std::vector<Run> group;
  std::size_t run_start = 0;
  std::size_t run_len = 0;
  auto end_run = [&] {
    if (run_len > 0) group.push_back(Run{run_start, run_len});
    run_len = 0;
  };
  auto end_group = [&] {
    if (!group.empty()) groups.push_back(std::move(group));
    group.clear();
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = text::next_char(s, i);
    if (is_ascii_digit(c)) {
      if (run_len == 0) run_start = digits.size();
      digits.push_back(static_cast<char>(c));
      ++run_len;
      continue;
    }
    end_run();
    // A letter between two runs means they are not one number; marks only separate runs.
    if (ops::is_alnum(c)) end_group();
  }
  end_run();
  end_group();

  const std::string_view all(digits);
  for (const auto& g : groups) {
    for (std::size_t first = 0; first < g.size(); ++first) {
      std::size_t joined = 0;
      for (std::size_t last = first; last < g.size(); ++last) {
        joined += g[last].len;
        // Joining more runs only makes it longer: stop here, which keeps the whole test linear.
        if (joined > kMaxCardDigits) break;
        if (joined >= kMinCardDigits && luhn_valid(all.substr(g[first].start, joined))) return true;
      }
    }
  }
  return false;
}

bool has_iban(std::string_view raw) {
  const std::string norm = text::nfkc(raw);
  std::string s;
  s.reserve(norm.size());
  std::size_t i = 0;
  while (i < norm.size()) {
    const char32_t c = text::next_char(norm, i);
    if (c < 0x80) {
      if (is_ascii_digit(c))
        s.push_back(static_cast<char>(c));
      else if (c >= U'a' && c <= U'z')
        s.push_back(static_cast<char>(c - U'a' + U'A'));
      else if (c >= U'A' && c <= U'Z')
        s.push_back(static_cast<char>(c));
    } else if (ops::is_alnum(c)) {
      s.push_back('#');
    }
  }
  // The number of characters up to the next "#" (or the end), kept from the right.
  std::vector<std::size_t> until_mark(s.size() + 1, 0);
  for (std::size_t k = s.size(); k-- > 0;) until_mark[k] = s[k] == '#' ? 0 : until_mark[k + 1] + 1;

  for (std::size_t at = 0; at + kMinIban <= s.size(); ++at) {
    if (!is_upper_ascii(s[at]) || !is_upper_ascii(s[at + 1]) || !is_digit_byte(s[at + 2]) || !is_digit_byte(s[at + 3]))
      continue;
    const std::size_t r = until_mark[at];
    if (r < kMinIban) continue;
    const std::size_t n = std::min(r, kMaxIban);
    const std::string_view head(s.data() + at, 4);
    // The body's remainder grows one character per length; the four moved characters are
    // appended to a copy of it each time.
    unsigned body = mod97(0, std::string_view(s.data() + at + 4, kMinIban - 5));
    for (std::size_t len = kMinIban; len <= n; ++len) {
      body = mod97(body, std::string_view(s.data() + at + len - 1, 1));
      if (mod97(body, head) == 1) return true;
    }
  }
  return false;
}

std::string normalize_word(std::string_view word) {
  std::string norm = text::nfkc(word);
  std::string out;
  out.reserve(norm.size());
  std::size_t i = 0;
  while (i < norm.size()) {
    const std::size_t at = i;
    const char32_t c = text::next_char(norm, i);
    if (ops::is_alnum(c)) out.append(norm, at, i - at);
  }
  wipe_text(norm);
  return out;
}

Digest word_digest(const std::array<std::uint8_t, 16>& key, std::string_view normal_form) {
  hashing::Sha256 h;
  h.update(key.data(), key.size());
  h.update(normal_form);
  return h.finish();
}

void commit_typed_word(TypedText& typed) {
  std::string word = std::move(typed.buf);
  typed.buf.clear();
  if (text::count_chars(word) >= kMinCommitChars && typed.seen.size() < kMaxDigests) {
    std::string normal = normalize_word(word);
    if (normal_chars(normal) >= kMinCommitNormal) typed.seen.insert(word_digest(typed.key, normal));
    wipe_text(normal);
  }
  wipe_text(word);
}

bool has_typed_word(TypedText& typed, std::string_view s) {
  commit_typed_word(typed);
  if (typed.seen.empty()) return false;
  std::size_t start = 0;
  std::size_t i = 0;
  auto test_piece = [&](std::string_view piece) {
    std::string normal = normalize_word(piece);
    const bool found = normal_chars(normal) >= kMinWordChars && typed.seen.contains(word_digest(typed.key, normal));
    wipe_text(normal);
    return found;
  };
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = text::next_char(s, i);
    if (!text::is_white_space(c)) continue;
    if (test_piece(s.substr(start, at - start))) return true;
    start = i;
  }
  return test_piece(s.substr(start));
}

bool looks_secret(TypedText& typed, std::string_view t) {
  std::string s = typed.own_text;
  s.append(t);
  const bool found = has_card_number(s) || has_iban(s) || has_typed_word(typed, s);
  wipe_text(s);
  return found;
}

}  // namespace computer::secrets
