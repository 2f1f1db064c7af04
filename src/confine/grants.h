// Folder grants: grants.json, grants checked on disk and the bodies of the grant commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "confine/bridge.h"
#include "errors.h"

namespace shell {
class Platform;
}

namespace confine {

// ---- grants.json -----------------------------------------------------------------------------

// Decodes grants.json: an object of GrantId -> {path, name, dev, ino, created_ms}. A repeated
// grant id keeps the later value; a repeated, missing or mistyped field, or text after the
// object, makes the whole file unreadable (nullopt).
std::optional<GrantMap> parse_grants(std::string_view text);
// The grants read from a file: empty when it is missing or does not decode.
GrantMap load_grants(const std::string& grants_file);
// The pretty text of grants.json ("{}" when empty, no final newline); io "The folders could not
// be saved." when a path or name is not valid UTF-8.
[[nodiscard]] Result<std::string> grants_json(const GrantMap& grants);
// Writes grants.json (creating its folder with its parents), flushed before it replaces the old
// file.
[[nodiscard]] Result<void> write_grants(const Bridge& bridge, const GrantMap& grants);

// ---- grants on disk --------------------------------------------------------------------------

// The grant's folder as it is now, or no_grant / folder_gone.
[[nodiscard]] Result<GrantedFolder> resolve_grant(const Bridge& bridge, std::string_view id);
// The folder at `path` (a link is not followed and is no folder), with the given identity when
// one is given; folder_gone otherwise.
[[nodiscard]] Result<GrantedFolder> check_folder(
    const std::string& path, std::optional<std::pair<std::uint64_t, std::uint64_t>> dev_ino = std::nullopt);
// True when folder a is folder b or lies inside it, judged by device and inode.
bool is_within(const std::string& a, const std::string& b);
// True when both paths resolve to the same device and inode.
bool same_file(const std::string& a, const std::string& b);
// "~", "~/x/y" or the full path; invalid UTF-8 shown as U+FFFD.
std::string path_hint(const std::string& path, const std::string& home);
// The user's home folder from the shell's path resolver; io "The home folder could not be
// found." when there is none.
[[nodiscard]] Result<std::string> home_dir(shell::Platform& platform);

// ---- grant command bodies --------------------------------------------------------------------

struct FolderInfo {
  std::optional<std::string> name;
  bool available = false;
};
struct GrantInfo {
  GrantId grant_id;
  std::string name;
  std::string path_hint;
  bool available = false;
};
struct GrantOverlap {
  GrantId grant_id;
  std::string relation;  // "inside", "contains" or "same"
};

FolderInfo folder_info(const Bridge& bridge, std::string_view id);
std::vector<GrantInfo> list_grants(const Bridge& bridge, const std::string& home);
[[nodiscard]] Result<void> forget_grant(Bridge& bridge, std::string_view id);
std::optional<GrantOverlap> grant_overlap(const Bridge& bridge, std::string_view id,
                                          const std::vector<std::string>& others);

}  // namespace confine
