#include "lib/app_options.h"

#include <array>

namespace lib {
namespace {

constexpr std::string_view kUsage =
    "Usage: talvenmir [talvenmir://LINK...]\n"
    "The Talvenmir desktop app. A link given to a second launch goes to the running app.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print these options and exit\n"
    "  --version      print the version and exit (needs no display)\n"
    "  --update-key   print the key updates are verified against and exit\n";

struct Known {
  std::string_view name;
  AppOptions::Action action;
};
constexpr std::array<Known, 4> kOptions = {{
    {"--help", AppOptions::Action::Help},
    {"-h", AppOptions::Action::Help},
    {"--version", AppOptions::Action::Version},
    {"--update-key", AppOptions::Action::UpdateKey},
}};

}  // namespace

std::string_view app_usage() { return kUsage; }

std::string unknown_option(std::string_view program, std::string_view option) {
  return std::string(program) + ": unknown option " + std::string(option);
}

std::string option_needs_value(std::string_view program, std::string_view option) {
  return std::string(program) + ": " + std::string(option) + " needs a value";
}

AppOptions read_app_options(std::span<const std::string_view> args) {
  for (std::string_view a : args) {
    if (!a.starts_with('-')) continue;
    const Known* known = nullptr;
    for (const Known& k : kOptions)
      if (k.name == a) known = &k;
    if (!known) return {AppOptions::Action::Refuse, unknown_option("talvenmir", a)};
    // The scripts read the one line these options print: nothing else may come with them.
    if (args.size() != 1) return {AppOptions::Action::Refuse, "talvenmir: " + std::string(a) + " takes no other arguments"};
    return {known->action, {}};
  }
  return {};
}

}  // namespace lib
