// Names kept out of reach because they may hold passwords or keys.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "confine.h"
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

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// A file system that ignores case may also ignore trailing dots and spaces (FAT, exFAT, SMB),
// so ".ssh." opens ".ssh" there.
std::string_view strip_trailing_dots(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// Calls `test` with each spelling under which a case-insensitive file system could find the same
// entry as the name: the lower-cased form, and also the case-folded and upper-then-lower forms,
// which catch ".ſſh" (long s) and "ıd_rsa" (dotless i); each also without trailing dots and
// spaces. True as soon as one passes.
template <class Test>
bool any_form(std::string_view name, Test&& test) {
  auto both = [&](std::string_view form) { return test(form) || test(strip_trailing_dots(form)); };
  if (is_ascii(name)) {
    // For ASCII text all three forms are the same.
    std::string lower(name);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return both(lower);
  }
  return both(text::to_lower(name)) || both(text::fold_case(name)) || both(text::to_lower(text::to_upper(name)));
}

template <std::size_t N>
bool equals_any(std::string_view s, const std::array<std::string_view, N>& table) {
  for (auto t : table)
    if (s == t) return true;
  return false;
}

bool is_secret_folder(std::string_view name) {
  return any_form(name, [](std::string_view f) { return equals_any(f, SENSITIVE_FOLDER_NAMES); });
}

bool is_secret_file(std::string_view name) {
  return any_form(name, [](std::string_view f) {
    if (equals_any(f, SENSITIVE_FOLDER_NAMES)) return true;
    if (f == ".env" || f.starts_with(".env.")) return true;
    for (auto p : KEY_FILE_PREFIXES)
      if (f.starts_with(p)) return true;
    for (auto x : KEY_FILE_SUFFIXES)
      if (f.ends_with(x)) return true;
    return false;
  });
}

template <class Names>
bool names_are_sensitive(const Names& names) {
  const std::size_t n = names.size();
  if (n == 0) return false;
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (is_secret_folder(names[i])) return true;
  return is_secret_file(names[n - 1]);
}

}  // namespace

bool components_are_sensitive(std::span<const std::string> names) { return names_are_sensitive(names); }

bool path_is_sensitive(std::string_view path) {
  // Decoding the whole path decodes each component alike: "/" is ASCII and always ends an invalid
  // sequence.
  if (!is_ascii(path) && !text::valid_utf8(path)) return path_is_sensitive(text::decode_lossy(path));
  std::vector<std::string_view> parts;
  parts.reserve(16);
  std::size_t i = 0;
  if (path.starts_with('/')) {
    parts.emplace_back("/");
    i = 1;
  }
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(i, slash - i);
    i = slash + 1;
    // "." inside a path names nothing new; a leading one stays, as a path's own components do.
    if (piece.empty() || (piece == "." && !parts.empty())) continue;
    parts.push_back(piece);
  }
  return names_are_sensitive(parts);
}

}  // namespace confine
