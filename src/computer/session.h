// Computer use as the pages drive it: the status and permission commands, app approvals, the
// session's begin and end, the input watch, the event poll, the control bar and the frame around
// the controlled window. Every body here is written over the desktop seam, so the headless driver
// runs it on the simulated desktop and the windowed app on its real back-end.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computer/computer.h"
#include "computer/platform/clock.h"
#include "computer/platform/desktop.h"
#include "errors.h"
#include "shell/app.h"
#include "util/json.h"

namespace computer::ops {
class ComputerPlatform;
class InputPoster;
}  // namespace computer::ops

namespace computer {

// What computer use runs on in this process. Registered as managed state before the loop starts;
// a process without it (or with no desktop) reports computer use as unsupported.
struct Host {
  // The desktop back-end; none when this system cannot do computer use.
  platform::Desktop* desktop = nullptr;
  // The desktop open_desktop opened, closed with the host (none when it lives elsewhere): by then
  // the session's threads and the calls that read it have ended.
  std::unique_ptr<platform::Desktop> opened_desktop;
  platform::Clock* clock = &platform::system_clock();
  // Why there is no desktop: "wayland" or "no_x11".
  std::string reason = "no_x11";
  // Opens the desktop's accessibility settings through the desktop's own launcher; none: there is
  // no such launcher. Never runs a shell.
  std::function<bool()> open_accessibility_settings;
  // The desktop's accessibility switch: whether it is on (read without a desktop back-end) and the
  // request to turn it on (made with or without one).
  std::function<bool()> accessibility_on;
  std::function<void()> turn_accessibility_on;
  // Fills the buffer with random bytes; false when the system could not.
  std::function<bool(void*, std::size_t)> random;
  // Where "WARN computer_begin: ..." lines go (standard error by default).
  std::function<void(std::string_view line)> warn;
  std::chrono::milliseconds watch_start_timeout{3000};
  std::chrono::milliseconds activation_timeout{3000};
  std::chrono::milliseconds follower_period{500};
  std::chrono::milliseconds watch_slice{250};

  bool fill_random(void* buf, std::size_t len) const;
  void write_warning(std::string_view line) const;
  // The platform operations and the one input poster over `desktop` (which must be set), made on
  // first use and kept for the life of the host.
  ops::InputPoster& poster() const;

  // Sets `desktop` (or `reason`) on first use rather than at start-up: opening a real desktop
  // costs round trips to its server that the app's first window should not wait for. host_of
  // runs it before anything reads those fields.
  std::function<void(Host&)> open_desktop;
  // Runs open_desktop once; a caller that comes while it runs waits for it to finish.
  void open();

 private:
  struct Ops;
  std::once_flag open_once_;
  mutable std::once_flag ops_once_;
  mutable std::shared_ptr<Ops> ops_;
};

// The reason computer use is unsupported in this desktop session: "wayland" in a Wayland session,
// otherwise "no_x11".
std::string unsupported_reason_from_env();

// The app's Host, its desktop opened, or one that reports computer use unsupported.
std::shared_ptr<Host> host_of(const shell::App& app);
// The same without opening the desktop: for the command arms, which hand the opening on to the
// blocking pool (it waits on the display server and reads the desktop's app files).
std::shared_ptr<Host> registered_host(const shell::App& app);

// ---- status and preferences ----------------------------------------------------------------------

struct AppEntry;
// The app as the pages see it, with the preferences of this moment.
AppEntry app_entry_for(ComputerControl& control, const RunningApp& app);

struct ComputerStatus {
  bool supported = false;
  std::optional<std::string> reason;
  std::string os = "linux";
  bool accessibility = false;
  bool screen_recording = false;
  bool enabled = false;
  std::string mode = "auto";
  std::vector<SavedApp> always;
  std::vector<std::string> blocked_groups;
  bool running = false;
};

ComputerStatus status(ComputerControl& control, const Host& host);
jsonx::Json write_status(const ComputerStatus& status);
[[nodiscard]] Result<ComputerStatus> set_prefs(ComputerControl& control, const Host& host, std::optional<bool> enabled,
                                               std::optional<std::string> mode);
[[nodiscard]] Result<ComputerStatus> request_permission(ComputerControl& control, const Host& host,
                                                        std::string_view kind);
[[nodiscard]] Result<void> open_privacy_settings(const Host& host, std::string_view kind);

// ---- approvals -----------------------------------------------------------------------------------

// An app as the pages see it.
struct AppEntry {
  std::string id;
  std::string name;
  std::optional<std::string> blocked;  // the blocking group's key
  bool always = false;
  bool operator==(const AppEntry&) const = default;
};

jsonx::Json write_app_entry(const std::optional<AppEntry>& entry);

struct Candidates {
  std::optional<AppEntry> previous;
  std::vector<AppEntry> always_running;
};

// An app named by a page.
struct AppIn {
  std::string id;
  std::string name;
};

std::optional<RunningApp> running_app_by_id(platform::Desktop& d, std::string_view id);
Candidates list_candidates(ComputerControl& control, platform::Desktop& d);
jsonx::Json write_candidates(const Candidates& c);
[[nodiscard]] Result<void> allow_app(ComputerControl& control, platform::Desktop& d, const AppIn& app, bool always);
void decline_app(ComputerControl& control, std::string_view id);
ComputerStatus revoke_app(ComputerControl& control, const Host& host, std::string_view id);

// ---- the session ---------------------------------------------------------------------------------

struct ShotSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ShotSize&) const = default;
};

