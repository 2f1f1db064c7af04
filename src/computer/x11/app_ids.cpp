#include "computer/x11/app_ids.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "computer/blocked.h"

namespace computer::x11 {
namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string read_small_file(const std::filesystem::path& path, std::size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string data(cap, '\0');
  in.read(data.data(), static_cast<std::streamsize>(cap));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

constexpr std::size_t kMaxDesktopFile = 256 * 1024;

// The words of a command line as a desktop file quotes them (double quotes, backslash escapes).
std::vector<std::string> command_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size())
        word += line[++i];
      else if (c == '"')
        quoted = false;
      else
        word += c;
    } else if (c == '"') {
      quoted = in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// The program a command runs: its first word, past "env" with its options and settings.
std::string program_of(const std::vector<std::string>& words) {
  std::size_t i = 0;
  if (i < words.size() && (words[i] == "env" || words[i].ends_with("/env"))) {
    ++i;
    while (i < words.size() && (words[i].starts_with("-") || words[i].find('=') != std::string::npos)) ++i;
  }
  return i < words.size() ? words[i] : std::string();
}

std::string real_path(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? std::string() : c.string();
}

std::string located(std::string_view program, const std::vector<std::string>& path) {
  if (program.empty()) return {};
  if (program.find('/') != std::string_view::npos) return program.front() == '/' ? real_path(program) : std::string();
  for (const auto& dir : path) {
    std::error_code ec;
    const std::filesystem::path candidate = std::filesystem::path(dir) / program;
    if (std::filesystem::is_regular_file(candidate, ec)) return real_path(candidate);
  }
  return {};
}

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Desktop files the class picks among the given ones: a StartupWMClass equal to the class or the
// instance (ignoring ASCII case), else an id equal to either, else an id ending with either as its
// last dotted or dashed part.
const DesktopEntry* pick_by_class(const std::vector<const DesktopEntry*>& entries, std::string_view klass,
                                  std::string_view instance) {
  for (const DesktopEntry* e : entries) {
    if (e->startup_wm_class.empty()) continue;
    if ((!klass.empty() && iequal(e->startup_wm_class, klass)) ||
        (!instance.empty() && iequal(e->startup_wm_class, instance)))
      return e;
  }
  for (const DesktopEntry* e : entries)
    if ((!klass.empty() && iequal(e->id, klass)) || (!instance.empty() && iequal(e->id, instance))) return e;
  // Reverse-domain ids end with the program's name, which Qt and KDE apps take as their class
  // ("org.kde.kcalc" for "kcalc"): a whole last part, never a word's tail ("kcalc" is no "calc").
  auto ends_with_part = [](std::string_view id, std::string_view name) {
    if (name.empty() || id.size() <= name.size()) return false;
    const char before = id[id.size() - name.size() - 1];
    return (before == '.' || before == '-') && iequal(id.substr(id.size() - name.size()), name);
  };
  for (std::string_view name : {klass, instance})
    for (const DesktopEntry* e : entries)
      if (ends_with_part(e->id, name)) return e;
  return nullptr;
}

// What the process itself is; `checked`: named by a desktop file that runs it or by its sandbox's
// record, not only by its program's file name.
struct ProcessIdentity {
  AppIdentity id;
  bool checked = false;
};

std::optional<ProcessIdentity> process_identity(const WindowClass& w, const ProcessFacts& p,
                                                const DesktopIndex& index) {
  auto named = [](const DesktopEntry* e, const std::string& id) {
    return ProcessIdentity{AppIdentity{id, e && !e->name.empty() ? e->name : id}, true};
  };
  if (!p.flatpak_id.empty()) return named(index.by_id(p.flatpak_id), p.flatpak_id);
  std::vector<const DesktopEntry*> found;
  if (!p.snap_name.empty()) {
    // A snap installs its desktop files as "<snap>_<app>".
    for (const DesktopEntry& e : index.entries())
      if (e.id == p.snap_name || e.id.starts_with(p.snap_name + "_")) found.push_back(&e);
  } else {
    found = index.running_as(p);
  }
  if (!found.empty()) {
    const DesktopEntry* chosen = nullptr;
    for (const DesktopEntry* e : found)
      if (!w.gtk_application_id.empty() && e->id == w.gtk_application_id) chosen = e;
    if (!chosen) chosen = pick_by_class(found, w.klass, w.instance);
    if (!chosen)
      chosen = *std::min_element(found.begin(), found.end(), [](auto* a, auto* b) { return a->id < b->id; });
    return named(chosen, chosen->id);
  }
  if (!p.snap_name.empty()) return named(nullptr, p.snap_name);
  if (p.exe.empty()) return std::nullopt;
  const std::string program = base_name(p.exe);
  return ProcessIdentity{AppIdentity{"x11:" + program, program}, false};
}

bool blocked_app(const std::optional<AppIdentity>& a) { return a && blocked::is_blocked(a->id, a->name); }

}  // namespace

