// The windowed app's command line, read before anything else starts (no display, no data
// folder): the options --help lists, and the talvenmir:// links a launch hands over.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lib {

struct AppOptions {
  enum class Action {
    Run,        // start the app (or hand the links to the running one)
    Help,       // print the usage and exit
    Version,    // print the version and exit
    UpdateKey,  // print the key updates are verified against and exit
    Refuse,     // print `why` and the usage on standard error, exit with status 2
  };
  Action action = Action::Run;
  std::string why;
};

// The usage --help prints.
std::string_view app_usage();

// Reads the arguments after the program's name. An argument that begins with "-" is an option:
// only those of the usage, each alone on the line; any other word is left to the app (a link).
AppOptions read_app_options(std::span<const std::string_view> args);

// The line a program of this tree prints before its usage when its command line has an option it
// does not take ("talvenmir: unknown option --bogus"), or one without the value it needs.
std::string unknown_option(std::string_view program, std::string_view option);
std::string option_needs_value(std::string_view program, std::string_view option);

}  // namespace lib
