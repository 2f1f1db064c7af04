// The reading commands: stat, list, read_text, read_bytes and search. None of them looks at an
// argument's value; every limit is the body's.
#include "commands.h"
#include "confine.h"
#include "fsops.h"
#include "shell/args.h"

using confine::Bridge;

namespace commands {
namespace {

using jsonx::Json;

Json optional_number(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

Json stat_json(const std::optional<fsops::StatResult>& r) {
  if (!r) return Json(nullptr);
  Json j = Json::object();
  j["kind"] = r->kind;
  j["size"] = r->size;
  j["modifiedMs"] = optional_number(r->modified_ms);
  return j;
}

Json list_json(const fsops::ListResult& r) {
  Json entries = Json::array();
  for (const auto& e : r.entries) {
    Json j = Json::object();
    j["path"] = e.path;
    j["dir"] = e.dir;
    j["size"] = optional_number(e.size);
    j["modifiedMs"] = optional_number(e.modified_ms);
    entries.push_back(std::move(j));
  }
  Json j = Json::object();
  j["entries"] = std::move(entries);
  j["total"] = r.total;
  j["ceiling"] = r.ceiling;
  j["skippedSensitive"] = r.skipped_sensitive;
  return j;
}

Json slice_json(const fsops::TextSlice& s) {
  Json j = Json::object();
  j["text"] = s.text;
  j["start"] = s.start;
  j["end"] = s.end;
  j["total"] = s.total;
  j["size"] = s.size;
  return j;
}

Json search_json(const fsops::SearchResult& r) {
  Json j = Json::object();
  j["hits"] = r.hits;
  j["more"] = r.more;
  j["skippedDocs"] = r.skipped_docs;
  j["skippedSensitive"] = r.skipped_sensitive;
  j["docPaths"] = r.doc_paths;
  return j;
}

}  // namespace

void stat(shell::Request&& req) {
  TV_ARG(grant_id, shell::args::string(req, "grantId"));
  TV_ARG(path, shell::args::string(req, "path"));
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  run_blocking(std::move(req),
               [bridge = std::move(bridge), grant_id = std::move(grant_id), path = std::move(path)]() -> Result<Json> {
                 TV_TRY(r, fsops::stat(*bridge, grant_id, path));
                 return stat_json(r);
               });
}

void list(shell::Request&& req) {
  TV_ARG(grant_id, shell::args::string(req, "grantId"));
  TV_ARG(path, shell::args::string(req, "path"));
  TV_ARG(depth, shell::args::u32(req, "depth"));
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  run_blocking(
      std::move(req),
      [bridge = std::move(bridge), grant_id = std::move(grant_id), path = std::move(path), depth]() -> Result<Json> {
        TV_TRY(r, fsops::list(*bridge, grant_id, path, depth));
        return list_json(r);
      });
}

void read_text(shell::Request&& req) {
  TV_ARG(grant_id, shell::args::string(req, "grantId"));
  TV_ARG(path, shell::args::string(req, "path"));
  TV_ARG(offset, shell::args::usize(req, "offset"));
  TV_ARG(max, shell::args::usize(req, "max"));
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  run_blocking(std::move(req),
               [bridge = std::move(bridge), grant_id = std::move(grant_id), path = std::move(path), offset,
                max]() -> Result<Json> {
                 TV_TRY(r, fsops::read_text(*bridge, grant_id, path, offset, max));
                 return slice_json(r);
               });
}

void read_bytes(shell::Request&& req) {
  TV_ARG(grant_id, shell::args::string(req, "grantId"));
  TV_ARG(path, shell::args::string(req, "path"));
  TV_ARG(max, shell::args::u64(req, "max"));
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  run_blocking(
      std::move(req),
      [bridge = std::move(bridge), grant_id = std::move(grant_id), path = std::move(path), max]() {
        return fsops::read_bytes(*bridge, grant_id, path, max);
      },
      [](shell::Responder& r, std::vector<std::uint8_t>& bytes) { r.resolve_raw(std::move(bytes)); });
}

void search(shell::Request&& req) {
  TV_ARG(grant_id, shell::args::string(req, "grantId"));
  TV_ARG(query, shell::args::string(req, "query"));
  TV_ARG(glob, shell::args::opt_string(req, "glob"));
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  run_blocking(std::move(req),
               [bridge = std::move(bridge), grant_id = std::move(grant_id), query = std::move(query),
                glob = std::move(glob)]() -> Result<Json> {
                 TV_TRY(r, fsops::search(*bridge, grant_id, query, glob));
                 return search_json(r);
               });
}

}  // namespace commands
