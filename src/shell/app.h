// The application shell: builder, the running app, and the road every command call takes
// (invoke key, origin, permission, then the shell's own commands or the dispatcher).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.h"
#include "shell/events.h"
#include "shell/invoke_key.h"
#include "shell/ipc.h"
#include "shell/platform.h"
#include "shell/runtime.h"
#include "shell/state.h"

namespace shell {

class App;
using AppHandle = std::shared_ptr<App>;

// Answers true when it took the request (it then answers it), false for an unknown name.
using InvokeHandler = std::function<bool(Request& request)>;
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle& app)>;

// True for exactly the origin the shell serves its pages from (scheme, host and port), and in a
// development build the development server's origin. Accepts an origin or a full address.
bool is_local_origin(std::string_view url);
// True when the address is exactly `origin` or starts with it followed by "/", "?" or "#".
bool origin_is(std::string_view url, std::string_view origin);

// The permission check: the command must be granted to the calling window, for a local page.
bool acl_allows(const config::ResolvedPermissions& acl, std::string_view command, std::string_view window_label,
                std::string_view webview_label, bool is_local);

class App : public std::enable_shared_from_this<App> {
 public:
  App(Platform& platform, config::GeneratedContext context, InvokeKey key, std::string script,
      std::vector<std::pair<std::string, nlohmann::ordered_json>> plugins, InvokeHandler handler, SetupHook setup);

  // Runs the event loop on the calling thread; the setup hook runs once when it is ready.
  // Answers the exit status.
  int run();

  Platform& platform() { return platform_; }
  const config::GeneratedContext& context() const { return context_; }
  StateRegistry& state() { return state_; }
  EventBus& events() { return events_; }
  Runtime& runtime() { return *runtime_; }
  const InvokeKey& key() const { return key_; }
  const std::string& ipc_script() const { return script_; }
  const std::vector<std::pair<std::string, nlohmann::ordered_json>>& plugins() const { return plugins_; }

  // Every call of a page enters here, from the transport of either back-end.
  void invoke(Request request);

  // Emits an event to the in-process listeners on the main thread.
  bool emit(std::string name, std::string payload);

 private:
  Platform& platform_;
  config::GeneratedContext context_;
  InvokeKey key_;
  std::string script_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> plugins_;
  InvokeHandler handler_;
  SetupHook setup_;
  StateRegistry state_;
  EventBus events_;
  std::unique_ptr<Runtime> runtime_;
};

class Builder {
 public:
  // Draws the invoke key and fills the page start-up script.
  static std::expected<Builder, std::string> create(const RandomSource& random);

  Builder& plugin(std::string name, nlohmann::ordered_json settings);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  const std::vector<std::pair<std::string, nlohmann::ordered_json>>& plugins() const { return plugins_; }
  const InvokeKey& key() const { return key_; }

  std::expected<AppHandle, std::string> build(Platform& platform, config::GeneratedContext context);

 private:
  Builder(InvokeKey key, std::string script) : key_(std::move(key)), script_(std::move(script)) {}
  InvokeKey key_;
  std::string script_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> plugins_;
  InvokeHandler handler_;
  SetupHook setup_;
};

}  // namespace shell