std::optional<DesktopEntry> parse_desktop_file(std::string_view id, std::string_view text) {
  DesktopEntry e;
  e.id = std::string(id);
  bool in_group = false, seen_group = false, hidden = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      seen_group = seen_group || in_group;
      continue;
    }
    if (!in_group) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key == "Name")
      e.name = std::string(value);
    else if (key == "StartupWMClass")
      e.startup_wm_class = std::string(value);
    else if (key == "Exec")
      e.exec = program_of(command_words(value));
    else if (key == "TryExec")
      e.try_exec = std::string(value);
    else if (key == "Hidden" && value == "true")
      hidden = true;
  }
  if (!seen_group || hidden) return std::nullopt;
  return e;
}

DesktopIndex::DesktopIndex(std::vector<DesktopEntry> entries) : entries_(std::move(entries)) {
  for (std::size_t i = 0; i < entries_.size(); ++i) by_id_.emplace(entries_[i].id, i);
}

std::optional<RunningForm> running_form(std::string_view program, const std::vector<std::string>& path) {
  const std::string file = located(program, path);
  if (file.empty()) return std::nullopt;
  const std::string head = read_small_file(file, 256);
  if (!head.starts_with("#!")) return RunningForm{file, {}};
  // A script runs as its interpreter, which is given the script's path.
  const std::string line = head.substr(2, head.find('\n') == std::string::npos ? std::string::npos : head.find('\n') - 2);
  const std::vector<std::string> words = command_words(line);
  if (words.empty()) return std::nullopt;
  const std::string interpreter =
      base_name(words.front()) == "env" ? located(program_of(words), path) : real_path(words.front());
  if (interpreter.empty()) return std::nullopt;
  return RunningForm{interpreter, file};
}

ProcessFacts process_facts(int pid, const std::string& proc) {
  ProcessFacts f;
  if (pid <= 0) return f;
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(proc) / std::to_string(pid);
  std::error_code ec;
  f.exe = fs::read_symlink(dir / "exe", ec).string();
  if (ec) f.exe.clear();
  // A program replaced on disk while it runs (an upgrade) is still that program.
  if (f.exe.ends_with(" (deleted)")) f.exe.resize(f.exe.size() - 10);
  f.cwd = fs::read_symlink(dir / "cwd", ec).string();
  if (ec || !f.cwd.starts_with('/')) f.cwd.clear();
  const std::string cmdline = read_small_file(dir / "cmdline", 4096);
  for (std::size_t at = 0; at < cmdline.size() && f.args.size() < 3;) {
    const std::size_t end = std::min(cmdline.find('\0', at), cmdline.size());
    f.args.emplace_back(cmdline, at, end - at);
    at = end + 1;
  }
  const std::string info = read_small_file(dir / "root/.flatpak-info", 64 * 1024);
  bool in_app = false;
  std::stringstream ss(info);
  for (std::string raw; std::getline(ss, raw);) {
    const std::string_view line = trim(raw);
    if (!line.empty() && line.front() == '[') {
      in_app = line == "[Application]";
      continue;
    }
    if (in_app && line.starts_with("name=")) {
      f.flatpak_id = std::string(trim(line.substr(5)));
      break;
    }
  }
  // Only the system mounts under /snap: a path there is the snap's own.
  if (f.exe.starts_with("/snap/")) {
    const std::string_view rest = std::string_view(f.exe).substr(6);
    f.snap_name = std::string(rest.substr(0, rest.find('/')));
  }
  return f;
}

DesktopIndex DesktopIndex::scan(const DesktopFolders& folders, const std::vector<std::string>& path) {
  std::vector<DesktopEntry> entries;
  std::map<std::string, bool, std::less<>> seen;
  namespace fs = std::filesystem;
  auto add = [&](const fs::path& file, const std::string& id, bool user) {
    if (seen.contains(id)) return;
    seen.emplace(id, true);
    auto e = parse_desktop_file(id, read_small_file(file, kMaxDesktopFile));
    if (!e) return;
    e->user = user;
    for (const std::string& program : {e->exec, e->try_exec})
      if (auto form = running_form(program, path);
          form && std::find(e->runs.begin(), e->runs.end(), *form) == e->runs.end())
        e->runs.push_back(std::move(*form));
    entries.push_back(std::move(*e));
  };
  auto scan_folder = [&](const std::string& folder, bool user) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path p = it->path();
      if (it->is_directory(ec)) {
        std::error_code ec2;
        for (fs::directory_iterator sub(p, ec2); !ec2 && sub != end; sub.increment(ec2))
          if (sub->path().extension() == ".desktop")
            add(sub->path(), p.filename().string() + "-" + sub->path().stem().string(), user);
      } else if (p.extension() == ".desktop") {
        add(p, p.stem().string(), user);
      }
    }
  };
  // The system's folders first: a file of the user's with a system file's id would make its own
  // program that app, and the app's real program something else.
  for (const std::string& folder : folders.system) scan_folder(folder, false);
  for (const std::string& folder : folders.user) scan_folder(folder, true);
  return DesktopIndex(std::move(entries));
}

