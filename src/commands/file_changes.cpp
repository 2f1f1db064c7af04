// The commands edit_text, copy_file, move_file and trash.
#include "commands.h"
#include "confine.h"
#include "fsops.h"
#include "shell/args.h"

using confine::Bridge;

namespace commands {
namespace {

void write_answer(shell::Responder& r, const fsops::WriteResult& v) { r.resolve(serialize_write_result(v)); }

}  // namespace

void edit_text(shell::Request&& req) {
  TV_ARG(grant_id, shell::args::string(req, "grantId"));
  TV_ARG(task_id, shell::args::string(req, "taskId"));
  TV_ARG(path, shell::args::string(req, "path"));
  TV_ARG(old_text, shell::args::string(req, "old"));
  TV_ARG(new_text, shell::args::string(req, "new"));
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  run_blocking(
      std::move(req),
      [bridge = std::move(bridge), grant_id = std::move(grant_id), task_id = std::move(task_id), path = std::move(path),
       old_text = std::move(old_text), new_text = std::move(new_text)]() -> Result<fsops::WriteResult> {
        return fsops::edit_text(*bridge, grant_id, task_id, path, old_text, new_text);
      },
      write_answer);
}

void copy_file(shell::Request&& req) {
  TV_ARG(task_id, shell::args::string(req, "taskId"));
  TV_ARG(from_grant, shell::args::string(req, "fromGrantId"));
  TV_ARG(from, shell::args::string(req, "from"));
  TV_ARG(to_grant, shell::args::string(req, "toGrantId"));
  TV_ARG(to, shell::args::string(req, "to"));
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  run_blocking(
      std::move(req),
      [bridge = std::move(bridge), task_id = std::move(task_id), from_grant = std::move(from_grant),
       from = std::move(from), to_grant = std::move(to_grant), to = std::move(to)]() -> Result<fsops::WriteResult> {
        return fsops::copy_file(*bridge, task_id, from_grant, from, to_grant, to);
      },
      write_answer);
}

void move_file(shell::Request&& req) {
  TV_ARG(grant_id, shell::args::string(req, "grantId"));
  TV_ARG(task_id, shell::args::string(req, "taskId"));
  TV_ARG(from, shell::args::string(req, "from"));
  TV_ARG(to, shell::args::string(req, "to"));
  TV_ARG(to_grant, shell::args::opt_string(req, "toGrantId"));
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  run_blocking(std::move(req),
               [bridge = std::move(bridge), grant_id = std::move(grant_id), task_id = std::move(task_id),
                from = std::move(from), to = std::move(to), to_grant = std::move(to_grant)]() -> Result<void> {
                 return fsops::move_file(*bridge, grant_id, task_id, from, to, to_grant);
               });
}

void trash(shell::Request&& req) {
  TV_ARG(grant_id, shell::args::string(req, "grantId"));
  TV_ARG(task_id, shell::args::string(req, "taskId"));
  TV_ARG(path, shell::args::string(req, "path"));
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  run_blocking(std::move(req),
               [bridge = std::move(bridge), grant_id = std::move(grant_id), task_id = std::move(task_id),
                path = std::move(path)]() -> Result<void> { return fsops::trash(*bridge, grant_id, task_id, path); });
}

}  // namespace commands
