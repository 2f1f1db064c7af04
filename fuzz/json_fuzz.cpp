// The strict JSON reader under each policy for repeated keys; what it accepts is written out
// and must read back.
#include <cstdint>
#include <string_view>

#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using jsonx::Duplicates;
  for (Duplicates d : {Duplicates::Refuse, Duplicates::LaterWins, Duplicates::Flag}) {
    jsonx::Options o;
    o.top = d;
    o.nested = d;
    auto doc = jsonx::parse(text, o);
    if (!doc) continue;
    if (!jsonx::parse(jsonx::dump(doc->value), jsonx::Options{Duplicates::LaterWins, Duplicates::LaterWins, 128})) {
      __builtin_trap();
    }
    (void)jsonx::dump_pretty(doc->value);
    (void)jsonx::describe(doc->value);
  }
  (void)jsonx::parse_record(text);
  (void)jsonx::parse_map(text);
  return 0;
}
