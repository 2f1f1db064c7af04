// Secret detection over text the program is about to type: card numbers, IBANs and the words
// the user typed by hand. The input's first line is typed by the user, the rest by the program.
#include <cstdint>
#include <string_view>

#include "computer/computer.h"
#include "computer/secrets.h"

namespace secrets = computer::secrets;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = text.find('\n');
  const std::string_view user = text.substr(0, nl);
  const std::string_view own = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  computer::TypedText typed;
  typed.key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The user's keys, a word at a time, as the input watch records them.
  for (char c : user) {
    if (c == ' ') {
      secrets::commit_typed_word(typed);
    } else if (typed.buf.size() < 259) {
      typed.buf += c;
    }
  }
  if (!typed.buf.empty()) {
    const std::string word = typed.buf;
    (void)secrets::normalize_word(word);
  }
  const bool card = secrets::has_card_number(own);
  const bool iban = secrets::has_iban(own);
  const bool secret = secrets::looks_secret(typed, own);
  // What a test finds on its own, the whole check finds too.
  if ((card || iban) && !secret) __builtin_trap();
  if (typed.seen.size() > secrets::kMaxDigests) __builtin_trap();
  return 0;
}
