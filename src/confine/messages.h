// Messages of the confinement checks, shared by the modules of the bridge.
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

}  // namespace confine
