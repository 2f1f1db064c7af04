// Computer use: the managed state `ComputerControl` with the records it holds (the running
// session and its input state, the bar's words, the thread handles, the frame placement) and the
// computer-use preferences stored in computer.json.
//
// ComputerControl has six locks, one per field after `path`. They are taken one at a time; the
// only nesting takes the session lock first and the prefs lock (or an InputWatch's own-rects
// lock) inside it. Nothing takes the session lock while it holds another of the six.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "computer/platform/accessibility.h"
#include "computer/platform/records.h"
#include "shell/ipc.h"
#include "util/guarded.h"
#include "util/json.h"

namespace computer {

// ---- locks -------------------------------------------------------------------------------------

// The locks of computer use, for the order checker below. Each of ComputerControl's six locks and
// the two locks of an InputWatch has its own rank; other Guarded values have none.
enum class LockRank : std::uint8_t { Unranked, Prefs, Session, Words, Watch, Follower, Place, OwnRects, Typed };

// The one order computer use keeps (lock_order.cpp): ranked locks are taken one at a time, except
// that the session lock may hold the prefs lock or an InputWatch's own-rectangles lock inside it.
const lock_order::Family& lock_family(LockRank rank);

using locking::Guarded;

// ---- preferences -------------------------------------------------------------------------------

// An app the user approved for every task. Ids are compared byte for byte, case-sensitive.
struct SavedApp {
  std::string id;
  std::string name;
  bool operator==(const SavedApp&) const = default;
};

struct Prefs {
  bool enabled = false;
  std::string mode = "auto";     // "ask", "auto" or "allow" once clean
  std::vector<SavedApp> always;  // oldest approval first
  bool operator==(const Prefs&) const = default;
};

inline constexpr std::size_t kMaxSavedApps = 64;
inline constexpr std::size_t kMaxAppTextBytes = 255;

// Computer control off, mode "auto", no saved apps.
Prefs default_prefs();
std::vector<SavedApp> clone_saved_apps(const std::vector<SavedApp>& apps);

// A known mode; blocked apps, and apps with an id or name of 256 bytes or more, dropped; an app
// with the same id as the one kept just before it dropped; at most 64 apps. enabled is kept.
Prefs clean_prefs(Prefs prefs);

// computer.json's text: pretty JSON, keys enabled, mode, always ({"id", "name"}), no final newline.
std::string prefs_json(const Prefs& prefs);

// Writes computer.json through computer.json.tmp and a rename. A failure leaves the old file and
// is not reported: the preferences in memory are what counts for the rest of the run.
void save_prefs(const std::string& path, const Prefs& prefs);

// Reads computer.json's text strictly: an object {enabled, mode, always} (or the array of those
// three), missing keys defaulted, unknown keys skipped. None when anything is wrong.
std::optional<Prefs> parse_prefs(std::string_view text);

// The preferences at start-up: the file as parse_prefs reads it, else the defaults; cleaned
// either way. Never writes.
Prefs load_prefs(const std::string& path);

// ---- the session and its records -----------------------------------------------------------------

using Digest = std::array<std::uint8_t, 32>;

// Overwrites a string's whole buffer, then empties it: for text that may hold a secret, before
// the buffer is released or reused.
void wipe_text(std::string& s);

// What the user and the program typed during one session. Everything in it is wiped when it is
// dropped.
struct TypedText {
  std::string buf;        // the word the user is typing now (at most 259 bytes)
  std::string own_text;   // the last 48 characters the program's own actions produced
  std::set<Digest> seen;  // keyed digests of the words the user committed, at most 512
  // The digest key of this session. Never shown, logged or stored; wiped when dropped.
  std::array<std::uint8_t, 16> key{};

