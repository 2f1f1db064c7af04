#include "computer/cmd.h"

#include <cstdio>

#include "computer/act.h"
#include "computer/messages.h"
#include "computer/session.h"
#include "shell/args.h"
#include "shell/blocking.h"

namespace computer::cmd {
namespace {

using jsonx::Json;
using shell::run_blocking;
namespace args = shell::args;

const args::RecordSpec kAppInSpec{"AppIn", {"id", "name"}, false};

std::expected<AppIn, std::string> app_in_from(const Json& v, const std::string* duplicate) {
  TV_TRY(f, args::read_record(
                v, kAppInSpec, [](std::size_t, const Json& x) { return args::expect_string(x); }, duplicate));
  return AppIn{(f)[0].get<std::string>(), (f)[1].get<std::string>()};
}

std::expected<AppIn, std::string> app_in_arg(const shell::Request& req, std::string_view key) {
  TV_TRY(v, args::required(req, key));
  auto app = app_in_from(*v, args::duplicate_in(req, key));
  if (!app) return std::unexpected(args::invalid(req.cmd, key, app.error()));
  return app;
}

std::expected<std::vector<AppIn>, std::string> app_list_arg(const shell::Request& req, std::string_view key) {
  TV_TRY(v, args::required(req, key));
  if (!(v)->is_array())
    return std::unexpected(
        args::invalid(req.cmd, key, std::string("invalid type: ") + (v)->type_name() + ", expected a sequence"));
  std::vector<AppIn> out;
  for (const auto& item : *v) {
    auto app = app_in_from(item, args::duplicate_in(req, key));
    if (!app) return std::unexpected(args::invalid(req.cmd, key, app.error()));
    out.push_back(std::move(*app));
  }
  return out;
}

// The app's Host as a body on the blocking pool uses it: its desktop is opened when the body first
// reaches it, never in the arm.
class HostRef {
 public:
  explicit HostRef(std::shared_ptr<Host> host) : host_(std::move(host)) {}
  Host& operator*() const { return *opened(); }
  Host* operator->() const { return opened().get(); }
  const std::shared_ptr<Host>& opened() const {
    host_->open();
    return host_;
  }

