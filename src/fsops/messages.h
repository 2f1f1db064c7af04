// What the file operations tell the user when they refuse or fail. The codes beside them are
// the pages' to read and stay as they are.
#pragma once

namespace fsops {

// Edits, copies, moves and the Trash.
inline constexpr const char* kSamePath = "The source and the destination are the same path.";
inline constexpr const char* kMovedNotChecked = "The moved file could not be checked.";
inline constexpr const char* kTrashFailed = "The file could not be moved to the Trash, so it stays where it is.";
// Never raised by our own Trash, which always knows the place; kept for a desktop service that
// might not say.
inline constexpr const char* kTrashSilent = "The Trash did not say where the file went.";

// The undo journal.
inline constexpr const char* kJournalUnreadable = "The journal could not be read.";
inline constexpr const char* kBadSnapshotKey = "Bad snapshot key.";

inline constexpr const char* kJournalNotWritten = "The journal could not be written.";

// Writes.
inline constexpr const char* kFolderChanged = "The folder changed while saving, so nothing was written.";
inline constexpr const char* kNotChecked = "The file could not be checked after saving.";
// A change that was made, and recorded for undo, but whose folder the disk did not confirm.
inline constexpr const char* kChangedNotSafe =
    "The change was made, but the disk did not confirm it was saved. Undo can still take it back.";
inline constexpr const char* kUndoUnavailable = "This file cannot be kept for Undo. Copy to a new file name instead.";
inline constexpr const char* kWrongFolder = "This task belongs to a different folder.";

// Opening a file.
inline constexpr const char* kNotOpenable =
    "This kind of file is not opened from Talvenmir. Show it in the file manager instead.";

// Reading and searching.
inline constexpr const char* kIsFolderUseList = "This is a folder. Use list_folder to see what is in it.";
inline constexpr const char* kNotRegularFile = "This is not a regular file.";
inline constexpr const char* kTooLargeForTask = "The file is larger than 25 MB, which is more than a task can read.";
inline constexpr const char* kLooksBinary = "This looks like a binary file, which cannot be read as text.";
inline constexpr const char* kQueryTooLong = "The query is too long.";
inline constexpr const char* kNoQuery = "The search needs a query.";
inline constexpr const char* kGlobNotRelative = "The glob must be relative to the chosen folder and use /.";
inline constexpr const char* kBadGlob = "The glob is not valid.";
// Edits and copies.
inline constexpr const char* kOnlyTextEdited = "Only text files can be edited in place. Write a new file instead.";
inline constexpr const char* kTooLargeToEdit = "The file is too large to edit.";
inline constexpr const char* kBinaryNotEdited = "This is a binary file, which cannot be edited as text.";
inline constexpr const char* kNotUtf8 = "This file is not UTF-8 text, so it cannot be edited in place.";
inline constexpr const char* kTooLargeToCopy = "The file is too large to copy.";
// Moves and the Trash.
inline constexpr const char* kCrossFolderMove =
    "To move a file between folders, copy it first, then move the original to Trash.";
inline constexpr const char* kFolderMove =
    "Moving a whole folder is not supported yet. Move the files in it one by one.";
inline constexpr const char* kFolderTrash =
    "Only files can be moved to the Trash, one at a time. A folder stays where it is.";
inline constexpr const char* kNameNotAllowed = "The name is not allowed on this computer.";
// A granted folder that has no path parts left to reach it by.
inline constexpr const char* kNoFolder = "No folder.";

}  // namespace fsops
