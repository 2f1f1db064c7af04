// The commands that go through dialogs or the desktop: pick_folder, request_folder, open and
// reveal; and the schedules' folders, answered in the dispatcher's call.
#include <array>

#include "commands.h"
#include "confine.h"
#include "fsops.h"
#include "scheduled.h"
#include "shell/app.h"
#include "shell/args.h"
#include "shell/platform.h"

using confine::Bridge;

namespace commands {
namespace {

using jsonx::Json;

Json folder_pick_json(const confine::FolderPick& pick) {
  Json j = Json::object();
  j["grantId"] = pick.grant_id;
  j["name"] = pick.name;
  j["pathHint"] = pick.path_hint;
  j["fileCount"] = pick.count.file_count;
  j["totalBytes"] = pick.count.total_bytes;
  j["countedAll"] = pick.count.counted_all;
  j["subfolderCount"] = pick.count.subfolder_count;
  j["skippedSensitive"] = pick.count.skipped_sensitive;
  return j;
}

Json outcome_json(const confine::FolderRequestOutcome& outcome) {
  Json j = Json::object();
  j["granted"] = outcome.granted;
  j["grantId"] = outcome.grant_id ? Json(*outcome.grant_id) : Json(nullptr);
  j["name"] = outcome.name ? Json(*outcome.name) : Json(nullptr);
  return j;
}

// An in-call arm: the answer now, on the dispatcher's thread; anything unforeseen is "io".
template <class Body>
void answer_in_call(shell::Request& req, Body body) {
  try {
    body();
  } catch (...) {
    req.responder.reject(BridgeError::internal());
  }
}

}  // namespace

// ---- pick_folder and request_folder -------------------------------------------------------------

void pick_folder(shell::Request&& req) {
  auto app = req.app;
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  TV_ARG(start, shell::args::opt_string(req, "start"));
  run_blocking(std::move(req), [app, bridge = std::move(bridge), start = std::move(start)]() -> Result<Json> {
    TV_TRY(pick, confine::pick_folder(app->platform(), *bridge, start));
    if (!pick) return Json(nullptr);
    return folder_pick_json(*pick);
  });
}

std::expected<confine::FolderRequestText, std::string> read_folder_request_text(const shell::Request& req) {
  TV_TRY(value, shell::args::required(req, "text"));
  const shell::args::RecordSpec spec{"FolderRequestText", {"title", "readBody", "editBody", "allow", "decline"}, true};
  auto fields = shell::args::read_record(
      *value, spec, [](std::size_t, const Json& v) { return shell::args::expect_string(v); },
      shell::args::duplicate_in(req, "text"));
  if (!fields) return std::unexpected(shell::args::invalid(req.cmd, "text", fields.error()));
  const auto& f = *fields;
  return confine::FolderRequestText{f[0].get<std::string>(), f[1].get<std::string>(), f[2].get<std::string>(),
                                    f[3].get<std::string>(), f[4].get<std::string>()};
}

void request_folder(shell::Request&& req) {
  auto app = req.app;
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  TV_ARG(task_id, shell::args::string(req, "taskId"));
  TV_ARG(path, shell::args::opt_string(req, "path"));
  TV_ARG(access, shell::args::string(req, "access"));
  TV_ARG(text, read_folder_request_text(req));
  run_blocking(std::move(req),
               [app, bridge = std::move(bridge), task_id = std::move(task_id), path = std::move(path),
                access = std::move(access), text = std::move(text)]() -> Result<Json> {
                 TV_TRY(outcome, confine::request_folder(app->platform(), *bridge, task_id, path, access, text));
                 return outcome_json(outcome);
               });
}

// ---- open and reveal ------------------------------------------------------------------------------

bool open_on_main_thread(shell::Platform& platform, std::string path) {
  return platform.run_on_main([&platform, path = std::move(path)] { platform.open_path(path); });
}

bool reveal_on_main_thread(shell::Platform& platform, std::string path) {
  return platform.run_on_main([&platform, path = std::move(path)] { platform.reveal_path(path); });
}

namespace {

// open and reveal: the checked path stays inside the app; the page only learns that the desktop
// was asked, or the failure text when the main thread no longer takes tasks.
template <class Body>
void hand_to_desktop(shell::Request&& req, Body body, bool (*on_main)(shell::Platform&, std::string),
                     const char* failure) {
  TV_ARG(grant_id, shell::args::string(req, "grantId"));
  TV_ARG(path, shell::args::string(req, "path"));
  auto app = req.app;
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  run_blocking(
      std::move(req),
      [bridge = std::move(bridge), grant_id = std::move(grant_id), path = std::move(path),
       body]() -> Result<std::string> { return body(*bridge, grant_id, path); },
      [app, on_main, failure](shell::Responder& r, const std::string& checked) {
        if (on_main(app->platform(), checked))
          r.resolve(nullptr);
        else
          r.reject(BridgeError("io", failure));
      });
}

}  // namespace

void open(shell::Request&& req) {
  hand_to_desktop(
      std::move(req), [](Bridge& b, const std::string& g, const std::string& p) { return fsops::open(b, g, p); },
      open_on_main_thread, kFileNotOpened);
}

void reveal(shell::Request&& req) {
  hand_to_desktop(
      std::move(req), [](Bridge& b, const std::string& g, const std::string& p) { return fsops::reveal(b, g, p); },
      reveal_on_main_thread, kFileManagerNotAsked);
}

// ---- the schedules' folders -----------------------------------------------------------------------

void schedule_bind(shell::Request&& req) {
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  TV_ARG(schedule_id, shell::args::string(req, "scheduleId"));
  TV_ARG(grant_ids, shell::args::string_list(req, "grantIds"));
  answer_in_call(req, [&] {
    auto done = scheduled::schedule_bind(*bridge, schedule_id, grant_ids);
    if (done)
      req.responder.resolve(nullptr);
    else
      req.responder.reject(done.error());
  });
}

void schedule_check(shell::Request&& req) {
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  TV_ARG(schedule_id, shell::args::string(req, "scheduleId"));
  TV_ARG(grant_ids, shell::args::string_list(req, "grantIds"));
  // Every failure, even an unforeseen one, is the answer false.
  bool ok = false;
  try {
    ok = scheduled::schedule_check(*bridge, schedule_id, grant_ids);
  } catch (...) {
    ok = false;
  }
  req.responder.resolve(ok);
}

void schedule_forget(shell::Request&& req) {
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  TV_ARG(schedule_id, shell::args::string(req, "scheduleId"));
  answer_in_call(req, [&] {
    auto done = scheduled::schedule_forget(*bridge, schedule_id);
    if (done)
      req.responder.resolve(nullptr);
    else
      req.responder.reject(done.error());
  });
}

}  // namespace commands