 private:
  std::shared_ptr<Host> host_;
};

#define TV_STATE(var)                                         \
  TV_ARG(var, args::state<ComputerControl>(req, "computer")); \
  HostRef var##_host(registered_host(*req.app))

void answer_status(shell::Responder& r, const ComputerStatus& s) { r.resolve(write_status(s)); }

}  // namespace

void computer_status(shell::Request&& req) {
  TV_STATE(control);
  run_blocking(
      std::move(req), [control, h = control_host]() -> Result<ComputerStatus> { return status(*control, *h); },
      answer_status);
}

void computer_set(shell::Request&& req) {
  TV_ARG(enabled, args::opt_bool(req, "enabled"));
  TV_ARG(mode, args::opt_string(req, "mode"));
  TV_STATE(control);
  run_blocking(
      std::move(req), [control, h = control_host, enabled, mode] { return set_prefs(*control, *h, enabled, mode); },
      answer_status);
}

void computer_request(shell::Request&& req) {
  TV_ARG(kind, args::string(req, "kind"));
  TV_STATE(control);
  run_blocking(
      std::move(req), [control, h = control_host, kind] { return request_permission(*control, *h, kind); },
      answer_status);
}

void computer_open_settings(shell::Request&& req) {
  TV_ARG(kind, args::string(req, "kind"));
  HostRef h(registered_host(*req.app));
  run_blocking(std::move(req), [h, kind] { return open_privacy_settings(*h, kind); });
}

void computer_restart(shell::Request&& req) {
  TV_ARG(control, args::state<ComputerControl>(req, "computer"));
  bool running = false;
  {
    auto lk = control->session.lock();
    running = lk->has_value();
  }
  if (running) {
    req.responder.reject(BridgeError("busy", std::string(msg::kBusy)));
    return;
  }
  // Where the restart replaces this process the call is never answered: the pages of the new one
  // start afresh. It returns only when this process goes on: the platform only recorded the
  // restart (the headless driver), or the program could not be started again.
  auto restarted = req.app->platform().restart();
  if (restarted) {
    req.responder.resolve(nullptr);
    return;
  }
  // The page is told, not left waiting for an answer that never comes.
  std::fprintf(stderr, "computer_restart: the app could not start again: %s\n", restarted.error().c_str());
  req.responder.reject(BridgeError::internal());
}

void computer_candidates(shell::Request&& req) {
  TV_STATE(control);
  run_blocking(
      std::move(req),
      [control, h = control_host]() -> Result<Candidates> {
        if (!h->desktop) return Candidates{};
        return list_candidates(*control, *h->desktop);
      },
      [](shell::Responder& r, const Candidates& c) { r.resolve(write_candidates(c)); });
}

void computer_allow(shell::Request&& req) {
  TV_ARG(app, app_in_arg(req, "app"));
  TV_ARG(always, args::boolean(req, "always"));
  TV_STATE(control);
  run_blocking(std::move(req), [control, h = control_host, app, always]() -> Result<void> {
    if (!h->desktop) return fail("no_app", std::string(msg::kAppNotOpen));
    return allow_app(*control, *h->desktop, app, always);
  });
}

void computer_decline(shell::Request&& req) {
  TV_ARG(id, args::string(req, "id"));
  TV_STATE(control);
  (void)control_host;
  run_blocking(std::move(req), [control, id]() -> Result<void> {
    decline_app(*control, id);
    return {};
  });
}

void computer_revoke(shell::Request&& req) {
  TV_ARG(id, args::string(req, "id"));
  TV_STATE(control);
  run_blocking(
      std::move(req),
      [control, h = control_host, id]() -> Result<ComputerStatus> { return revoke_app(*control, *h, id); },
      answer_status);
}

void computer_begin(shell::Request&& req) {
  TV_ARG(apps, app_list_arg(req, "apps"));
  TV_ARG(words, bar_words_field(req));
  TV_STATE(control);
  shell::AppHandle app = req.app;
  run_blocking(
      std::move(req),
      [app, control, h = control_host, apps, words] { return begin_task(app, control, h.opened(), apps, words); },
      [](shell::Responder& r, const ShotSize& s) {
        r.resolve(Json{{"width", s.width}, {"height", s.height}});
      });
}

void computer_end(shell::Request&& req) {
  TV_ARG(control, args::state<ComputerControl>(req, "computer"));
  shell::AppHandle app = req.app;
  run_blocking(std::move(req), [app, control]() -> Result<void> {
    end_session(*control);
    release_held_input(*host_of(*app));
    shell::Platform& platform = app->platform();
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    const bool queued = platform.run_on_main([&platform, done] {
      for (auto label : kOverlayLabels)
        if (auto w = platform.get_window(label)) (void)w->close();
      done->set_value();
    });
    if (queued) fut.wait();
    return {};
  });
}

void computer_events(shell::Request&& req) {
  TV_STATE(control);
  shell::AppHandle app = req.app;
  run_blocking(
      std::move(req),
      [app, control, h = control_host]() -> Result<ComputerEvents> {
        if (!h->desktop) return ComputerEvents{};
        ComputerEvents e = poll_events(*control, *h->desktop);
        if (e.active && !e.paused) spawn_frame_refresh(app->platform(), control, *h);
        return e;
      },
      [](shell::Responder& r, const ComputerEvents& e) { r.resolve(write_events(e)); });
}

void computer_bar(shell::Request&& req) {
  TV_ARG(action, args::string(req, "action"));
  TV_STATE(control);
  run_blocking(std::move(req), [control, h = control_host, action] { return control_action(*control, *h, action); });
}

void computer_bar_state(shell::Request&& req) {
  TV_STATE(control);
  run_blocking(
      std::move(req), [control, h = control_host]() -> Result<BarState> { return bar_state(*control, h->desktop); },
      [](shell::Responder& r, const BarState& s) { r.resolve(write_bar_state(s)); });
}

void computer_act(shell::Request&& req) {
  TV_ARG(call_id, args::string(req, "callId"));
  TV_ARG(name, args::string(req, "name"));
  TV_ARG(arguments, args::string(req, "arguments"));
  TV_ARG(approval, args::opt_string(req, "approval"));
  TV_ARG(ask, args::boolean(req, "ask"));
  TV_ARG(server_class, args::opt_string(req, "serverClass"));
  TV_STATE(control);
  shell::AppHandle app = req.app;
  const std::uint8_t cls =
      actions::server_class_of(server_class ? std::optional<std::string_view>(*server_class) : std::nullopt);
  run_blocking(
      std::move(req),
      [app, control, h = control_host, call_id, name, arguments = std::move(arguments), approval, ask,
       cls]() mutable -> Result<actions::ActResult> {
        auto r = actions::act(*control, *h, call_id, name, arguments, approval, ask, cls);
        wipe_text(arguments);
        if (r && r->status == "ok") spawn_frame_refresh(app->platform(), control, *h);
        return r;
      },
      [](shell::Responder& r, const actions::ActResult& a) { r.resolve(actions::write_act_result(a)); });
}

}  // namespace computer::cmd
