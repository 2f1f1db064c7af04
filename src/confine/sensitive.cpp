// Names kept out of reach because they may hold passwords or keys, and system clutter.
#include <array>
#include <string>
#include <vector>

#include "confine.h"
#include "fsops.h"
#include "util/text.h"

namespace confine {
namespace {

constexpr std::array<std::string_view, 7> SENSITIVE_FOLDER_NAMES = {
    ".ssh", ".gnupg", ".aws", ".azure", ".kube", ".docker", ".password-store",
};
constexpr std::array<std::string_view, 4> KEY_FILE_PREFIXES = {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"};
constexpr std::array<std::string_view, 11> KEY_FILE_SUFFIXES = {
    ".pem", ".key", ".p12", ".pfx", ".kdbx", ".kdb", ".1pif", ".keychain", ".keychain-db", ".agilekeychain", ".opvault",
};
constexpr std::array<std::string_view, 4> IGNORED_NAMES = {".ds_store", "thumbs.db", "desktop.ini", ".localized"};

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

void add_form(std::vector<std::string>& forms, std::string form) {
  // A file system that ignores case may also ignore trailing dots and spaces (FAT, exFAT, SMB),
  // so ".ssh." opens ".ssh" there.
  std::string stripped = form;
  while (!stripped.empty() && (stripped.back() == '.' || stripped.back() == ' ')) stripped.pop_back();
  for (std::string* f : {&form, &stripped}) {
    bool seen = false;
    for (const auto& g : forms) seen = seen || g == *f;
    if (!seen) forms.push_back(std::move(*f));
  }
}

// The spellings under which a case-insensitive file system could find the same entry as the
// name: the lower-cased form, and also the case-folded and upper-then-lower forms, which catch
// ".ſſh" (long s) and "ıd_rsa" (dotless i). Each also without trailing dots and spaces.
std::vector<std::string> name_forms(std::string_view name) {
  std::vector<std::string> forms;
  forms.reserve(4);
  if (is_ascii(name)) {
    add_form(forms, text::to_lower(name));
    return forms;
  }
  add_form(forms, text::to_lower(name));
  add_form(forms, text::fold_case(name));
  add_form(forms, text::to_lower(text::to_upper(name)));
  return forms;
}

template <std::size_t N>
bool equals_any(std::string_view s, const std::array<std::string_view, N>& table) {
  for (auto t : table)
    if (s == t) return true;
  return false;
}

bool is_key_file_name(std::string_view lower) {
  if (lower == ".env" || lower.starts_with(".env.")) return true;
  for (auto p : KEY_FILE_PREFIXES)
    if (lower.starts_with(p)) return true;
  for (auto s : KEY_FILE_SUFFIXES)
    if (lower.ends_with(s)) return true;
  return false;
}

}  // namespace

bool components_are_sensitive(std::span<const std::string> names) {
  if (names.empty()) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    for (const auto& form : name_forms(names[i])) {
      if (equals_any(form, SENSITIVE_FOLDER_NAMES)) return true;
      if (last && is_key_file_name(form)) return true;
    }
  }
  return false;
}

bool path_is_sensitive(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  if (path.starts_with('/')) {
    parts.emplace_back("/");
    i = 1;
  }
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(i, slash - i);
    // "." inside a path names nothing new; a leading one stays, as a path's own components do.
    if (!piece.empty() && !(piece == "." && !parts.empty())) parts.push_back(text::decode_lossy(piece));
    i = slash + 1;
  }
  return components_are_sensitive(parts);
}

}  // namespace confine

namespace fsops {

bool is_ignored_name(std::string_view name) {
  const std::string lower = text::to_lower(name);
  for (auto t : confine::IGNORED_NAMES)
    if (lower == t) return true;
  return false;
}

}  // namespace fsops
