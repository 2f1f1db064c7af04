#include "shell/plugins.h"

#include <memory>
#include <string>

#include "shell/app.h"

namespace shell {

namespace plugin {
namespace {

// A window command runs on the main thread; the caller's window is looked up first.
void on_window(Request& request, Outcome<void> (Window::*op)()) {
  Platform& platform = request.app->platform();
  auto w = platform.get_window(request.window_label);
  if (!w) {
    request.responder.reject_text("window not found");
    return;
  }
  auto shared = std::make_shared<Responder>(std::move(request.responder));
  if (!platform.run_on_main([w, shared, op] {
        auto r = ((*w).*op)();
        if (r)
          shared->resolve(nullptr);
        else
          shared->reject_text(r.error());
      })) {
    shared->reject_text("The window could not be reached.");
  }
}

}  // namespace

// The pages may always show a notification: the desktop decides whether it is shown.
void is_permission_granted(Request&& request) { request.responder.resolve(true); }

void request_permission(Request&& request) { request.responder.resolve("granted"); }

// Arguments: {options: {title, body}} as the pages' script sends them, or {title, body}.
void notify(Request&& request) {
  const auto* args = std::get_if<JsonArgs>(&request.payload);
  const jsonx::Json* opts = nullptr;
  if (args && args->value.is_object()) {
    auto it = args->value.find("options");
    opts = it != args->value.end() && it->is_object() ? &*it : &args->value;
  }
  auto text_of = [&](const char* k) -> std::string {
    if (!opts) return {};
    auto it = opts->find(k);
    return it != opts->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string title = text_of("title"), body = text_of("body");
  Platform& platform = request.app->platform();
  auto shared = std::make_shared<Responder>(std::move(request.responder));
  if (!platform.run_on_main([&platform, title, body, shared] {
        platform.notify(title, body);
        shared->resolve(nullptr);
      })) {
    shared->reject_text("The notification could not be shown.");
  }
}

void start_dragging(Request&& request) { on_window(request, &Window::start_dragging); }

void toggle_maximize(Request&& request) { on_window(request, &Window::toggle_maximize); }

}  // namespace plugin

const Command* find_plugin_command(std::string_view name) {
  for (const Command& c : kPluginCommands)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace shell
