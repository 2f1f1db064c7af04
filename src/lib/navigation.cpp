// Which addresses window "main" may load, and the ways out to the browser.
#include "commands.h"
#include "config/context.h"
#include "config/settings.h"
#include "lib.h"

namespace lib {
namespace {

bool same_host(std::string_view host, std::string_view setting) {
  if (host.size() != setting.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = setting[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (host[i] != c) return false;
  }
  return true;
}

bool is_asset_origin(const url::Url& u) {
  if (u.scheme == config::asset_scheme && u.host && *u.host == config::asset_host) return true;
#ifdef TALVENMIR_DEV_SERVER
  // The development server stands in for the built-in pages in a development build.
  if (u.scheme == "http" && u.host && *u.host == "localhost" && u.port && *u.port == 5174) return true;
#endif
  return false;
}

// "/run", or "/" X "/" Y with X one of m, v, u and Y non-empty without "/".
bool is_content_path(std::string_view path) {
  if (path == "/run") return true;
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view x = path.substr(0, slash), y = path.substr(slash + 1);
  if (x != "m" && x != "v" && x != "u") return false;
  return !y.empty() && y.find('/') == std::string_view::npos;
}

bool is_content_page(const url::Url& u) {
  if (u.scheme != "https" || u.port || !u.username.empty() || !u.password.empty()) return false;
  if (!u.host || u.host_kind != url::HostKind::Domain || !same_host(*u.host, config::settings::content_host))
    return false;
  return !u.opaque_path && is_content_path(u.pathname());
}

}  // namespace

void open_own_page_externally(shell::Platform& platform, const url::Url& u) {
  if (commands::is_own_web_page(u)) commands::open_in_browser(platform, url::serialize(u));
}

bool allow_navigation(shell::Platform& platform, std::string_view text) {
  auto u = url::parse(text);
  if (!u) return false;
  if (is_asset_origin(*u)) return true;
  if (u->scheme == "about" && u->opaque_path && (u->opaque == "blank" || u->opaque == "srcdoc")) return true;
  if (is_content_page(*u)) return true;
  open_own_page_externally(platform, *u);
  return false;
}

void on_new_window(shell::Platform& platform, std::string_view text) {
  if (auto u = url::parse(text)) open_own_page_externally(platform, *u);
}

bool refuse_download(std::string_view) { return false; }

void attach_link_handlers(shell::WindowOptions& options, shell::Platform& platform) {
  shell::Platform* p = &platform;
  options.on_navigation = [p](const std::string& url) { return allow_navigation(*p, url); };
  options.on_new_window = [p](const std::string& url) { on_new_window(*p, url); };
  options.on_download = [](const std::string& url) { return refuse_download(url); };
}

}  // namespace lib
