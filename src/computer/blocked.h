// The built-in list of apps that computer use never operates, whatever the user approves:
// terminals, developer tools, password managers, system settings, installers, money apps,
// browsers, remote-control apps and this application itself.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace computer::blocked {

// A group's "windows" entries: another system's program files and packages, matched against the
// "exe:" and "pkg:" ids of the simulated desktop's scenes.
struct ProgramFiles {
  std::vector<std::string> exes;      // program file names of "exe:" and "pkg:" ids
  std::vector<std::string> packages;  // package-name prefixes of "pkg:" ids
};

struct Group {
  std::string key;
  std::vector<std::string> ids;
  std::vector<std::string> prefixes;
  std::vector<std::string> keywords;
  ProgramFiles windows;
  // Linux app ids and window classes ("jetbrains-*": a prefix); optional in a document.
  std::vector<std::string> linux_names;

  // The members in the form they are matched in, made once when the list is parsed.
  std::vector<std::string> ids_folded;       // ASCII letters lower-cased
  std::vector<std::string> prefixes_lower;   // lower-cased
  std::vector<std::string> exes_normalized;  // through normalize_exe_name
  std::vector<std::string> packages_lower;   // lower-cased
  std::vector<std::string> linux_folded;     // ASCII letters lower-cased
};

struct List {
  std::vector<Group> groups;
};

// The built-in document's text.
std::string_view document();

// Reads a document of this form ("groups" only; other keys are skipped). The error says why.
std::expected<List, std::string> parse_list(std::string_view text);

// The built-in list, parsed on first use and shared for the life of the process.
const List& list();

// The key of the first group that matches the app, by id (bundle identifier, or an "exe:" or
// "pkg:" id) and name; none when no group does.
std::optional<std::string_view> group_of(std::string_view id, std::string_view name);

// True for a blank id (nothing but white space) and for every app a group matches.
bool is_blocked(std::string_view id, std::string_view name);

// ASCII capitals lower-cased; a-z, 0-9, "-", "." and "_" kept; everything else "_".
std::string normalize_exe_name(std::string_view name);
bool same_exe_name(std::string_view a, std::string_view b);

// Whether a Linux app id names the app of a "linux" list entry: the entry compared, ignoring ASCII
// case, with the id, with the id less its "x11:" prefix and with the id's last dotted part; an
// entry ending in "*" is a prefix of the latter two.
bool linux_name_matches(std::string_view id, std::string_view entry);

}  // namespace computer::blocked