DesktopFolders DesktopIndex::default_folders() {
  DesktopFolders out;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home == '/')
    out.user.push_back(std::string(data_home) + "/applications");
  else if (home && *home == '/')
    out.user.push_back(std::string(home) + "/.local/share/applications");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = (dirs && *dirs) ? dirs : "/usr/local/share:/usr/share";
  std::stringstream ss(list);
  for (std::string d; std::getline(ss, d, ':');)
    if (!d.empty() && d.front() == '/') out.system.push_back(d + "/applications");
  return out;
}

std::vector<std::string> DesktopIndex::system_path() {
  return {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",        "/usr/bin",
          "/sbin",           "/bin",           "/usr/local/games", "/usr/games"};
}

std::vector<const DesktopEntry*> DesktopIndex::running_as(const ProcessFacts& p) const {
  std::vector<const DesktopEntry*> out;
  if (p.exe.empty()) return out;
  // A relative argument names a file in the process's own folder, never in ours; without that
  // folder it names nothing.
  auto given = [&](const std::string& script) {
    for (std::size_t i = 1; i < p.args.size(); ++i) {
      const std::string& arg = p.args[i];
      if (arg == script) return true;
      if (arg.empty()) continue;
      if (arg.front() == '/' ? real_path(arg) == script
                             : !p.cwd.empty() && real_path(std::filesystem::path(p.cwd) / arg) == script)
        return true;
    }
    return false;
  };
  for (const bool user : {false, true}) {
    for (const DesktopEntry& e : entries_) {
      if (e.user != user) continue;
      for (const RunningForm& r : e.runs)
        if (r.exe == p.exe && (r.script.empty() || given(r.script))) {
          out.push_back(&e);
          break;
        }
    }
    // A system file's claim on a program stands: the user's own files cannot take it.
    if (!out.empty()) break;
  }
  return out;
}

const DesktopEntry* DesktopIndex::by_id(std::string_view id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &entries_[it->second];
}

const DesktopEntry* DesktopIndex::by_wm_class(std::string_view klass, std::string_view instance) const {
  std::vector<const DesktopEntry*> all;
  all.reserve(entries_.size());
  for (const auto& e : entries_) all.push_back(&e);
  return pick_by_class(all, klass, instance);
}

std::optional<AppIdentity> claimed_identity(const WindowClass& w, const DesktopIndex& index) {
  auto named = [&](std::string_view id) {
    const DesktopEntry* e = index.by_id(id);
    std::string name = e && !e->name.empty() ? e->name : (!w.klass.empty() ? w.klass : std::string(id));
    return AppIdentity{std::string(id), std::move(name)};
  };
  if (!w.gtk_application_id.empty()) return named(w.gtk_application_id);
  if (const DesktopEntry* e = index.by_wm_class(w.klass, w.instance)) return named(e->id);
  if (!w.klass.empty()) return AppIdentity{"x11:" + w.klass, w.klass};
  return std::nullopt;
}

std::optional<AppIdentity> identify(const WindowClass& w, const ProcessFacts& p, const DesktopIndex& index) {
  const std::optional<AppIdentity> claimed = claimed_identity(w, index);
  if (blocked_app(claimed)) return claimed;
  const std::optional<ProcessIdentity> own = process_identity(w, p, index);
  if (!own) {
    // The process cannot be read: the class is all there is, and it names no desktop file it
    // cannot be checked against.
    if (w.klass.empty()) return std::nullopt;
    return AppIdentity{"x11:" + w.klass, w.klass};
  }
  if (blocked_app(own->id)) return own->id;
  // A blocked program stays blocked whatever desktop file runs it: one in the user's own folder
  // can say anything.
  if (!p.exe.empty() && own->checked) {
    const std::string program = base_name(p.exe);
    const std::optional<AppIdentity> bare = AppIdentity{"x11:" + program, program};
    if (blocked_app(bare)) return bare;
  }
  if (own->checked) return own->id;
  // A program no desktop file runs goes by its own name, or by its class where that says the same.
  if (claimed && claimed->id == "x11:" + w.klass && iequal(w.klass, own->id.name)) return claimed;
  return own->id;
}

}  // namespace computer::x11
