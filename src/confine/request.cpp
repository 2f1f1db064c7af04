// Folder requests: during a chat, one more folder for a task, confirmed in a prompt or chosen
// in the folder dialog, granted and bound to the task as a new root.
#include <sys/stat.h>

#include "confine.h"
#include "shell/platform.h"
#include "util/text.h"

namespace confine {
namespace {

FolderRequestOutcome not_granted() { return FolderRequestOutcome{false, std::nullopt, std::nullopt}; }

// The label, or the first one of "label (2)", "label (3)"... that no root of the task has in any
// letter case.
std::string unique_label(const std::string& label, const std::vector<BoundRoot>& roots) {
  auto taken = [&roots](const std::string& candidate) {
    const std::string lower = text::to_lower(candidate);
    for (const auto& root : roots)
      if (text::to_lower(root.label) == lower) return true;
    return false;
  };
  std::string candidate = label;
  for (std::uint64_t n = 2; taken(candidate); ++n) {
    candidate = std::string(text::prefix_chars(label, kLabelStemChars)) + " (" + std::to_string(n) + ")";
  }
  return candidate;
}

}  // namespace

Result<std::string> clean_request_text(std::string_view input) {
  if (text::count_chars(input) > kMaxRequestTextChars) return fail("invalid", kBadRequestText);
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    const char32_t c = text::next_char(input, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_format_char(c)) continue;
    text::append_utf8(out, c);
  }
  if (text::is_blank(out)) return fail("invalid", kBadRequestText);
  return out;
}

Result<FolderRequestOutcome> request_folder(shell::Platform& platform, Bridge& bridge, std::string_view task,
                                            const std::optional<std::string>& path, std::string_view access,
                                            const FolderRequestText& text) {
  // Held until the request ends, dialogs included; released however it ends.
  std::unique_lock request_lock(FOLDER_REQUEST_LOCK, std::try_to_lock);
  if (!request_lock.owns_lock()) return fail("busy", kRequestBusy);

  TV_TRY(home, home_dir(platform));

  bool read_only = false;
  if (access == "read") {
    read_only = true;
  } else if (access != "edit") {
    return fail("invalid", kChooseAccess);
  }

  TV_TRY(title, clean_request_text(text.title));
  TV_TRY(read_body, clean_request_text(text.read_body));
  TV_TRY(edit_body, clean_request_text(text.edit_body));
  TV_TRY(allow, clean_request_text(text.allow));
  TV_TRY(decline, clean_request_text(text.decline));

  const std::string app_data = bridge.app_data_dir();
  TV_TRY(roots, read_roots(tasks_dir_of(bridge.undo_root), task));
  if (!roots) return fail("roots_changed", kStartNewChat);
  if ((roots)->size() >= kMaxRoots) return fail("too_many_roots", kTooManyRoots);

  GrantedFolder folder;
  if (path) {
    TV_TRY(parsed, parse_folder_path(*path, home, app_data));
    const std::string& body = read_only ? read_body : edit_body;
    const bool allowed = platform.message(title, body + "\n\n" + text::decode_lossy(parsed.path), allow, decline);
    if (!allowed) return not_granted();
    // The folder must still be the one the user saw.
    TV_TRY(same, check_folder(parsed.path, std::pair{parsed.dev, parsed.ino}));
    folder = std::move(same);
  } else {
    const shell::FolderAnswer answer = platform.pick_folder(title, std::nullopt);
    if (answer.kind == shell::FolderAnswer::Kind::Cancelled) return not_granted();
    if (answer.kind == shell::FolderAnswer::Kind::Unusable) return fail("io", kFolderUnusable);
    TV_TRY(parsed, parse_folder_path(text::decode_lossy(answer.path), home, app_data));
    // Read as text, the chosen path can name another folder (a name ending in a space or a
    // quotation mark, a name that is not UTF-8): never grant a folder the user did not choose.
    auto chosen = sys::c_path(answer.path);
    struct stat st {};
    if (!chosen || ::stat(chosen->c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != parsed.dev ||
        static_cast<std::uint64_t>(st.st_ino) != parsed.ino) {
      return fail("folder_missing", kFolderMissing);
    }
    folder = std::move(parsed);
  }
  return add_task_root(bridge, folder, home, task, read_only);
}

Result<FolderRequestOutcome> add_task_root(Bridge& bridge, const GrantedFolder& folder, const std::string& home,
                                           std::string_view task, bool read_only) {
  std::lock_guard change(bridge.change_lock);
  if (auto ok = refuse_broad_folder(folder, home, bridge.app_data_dir()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Recorded with the identity that was confirmed; it stays recorded if a later step fails.
  TV_TRY(recorded, record_grant(bridge, folder.path, home, std::pair{folder.dev, folder.ino}));

  const std::string tasks = tasks_dir_of(bridge.undo_root);
  TV_TRY(roots, read_roots(tasks, task));
  if (!roots) return fail("roots_changed", kTaskFoldersUnavailable);

  auto cleaned = clean_label(recorded.name);
  if (!cleaned) return fail("bad_name", kBadFolderName);
  const std::string label = unique_label(*cleaned, *roots);

  TV_TRY(current, read_roots(tasks, task));
  if (!current) return fail("roots_changed", kStartNewChat);
  std::vector<BoundRoot> next = std::move(*current);
  next.push_back(BoundRoot{recorded.grant_id, label, read_only ? AccessRight::read_only : AccessRight::edit});
  if (auto bound = bind_roots(tasks, task, std::move(next), bridge); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return FolderRequestOutcome{true, recorded.grant_id, label};
}

}  // namespace confine
