// The service's own web pages, the browser, and the commands open_external and title_bar_theme.
#include <cctype>

#include "commands.h"
#include "config/settings.h"
#include "shell/app.h"
#include "shell/args.h"

namespace commands {
namespace {

bool same_host(std::string_view host, std::string_view setting) {
  if (host.size() != setting.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] != std::tolower(static_cast<unsigned char>(setting[i]))) return false;
  }
  return true;
}

}  // namespace

bool is_own_web_page(const url::Url& u) {
  if (u.scheme != "https" || u.port || !u.username.empty() || !u.password.empty()) return false;
  if (!u.host || u.host_kind != url::HostKind::Domain) return false;
  return same_host(*u.host, config::settings::web_app_host) || same_host(*u.host, config::settings::main_host);
}

void open_in_browser(shell::Platform& platform, const std::string& url) { platform.open_in_browser(url); }

bool open_in_browser_on_main(shell::Platform& platform, std::string url) {
  shell::Platform* p = &platform;
  return platform.run_on_main([p, url = std::move(url)] { open_in_browser(*p, url); });
}

Result<url::Url> own_web_page(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed) return fail("bad_url", kBadLink);
  if (!is_own_web_page(*parsed)) return fail("not_allowed", kNotOwnPage);
  return std::move(*parsed);
}

void open_external(shell::Request&& req) {
  TV_ARG(text, shell::args::string(req, "url"));
  auto parsed = own_web_page(text);
  if (!parsed) {
    req.responder.reject(std::move(parsed.error()));
    return;
  }
  // The normalised form goes to the browser, and the page has its answer without waiting.
  if (!open_in_browser_on_main(req.app->platform(), url::serialize(*parsed))) {
    req.responder.reject(BridgeError("io", kBrowserNotOpened));
    return;
  }
  req.responder.resolve(nullptr);
}

void title_bar_theme(shell::Request&& req) {
  auto window = req.app ? req.app->platform().get_window(req.window_label) : nullptr;
  if (!window || !window->is_single_webview()) {
    req.responder.reject_text(kTitleBarNotHere);
    return;
  }
  TV_ARG(dark, shell::args::boolean(req, "dark"));
  (void)dark;  // the title bar here follows the desktop's theme
  req.responder.resolve(nullptr);
}

}  // namespace commands
