// What confinement, the grants, the task roots and folder requests tell the user. The codes
// beside them are the pages' to read and stay as they are.
#pragma once

namespace confine {

inline constexpr const char* kNoGrant = "This folder is not available to Talvenmir. Choose it again.";
inline constexpr const char* kFolderGone = "The chosen folder is no longer there. Choose it again.";
inline constexpr const char* kGrantsNotSaved = "The folders could not be saved.";
inline constexpr const char* kNoHome = "The home folder could not be found.";
inline constexpr const char* kSensitive = "Talvenmir skips this file to protect passwords and keys.";
inline constexpr const char* kLinkOutside =
    "That path goes through a link that leads outside the chosen folder, so it cannot be used.";
inline constexpr const char* kLinkLeavesFolder =
    "That link would lead outside the chosen folder from its new place, so it cannot be moved there.";
inline constexpr const char* kOtherDisk = "That path is on another disk, outside the chosen folder.";
inline constexpr const char* kOpenedOutside = "The opened file is outside the chosen folder.";
inline constexpr const char* kTooLargeToRead = "The file is too large to read.";
// Relative paths.
inline constexpr const char* kControlCharInPath = "The path contains a control character.";
inline constexpr const char* kBackslashInPath =
    "Use / as the separator, never a backslash. Paths are relative to the chosen folder.";
inline constexpr const char* kAbsolutePath = "The path must be relative to the chosen folder, not absolute.";
inline constexpr const char* kEmptyPath = "The path is empty.";

// A task's folders.
inline constexpr const char* kBadTask = "That is not a task id.";
inline constexpr const char* kRootsUnreadable = "The folders for this chat could not be read.";
inline constexpr const char* kTooManyRoots = "A chat can use up to 5 folders.";
inline constexpr const char* kNoRoot = "Choose at least one folder.";
inline constexpr const char* kRootsCannotChange = "The existing folders for this chat cannot change.";
inline constexpr const char* kBadLabel =
    "Use a folder name of 1 to 255 characters, without slashes or control characters.";
inline constexpr const char* kDuplicateLabel = "Each folder in this chat needs a different name.";
inline constexpr const char* kNestedRoot = "This folder is inside another folder in this chat (or contains one).";
inline constexpr const char* kRootsAlreadySet = "The folders for this chat have already been set.";
inline constexpr const char* kNotInTask = "This folder isn't part of this chat.";
inline constexpr const char* kReadOnlyFolder = "This folder is read only in this chat.";

// Choosing and requesting folders.
inline constexpr const char* kTooBroad =
    "This folder is too broad. Choose a smaller folder, such as a project folder inside Documents.";
inline constexpr const char* kUseFullPath = "Use the folder's full path.";
inline constexpr const char* kFolderMissing = "That folder does not exist.";
inline constexpr const char* kNotAFolder = "That path is not a folder.";
inline constexpr const char* kFolderUnusable = "That folder cannot be used.";
inline constexpr const char* kPickTitle = "Choose a folder";
inline constexpr const char* kRequestBusy = "Another folder request is already open.";
inline constexpr const char* kChooseAccess = "Choose read or edit access.";
inline constexpr const char* kBadRequestText = "The folder request text is not valid.";
inline constexpr const char* kStartNewChat = "Start a new chat with folders to add another folder.";
inline constexpr const char* kTaskFoldersUnavailable = "The task's folders are unavailable.";
inline constexpr const char* kBadFolderName = "This folder's name can't be used. Choose another folder.";

}  // namespace confine