  TypedText() = default;
  TypedText(const TypedText&) = delete;
  TypedText& operator=(const TypedText&) = delete;
  ~TypedText();
};

// The input state a session shares with its watch thread, the bar and the executor. The four
// flags are changed only by exchange; `stop` once set is never cleared.
struct InputWatch {
  Guarded<TypedText> typed{LockRank::Typed};
  std::atomic<std::uint64_t> resumes{0};
  std::atomic<std::uint64_t> last_escape_ms{0};              // 0: no Escape seen yet
  Guarded<std::vector<Rect>> own_rects{LockRank::OwnRects};  // this program's own windows, display points
  std::atomic<bool> paused{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> by_user{false};
  std::atomic<bool> armed{false};
};

// What an action waiting for approval would touch.
struct ElementInfo {
  platform::Role role = platform::Role::Absent;
  platform::Role subrole = platform::Role::Absent;
  std::string label;  // empty when there is none
  bool operator==(const ElementInfo&) const = default;
};

struct TargetSnapshot {
  std::optional<std::string> front_app;
  std::optional<std::uint32_t> front_window;
  std::optional<std::uint32_t> point_window;
  std::optional<ElementInfo> element;
  bool operator==(const TargetSnapshot&) const = default;
};

// The one action waiting for the user's approval.
struct PendingApproval {
  std::string token;  // 32 lower-case hex characters from 16 fresh random bytes
  std::string call_id;
  TargetSnapshot snapshot;
  Digest digest{};  // SHA-256 over the call's name, one 0x00 byte and the arguments text
};

struct ComputerSession {
  std::vector<RunningApp> apps;  // never empty once begun
  std::vector<std::string> declined;
  std::string target;
  std::optional<PendingApproval> pending;
  std::shared_ptr<InputWatch> watch;
  Rect display;  // global display points, origin top-left of the main display
  std::uint32_t shot_width = 0;
  std::uint32_t shot_height = 0;
  std::int64_t clipboard_count = 0;
  std::optional<std::int64_t> primary_count;  // the primary selection's, where the desktop has one
  std::uint32_t display_id = 0;
};

// The six texts of the control bar, supplied by the main page and handed back to the bar page.
struct BarWords {
  std::string using_;  // "using"
  std::string take_over;
  std::string give_back;
  std::string stop;
  std::string hint;
  std::string paused;
  bool operator==(const BarWords&) const = default;
};

inline constexpr std::array<std::string_view, 6> kBarWordKeys = {"using", "takeOver", "giveBack",
                                                                 "stop",  "hint",     "paused"};

// Reads the six words: an object with the six string keys (others skipped; missing or repeated
// ones refused) or an array of exactly six strings in key order. `duplicate` is a key the
// transport saw twice inside the value, if any.
std::expected<BarWords, std::string> bar_words_from_json(const jsonx::Json& value, const std::string* duplicate);
// The argument "words" of a command, with the shell's plain-text rejection.
std::expected<BarWords, std::string> bar_words_field(const shell::Request& req);
jsonx::Json bar_words_json(const BarWords& words);

// The watch thread's handle: dropping it asks the thread to stop and waits for it.
class WatchHandle {
 public:
  WatchHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  WatchHandle(WatchHandle&&) noexcept = default;
  WatchHandle& operator=(WatchHandle&& other) noexcept;
  WatchHandle(const WatchHandle&) = delete;
  WatchHandle& operator=(const WatchHandle&) = delete;
  ~WatchHandle() { finish(); }

 private:
  void finish();
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// A channel that carries only "stop": the frame follower waits on it between refreshes and ends
// when something arrives or the sending side is gone.
class StopChannel {
 public:
  void send();
  void close();
  // True when a stop was sent or the channel closed before `timeout` passed.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool sent_ = false;
  bool closed_ = false;
};

// The frame follower's handle. Dropping it closes the channel and waits for the thread, unless
// the drop happens on the follower thread itself, which then finishes on its own.
class FrameFollower {
 public:
  FrameFollower(std::shared_ptr<StopChannel> channel, std::thread thread)
      : channel_(std::move(channel)), thread_(std::move(thread)) {}
  FrameFollower(FrameFollower&&) noexcept = default;
  FrameFollower& operator=(FrameFollower&& other) noexcept;
  FrameFollower(const FrameFollower&) = delete;
  FrameFollower& operator=(const FrameFollower&) = delete;
  ~FrameFollower() { finish(); }

  StopChannel& channel() { return *channel_; }

 private:
  void finish();
  std::shared_ptr<StopChannel> channel_;
  std::thread thread_;
};

// Where the frame windows were last placed.
struct FramePlace {
  bool shown = false;
  Rect rect;  // meaningful only when shown
  std::weak_ptr<InputWatch> watch;
};

// The managed state of computer use (argument name "computer"), created once at start-up.
class ComputerControl {
 public:
  ComputerControl(std::string prefs_path, Prefs initial)
      : path(std::move(prefs_path)), prefs(LockRank::Prefs, std::move(initial)) {}
  ComputerControl(const ComputerControl&) = delete;
  ComputerControl& operator=(const ComputerControl&) = delete;

  const std::string path;  // computer.json
  Guarded<Prefs> prefs;
  Guarded<std::optional<ComputerSession>> session{LockRank::Session};
  Guarded<BarWords> words{LockRank::Words};
  Guarded<std::optional<WatchHandle>> watch{LockRank::Watch};
  Guarded<std::optional<FrameFollower>> follower{LockRank::Follower};
  Guarded<FramePlace> place{LockRank::Place};
};

// A copy of the stored preferences; the defaults once a holder of the prefs lock has failed.
Prefs prefs_snapshot(ComputerControl& control);

// The one way the stored preferences change: under the prefs lock, `edit(Prefs&)` changes them,
// the result is cleaned and stored, then saved to computer.json. Answers the stored value.
template <class Edit>
Prefs change_prefs(ComputerControl& control, Edit&& edit) {
  auto lk = control.prefs.lock();
  edit(*lk);
  *lk = clean_prefs(*lk);
  save_prefs(control.path, *lk);
  return *lk;
}

namespace actions {
// Replaces the watch's own rectangles (empty when disarming), then sets `armed`.
void set_input_filter(InputWatch& watch, bool armed, std::vector<Rect> rects);
}  // namespace actions

}  // namespace computer
