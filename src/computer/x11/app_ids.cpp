#include "computer/x11/app_ids.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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
    else if (key == "Hidden" && value == "true")
      hidden = true;
  }
  if (!seen_group || hidden) return std::nullopt;
  return e;
}

DesktopIndex::DesktopIndex(std::vector<DesktopEntry> entries) : entries_(std::move(entries)) {
  for (std::size_t i = 0; i < entries_.size(); ++i) by_id_.emplace(entries_[i].id, i);
}

DesktopIndex DesktopIndex::scan(const std::vector<std::string>& folders) {
  std::vector<DesktopEntry> entries;
  std::map<std::string, bool, std::less<>> seen;
  namespace fs = std::filesystem;
  auto add = [&](const fs::path& file, const std::string& id) {
    if (seen.contains(id)) return;
    seen.emplace(id, true);
    if (auto e = parse_desktop_file(id, read_small_file(file, kMaxDesktopFile))) entries.push_back(std::move(*e));
  };
  for (const std::string& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path p = it->path();
      if (it->is_directory(ec)) {
        std::error_code ec2;
        for (fs::directory_iterator sub(p, ec2); !ec2 && sub != end; sub.increment(ec2))
          if (sub->path().extension() == ".desktop")
            add(sub->path(), p.filename().string() + "-" + sub->path().stem().string());
      } else if (p.extension() == ".desktop") {
        add(p, p.stem().string());
      }
    }
  }
  return DesktopIndex(std::move(entries));
}

std::vector<std::string> DesktopIndex::default_folders() {
  std::vector<std::string> out;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home == '/')
    out.push_back(std::string(data_home) + "/applications");
  else if (home && *home == '/')
    out.push_back(std::string(home) + "/.local/share/applications");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = (dirs && *dirs) ? dirs : "/usr/local/share:/usr/share";
  std::stringstream ss(list);
  for (std::string d; std::getline(ss, d, ':');)
    if (!d.empty() && d.front() == '/') out.push_back(d + "/applications");
  return out;
}

const DesktopEntry* DesktopIndex::by_id(std::string_view id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &entries_[it->second];
}

const DesktopEntry* DesktopIndex::by_wm_class(std::string_view klass, std::string_view instance) const {
  for (const auto& e : entries_) {
    if (e.startup_wm_class.empty()) continue;
    if ((!klass.empty() && iequal(e.startup_wm_class, klass)) ||
        (!instance.empty() && iequal(e.startup_wm_class, instance)))
      return &e;
  }
  for (const auto& e : entries_)
    if ((!klass.empty() && iequal(e.id, klass)) || (!instance.empty() && iequal(e.id, instance))) return &e;
  // Reverse-domain ids end with the program's name, which Qt and KDE apps take as their class
  // ("org.kde.kcalc" for "kcalc"): a whole last part, never a word's tail ("kcalc" is no "calc").
  auto ends_with_part = [](std::string_view id, std::string_view name) {
    if (name.empty() || id.size() <= name.size()) return false;
    const char before = id[id.size() - name.size() - 1];
    return (before == '.' || before == '-') && iequal(id.substr(id.size() - name.size()), name);
  };
  for (std::string_view name : {klass, instance})
    for (const auto& e : entries_)
      if (ends_with_part(e.id, name)) return &e;
  return nullptr;
}

std::optional<AppIdentity> identify(const WindowClass& w, const DesktopIndex& index) {
  auto named = [&](std::string_view id) {
    const DesktopEntry* e = index.by_id(id);
    std::string name = e && !e->name.empty() ? e->name : (!w.klass.empty() ? w.klass : std::string(id));
    return AppIdentity{std::string(id), std::move(name)};
  };
  if (!w.gtk_application_id.empty()) return named(w.gtk_application_id);
  if (!w.flatpak_id.empty()) return named(w.flatpak_id);
  if (const DesktopEntry* e = index.by_wm_class(w.klass, w.instance)) return named(e->id);
  if (!w.klass.empty()) return AppIdentity{"x11:" + w.klass, w.klass};
  return std::nullopt;
}

std::string flatpak_id(int pid) {
  if (pid <= 0) return {};
  const std::string text = read_small_file("/proc/" + std::to_string(pid) + "/root/.flatpak-info", 64 * 1024);
  if (text.empty()) return {};
  bool in_app = false;
  std::stringstream ss(text);
  for (std::string raw; std::getline(ss, raw);) {
    const std::string_view line = trim(raw);
    if (!line.empty() && line.front() == '[') {
      in_app = line == "[Application]";
      continue;
    }
    if (in_app && line.starts_with("name=")) return std::string(trim(line.substr(5)));
  }
  return {};
}

}  // namespace computer::x11
