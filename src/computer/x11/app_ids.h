// App identity on Linux. X11 has no bundle identifiers, and everything a window says of itself
// (WM_CLASS, the toolkit's application id) is its client's own word: any X client can set any
// class. What the kernel says of the window's process is not: the process comes from the X
// server's resource extension, its executable from /proc, and a sandboxed app's id from its
// sandbox's own record (Flatpak's /.flatpak-info in the process's root, a snap's read-only mount
// under /snap). So an app is named by the desktop file whose Exec or TryExec runs that executable
// (the class only chooses among several), else by its sandbox id, else "x11:" and the program's
// name; the class alone names an app only when the process cannot be read, and then never by a
// desktop file. Where what the class claims and what the process is disagree, the stricter wins:
// a blocked program stays blocked whatever its class (or a desktop file in the user's own folder)
// says, and a class that claims a blocked app is taken at its word; for the other rules the
// class's claim is carried beside the app (see `claimed_identity`). A window with no process has no
// app at all. A desktop file in the user's own folder never takes what the system's files say:
// a system file's id and its claim on the program it runs stand, and the programs desktop files
// name are looked for in the system's folders, never the session's PATH.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace computer::x11 {

// This program as an app: the windows of its own process are named so.
inline constexpr std::string_view kOwnAppId = "eu.talvenmir.desktop";
inline constexpr std::string_view kOwnAppName = "Talvenmir";

// What a window tells about the app it belongs to: its client's word.
struct WindowClass {
  std::string gtk_application_id{};  // _GTK_APPLICATION_ID; empty when unset
  std::string instance{};            // WM_CLASS, first part
  std::string klass{};               // WM_CLASS, second part
};

// What the system says of a window's process.
struct ProcessFacts {
  std::string exe{};                // the running executable (/proc/PID/exe); empty when unreadable
  std::vector<std::string> args{};  // the first arguments, for a script run by its interpreter
  std::string cwd{};                // its working folder (/proc/PID/cwd), where relative arguments lie
  std::string flatpak_id{};         // "[Application] name=" of the sandbox's own record
  std::string snap_name{};          // the snap whose read-only mount holds the executable
};

// Reads the facts of a process under `proc` (the proc file system; another folder in tests).
ProcessFacts process_facts(int pid, const std::string& proc = "/proc");

struct AppIdentity {
  std::string id{};
  std::string name{};
  bool operator==(const AppIdentity&) const = default;
};

// What a program looks like once running: its executable, and for a script the script's path,
// which its interpreter was given as an argument.
struct RunningForm {
  std::string exe{};
  std::string script{};
  bool operator==(const RunningForm&) const = default;
};

// One installed desktop file, as far as naming apps needs it.
struct DesktopEntry {
  std::string id{};                // file name without ".desktop", sub-folders joined with "-"
  std::string name{};              // Name=
  std::string startup_wm_class{};  // StartupWMClass=
  std::string exec{};              // the program Exec= runs (past "env" and its settings)
  std::string try_exec{};          // TryExec=
  std::vector<RunningForm> runs{};  // how Exec's and TryExec's programs show as processes
  bool user = false;                // from the user's own folder
};

// Where desktop files are read from: the user's own folders ($XDG_DATA_HOME's), whose files
// anything running as the user can write, and the system's ($XDG_DATA_DIRS'), earlier first.
struct DesktopFolders {
  std::vector<std::string> user{};
  std::vector<std::string> system{};
};

// The desktop files of the given "applications" folders; earlier folders win for one id, and a
// system folder's file over a user's one of the same id.
class DesktopIndex {
 public:
  DesktopIndex() = default;
  explicit DesktopIndex(std::vector<DesktopEntry> entries);
  // Reads every "*.desktop" file under the folders (one level of sub-folders), finding the
  // programs of Exec and TryExec in the `path` folders.
  static DesktopIndex scan(const DesktopFolders& folders, const std::vector<std::string>& path = system_path());
  // The "applications" folders of $XDG_DATA_HOME and $XDG_DATA_DIRS.
  static DesktopFolders default_folders();
  // The system's program folders. Not $PATH: a session's PATH can put any program first under a
  // system program's name.
  static std::vector<std::string> system_path();

  const DesktopEntry* by_id(std::string_view id) const;
  // A desktop file whose StartupWMClass equals the class or the instance (ignoring ASCII case),
  // else one whose id does, else one whose id ends with either as its last dotted or dashed part.
  const DesktopEntry* by_wm_class(std::string_view klass, std::string_view instance) const;
  // The desktop files whose programs run as the process does: the system's where one of them runs
  // it, the user's own only where none does.
  std::vector<const DesktopEntry*> running_as(const ProcessFacts& process) const;
  const std::vector<DesktopEntry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<DesktopEntry> entries_{};
  std::map<std::string, std::size_t, std::less<>> by_id_{};
};

// Parses one desktop file's text: the [Desktop Entry] group's Name, StartupWMClass, Exec's program
// and TryExec; none when the group is missing or the entry is hidden.
std::optional<DesktopEntry> parse_desktop_file(std::string_view id, std::string_view text);

// How a program named in a desktop file shows as a process: found in the `path` folders unless
// given with a folder, links followed; a script as its interpreter's executable and the script.
// None when there is no such file.
std::optional<RunningForm> running_form(std::string_view program, const std::vector<std::string>& path);

// What a window's class claims: the toolkit's application id, else a desktop file the class
// names, else "x11:" and the class; none without either. Any client can set any class, so the
// claim names an app only for the stricter word: `identify` takes a blocked claim as the app, and
// the other rules (chat, writing) judge the app by both its id and this claim.
std::optional<AppIdentity> claimed_identity(const WindowClass& window, const DesktopIndex& index);

// The app a window of that process belongs to (see the top of this file).
std::optional<AppIdentity> identify(const WindowClass& window, const ProcessFacts& process, const DesktopIndex& index);

}  // namespace computer::x11