struct Begun {
  ShotSize shot;
  Rect display;
};

inline constexpr double kMaxShotHeight = 4096;
// The screenshot size of a display: at most 1280 wide and 4096 high, the display's proportions,
// at least 1 x 1.
ShotSize shot_size_for(const Rect& display);

[[nodiscard]] Result<Begun> begin_session(ComputerControl& control, const Host& host, const std::vector<AppIn>& apps,
                                          const BarWords& words);
void end_session(ComputerControl& control);
// Lets go of any button or key this program still holds down on the host's desktop.
void release_held_input(const Host& host);

// The whole of computer_begin after its arguments: the body, then the bar, one frame refresh, the
// activation of the first app and the frame follower.
[[nodiscard]] Result<ShotSize> begin_task(const shell::AppHandle& app, const std::shared_ptr<ComputerControl>& control,
                                          const std::shared_ptr<Host>& host, const std::vector<AppIn>& apps,
                                          const BarWords& words);
// Brings the app to the front on the main thread; fails "io" when that does not happen in time.
[[nodiscard]] Result<void> activate_target_task(shell::Platform& platform, const Host& host, const std::string& id);

inline constexpr std::array<std::string_view, 5> kOverlayLabels = {
    "computer-bar", "computer-frame-top", "computer-frame-bottom", "computer-frame-left", "computer-frame-right"};

// ---- the input watch -----------------------------------------------------------------------------

enum class WatchOutcome { Ignored, Reenable, Handled };

// One event of the user's input, at wall-clock time `now_ms`. Key releases are not looked at.
WatchOutcome on_input_event(const platform::WatchedEvent& event, InputWatch& watch, std::uint64_t now_ms);
// Appends a character to the word being typed, or commits the word.
void push_typed_char(TypedText& typed, std::optional<char32_t> c);

// The watch thread's names: the full one for logs, the one the system shows (15 bytes at most).
inline constexpr std::string_view kWatchThreadName = "talvenmir-computer-watch";
inline constexpr const char* kWatchThreadOsName = "computer-watch";
inline constexpr std::string_view kFrameThreadName = "talvenmir-computer-frame";
inline constexpr const char* kFrameThreadOsName = "computer-frame";
static_assert(std::string_view(kWatchThreadOsName).size() <= 15 && std::string_view(kFrameThreadOsName).size() <= 15,
              "Linux thread names hold at most 15 bytes");

// Starts a watch thread over a fresh tap; "watch" when it does not report a working tap in time.
[[nodiscard]] Result<WatchHandle> start_watch(const Host& host, std::shared_ptr<InputWatch> watch);
// Watch and follower threads alive now (for tests of overlapping sessions).
int live_watch_threads();
int live_frame_threads();

// ---- events and the bar --------------------------------------------------------------------------

struct ComputerEvents {
  bool active = false;
  bool paused = false;
  bool by_user = false;
  bool stop = false;
  std::uint64_t resumes = 0;
  std::optional<AppEntry> front;
};

ComputerEvents poll_events(ComputerControl& control, platform::Desktop& d);
jsonx::Json write_events(const ComputerEvents& e);

struct BarState {
  BarWords words;
  std::optional<std::string> app;
  bool paused = false;
  bool active = false;
};

[[nodiscard]] Result<void> control_action(ComputerControl& control, const Host& host, std::string_view action);
BarState bar_state(ComputerControl& control, platform::Desktop* d);
jsonx::Json write_bar_state(const BarState& s);

// ---- the frame -----------------------------------------------------------------------------------

// The settings of an overlay window showing one of our pages.
shell::WindowOptions overlay_options(std::string label, std::string page);
// The existing window with that label, or a new overlay window. Main thread.
shell::Outcome<std::shared_ptr<shell::Window>> overlay_window(shell::Platform& platform, std::string_view label,
                                                              std::string_view page);
bool overlay_navigation_allowed(std::string_view url);

// The four frame windows' rectangles (top, bottom, left, right) around a window, each at least 1 x 1.
std::array<Rect, 4> frame_rects(const Rect& window);
std::optional<Rect> app_window_rect(platform::Desktop& d, std::string_view id);
// One refresh: true when a placement was queued to the main thread.
bool refresh_frame(shell::Platform& platform, const std::shared_ptr<ComputerControl>& control, platform::Desktop& d);
// Applies a placement (main thread).
void place_frame(shell::Platform& platform, ComputerControl& control, const std::optional<Rect>& rect,
                 const std::shared_ptr<InputWatch>& watch);
// Refreshes the frame once and waits until the placement ran on the main thread.
void spawn_frame_refresh(shell::Platform& platform, const std::shared_ptr<ComputerControl>& control, const Host& host);
// Starts the follower thread; false when it could not be started.
bool start_frame_follower(const shell::AppHandle& app, const std::shared_ptr<ComputerControl>& control,
                          const std::shared_ptr<Host>& host);

// Escapes control characters of outside text (app ids, names, error texts) for one log line.
std::string log_text(std::string_view text);

}  // namespace computer
