// The grant commands: folder_info, list_grants, forget_grant and grant_overlap.
#include "commands.h"
#include "confine.h"
#include "shell/app.h"
#include "shell/args.h"
#include "shell/platform.h"

using confine::Bridge;

namespace commands {
namespace {

using jsonx::Json;

Json folder_info_json(const confine::FolderInfo& info) {
  Json j = Json::object();
  j["name"] = info.name ? Json(*info.name) : Json(nullptr);
  j["available"] = info.available;
  return j;
}

Json grant_info_json(const confine::GrantInfo& g) {
  Json j = Json::object();
  j["grantId"] = g.grant_id;
  j["name"] = g.name;
  j["pathHint"] = g.path_hint;
  j["available"] = g.available;
  return j;
}

}  // namespace

void folder_info(shell::Request&& req) {
  TV_ARG(grant_id, shell::args::string(req, "grantId"));
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  run_blocking(std::move(req), [bridge = std::move(bridge), grant_id = std::move(grant_id)]() -> Result<Json> {
    return folder_info_json(confine::folder_info(*bridge, grant_id));
  });
}

void list_grants(shell::Request&& req) {
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  auto home = confine::home_dir(req.app->platform());
  if (!home) {
    req.responder.reject(home.error());
    return;
  }
  run_blocking(std::move(req), [bridge = std::move(bridge), home = std::move(*home)]() -> Result<Json> {
    Json list = Json::array();
    for (const auto& g : confine::list_grants(*bridge, home)) list.push_back(grant_info_json(g));
    return list;
  });
}

void forget_grant(shell::Request&& req) {
  TV_ARG(grant_id, shell::args::string(req, "grantId"));
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  run_blocking(std::move(req), [bridge = std::move(bridge), grant_id = std::move(grant_id)]() -> Result<void> {
    return confine::forget_grant(*bridge, grant_id);
  });
}

void grant_overlap(shell::Request&& req) {
  TV_ARG(grant_id, shell::args::string(req, "grantId"));
  TV_ARG(others, shell::args::string_list(req, "others"));
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  run_blocking(
      std::move(req),
      [bridge = std::move(bridge), grant_id = std::move(grant_id), others = std::move(others)]() -> Result<Json> {
        auto overlap = confine::grant_overlap(*bridge, grant_id, others);
        if (!overlap) return Json(nullptr);
        Json j = Json::object();
        j["grantId"] = overlap->grant_id;
        j["relation"] = overlap->relation;
        return j;
      });
}

}  // namespace commands
