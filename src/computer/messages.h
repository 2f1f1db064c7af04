// The sentences computer use answers the pages with, beside their codes (which are the wire's and
// never change): what went wrong, said as it is true on this computer. A check's own refusal
// stays beside the rule it explains; sentences several places answer, and those of the commands
// themselves, are here.
#pragma once

#include <string>
#include <string_view>

namespace computer::msg {

// ---- status and sessions -----------------------------------------------------------------------

inline constexpr std::string_view kNeedsX11 = "Computer control needs an X11 session.";  // "old_mac"
inline constexpr std::string_view kOff = "Computer control is off in Settings.";
inline constexpr std::string_view kNoAccessibility =
    "The accessibility bus is not available: turn on accessibility in Settings, then try again.";
inline constexpr std::string_view kSettingsNotOpened = "Settings did not open.";
inline constexpr std::string_view kUnknownMode = "Unknown mode.";
inline constexpr std::string_view kUnknownPermission = "Unknown permission.";
inline constexpr std::string_view kUnknownAction = "Unknown action.";
inline constexpr std::string_view kAppNotOpen = "That app is not open.";
inline constexpr std::string_view kNoAppOpen = "None of the apps for this task is open.";
inline constexpr std::string_view kNotRunning = "No task is using the computer.";
inline constexpr std::string_view kBusy = "A task is using the computer.";
inline constexpr std::string_view kNoWatch = "The system did not let Talvenmir watch for your mouse and keys.";
inline std::string never_uses(std::string_view app_name) {
  return "Talvenmir never uses " + std::string(app_name) + ".";
}

// ---- actions -----------------------------------------------------------------------------------

inline constexpr std::string_view kStale =
    "The screen changed after the user approved this action, so it was not done. Take a new screenshot.";
inline constexpr std::string_view kUnverifiable =
    "Talvenmir could not read this part of the screen well enough to ask about it. Nothing was done.";
inline constexpr std::string_view kChanged =
    "The window under the pointer changed right before the click, so nothing was clicked.";
inline constexpr std::string_view kPaused = "The user has taken over the computer. Nothing was done.";
inline constexpr std::string_view kTookOver = "The user took over the computer.";
inline constexpr std::string_view kTooSlow =
    "The app answered too slowly, so Talvenmir stopped: one action may take at most 10 seconds beyond its own "
    "pauses.";

// ---- checks ------------------------------------------------------------------------------------

inline constexpr std::string_view kMenusMessage =
    "Menus aren't available in this version. Use the window's buttons or a keyboard shortcut. Nothing was done.";
inline constexpr std::string_view kOpenMenuMessage =
    "A menu is open. Menus aren't available in this version: press Escape to close it, then use the window's "
    "buttons or a keyboard shortcut. Nothing was done.";
inline constexpr std::string_view kMenuUnknownMessage =
    "Talvenmir could not read the app well enough to tell whether a menu is open. Nothing was done.";
inline constexpr std::string_view kOutsideMessage =
    "That point is not inside a window of an app allowed for this task. Nothing was done.";
inline constexpr std::string_view kNotTextMessage =
    "Talvenmir types only into a text field it can identify, and it cannot identify where the keyboard focus is "
    "here. Click into the field first, or use the app's buttons. Nothing was done.";

}  // namespace computer::msg
