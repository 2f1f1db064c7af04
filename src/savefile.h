// Saving content from a chat where the user chooses in the save dialog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"

namespace shell {
class Platform;
}

namespace savefile {

// The largest content save_file takes.
inline constexpr std::uint64_t kSaveFileLimit = 104'857'600;  // 100 MiB
// The longest name proposed in the save dialog, in characters.
inline constexpr std::size_t kMaxNameChars = 200;
// The longest extension kept apart from the stem, its dot included.
inline constexpr std::size_t kMaxExtensionChars = 20;

inline constexpr const char* kPlaceUnusable = "That place cannot be used.";
inline constexpr const char* kNameNotAllowed = "The name is not allowed on this computer.";

struct SaveFileResult {
  bool saved = false;  // false when the user cancelled the dialog
};

// The text without the spaces (U+0020) and full stops at its end.
std::string trim_name(std::string_view name);
// The name proposed in the save dialog: characters that no file name may hold replaced by "_",
// spaces and full stops trimmed ("download" when nothing is left), at most 200 characters with
// the extension kept, and "_" before a name the Windows world reserves (CON, LPT1...).
std::string clean_name(std::string_view name);
// The home folder's "Downloads"; none without a home folder.
std::optional<std::string> downloads_dir(shell::Platform& platform);

// Shows the save dialog proposing `name` and writes `content` at the chosen place through a
// hidden temporary sibling and a rename, so an existing file is replaced whole or not at all.
[[nodiscard]] Result<SaveFileResult> save_file(shell::Platform& platform, const std::string& name,
                                               std::string_view content);

}  // namespace savefile
