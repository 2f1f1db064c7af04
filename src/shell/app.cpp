#include "shell/app.h"

#include <cstdio>

#include "shell/plugins.h"
#include "util/text.h"

namespace shell {
bool origin_is(std::string_view url, std::string_view origin) {
  if (url.size() < origin.size() || url.substr(0, origin.size()) != origin) return false;
  if (url.size() == origin.size()) return true;
  char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool is_local_origin(std::string_view url) {
  if (origin_is(url, config::local_origin())) return true;
#ifdef TALVENMIR_DEV_SERVER
  if (origin_is(url, "http://localhost:5174")) return true;
#endif
  return false;
}

bool acl_allows(const config::ResolvedPermissions& acl, std::string_view command, std::string_view window_label,
                std::string_view webview_label, bool is_local) {
  (void)webview_label;  // no grant lists web-view patterns
  const auto* entry = acl.find(command);
  if (!entry) return false;
  for (const auto& g : entry->grants) {
    if (g.local && !is_local) continue;
    if (g.window == window_label) return true;
  }
  return false;
}

App::App(Platform& platform, config::GeneratedContext context, InvokeKey key, std::string script,
         std::vector<std::pair<std::string, nlohmann::ordered_json>> plugins, InvokeHandler handler, SetupHook setup)
    : platform_(platform),
      context_(std::move(context)),
      key_(std::move(key)),
      script_(std::move(script)),
      plugins_(std::move(plugins)),
      handler_(std::move(handler)),
      setup_(std::move(setup)),
      runtime_(std::make_unique<Runtime>()) {}

int App::run() {
  int status = 0;
  platform_.run([this, &status] {
    if (!setup_) return;
    auto r = setup_(shared_from_this());
    if (!r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      status = 1;
      platform_.quit();
    }
  });
  return status;
}

void App::invoke(Request request) {
  request.app = shared_from_this();
  if (!key_.matches(request.key)) {
    request.responder.reject_text("The call did not carry this launch's invoke key.");
    return;
  }
  if (!text::valid_utf8(request.cmd)) {
    request.responder.reject_text("The command name is not valid UTF-8.");
    return;
  }
  if (!acl_allows(context_.acl, request.cmd, request.window_label, request.webview_label, request.is_local)) {
    request.responder.reject_text("Command " + request.cmd + " not allowed by ACL");
    return;
  }
  if (const Command* own = find_plugin_command(request.cmd)) {
    own->arm(std::move(request));
    return;
  }
  if (handler_ && handler_(request)) return;
  request.responder.reject_text("Command " + request.cmd + " not found");
}

bool App::emit(std::string name, std::string payload) {
  auto self = shared_from_this();
  return platform_.run_on_main(
      [self, name = std::move(name), payload = std::move(payload)] { self->events_.emit(name, payload); });
}

std::expected<Builder, std::string> Builder::create(const RandomSource& random) {
  TV_TRY(key, InvokeKey::generate(random));
  std::string script = ipc_startup_script(key.text());
  return Builder(std::move(key), std::move(script));
}

Builder& Builder::plugin(std::string name, nlohmann::ordered_json settings) {
  plugins_.emplace_back(std::move(name), std::move(settings));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

std::expected<AppHandle, std::string> Builder::build(Platform& platform, config::GeneratedContext context) {
  try {
    return std::make_shared<App>(platform, std::move(context), key_, script_, plugins_, handler_, setup_);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace shell
