// The commands journal, undo, forget_task and snapshot.
#include "commands.h"
#include "confine.h"
#include "fsops.h"
#include "shell/args.h"

using confine::Bridge;

namespace commands {

using jsonx::Json;

namespace {

Json strings(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

}  // namespace

Json serialize_undo_report(const fsops::UndoReport& report) {
  Json left = Json::array();
  for (const auto& l : report.left) {
    Json item = Json::object();
    item["path"] = l.path;
    item["reason"] = l.reason;
    left.push_back(std::move(item));
  }
  Json out = Json::object();
  out["restored"] = report.restored;
  out["removedFiles"] = report.removed_files;
  out["removedFolders"] = report.removed_folders;
  out["left"] = std::move(left);
  return out;
}

Json serialize_journal_summary(const fsops::JournalSummary& summary) {
  Json moved = Json::array();
  for (const auto& m : summary.moved_files) {
    Json item = Json::object();
    item["from"] = m.from;
    item["to"] = m.to;
    moved.push_back(std::move(item));
  }
  Json out = Json::object();
  out["createdFiles"] = strings(summary.created_files);
  out["replacedFiles"] = strings(summary.replaced_files);
  out["movedFiles"] = std::move(moved);
  out["createdFolders"] = strings(summary.created_folders);
  out["trashedFiles"] = strings(summary.trashed_files);
  out["undone"] = summary.undone;
  out["withoutCopy"] = strings(summary.without_copy);
  out["snapshotBytes"] = summary.snapshot_bytes;
  return out;
}

Json serialize_snapshot_result(const fsops::SnapshotResult& result) {
  Json out = Json::object();
  out["key"] = result.key;
  out["bytes"] = result.bytes;
  return out;
}

void journal(shell::Request&& req) {
  TV_ARG(task_id, shell::args::string(req, "taskId"));
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  run_blocking(
      std::move(req),
      [bridge = std::move(bridge), task_id = std::move(task_id)]() -> Result<std::optional<fsops::JournalSummary>> {
        return fsops::journal(*bridge, task_id);
      },
      [](shell::Responder& r, const std::optional<fsops::JournalSummary>& summary) {
        r.resolve(summary ? serialize_journal_summary(*summary) : Json(nullptr));
      });
}

void undo(shell::Request&& req) {
  TV_ARG(task_id, shell::args::string(req, "taskId"));
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  run_blocking(
      std::move(req),
      [bridge = std::move(bridge), task_id = std::move(task_id)]() -> Result<fsops::UndoReport> {
        return fsops::undo(*bridge, task_id);
      },
      [](shell::Responder& r, const fsops::UndoReport& report) { r.resolve(serialize_undo_report(report)); });
}

void forget_task(shell::Request&& req) {
  TV_ARG(task_id, shell::args::string(req, "taskId"));
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  run_blocking(std::move(req), [bridge = std::move(bridge), task_id = std::move(task_id)]() -> Result<void> {
    return confine::forget_task(*bridge, task_id);
  });
}

void snapshot(shell::Request&& req) {
  TV_ARG(grant_id, shell::args::string(req, "grantId"));
  TV_ARG(task_id, shell::args::string(req, "taskId"));
  TV_ARG(path, shell::args::string(req, "path"));
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  run_blocking(
      std::move(req),
      [bridge = std::move(bridge), grant_id = std::move(grant_id), task_id = std::move(task_id),
       path = std::move(path)]() -> Result<std::optional<fsops::SnapshotResult>> {
        return fsops::snapshot(*bridge, grant_id, task_id, path);
      },
      [](shell::Responder& r, const std::optional<fsops::SnapshotResult>& result) {
        r.resolve(result ? serialize_snapshot_result(*result) : Json(nullptr));
      });
}

}  // namespace commands
