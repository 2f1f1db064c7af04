// App identity on Linux. X11 has no bundle identifiers, so an app is named by the id of its
// desktop file (from the toolkit's application id, a desktop file whose StartupWMClass or file
// name matches the window's WM_CLASS, or the Flatpak id), else "x11:" followed by the WM_CLASS
// class. A window with neither a pid nor a class has no app at all.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace computer::x11 {

// What a window tells about the app it belongs to.
struct WindowClass {
  std::string gtk_application_id{};  // _GTK_APPLICATION_ID; empty when unset
  std::string instance{};            // WM_CLASS, first part
  std::string klass{};               // WM_CLASS, second part
  std::string flatpak_id{};          // the sandbox's application id; empty outside Flatpak
};

struct AppIdentity {
  std::string id{};
  std::string name{};
  bool operator==(const AppIdentity&) const = default;
};

// One installed desktop file, as far as naming apps needs it.
struct DesktopEntry {
  std::string id{};                // file name without ".desktop", sub-folders joined with "-"
  std::string name{};              // Name=
  std::string startup_wm_class{};  // StartupWMClass=
};

// The desktop files of the given "applications" folders; earlier folders win for one id.
class DesktopIndex {
 public:
  DesktopIndex() = default;
  explicit DesktopIndex(std::vector<DesktopEntry> entries);
  // Reads every "*.desktop" file under the folders (one level of sub-folders).
  static DesktopIndex scan(const std::vector<std::string>& folders);
  // The "applications" folders of $XDG_DATA_HOME and $XDG_DATA_DIRS, user's first.
  static std::vector<std::string> default_folders();

  const DesktopEntry* by_id(std::string_view id) const;
  // A desktop file whose StartupWMClass equals the class or the instance (ignoring ASCII case),
  // else one whose id does, else one whose id ends with either as its last dotted or dashed part.
  const DesktopEntry* by_wm_class(std::string_view klass, std::string_view instance) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<DesktopEntry> entries_{};
  std::map<std::string, std::size_t, std::less<>> by_id_{};
};

// Parses one desktop file's text: the [Desktop Entry] group's Name and StartupWMClass; none when
// the group is missing or the entry is hidden.
std::optional<DesktopEntry> parse_desktop_file(std::string_view id, std::string_view text);

// The app a window belongs to; none when it has neither an id nor a class.
std::optional<AppIdentity> identify(const WindowClass& window, const DesktopIndex& index);

// The Flatpak application id of a process ("[Application] name=" of /proc/PID/root/.flatpak-info);
// empty outside Flatpak or when it cannot be read.
std::string flatpak_id(int pid);

}  // namespace computer::x11
