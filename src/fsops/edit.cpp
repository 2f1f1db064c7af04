// Changing a file without the page sending the whole of it: one exact replacement in a text file,
// and copying a file, also from one granted folder into another. Both end in the save with undo.
#include <mutex>

#include "confine.h"
#include "fsops.h"
#include "util/text.h"

using confine::Bridge;

namespace fsops {

Result<WriteResult> edit_text(Bridge& bridge, std::string_view grant_id, std::string_view task, std::string_view path,
                              std::string_view old_text, std::string_view new_text) {
  std::lock_guard change(bridge.change_lock);
  TV_TRY(right, check_task_grant(bridge.undo_root, task, grant_id));
  TV_TRY(folder, confine::resolve_grant(bridge, grant_id));
  if (old_text.empty()) return fail("invalid", "edit_file needs the exact text to replace as `old`.");

  TV_TRY(target, confine::resolve_confined(folder, path));
  TV_TRY(file, confine::open_confined_file(folder, target));

  switch (file_kind(target.rel)) {
    case FileKind::Document:
    case FileKind::Data:
    case FileKind::Image:
    case FileKind::LegacyOffice: return fail("not_text", kOnlyTextEdited);
    case FileKind::Text:
    case FileKind::Other: break;
  }
  if (static_cast<std::uint64_t>(file.st.st_size) > kMaxEditBytes) {
    return fail("too_large", kTooLargeToEdit);
  }
  TV_TRY(bytes, confine::read_limited(file.fd.get(), kMaxEditBytes));
  const std::string& content = bytes;

  if (looks_binary(content)) return fail("binary", kBinaryNotEdited);
  if (!text::valid_utf8(content)) {
    return fail("not_utf8", kNotUtf8);
  }
  const std::size_t at = content.find(old_text);
  if (at == std::string::npos) {
    return fail("text_not_found", "not found: the text to replace does not appear in " + target.rel + ".");
  }
  // Only what follows the first occurrence is searched, so an overlapping one does not count.
  if (content.find(old_text, at + old_text.size()) != std::string::npos) {
    return fail("not_unique", "not unique: the text to replace appears more than once in " + target.rel +
                                  ". Include more of the surrounding text.");
  }

  std::string next;
  next.reserve(content.size() - old_text.size() + new_text.size());
  next.append(content, 0, at);
  next.append(new_text);
  next.append(content, at + old_text.size());
  return save_text_with_undo(bridge.undo_root, folder, right, target.rel, next, KeepOld::IfPossible);
}

Result<WriteResult> copy_file(Bridge& bridge, std::string_view task, std::string_view from_grant, std::string_view from,
                              std::string_view to_grant, std::string_view to) {
  std::lock_guard change(bridge.change_lock);
  // The source folder may be read only for the task; the destination must be editable. Both
  // are asked of one reading of the task's roots.
  TV_TRY(roots, confine::TaskRoots::read(confine::tasks_dir_of(bridge.undo_root), task));
  TV_CHECK(roots.right(from_grant, confine::TaskUse::Read));
  TV_TRY(right, roots.right(to_grant, confine::TaskUse::Edit));
  TV_TRY(source_folder, confine::resolve_grant(bridge, from_grant));
  TV_TRY(target_folder, confine::resolve_grant(bridge, to_grant));

  TV_TRY(source, confine::resolve_confined(source_folder, from));
  TV_TRY(target, confine::resolve_confined(target_folder, to, confine::Resolve::AllowMissing));
  // Both are built of whole names from canonical folders, so equal texts are the same path; a
  // destination that is a link to the source resolves to the source here.
  if (source.real == target.real) return fail("same", kSamePath);

  TV_TRY(file, confine::open_confined_file(source_folder, source));
  if (static_cast<std::uint64_t>(file.st.st_size) > kMaxCopyBytes) {
    return fail("too_large", kTooLargeToCopy);
  }
  TV_TRY(bytes, confine::read_limited(file.fd.get(), kMaxCopyBytes));
  return save_text_with_undo(bridge.undo_root, target_folder, right, to, bytes, KeepOld::Required);
}

}  // namespace fsops
