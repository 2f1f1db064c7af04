// The computer-use preferences: read leniently from their file, cleaned, and saved.
#include "computer/blocked.h"
#include "computer/computer.h"
#include "util/store.h"

namespace computer {
namespace {

using jsonx::Json;

bool known_mode(std::string_view mode) { return mode == "ask" || mode == "auto" || mode == "allow"; }

std::optional<SavedApp> read_saved_app(const Json& v) {
  if (v.is_array()) {
    if (v.size() != 2 || !v[0].is_string() || !v[1].is_string()) return std::nullopt;
    return SavedApp{v[0].get<std::string>(), v[1].get<std::string>()};
  }
  if (!v.is_object()) return std::nullopt;
  auto id = v.find("id");
  auto name = v.find("name");
  if (id == v.end() || name == v.end() || !id->is_string() || !name->is_string()) return std::nullopt;
  return SavedApp{id->get<std::string>(), name->get<std::string>()};
}

std::optional<std::vector<SavedApp>> read_saved_apps(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<SavedApp> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto app = read_saved_app(e);
    if (!app) return std::nullopt;
    out.push_back(std::move(*app));
  }
  return out;
}

// One field of the preferences, checked by its position: 0 enabled, 1 mode, 2 always.
bool read_field(Prefs& out, std::size_t index, const Json& v) {
  switch (index) {
    case 0:
      if (!v.is_boolean()) return false;
      out.enabled = v.get<bool>();
      return true;
    case 1:
      if (!v.is_string()) return false;
      out.mode = v.get<std::string>();
      return true;
    default: {
      auto apps = read_saved_apps(v);
      if (!apps) return false;
      out.always = std::move(*apps);
      return true;
    }
  }
}

}  // namespace

// ---- preferences ---------------------------------------------------------------------------------

Prefs default_prefs() { return Prefs{false, "auto", {}}; }

std::vector<SavedApp> clone_saved_apps(const std::vector<SavedApp>& apps) { return apps; }

Prefs clean_prefs(Prefs prefs) {
  if (!known_mode(prefs.mode)) prefs.mode = "auto";
  std::vector<SavedApp> kept;
  kept.reserve(std::min(prefs.always.size(), kMaxSavedApps));
  for (auto& app : prefs.always) {
    if (app.id.size() > kMaxAppTextBytes || app.name.size() > kMaxAppTextBytes) continue;
    if (blocked::is_blocked(app.id, app.name)) continue;
    // Only neighbours are compared: the list is in approval order, and a repeated approval
    // further down is a later one the user made.
    if (!kept.empty() && kept.back().id == app.id) continue;
    kept.push_back(std::move(app));
  }
  if (kept.size() > kMaxSavedApps) kept.resize(kMaxSavedApps);
  prefs.always = std::move(kept);
  return prefs;
}

std::string prefs_json(const Prefs& prefs) {
  Json always = Json::array();
  for (const auto& app : prefs.always) {
    Json entry = Json::object();
    entry["id"] = app.id;
    entry["name"] = app.name;
    always.push_back(std::move(entry));
  }
  Json doc = Json::object();
  doc["enabled"] = prefs.enabled;
  doc["mode"] = prefs.mode;
  doc["always"] = std::move(always);
  return jsonx::dump_pretty(doc);
}

void save_prefs(const std::string& path, const Prefs& prefs) {
  // A failed save changes nothing on disk; the caller's change stands in memory.
  (void)store::write_atomic(path, prefs_json(prefs), 0666);
}

std::optional<Prefs> parse_prefs(std::string_view text) {
  auto doc = jsonx::parse_record(text);
  if (!doc) return std::nullopt;
  Prefs out = default_prefs();
  static constexpr std::array<std::string_view, 3> kKeys = {"enabled", "mode", "always"};
  if (doc->is_array()) {
    if (doc->size() > kKeys.size()) return std::nullopt;
    for (std::size_t i = 0; i < doc->size(); ++i)
      if (!read_field(out, i, (*doc)[i])) return std::nullopt;
    return out;
  }
  if (!doc->is_object()) return std::nullopt;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto it = doc->find(std::string(kKeys[i]));
    if (it != doc->end() && !read_field(out, i, *it)) return std::nullopt;
  }
  return out;
}

Prefs load_prefs(const std::string& path) {
  auto text = store::read_all(path);
  std::optional<Prefs> read;
  if (text) read = parse_prefs(*text);
  return clean_prefs(read ? std::move(*read) : default_prefs());
}

Prefs prefs_snapshot(ComputerControl& control) {
  auto lk = control.prefs.lock();
  if (lk.poisoned()) return default_prefs();
  Prefs copy;
  copy.mode = lk->mode;
  copy.always = clone_saved_apps(lk->always);
  copy.enabled = lk->enabled;
  return copy;
}

}  // namespace computer
