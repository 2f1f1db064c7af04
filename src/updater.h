// The updater's state: where an update stands (phase, version on offer, download progress), the
// release the last check found, and the status object every updater command answers. Also the
// main window's placement saved for the restart into a new version.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/ipc.h"
#include "util/json.h"

namespace updater {

enum class UpdatePhase : std::uint8_t { Idle = 0, Available = 1, Downloading = 2, Ready = 3, Installing = 4, Failed = 5 };
enum class UpdateChannel : std::uint8_t { Server = 0, Store = 1, None = 2 };

std::string_view phase_text(UpdatePhase phase);
std::string_view channel_text(UpdateChannel channel);

// What the last successful check found.
struct VersionCell {
  enum class Kind : std::uint8_t {
    NoRelease,  // no check found a release yet, or the last one found none
    NotNewer,   // a release that is not newer than this version, or not comparable
    Version,    // a newer release; `text` is its version
  };
  Kind kind = Kind::NoRelease;
  std::string text;

  static VersionCell no_release() { return {}; }
  static VersionCell not_newer() { return {Kind::NotNewer, {}}; }
  static VersionCell version(std::string v) { return {Kind::Version, std::move(v)}; }
  bool operator==(const VersionCell&) const = default;
};

struct UpdateProgress {
  std::optional<std::uint64_t> total;  // the running or last download's announced length
  VersionCell version;
  std::uint64_t downloaded = 0;  // saturates at the largest value
  UpdatePhase phase = UpdatePhase::Idle;

  void add_downloaded(std::uint64_t n) {
    downloaded = n > UINT64_MAX - downloaded ? UINT64_MAX : downloaded + n;
  }
};

// A release as the update feed described it.
struct Release {
  std::string version;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string signature;  // the detached signature of the file
  std::chrono::seconds timeout{30};
};

// How long the download of a release may take.
inline constexpr std::chrono::seconds kDownloadTimeout{1200};

struct PendingUpdate {
  Release release;
  // The verified file, once a download of this same version passed its signature check.
  std::optional<std::vector<std::uint8_t>> bytes;
};

// The managed state of the updater (argument name "updates"). Its two locks are never held
// together, and neither is held across I/O: every use is a short read or a few writes.
class Updates {
 public:
  Updates(std::string app_data_dir, UpdateChannel ch) : dir(std::move(app_data_dir)), channel(ch) {}
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  const std::string dir;  // the app data folder
  const UpdateChannel channel;

  // Runs `f(UpdateProgress&)` under the progress lock and answers what it answers.
  template <class F>
  decltype(auto) with_progress(F&& f) {
    Hold hold;
    std::lock_guard lk(progress_mu_);
    return std::forward<F>(f)(progress_);
  }
  // Runs `f(std::optional<PendingUpdate>&)` under the pending lock.
  template <class F>
  decltype(auto) with_pending(F&& f) {
    Hold hold;
    std::lock_guard lk(pending_mu_);
    return std::forward<F>(f)(pending_);
  }

 private:
  // Catches an attempt to take one lock while the other is held on the same thread.
  struct Hold {
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
  };

  std::mutex progress_mu_;
  UpdateProgress progress_;
  std::mutex pending_mu_;
  std::optional<PendingUpdate> pending_;
};

// The answer of every updater command: {"channel", "phase", "version", "percent"}.
struct UpdateStatus {
  UpdateChannel channel = UpdateChannel::Server;
  UpdatePhase phase = UpdatePhase::Idle;
  std::optional<std::string> version;
  std::optional<std::uint64_t> percent;
  bool operator==(const UpdateStatus&) const = default;
};

// ready: 100; downloading: min(downloaded, total) * 100 / total, or 0 without a total; else none.
std::optional<std::uint64_t> percent_of(const UpdateProgress& progress);
// The status from the channel and the progress, taken in one hold of the progress lock.
UpdateStatus snapshot_status(Updates& updates);
jsonx::Json status_json(const UpdateStatus& status);
// Compact JSON, keys in the order above.
std::string write_status(const UpdateStatus& status);

// The managed Updates, or the shell's rejection naming "updates" and the command.
std::expected<std::shared_ptr<Updates>, std::string> updates_arg(const shell::Request& req);
void respond_status(shell::Responder& responder, const UpdateStatus& status);

// update_state: answers the current status and changes nothing.
void update_state(shell::Request&& req);

// "Talvenmir update: <what>: <why>" on standard error; `what` is "check failed", "download
// failed" or "install failed". The updater's only output.
void log_failure(std::string_view what, std::string_view why);

// The main window's placement, saved just before a restart into a new version (logical points;
// x and y the outer position).
struct WindowPlace {
  double x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
  bool fullscreen = false;
  std::uint64_t saved_ms = 0;
  bool operator==(const WindowPlace&) const = default;
};

// update-window.json: one object with all seven keys ("x", "y", "width", "height",
// "maximized", "fullscreen", "savedMs"); unknown keys skipped, anything else wrong gives none.
std::optional<WindowPlace> parse_window_place(std::string_view text);
std::string window_place_json(const WindowPlace& place);

}  // namespace updater
