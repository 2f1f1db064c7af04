// Where the desktop keeps the user's folders: the home folder and the app data folder.
#pragma once

#include <optional>
#include <string>

namespace shell::paths {

// $HOME, else the password database's entry; nothing when neither gives an absolute path.
std::optional<std::string> home_dir();
// The user's data folder: $XDG_DATA_HOME (when absolute), else ~/.local/share.
std::optional<std::string> data_home_dir();
// The data folder with "/eu.talvenmir.desktop" added.
std::optional<std::string> app_data_dir();

}  // namespace shell::paths
