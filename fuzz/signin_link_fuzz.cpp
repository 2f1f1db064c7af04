// A link handed to the running app: the sign-in acceptance, and the deep-link event's payload.
#include <cstdint>
#include <string>

#include "commands.h"
#include "lib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  commands::SignIn sign_in;
  sign_in.begin({"St4te_of-22-characters", "Verifier-of-forty-three-characters-01234567"});
  commands::accept_sign_in_link(nullptr, sign_in, text);
  if (auto taken = sign_in.take(); taken && taken->code.size() != 43) __builtin_trap();
  sign_in.begin({"St4te_of-22-characters", "Verifier-of-forty-three-characters-01234567"});
  lib::on_deep_link_urls(nullptr, sign_in, text);
  return 0;
}
