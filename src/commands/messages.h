// What the commands' own refusals tell the user. The codes beside them are the pages' to read
// and stay as they are.
#pragma once

namespace commands {

inline constexpr const char* kNotSessionToken = "That is not a session token.";
inline constexpr const char* kKeyringNotOpened =
    "The keyring could not be opened: start or install a Secret Service keyring such as GNOME Keyring or KeePassXC, "
    "then try again.";
inline constexpr const char* kKeyringNotRead = "The keyring could not be read.";
inline constexpr const char* kKeyringNotWritten = "The keyring could not be written.";
inline constexpr const char* kKeyringNotCleared = "The keyring could not be cleared.";
inline constexpr const char* kNoSecureRandom = "This computer could not make a secure random value.";
inline constexpr const char* kBrowserNotOpened = "The browser could not be opened.";
inline constexpr const char* kBadLink = "That link is not valid.";
inline constexpr const char* kNotOwnPage = "Talvenmir only opens its own web pages.";
// Why a talvenmir:// link was ignored, for the line on standard error.
inline constexpr const char* kLinkIgnored = "talvenmir: a talvenmir:// link was ignored: ";
inline constexpr const char* kLinkNotSignIn =
    "it is not a sign-in link, talvenmir://sign-in?state=<state>&code=<code> and nothing more";
inline constexpr const char* kLinkBadCode = "its code is not 43 characters of A-Z, a-z, 0-9, - and _";
inline constexpr const char* kLinkBadState = "its state is not 22 characters of A-Z, a-z, 0-9, - and _";
inline constexpr const char* kLinkNothingPending =
    "no sign-in is waiting for it (a link counts only while the sign-in that made its state waits, in the app that "
    "started it)";
inline constexpr const char* kLinkOtherState =
    "its state is not that of the sign-in that is waiting (the link of an earlier or another sign-in)";
inline constexpr const char* kLinksNotUrls =
    "talvenmir: the talvenmir:// links handed to the app were ignored: one of them is not a URL.";
inline constexpr const char* kTitleBarNotHere =
    "title_bar_theme can only be called from the web view of a web-view window";
inline constexpr const char* kFileNotOpened = "The file could not be opened.";
inline constexpr const char* kFileManagerNotAsked = "The file manager could not be asked.";
inline constexpr const char* kTooLargeToSave = "The file is too large to save.";
inline constexpr const char* kSaveNeedsRaw = "save_file needs raw bytes.";
inline constexpr const char* kSaveNeedsArgs = "save_file needs its arguments.";
inline constexpr const char* kWriteNeedsRaw = "write_bytes needs raw bytes.";
inline constexpr const char* kWriteNeedsArgs = "write_bytes needs its arguments.";

}  // namespace commands
