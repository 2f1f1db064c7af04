// Paths named relative to a granted folder, walked and opened without leaving it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "confine/bridge.h"
#include "errors.h"
#include "util/sys.h"

namespace confine {

// A path named relative to a granted folder, checked on disk.
struct ConfinedPath {
  std::string real;  // every link resolved, the final name included
  std::string abs;   // links before the final name resolved, the final name as named
  std::string rel;   // the names joined with "/", or "."
  std::vector<std::string> names;
  std::vector<std::string> missing;  // with allow_missing: "a", "a/b" of folders not there yet
  bool exists = true;
  bool is_link = false;
  // When it exists: an O_PATH descriptor of what was resolved (every link followed), and of the
  // final link itself when the last name is one that was followed (without follow_last, `fd` is
  // the link). Commands act on these, not on the texts above.
  sys::Fd fd;
  sys::Fd link;
  struct stat st {};  // the status of `fd`, read when it was reached
};

// A file opened read-only by the confinement layer, with its status.
struct OpenedFile {
  sys::Fd fd;
  struct stat st {};
};

inline constexpr std::size_t kMaxPathChars = 1024;
inline constexpr std::size_t kMaxNameChars = 255;
inline constexpr std::size_t kMaxDepth = 32;

// Checks `text` as a path relative to the folder and walks it on disk without leaving it, name
// by name through descriptors from a descriptor of the granted folder (checked to be the grant's
// folder); a link is followed only by walking its target again from inside the folder.
// How a path is resolved; none of them: an existing entry inside the folder, a final link
// followed.
enum class Resolve : unsigned {
  // An empty path (or ".") is the folder itself.
  AllowRoot = 1u << 0,
  // Final names that do not exist yet are accepted (`missing` lists the folders to create).
  AllowMissing = 1u << 1,
  // A final link is taken as the link itself, wherever it leads (`real` is then `abs`).
  NoFollowLast = 1u << 2,
};
constexpr Resolve operator|(Resolve a, Resolve b) {
  return static_cast<Resolve>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has(Resolve set, Resolve flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

[[nodiscard]] Result<ConfinedPath> resolve_confined(const GrantedFolder& folder, std::string_view text,
                                                    Resolve how = {});
// Where a link with this text leads from the folder `dir` (a real path inside the granted
// folder), walked as resolve_confined walks a link; refused kLinkOutside when it leads nowhere
// inside, sensitive when to a secret.
[[nodiscard]] Result<ConfinedPath> follow_link(const GrantedFolder& folder, const std::string& dir,
                                               const std::string& text);
// For a move of `link` (resolved, its last name a link) to `to` (resolved with allow_missing):
// refused kLinkLeavesFolder when the link's text, read from its new place, would not lead to
// something inside the folder. Nothing when `link` is no link.
[[nodiscard]] Result<void> check_moved_link(const GrantedFolder& folder, const ConfinedPath& link,
                                            const ConfinedPath& to);
// Opens what the path resolved to (its descriptor, never its text) read-only and without
// blocking; it must be a regular file ("is_folder" / "not_regular" naming `rel`, judged before
// it is opened) that still lies in the folder.
[[nodiscard]] Result<OpenedFile> open_confined_file(const GrantedFolder& folder, const ConfinedPath& path);

// Opens `path`, an absolute path that must be a regular file inside the folder, read-only without
// following a final link or blocking: "is_folder" with `folder_msg` or "not_regular" with
// `special_msg` (judged before it is opened and again on the descriptor), and the descriptor
// checked against the folder as verify_opened does.
[[nodiscard]] Result<OpenedFile> open_checked(const GrantedFolder& folder, const std::string& path,
                                              const std::string& folder_msg, const std::string& special_msg);

// A path of a granted folder: the grant looked up (resolve_grant), then the path resolved inside
// it (resolve_confined, following a final link); the first failure is the answer.
struct LocatedPath {
  GrantedFolder folder;
  ConfinedPath path;
};
[[nodiscard]] Result<LocatedPath> locate(const Bridge& bridge, std::string_view grant_id, std::string_view path,
                                         Resolve how = {});
// The regular file at a path of a granted folder: located, then opened as open_confined_file does.
[[nodiscard]] Result<OpenedFile> open_granted_file(const Bridge& bridge, std::string_view grant_id,
                                                   std::string_view path);
// O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_NOCTTY|O_CLOEXEC; the errno value on failure (a path
// holding NUL is EINVAL).
std::expected<sys::Fd, int> open_nofollow(const std::string& path);
// Checks where an open descriptor really is: not sensitive, on the folder's device, inside the
// folder, and the folder still the same folder at the same path.
[[nodiscard]] Result<void> verify_opened(const GrantedFolder& folder, int fd);
// The whole content, at most `limit` bytes; too_large "The file is too large to read." beyond.
[[nodiscard]] Result<std::string> read_limited(int fd, std::uint64_t limit);
// For each k in [from, to] (inclusive; none when from > to), names[0..k] joined with "/".
std::vector<std::string> path_prefixes(std::span<const std::string> names, std::size_t from, std::size_t to);
// True when `path` is `folder` or lies inside it, compared by whole components of the texts.
bool lies_in(std::string_view path, std::string_view folder);

}  // namespace confine
