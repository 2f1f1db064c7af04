// Folders chosen through dialogs.
//
// Every road by which a folder becomes a grant (the folder dialog of pick_folder, a folder typed
// as text, a folder request) ends in record_grant, which refuses folders that are too broad or
// sensitive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "confine/bridge.h"
#include "confine/messages.h"
#include "errors.h"

namespace shell {
class Platform;
}

namespace confine {

inline constexpr std::size_t kMaxStartChars = 4'096;
inline constexpr std::size_t kMaxRequestTextChars = 200;
// A unique label is the cleaned label cut to this many characters, then " (n)".
inline constexpr std::size_t kLabelStemChars = 245;

// Makes folder requests one at a time; first in the lock order.
inline locking::RankedMutex FOLDER_REQUEST_LOCK{BridgeLock::FolderRequest};

// The bounds of the count of a picked folder; tests shorten them or give a clock of their own.
struct CountBounds {
  std::uint64_t max_entries = 100'000;
  std::uint64_t max_files = 50'001;
  std::uint32_t max_depth = 32;
  std::chrono::steady_clock::duration max_time = std::chrono::seconds(8);
  std::function<std::chrono::steady_clock::time_point()> now;  // steady_clock::now when empty
};

// What a bounded walk of a folder found; every count is a lower bound unless counted_all.
struct FolderCount {
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  bool counted_all = true;
  std::uint64_t subfolder_count = 0;
  std::uint64_t skipped_sensitive = 0;
};

// The answer of pick_folder.
struct FolderPick {
  GrantId grant_id;
  std::string name;
  std::string path_hint;
  FolderCount count;
};

// The grant that record_grant made or refreshed.
struct RecordedGrant {
  GrantId grant_id;
  GrantedFolder folder;
  std::string name;
};

// The five texts of a folder request, as the page sent them.
struct FolderRequestText {
  std::string title;
  std::string read_body;
  std::string edit_body;
  std::string allow;
  std::string decline;
};

struct FolderRequestOutcome {
  bool granted = false;
  std::optional<GrantId> grant_id;
  std::optional<std::string> name;  // the label under which the folder was bound
};

// Nothing when the folder may be granted; too_broad for the root, volume roots, the home folder
// and what holds it, the home's settings folders, the app data folder and the system folders;
// sensitive for a folder that looks like a secret.
[[nodiscard]] Result<void> refuse_broad_folder(const GrantedFolder& folder, const std::string& home,
                                               const std::string& app_data);
// A folder typed as text: quotes and white space around it dropped, "~" expanded; it must be an
// absolute path of an existing folder that refuse_broad_folder accepts.
[[nodiscard]] Result<GrantedFolder> parse_folder_path(std::string_view text, const std::string& home,
                                                      const std::string& app_data);
// Records the folder at `path` (not a link) as a grant, keeping the id of an earlier grant of
// the same folder. With `expect`, the folder must still have that device and inode
// (folder_gone otherwise), so the folder recorded is the one that was confirmed.
[[nodiscard]] Result<RecordedGrant> record_grant(
    Bridge& bridge, const std::string& path, const std::string& home,
    std::optional<std::pair<std::uint64_t, std::uint64_t>> expect = std::nullopt);
// Counts files, bytes and subfolders below the folder within the bounds; never fails.
FolderCount count_folder(const GrantedFolder& folder, const CountBounds& bounds = {});

// The body of pick_folder: the folder dialog, then record_grant and the count. None when the
// user cancels.
[[nodiscard]] Result<std::optional<FolderPick>> pick_folder(shell::Platform& platform, Bridge& bridge,
                                                            const std::optional<std::string>& start,
                                                            const CountBounds& bounds = {});

// A request text without control and format characters; invalid when nothing but white space is
// left or the text as received has more than 200 characters.
[[nodiscard]] Result<std::string> clean_request_text(std::string_view text);
// The body of request_folder: a prompt for a folder named by path, or the folder dialog, then
// add_task_root. Declined or cancelled: granted false.
[[nodiscard]] Result<FolderRequestOutcome> request_folder(shell::Platform& platform, Bridge& bridge,
                                                          std::string_view task, const std::optional<std::string>& path,
                                                          std::string_view access, const FolderRequestText& text);
// Grants the folder (with the identity it had when it was confirmed) and binds it to the task as
// one more root under a label unique in the task. Holds the change lock.
[[nodiscard]] Result<FolderRequestOutcome> add_task_root(Bridge& bridge, const GrantedFolder& folder,
                                                         const std::string& home, std::string_view task,
                                                         bool read_only);

}  // namespace confine
