// The whole app on a headless platform inside the test process: start-up and the setup step
// run on a thread of their own, which then serves as the main thread, and calls enter the shell
// as a local page of window "main" would make them.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "config/context.h"
#include "lib.h"
#include "shell/app.h"
#include "shell/headless/headless.h"
#include "util/json.h"

namespace testing_support {

// Calls a command of a running app as a local page of window "main" would; answers the answer, or
// none when it did not come within `limit` (none: no limit).
inline std::optional<shell::Answer> call_as_main_page_within(const shell::AppHandle& app, const std::string& cmd,
                                                             const jsonx::Json& args,
                                                             std::optional<std::chrono::milliseconds> limit) {
  shell::Request req;
  req.cmd = cmd;
  req.window_label = "main";
  req.webview_label = "main";
  req.origin = config::local_origin();
  req.is_local = true;
  req.key = app->key().text();
  auto body = shell::parse_json_body(jsonx::dump(args));
  if (body) req.payload = std::move(*body);
  // Shared: an answer that comes after the caller gave up still has somewhere to go.
  auto promise = std::make_shared<std::promise<shell::Answer>>();
  auto answer = promise->get_future();
  req.responder = shell::Responder([promise](shell::Answer a) { promise->set_value(std::move(a)); });
  app->invoke(std::move(req));
  if (limit && answer.wait_for(*limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// Calls a command of a running app as a local page of window "main" would, and waits for the
// answer.
inline shell::Answer call_as_main_page(const shell::AppHandle& app, const std::string& cmd,
                                       const jsonx::Json& args = jsonx::Json::object()) {
  return *call_as_main_page_within(app, cmd, args, std::nullopt);
}

// The answer's JSON value; a rejection is returned as {"rejected": <rejection>}.
inline jsonx::Json answer_json(const shell::Answer& a) {
  if (!a.ok()) return jsonx::Json{{"rejected", a.rejection()}};
  auto v = jsonx::parse(a.text, jsonx::Options{});
  return v ? v->value : jsonx::Json("unreadable answer: " + a.text);
}

class InProcessApp {
 public:
  // `on_built` runs before the loop starts, as the place to register state ahead of setup.
  explicit InProcessApp(shell::headless::HeadlessPlatform& platform,
                        std::function<void(const shell::AppHandle&)> on_built = {})
      : platform_(platform) {
    std::promise<void> ready;
    auto started = ready.get_future();
    platform_.set_ready_hook([&ready] { ready.set_value(); });
    thread_ = std::thread([this, on_built = std::move(on_built)] {
      lib::StartOptions o;
      o.on_built = [this, &on_built](const shell::AppHandle& a) {
        app_ = a;
        if (on_built) on_built(a);
      };
      status_ = lib::run_app(platform_, o);
    });
    started.wait();
  }

  ~InProcessApp() {
    platform_.quit();
    thread_.join();
  }

  InProcessApp(const InProcessApp&) = delete;
  InProcessApp& operator=(const InProcessApp&) = delete;

  const shell::AppHandle& app() const { return app_; }

  // Calls a command and waits for its answer.
  shell::Answer call(const std::string& cmd, const jsonx::Json& args = jsonx::Json::object()) {
    return call_as_main_page(app_, cmd, args);
  }

  // The answer's JSON value; a rejection is returned as {"rejected": <rejection>}.
  jsonx::Json json(const std::string& cmd, const jsonx::Json& args = jsonx::Json::object()) {
    return answer_json(call(cmd, args));
  }

  // Emits an event on the main thread, as the desktop delivers it, and waits for the listeners.
  void emit(const std::string& name, const std::string& payload) {
    std::promise<void> done;
    auto finished = done.get_future();
    if (!platform_.run_on_main([this, &name, &payload, &done] {
          app_->events().emit(name, payload);
          done.set_value();
        })) {
      return;
    }
    finished.wait();
  }

 private:
  shell::headless::HeadlessPlatform& platform_;
  shell::AppHandle app_;
  std::thread thread_;
  int status_ = 0;
};

}  // namespace testing_support
